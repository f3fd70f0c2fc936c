#include "cardanswer.h"

#include "fieldcodec.h"
#include "protocolclient.h"
#include "protocolclientcan.h"
#include "protocolclientdocan.h"
#include "protocolclientprop.h"

namespace zirvo {

namespace {

constexpr int variableLayout = -2;
constexpr int unknownLayout = -1;

// Payload size of a successful answer; variableLayout when a count or
// length field decides it, unknownLayout for commands without an answer
// layout.
int payloadSize(uint8_t family, uint8_t command)
{
    switch (family) {
    case CardFamily::Can:
        switch (command) {
        case CanBusCount:
        case CanIsActivated:
        case CanAckEnabled:
        case CanSupportedModes:
        case CanMode:
        case CanState:
        case CanPeriodicCount:
            return 1;
        case CanFiltersCount:
            return 2;
        case CanClock:
        case CanTermination:
            return 4;
        case CanSpeed:
        case CanDataSpeed:
            return 5; // u32 value, u8 not used
        case CanSpeedExpert:
        case CanDataSpeedExpert:
            return 8;
        case CanSpeedLimit:
        case CanSpeedDataLimit:
            return 20; // u32, four pairs of u16
        case CanSupportedClock:
        case CanSupportedFilters:
        case CanSupportedTermination:
            return variableLayout;
        case CanActivate:
        case CanDeactivate:
        case CanSetSpeed:
        case CanSetDataSpeed:
        case CanSetSpeedExpert:
        case CanSetDataSpeedExpert:
        case CanSetClock:
        case CanSetFilterCount:
        case CanSetFilter:
        case CanReject:
        case CanSetAckEnabled:
        case CanSetMode:
        case CanSetTermination:
        case CanBusOn:
        case CanSendFrame:
        case CanSendPeriodic:
            return 0;
        default:
            return unknownLayout;
        }
    case CardFamily::DoCan:
        switch (command) {
        case DoCanLogicalChannelCount:
        case DoCanBusState:
        case DoCanParameterQuery:
            return 1;
        case DoCanTiming:
            return 8;
        case DoCanLogicalChannelState:
            return 14;
        case DoCanActivateBus:
        case DoCanDeactivateBus:
        case DoCanSend:
        case DoCanConfigureLogicalChannel:
        case DoCanSetTiming:
        case DoCanSetParameter:
        case DoCanClearChannels:
            return 0;
        default:
            return unknownLayout;
        }
    case CardFamily::Ethernet:
        return command == 0 ? 0 : unknownLayout;
    case CardFamily::Prop:
        switch (command) {
        case PropBusCount:
        case PropState:
            return 1;
        case PropActivate:
        case PropDeactivate:
            return 0;
        case PropCommandData:
            return variableLayout;
        default:
            return unknownLayout;
        }
    default:
        return unknownLayout;
    }
}

// The variable payloads: where the field that gives the rest sits, how wide
// it is, and how the rest follows from it.
struct Variable {
    size_t fieldOffset; // from the start of the payload
    size_t fieldWidth;  // 2 or 4
    size_t fixedPart;   // payload bytes before the counted part
    size_t unit;        // bytes per counted item
};

Variable variableOf(uint8_t family, uint8_t command)
{
    if (family == CardFamily::Prop) {
        return {4, 4, 8, 1}; // u32 not used, u32 m, m answer bytes
    }
    if (command == CanSupportedFilters) {
        return {0, 2, 4, 4}; // u16 n, u16 filter word, n x (u16, u16)
    }
    return {0, 4, 4, 4}; // u32 n, n x u32
}

} // namespace

CardAnswerFrame frameCardAnswer(const uint8_t* data, size_t size)
{
    CardAnswerFrame frame;
    frame.length = cardHeaderSize;
    if (data == nullptr || size < cardHeaderSize) {
        return frame;
    }
    const uint8_t family = data[0];
    const uint8_t command = data[1];
    const uint32_t status = le16(data + 2);
    if (status != 0) {
        // A refusal or failure carries no payload.
        frame.kind = CardAnswerFrame::Complete;
        frame.length = cardHeaderSize;
        return frame;
    }
    const int fixed = payloadSize(family, command);
    if (fixed == unknownLayout) {
        frame.kind = CardAnswerFrame::Unknown;
        return frame;
    }
    if (fixed >= 0) {
        frame.length = cardHeaderSize + static_cast<size_t>(fixed);
        frame.kind = size >= frame.length ? CardAnswerFrame::Complete : CardAnswerFrame::NeedMore;
        return frame;
    }

    frame.variable = true;
    const Variable layout = variableOf(family, command);
    const size_t fieldEnd = cardHeaderSize + layout.fieldOffset + layout.fieldWidth;
    if (size < fieldEnd) {
        frame.length = fieldEnd;
        return frame;
    }
    const uint8_t* field = data + cardHeaderSize + layout.fieldOffset;
    const uint64_t count = layout.fieldWidth == 2 ? le16(field) : le32(field);
    // count <= 2^32 - 1 and unit <= 4: no overflow in 64 bits.
    const uint64_t total = cardHeaderSize + layout.fixedPart + count * layout.unit;
    if (total > maxCardAnswerSize) {
        frame.kind = CardAnswerFrame::Unknown;
        return frame;
    }
    frame.length = static_cast<size_t>(total);
    frame.kind = size >= frame.length ? CardAnswerFrame::Complete : CardAnswerFrame::NeedMore;
    return frame;
}

} // namespace zirvo
