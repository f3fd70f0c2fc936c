/*
 * Routes DoCAN events through their logical channel to the CAN bus and the registered callbacks,
 * and sends the bus's activation requests through the card client. Two running counts, deliveries
 * started and ended, let a thread that removes callbacks wait for deliveries already under way.
 * The activation requests need the card client's DoCAN protocol; without it they return 255, or
 * false for the state query, before anything is sent.
 */
#include "docanbus.h"

#include <vector>

#include "canbus.h"
#include "canframeevent.h"
#include "cardclient.h"
#include "device.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"
#include "protocolclientdocan.h"

namespace zirvo {

DoCanBus::DoCanBus(int32_t index, CardClient* client, Device* device, CanBus* canBus)
    : Bus(index, client, device), m_canBus(canBus)
{
    if (client != nullptr) {
        client->registerDoCanBus(this);
    }
}

DoCanBus::~DoCanBus() = default;

namespace {

// The DoCAN buses whose events this thread is delivering right now: a
// callback that removes callbacks of such a bus must not wait for its own
// delivery.
thread_local std::vector<const DoCanBus*> t_delivering;

struct DeliveryScope {
    explicit DeliveryScope(const DoCanBus* bus) { t_delivering.push_back(bus); }
    ~DeliveryScope() { t_delivering.pop_back(); }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
};

} // namespace

void DoCanBus::handleEvent(DoCanFrameEvent* event)
{
    if (event == nullptr || device() == nullptr) {
        return;
    }
    DoCanLogicalChannel* logical = device()->logicalChannelByIndex(event->logicalChannel());
    if (logical == nullptr) {
        return; // a logical channel the device does not have: no effect at all
    }
    // Reassembly takes the device's DoCAN lock; no library lock is held
    // while application callbacks run.
    const bool deliver = logical->processEvent(event);
    // Comes before the check of deliver and type, so a carried CAN frame reaches the CAN bus even
    // when the DoCAN callbacks get nothing from this event.
    if (logical->forwardToCan() && event->canFrameEvent() != nullptr && m_canBus != nullptr) {
        m_canBus->handleEvent(event->canFrameEvent());
    }
    const int32_t type = event->subtype();
    if (!deliver || (type != 1 && type != 6)) {
        return;
    }
    // Must be counted before call takes its snapshot: a delivery that a waiter does not yet see as
    // started then reads the list after the removal and cannot run the removed callback.
    m_deliveriesStarted.fetch_add(1);
    {
        DeliveryScope scope(this);
        m_callbacks.call(static_cast<ZirvoEvent*>(event));
    }
    m_deliveriesEnded.fetch_add(1);
    if (m_deliveryWaiters.load() > 0) {
        std::lock_guard<std::mutex> guard(m_deliveryLock);
        m_deliveryEnded.notify_all();
    }
}

void DoCanBus::waitForDeliveries()
{
    for (const DoCanBus* bus : t_delivering) {
        if (bus == this) {
            return;
        }
    }
    // Sequentially consistent order: either the delivery sees the waiter and
    // notifies under the lock, or the waiter sees the delivery ended.
    m_deliveryWaiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(m_deliveryLock);
        // Later deliveries do not prolong the wait: with 5 started and 4 ended, it finishes once
        // the ended count reaches 5, even if a sixth has begun.
        const uint64_t started = m_deliveriesStarted.load();
        m_deliveryEnded.wait(lock, [&] { return m_deliveriesEnded.load() >= started; });
    }
    m_deliveryWaiters.fetch_sub(1);
}

int32_t DoCanBus::activate()
{
    protocolClientDoCan* docan = cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
    if (docan == nullptr) {
        return 255;
    }
    return docan->readActivateBus(cardClient()->sendRequest(docan->buildActivateBus(index8())));
}

int32_t DoCanBus::deactivate(bool clearCallbacks)
{
    // The list is emptied before the wait, so new deliveries find no callbacks. Called from a
    // callback of this bus, the wait returns at once and the rest of that delivery's snapshot
    // still runs.
    if (clearCallbacks) {
        m_callbacks.clear();
        waitForDeliveries();
    }
    protocolClientDoCan* docan = cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
    if (docan == nullptr) {
        return 255;
    }
    return docan->readDeactivateBus(cardClient()->sendRequest(docan->buildDeactivateBus(index8())));
}

bool DoCanBus::isActivated()
{
    protocolClientDoCan* docan = cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
    if (docan == nullptr) {
        return false;
    }
    uint8_t state = 0;
    const int32_t code = docan->readBusState(cardClient()->sendRequest(docan->buildBusState(index8())), &state);
    // The answer must report code 0 and state 2; code 0 with state 1 gives false.
    return code == 0 && state == 2;
}

int32_t DoCanBus::registerCallback(EventCallbackList::Function callback, void* context)
{
    m_callbacks.append(callback, context);
    return 0;
}

int32_t DoCanBus::deregisterCallback(EventCallbackList::Function callback)
{
    // Waits only if an entry was removed; an unknown callback also yields 0.
    if (m_callbacks.removeLast(callback)) {
        waitForDeliveries();
    }
    return 0;
}

DoCanChannel* DoCanBus::createChannel()
{
    return device() != nullptr ? device()->createDoCanChannel(this) : nullptr;
}

int32_t DoCanBus::releaseChannel(DoCanChannel* channel)
{
    return device() != nullptr ? device()->deleteDoCanChannel(channel) : 8;
}

DoCanChannel* DoCanBus::channelForLogicalChannel(int32_t index) const
{
    return device() != nullptr ? device()->doCanChannelByLogicalChannel(index) : nullptr;
}

} // namespace zirvo
