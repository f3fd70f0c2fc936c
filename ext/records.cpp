/*
 * Turns CAN and DoCAN events into the records that queues hold. A CAN event is meant to pass
 * canRecordWanted first and then fillCanRecord, while doCanRecordOf both chooses and fills in one
 * call. The two device-lost functions build their records from zeros, with no event behind them.
 * No state is kept between calls, and the host time comes from the caller.
 */
#include "records.h"

#include <algorithm>
#include <cstring>

#include "canframe.h"
#include "canframeevent.h"
#include "docanchannel.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"

namespace zirvo::ext {

// Received frames are wanted whatever the flags say, so a queue opened with flags 0 gets nothing
// else. Unknown subtypes are refused here because fillCanRecord would treat them as bus events.
bool canRecordWanted(int32_t subtype, uint32_t flags)
{
    switch (subtype) {
    case ZIRVO_CAN_EVENT_RX:
        return true;
    case ZIRVO_CAN_EVENT_TX_CONFIRMATION:
        return (flags & ZIRVOX_QUEUE_TX) != 0;
    case ZIRVO_CAN_EVENT_BUS_ERROR:
    case ZIRVO_CAN_EVENT_CHIP_STATE:
    case ZIRVO_CAN_EVENT_BUS_STATE:
        return (flags & ZIRVOX_QUEUE_BUS_EVENTS) != 0;
    default:
        return false;
    }
}

void fillCanRecord(ZIRVOX_CanRecord& record, const CanFrameEvent& event, uint64_t hostTime)
{
    const int32_t type = event.subtype();
    record.deviceTime = event.timestamp();
    record.hostTimeNs = hostTime;
    // Frames swap numbers: a received frame is event type 2 but record kind
    // 1, a confirmation type 1 but kind 2. Bus events keep theirs.
    record.kind = type == ZIRVO_CAN_EVENT_RX      ? ZIRVOX_KIND_RX
        : type == ZIRVO_CAN_EVENT_TX_CONFIRMATION ? ZIRVOX_KIND_TX
                                                  : static_cast<uint8_t>(type);
    record.busIndex = event.busIndex();
    record.reserved = 0;
    // The subtype decides which part of the event is read: frame() must be non-null for these two,
    // busState() for the others. Each branch also clears the fields it has no value for, so a
    // reused record keeps nothing old.
    if (type == ZIRVO_CAN_EVENT_TX_CONFIRMATION || type == ZIRVO_CAN_EVENT_RX) {
        const CanFrame& frame = *event.frame();
        record.id = frame.id().id;
        record.flags = static_cast<uint8_t>((frame.isExtended() ? ZIRVOX_FLAG_EXTENDED : 0u) |
                                            (frame.fdf() ? ZIRVOX_FLAG_FD : 0u) |
                                            (frame.brs() ? ZIRVOX_FLAG_BRS : 0u) |
                                            (frame.esi() ? ZIRVOX_FLAG_ESI : 0u));
        // A negative size becomes 0 and a larger one is cut to the data array, so length never
        // promises more bytes than data holds.
        const int64_t size = std::clamp<int64_t>(frame.dataSize(), 0, sizeof record.data);
        record.length = static_cast<uint8_t>(size);
        if (size > 0) {
            std::memcpy(record.data, frame.bytes().constData(), static_cast<size_t>(size));
        }
        // Clears the unused tail: after an 8-byte frame this starts at data[8].
        std::memset(record.data + size, 0, sizeof record.data - static_cast<size_t>(size));
        record.chipState = 0;
        record.busLoad = 0;
        record.busError = 0;
    } else {
        record.id = 0;
        record.flags = 0;
        record.length = 0;
        const ZIRVO_CAN_BusState& state = *event.busState();
        record.chipState = state.chipState;
        record.busLoad = state.busLoad;
        record.busError = state.busError;
        std::memset(record.data, 0, sizeof record.data);
    }
}

ZIRVOX_CanRecord canLostRecord(uint8_t busIndex, uint64_t hostTime)
{
    ZIRVOX_CanRecord record{};
    record.hostTimeNs = hostTime;
    record.kind = ZIRVOX_KIND_DEVICE_LOST;
    record.busIndex = busIndex;
    return record;
}

bool doCanRecordOf(const DoCanFrameEvent& event, DoCanChannel& channel, uint64_t hostTime,
                   ZIRVOX_DoCanRecord& record)
{
    const int32_t type = event.subtype();
    // Types 1 to 5 belong to a transmitting logical channel, 6 to 10 to a
    // receiving one; the event is this channel's when its logical channel
    // is the side of that direction.
    const bool transmitSide = type >= 1 && type <= 5;
    DoCanLogicalChannel* const side = transmitSide ? channel.transmitter() : channel.receiver();
    if (side == nullptr || side->index8() != event.logicalChannel()) {
        return false;
    }
    // The record is reset before the type is judged, so it is overwritten even when the default
    // case returns false.
    record = ZIRVOX_DoCanRecord{};
    record.deviceTime = event.timestamp();
    record.hostTimeNs = hostTime;
    record.direction = transmitSide ? 1 : 2;
    const auto size = static_cast<uint32_t>(std::max<int64_t>(event.data().size(), 0));
    switch (type) {
    case ZIRVO_DOCAN_EVENT_TX_COMPLETE:
        record.kind = ZIRVOX_DOCAN_SENT;
        record.size = size;
        return true;
    case ZIRVO_DOCAN_EVENT_RX_COMPLETE:
        record.kind = ZIRVOX_DOCAN_RECEIVED;
        record.size = size;
        return true;
    case ZIRVO_DOCAN_EVENT_TX_ERROR:
    case ZIRVO_DOCAN_EVENT_RX_ERROR:
        record.kind = ZIRVOX_DOCAN_FAILED;
        record.error = event.docanError();
        return true;
    default:
        return false;
    }
}

ZIRVOX_DoCanRecord doCanLostRecord(uint64_t hostTime)
{
    ZIRVOX_DoCanRecord record{};
    record.hostTimeNs = hostTime;
    record.kind = ZIRVOX_DOCAN_FAILED;
    // The direction stays 0, so a reader knows a lost device by error -1, as UdsClient::waitSent
    // does.
    record.error = -1;
    return record;
}

} // namespace zirvo::ext
