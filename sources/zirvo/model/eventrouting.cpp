/*
 * Sorts decoded card events onto the device's buses. The add methods file each bus under its
 * index8 in one table per bus kind, and route searches those tables with the index the event
 * carries, then calls the bus's handleEvent on the same thread.
 */
#include "eventrouting.h"

#include "canbus.h"
#include "device.h"
#include "docanbus.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"
#include "propbus.h"

namespace zirvo {

EventRouting::EventRouting(Device* device)
    : m_device(device)
{
}

void EventRouting::addCanBus(CanBus* bus)
{
    if (bus != nullptr) {
        m_canBuses.insert(bus->index8(), bus);
    }
}

void EventRouting::addDoCanBus(DoCanBus* bus)
{
    if (bus != nullptr) {
        m_doCanBuses.insert(bus->index8(), bus);
    }
}

void EventRouting::addPropBus(PropBus* bus)
{
    if (bus != nullptr) {
        m_propBuses.insert(bus->index8(), bus);
    }
}

void EventRouting::route(CardEvent& event) const
{
    if (event.kind == CardEvent::Kind::Can) {
        if (event.can == nullptr) {
            return;
        }
        if (CanBus* bus = m_canBuses.find(event.busIndex)) {
            bus->handleEvent(event.can);
        }
        return;
    }

    DoCanFrameEvent* const docan = event.doCan;
    if (docan == nullptr) {
        return;
    }
    DoCanBus* bus = nullptr;
    if (event.hasBus) {
        bus = m_doCanBuses.find(event.busIndex);
    } else {
        if (m_device != nullptr && m_doCanBuses.size() > 0) {
            if (DoCanLogicalChannel* channel = m_device->logicalChannelByIndex(event.logicalChannel)) {
                bus = channel->bus();
            }
        }
        // Reached when there is no device, no such logical channel, or a channel without a bus. An
        // event for logical channel 3 then goes to the bus filed under 3.
        if (bus == nullptr) {
            bus = m_doCanBuses.find(event.logicalChannel);
        }
    }
    if (bus == nullptr) {
        return; // no such bus: dropped without a report
    }
    // This has to wait until the bus is known, because the bus translates the logical channel
    // number.
    if (event.resolveChannel) {
        docan->setChannel(bus->channelForLogicalChannel(event.logicalChannel));
    }
    bus->handleEvent(docan);
}

} // namespace zirvo
