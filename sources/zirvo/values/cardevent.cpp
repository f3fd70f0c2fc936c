/*
 * Wraps a decoded CAN or DoCAN event in a routing record that borrows it by pointer, so the event
 * must outlive the record.
 */
#include "cardevent.h"

#include "canframeevent.h"
#include "docanframeevent.h"

namespace zirvo {

CardEvent CardEvent::ofCan(CanFrameEvent& event)
{
    CardEvent card;
    card.kind = Kind::Can;
    card.hasBus = true;
    card.busIndex = event.busIndex();
    card.can = &event;
    return card;
}

CardEvent CardEvent::ofDoCan(DoCanFrameEvent& event, bool resolveChannel)
{
    CardEvent card;
    card.kind = Kind::DoCan;
    card.doCan = &event;
    card.logicalChannel = event.logicalChannel();
    card.resolveChannel = resolveChannel;
    // Without a frame hasBus stays false, and busIndex 0 then names no bus.
    if (const CanFrameEvent* frame = event.canFrameEvent()) {
        card.hasBus = true;
        card.busIndex = frame->busIndex();
    }
    return card;
}

} // namespace zirvo
