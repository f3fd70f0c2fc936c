/*
 * Ties a channel's lifetime to its claim on the device's logical channels: construction marks one
 * as used, destruction frees both ends.
 */
#include "docanchannel.h"

#include <mutex>

#include "device.h"
#include "docanlogicalchannel.h"

namespace zirvo {

DoCanChannel::DoCanChannel(int32_t index, CardClient* client, Device* device, DoCanBus* bus)
    : Bus(index, client, device), m_bus(bus)
{
    if (device == nullptr) {
        return;
    }
    // Search and marking share one lock, so two channels created at once cannot claim the same
    // entry.
    std::lock_guard<std::recursive_mutex> guard(device->doCanLock());
    m_transmitter = device->firstUnusedLogicalChannel();
    // Without a free entry, the transmitter stays null.
    if (m_transmitter != nullptr) {
        m_transmitter->setInUse(true);
        m_transmitter->setBus(bus);
    }
}

DoCanChannel::~DoCanChannel()
{
    Device* owner = device();
    if (owner == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(owner->doCanLock());
    if (m_transmitter != nullptr) {
        m_transmitter->setInUse(false);
    }
    if (m_receiver != nullptr) {
        m_receiver->setInUse(false);
    }
}

} // namespace zirvo
