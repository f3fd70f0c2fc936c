#pragma once

#include <cstdint>

#include "zirvo_ext.h"

namespace zirvo {
class CanFrameEvent;
class DoCanChannel;
class DoCanFrameEvent;
} // namespace zirvo

namespace zirvo::ext {

// Turning the library's events into queue records.

// Whether a CAN event of `subtype` goes into a queue opened with `flags`.
bool canRecordWanted(int32_t subtype, uint32_t flags);
// Fills every field of `record` from a wanted CAN event.
void fillCanRecord(ZIRVOX_CanRecord& record, const CanFrameEvent& event, uint64_t hostTime);
// The device-lost record of a CAN queue on bus `busIndex`.
ZIRVOX_CanRecord canLostRecord(uint8_t busIndex, uint64_t hostTime);

// The record of a DoCAN event for `channel`; false when the event is not
// the channel's or not one a queue keeps.
bool doCanRecordOf(const DoCanFrameEvent& event, DoCanChannel& channel, uint64_t hostTime,
                   ZIRVOX_DoCanRecord& record);
// The record a DoCAN queue gets when its device was lost.
ZIRVOX_DoCanRecord doCanLostRecord(uint64_t hostTime);

} // namespace zirvo::ext
