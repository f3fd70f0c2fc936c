#pragma once

#include <cstdint>

#include "canframe.h"
#include "zirvo.h"
#include "zirvoevent.h"

namespace zirvo {

// What a CAN callback receives: a frame that went over the bus (types 1, 2)
// or a change of the bus's state (types 3 to 5). Created by the event
// decoder, destroyed when the delivery returns.
class CanFrameEvent : public ZirvoEvent {
public:
    // kind 3, subtype 0, timestamp 0, value 0, empty frame, zero bus state,
    // bus index 0.
    CanFrameEvent();
    ~CanFrameEvent() override;

    CanFrame* frame() { return &m_frame; }
    const CanFrame* frame() const { return &m_frame; }
    ZIRVO_CAN_BusState* busState() { return &m_busState; }
    const ZIRVO_CAN_BusState* busState() const { return &m_busState; }
    uint8_t busIndex() const { return m_busIndex; }

    void setBusIndex(uint8_t index) { m_busIndex = index; }
    void setChipState(uint8_t state) { m_busState.chipState = state; }
    void setBusLoad(uint8_t load) { m_busState.busLoad = load; }
    void setBusError(uint16_t error) { m_busState.busError = error; }
    // subtype = k for k in 1..5, else 0.
    void setTypeFromKind(int32_t kind);

private:
    CanFrame m_frame;
    ZIRVO_CAN_BusState m_busState;
    uint8_t m_busIndex;
};

} // namespace zirvo
