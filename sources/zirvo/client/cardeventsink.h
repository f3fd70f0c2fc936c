#pragma once

#include "cardevent.h"

namespace zirvo {

// The receiver of a card client's decoded events: the device that owns the
// client, which routes each event to its bus. The card client calls it on
// its events thread only (one thread at a time), in stream order.
class CardEventSink {
public:
    virtual ~CardEventSink();

    // One decoded event. The events it points to live only during the call.
    virtual void cardEvent(CardEvent& event) = 0;

    // The events decoded from one chunk of the stream are handed over
    // between these two calls, which always come in pairs (also when a
    // delivery throws). The defaults do nothing.
    virtual void beginBatch() { }
    virtual void endBatch() { }
};

} // namespace zirvo
