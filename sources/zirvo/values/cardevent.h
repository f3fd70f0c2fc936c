#pragma once

#include <cstdint>

namespace zirvo {

class CanFrameEvent;
class DoCanFrameEvent;

// One event decoded from a device's event stream, with what routes it to
// its bus. The decoders fill it in; the card client hands it to its event
// sink. The events it points to belong to the decoding code and live only
// during that hand-over.
struct CardEvent {
    enum class Kind : uint8_t {
        Can,   // a frame or state change of a CAN bus
        DoCan, // a piece of a DoCAN transfer, or a DoCAN error report
    };

    Kind kind = Kind::Can;
    // Bus index: the CAN event's own, or that of the frame a DoCAN event
    // carries. A DoCAN error report carries no frame (hasBus false): its
    // logical channel routes it.
    bool hasBus = false;
    uint8_t busIndex = 0;
    // The DoCAN event's logical channel (DoCan only).
    uint8_t logicalChannel = 0;
    // The event's DoCAN channel is to be looked up from its logical channel
    // before delivery (events of card protocol 3).
    bool resolveChannel = false;

    CanFrameEvent* can = nullptr;     // Kind::Can
    DoCanFrameEvent* doCan = nullptr; // Kind::DoCan

    // A CAN event, routed by its own bus index.
    static CardEvent ofCan(CanFrameEvent& event);
    // A DoCAN event, routed by the bus of the frame it carries, or by its
    // logical channel when it carries none.
    static CardEvent ofDoCan(DoCanFrameEvent& event, bool resolveChannel);
};

} // namespace zirvo
