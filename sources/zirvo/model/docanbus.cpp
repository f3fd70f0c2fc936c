/*
 * Delivers the DoCAN events of one bus and sends its activation requests. An event first goes to
 * its logical channel for reassembly, then its carried CAN frame may go to the CAN bus, and last
 * come the DoCAN callbacks and the observers. Channel creation, release and lookup are passed on
 * to the Device, which owns the pool.
 */
#include "docanbus.h"

#include "canbus.h"
#include "canframeevent.h"
#include "cardclient.h"
#include "device.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"
#include "protocolclientdocan.h"

namespace zirvo {

DoCanBus::DoCanBus(int32_t index, CardClient* client, Device* device, CanBus* canBus)
    : Bus(index, client, device),
      m_canBus(canBus)
{
}

DoCanBus::~DoCanBus() = default;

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
    // Comes before the deliver check, so the carried frame reaches the CAN bus even when
    // reassembly has nothing to hand to the DoCAN callbacks.
    if (logical->forwardToCan() && event->canFrameEvent() != nullptr && m_canBus != nullptr) {
        m_canBus->handleEvent(event->canFrameEvent());
    }
    const int32_t type = event->subtype();
    if (!deliver) {
        return;
    }
    // With deliver true, type 1 reaches callbacks and observers, type 5 only the observers, and
    // type 2 neither.
    if (type == 1 || type == 6) {
        m_callbacks.call(static_cast<ZirvoEvent*>(event));
    }
    // The observers see the completed messages after the callbacks, and the
    // error events that the callbacks never get.
    if (type == 1 || type == 6 || type == 5 || type == 10) {
        m_observers.notify([event](EventObserver& observer) { observer.doCanEvent(*event); });
    }
}

int32_t DoCanBus::activate()
{
    protocolClientDoCan* docan = cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
    if (docan == nullptr) {
        return 255;
    }
    return docan->readActivateBus(cardClient()->sendRequest(docan->buildActivateBus(index8())));
}

// The callbacks are cleared before the protocol is looked up, so they are gone even when the
// result is 255 or the request fails.
int32_t DoCanBus::deactivate(bool clearCallbacks)
{
    if (clearCallbacks) {
        m_callbacks.clear();
    }
    protocolClientDoCan* docan = cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
    if (docan == nullptr) {
        return 255;
    }
    return docan->readDeactivateBus(cardClient()->sendRequest(docan->buildDeactivateBus(index8())));
}

// A missing protocol and a failed read also give false, so false alone does not prove that the bus
// is inactive.
bool DoCanBus::isActivated()
{
    protocolClientDoCan* docan = cardClient() != nullptr ? cardClient()->doCanProtocol() : nullptr;
    if (docan == nullptr) {
        return false;
    }
    uint8_t state = 0;
    const int32_t code = docan->readBusState(cardClient()->sendRequest(docan->buildBusState(index8())), &state);
    return code == 0 && state == 2;
}

int32_t DoCanBus::registerCallback(EventCallbackList::Function callback, void* context)
{
    m_callbacks.add(callback, context);
    return 0;
}

int32_t DoCanBus::deregisterCallback(EventCallbackList::Function callback)
{
    m_callbacks.remove(callback);
    return 0;
}

// Uses the default of two unused logical channels, although the new channel takes just one at
// once; the other leaves room for a receiver.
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
