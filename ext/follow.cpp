#include "follow.h"

#include "canbus.h"
#include "zirvo_ext.h"

namespace zirvo::ext {

Follow::Follow(std::string product, std::string serial, int32_t busIndex, std::shared_ptr<CanQueue> queue,
               CanBus* bus, bool activatedHere)
    : m_product(std::move(product)),
      m_serial(std::move(serial)),
      m_busIndex(busIndex),
      m_queue(std::move(queue)),
      m_bus(bus),
      m_activatedHere(activatedHere)
{
}

CanBus* Follow::bus() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bus;
}

bool Follow::activatedHere() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_activatedHere;
}

void Follow::tick()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const uint64_t losses = m_losses.load();
    if (m_closed || losses == m_recovered) {
        return;
    }
    // By product and serial number: after a re-plug the device may have
    // another list index and new handles.
    void* const device = ZIRVO_getDeviceBySN(m_product.c_str(), m_serial.c_str());
    void* const handle = device != nullptr ? ZIRVO_CAN_getBusByHardwareId(device, m_busIndex) : nullptr;
    if (handle == nullptr) {
        return;
    }
    auto* const bus = static_cast<CanBus*>(handle);
    uint8_t flags = 0;
    if (bus != m_bus) {
        m_queue->moveToBus(m_queue, bus);
        m_bus = bus;
        flags |= ZIRVOX_RECOVERED_NEW_HANDLE;
    }
    // A request: it connects the device's pipes again, and its failure means
    // the service does not answer for the device yet.
    uint32_t termination = 0;
    if (ZIRVO_CAN_Bus_getTermination(handle, &termination) != ZIRVO_OK) {
        return;
    }
    if (ZIRVO_CAN_Bus_isActivated(handle) != 1) {
        if (!m_activatedHere) {
            flags |= ZIRVOX_RECOVERED_INACTIVE;
        } else if (ZIRVO_CAN_Bus_activate(handle) == ZIRVO_OK) {
            flags |= ZIRVOX_RECOVERED_ACTIVATED;
        } else {
            return; // tried again at the next tick
        }
    }
    m_recovered = losses;
    ZIRVOX_CanRecord record{};
    record.hostTimeNs = hostTimeNs();
    record.kind = ZIRVOX_KIND_RECOVERED;
    record.flags = flags;
    record.busIndex = static_cast<uint8_t>(m_busIndex);
    m_queue->queueNotice(record);
}

void Follow::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        return;
    }
    m_closed = true;
    // Under the lock: never in the middle of a move to another bus.
    m_queue->close();
    if (m_activatedHere && m_losses.load() == m_recovered) {
        ZIRVO_CAN_Bus_deactivate(m_bus, 0);
    }
}

} // namespace zirvo::ext
