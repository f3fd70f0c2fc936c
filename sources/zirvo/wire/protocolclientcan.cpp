#include "protocolclientcan.h"

#include <cstring>

#include "canframe.h"
#include "canframeevent.h"
#include "fieldcodec.h"
#include "zirvo.h"

namespace zirvo {

namespace {

// Largest payload layout of this family (SpeedLimit: u32 + 8 x u16).
constexpr uint8_t maxFields = 12;
constexpr uint8_t maxHostBytes = 32;

// Writes `values` into a packed host record of the given field widths.
void toHostRecord(uint8_t* host, const uint8_t* sizes, uint8_t count, const uint32_t* values)
{
    uint32_t offset = 0;
    for (uint8_t i = 0; i < count; ++i) {
        switch (sizes[i]) {
        case 1: {
            const uint8_t v = static_cast<uint8_t>(values[i]);
            std::memcpy(host + offset, &v, 1);
            break;
        }
        case 2: {
            const uint16_t v = static_cast<uint16_t>(values[i]);
            std::memcpy(host + offset, &v, 2);
            break;
        }
        case 4:
            std::memcpy(host + offset, &values[i], 4);
            break;
        default:
            continue;
        }
        offset += sizes[i];
    }
}

// Reads the fields of a packed host record back into `values`.
void fromHostRecord(uint32_t* values, const uint8_t* sizes, uint8_t count, const uint8_t* host)
{
    uint32_t offset = 0;
    for (uint8_t i = 0; i < count; ++i) {
        switch (sizes[i]) {
        case 1:
            values[i] = host[offset];
            break;
        case 2: {
            uint16_t v;
            std::memcpy(&v, host + offset, 2);
            values[i] = v;
            break;
        }
        case 4:
            std::memcpy(&values[i], host + offset, 4);
            break;
        default:
            continue;
        }
        offset += sizes[i];
    }
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

const uint8_t* bytesOf(const Kalvento::ByteArray& array)
{
    return reinterpret_cast<const uint8_t*>(array.constData());
}

// Live length of an answer; never negative.
uint32_t lengthOf(const Kalvento::ByteArray& array)
{
    const int32_t size = array.size();
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

// Most bytes a 16-bit length field can describe.
constexpr int64_t maxFrameData = 0xFFFF;

} // namespace

// ---------------------------------------------------------------------------
// protocolClientCan

protocolClientCan::protocolClientCan(uint16_t version)
    : ProtocolClient(version) { }

protocolClientCan::~protocolClientCan() = default;

int32_t protocolClientCan::toErrorCode(uint16_t status) const
{
    switch (status) {
    case 0:
        return ZIRVO_OK;
    case 1:
        return ZIRVO_ERR_BUS_STATUS_1;
    case 2:
        return ZIRVO_ERR_PARAM;
    case 3:
        return ZIRVO_ERR_NOT_IMPLEMENTED;
    case 4:
        return ZIRVO_ERR_BUS_STATUS_4;
    case 255:
        return ZIRVO_ERR_NO_SERVICE;
    default:
        return ZIRVO_ERR_COMM;
    }
}

Kalvento::ByteArray protocolClientCan::buildFields(uint8_t command, const uint8_t* sizes,
                                                   uint8_t count, const uint32_t* values) const
{
    const uint32_t payload = count > 0 ? fieldsLength(sizes, count) : 0;
    if (count > maxFields || payload > maxHostBytes)
        return {};
    Kalvento::ByteArray request(static_cast<int64_t>(cardHeaderSize + payload), '\0');
    if (!writeHeader(canFamily, command, request.data()))
        return {};
    if (count > 0) {
        uint8_t host[maxHostBytes] = {};
        toHostRecord(host, sizes, count, values);
        if (!packFields(request.data() + cardHeaderSize, sizes, count, host))
            return {};
    }
    return request;
}

int32_t protocolClientCan::checkAnswer(const Kalvento::ByteArray& answer, uint8_t command) const
{
    if (answer.isEmpty() || answer.size() <= 0)
        return ZIRVO_ERR_NO_ANSWER;
    if (lengthOf(answer) < cardHeaderSize)
        return ZIRVO_ERR_BAD_RESPONSE;
    return checkResponse(answer, command, canFamily);
}

int32_t protocolClientCan::parseFields(const Kalvento::ByteArray& answer, uint8_t command,
                                       const uint8_t* sizes, uint8_t count,
                                       uint32_t* values) const
{
    const int32_t code = checkAnswer(answer, command);
    if (code != ZIRVO_OK)
        return code;
    const uint32_t payload = fieldsLength(sizes, count);
    if (count > maxFields || payload > maxHostBytes || lengthOf(answer) < cardHeaderSize + payload)
        return ZIRVO_ERR_NO_ANSWER;
    uint8_t host[maxHostBytes] = {};
    if (!unpackFields(host, sizes, count, bytesOf(answer) + cardHeaderSize))
        return ZIRVO_ERR_NO_ANSWER;
    fromHostRecord(values, sizes, count, host);
    return ZIRVO_OK;
}

uint32_t protocolClientCan::wireIdentifier(const CanFrame& frame)
{
    const ZIRVO_CAN_Id id = frame.id();
    if (id.isExtendedId != 0)
        return id.id & 0x1FFFFFFFu;
    return (id.id & 0xFFFFu) & 0x7FFu;
}

Kalvento::ByteArray protocolClientCan::frameMessage(uint8_t command, const uint8_t* sizes,
                                                    uint8_t count, const uint32_t* values,
                                                    const CanFrame& frame) const
{
    Kalvento::ByteArray request = buildFields(command, sizes, count, values);
    if (request.isEmpty())
        return {};
    if (frame.dataSize() > 0)
        request.append(frame.bytes().constData(), frame.dataSize());
    return request;
}

// Commands whose request is the bus index alone.
#define ZIRVO_CAN_BUS_REQUEST(Name, Command)                            \
  Kalvento::ByteArray protocolClientCan::build##Name(uint8_t bus) const \
  {                                                                     \
    static constexpr uint8_t sizes[] = {1};                             \
    const uint32_t values[] = {bus};                                    \
    return buildFields(Command, sizes, 1, values);                      \
  }

// Answers without a payload.
#define ZIRVO_CAN_STATUS_ANSWER(Name, Command)                                    \
  int32_t protocolClientCan::parse##Name(const Kalvento::ByteArray& answer) const \
  {                                                                               \
    return checkAnswer(answer, Command);                                          \
  }

Kalvento::ByteArray protocolClientCan::buildBusCount() const
{
    return buildFields(CanBusCount, nullptr, 0, nullptr);
}

int32_t protocolClientCan::parseBusCount(const Kalvento::ByteArray& answer, uint8_t* count) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanBusCount, sizes, 1, values);
    if (code == ZIRVO_OK && count)
        *count = static_cast<uint8_t>(values[0]);
    return code;
}

ZIRVO_CAN_BUS_REQUEST(Activate, CanActivate)
ZIRVO_CAN_STATUS_ANSWER(Activate, CanActivate)
ZIRVO_CAN_BUS_REQUEST(Deactivate, CanDeactivate)
ZIRVO_CAN_STATUS_ANSWER(Deactivate, CanDeactivate)
ZIRVO_CAN_BUS_REQUEST(IsActivated, CanIsActivated)

namespace {
// 1 -> 1, 2 -> 2, anything else -> 0 (IsActivated, AckEnabled).
uint8_t oneOrTwo(uint32_t value)
{
    return value == 1 || value == 2 ? static_cast<uint8_t>(value) : 0;
}
} // namespace

int32_t protocolClientCan::parseIsActivated(const Kalvento::ByteArray& answer,
                                            uint8_t* state) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanIsActivated, sizes, 1, values);
    if (code == ZIRVO_OK && state)
        *state = oneOrTwo(values[0]);
    return code;
}

Kalvento::ByteArray protocolClientCan::buildSetSpeed(uint8_t bus, uint32_t speed) const
{
    static constexpr uint8_t sizes[] = {1, 1, 2, 4};
    const uint32_t values[] = {bus, 0x50, 0x00AC, speed};
    return buildFields(CanSetSpeed, sizes, 4, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetSpeed, CanSetSpeed)
ZIRVO_CAN_BUS_REQUEST(Speed, CanSpeed)

int32_t protocolClientCan::parseSpeed(const Kalvento::ByteArray& answer, uint32_t* speed) const
{
    static constexpr uint8_t sizes[] = {4, 1};
    uint32_t values[2];
    const int32_t code = parseFields(answer, CanSpeed, sizes, 2, values);
    if (code == ZIRVO_OK && speed)
        *speed = values[0];
    return code;
}

Kalvento::ByteArray protocolClientCan::buildSetDataSpeed(uint8_t bus, uint32_t speed) const
{
    static constexpr uint8_t sizes[] = {1, 1, 2, 4};
    const uint32_t values[] = {bus, 0x50, 0x00CA, speed};
    return buildFields(CanSetDataSpeed, sizes, 4, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetDataSpeed, CanSetDataSpeed)
ZIRVO_CAN_BUS_REQUEST(DataSpeed, CanDataSpeed)

int32_t protocolClientCan::parseDataSpeed(const Kalvento::ByteArray& answer,
                                          uint32_t* speed) const
{
    static constexpr uint8_t sizes[] = {4, 1};
    uint32_t values[2];
    const int32_t code = parseFields(answer, CanDataSpeed, sizes, 2, values);
    if (code == ZIRVO_OK && speed)
        *speed = values[0];
    return code;
}

namespace {
constexpr uint8_t expertSetSizes[] = {1, 1, 2, 2, 2, 2};
constexpr uint8_t expertSizes[] = {2, 2, 2, 2};

void storeExpert(const uint32_t* values, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4)
{
    uint16_t* outputs[] = {t1, t2, t3, t4};
    for (int i = 0; i < 4; ++i)
        if (outputs[i])
            *outputs[i] = static_cast<uint16_t>(values[i]);
}
} // namespace

Kalvento::ByteArray protocolClientCan::buildSetSpeedExpert(uint8_t bus, uint16_t t1, uint16_t t2,
                                                           uint16_t t3, uint16_t t4) const
{
    const uint32_t values[] = {bus, 0xCA, t1, t2, t3, t4};
    return buildFields(CanSetSpeedExpert, expertSetSizes, 6, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetSpeedExpert, CanSetSpeedExpert)
ZIRVO_CAN_BUS_REQUEST(SpeedExpert, CanSpeedExpert)

int32_t protocolClientCan::parseSpeedExpert(const Kalvento::ByteArray& answer, uint16_t* t1,
                                            uint16_t* t2, uint16_t* t3, uint16_t* t4) const
{
    uint32_t values[4];
    const int32_t code = parseFields(answer, CanSpeedExpert, expertSizes, 4, values);
    if (code == ZIRVO_OK)
        storeExpert(values, t1, t2, t3, t4);
    return code;
}

Kalvento::ByteArray protocolClientCan::buildSetDataSpeedExpert(uint8_t bus, uint16_t t1,
                                                               uint16_t t2, uint16_t t3,
                                                               uint16_t t4) const
{
    const uint32_t values[] = {bus, 0xCA, t1, t2, t3, t4};
    return buildFields(CanSetDataSpeedExpert, expertSetSizes, 6, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetDataSpeedExpert, CanSetDataSpeedExpert)
ZIRVO_CAN_BUS_REQUEST(DataSpeedExpert, CanDataSpeedExpert)

int32_t protocolClientCan::parseDataSpeedExpert(const Kalvento::ByteArray& answer, uint16_t* t1,
                                                uint16_t* t2, uint16_t* t3, uint16_t* t4) const
{
    uint32_t values[4];
    const int32_t code = parseFields(answer, CanDataSpeedExpert, expertSizes, 4, values);
    if (code == ZIRVO_OK)
        storeExpert(values, t1, t2, t3, t4);
    return code;
}

namespace {
constexpr uint8_t limitSizes[] = {4, 2, 2, 2, 2, 2, 2, 2, 2};

void storeLimit(const uint32_t* values, CanSpeedLimitValues* limit)
{
    if (!limit)
        return;
    limit->limit = values[0];
    for (int pair = 0; pair < 4; ++pair)
        for (int half = 0; half < 2; ++half)
            limit->pairs[pair][half] = static_cast<uint16_t>(values[1 + pair * 2 + half]);
}
} // namespace

ZIRVO_CAN_BUS_REQUEST(SpeedLimit, CanSpeedLimit)

int32_t protocolClientCan::parseSpeedLimit(const Kalvento::ByteArray& answer,
                                           CanSpeedLimitValues* limit) const
{
    uint32_t values[9];
    const int32_t code = parseFields(answer, CanSpeedLimit, limitSizes, 9, values);
    if (code == ZIRVO_OK)
        storeLimit(values, limit);
    return code;
}

ZIRVO_CAN_BUS_REQUEST(SpeedDataLimit, CanSpeedDataLimit)

int32_t protocolClientCan::parseSpeedDataLimit(const Kalvento::ByteArray& answer,
                                               CanSpeedLimitValues* limit) const
{
    uint32_t values[9];
    const int32_t code = parseFields(answer, CanSpeedDataLimit, limitSizes, 9, values);
    if (code == ZIRVO_OK)
        storeLimit(values, limit);
    return code;
}

// u32 count n, then n x u32. The count is checked against the answer's
// length before anything is allocated.
int32_t protocolClientCan::parseU32List(const Kalvento::ByteArray& answer, uint8_t command,
                                        std::vector<uint32_t>& values) const
{
    values.clear();
    if (answer.isEmpty() || answer.size() <= 0)
        return ZIRVO_ERR_NO_ANSWER;
    if (checkAnswer(answer, command) != ZIRVO_OK)
        return ZIRVO_ERR_COMM;
    const uint32_t length = lengthOf(answer);
    if (length < cardHeaderSize + 4)
        return ZIRVO_ERR_NO_ANSWER;
    const uint8_t* bytes = bytesOf(answer);
    const uint32_t count = le32(bytes + cardHeaderSize);
    if (count == 0)
        return ZIRVO_OK;
    if (static_cast<uint64_t>(length) < 8 + 4 * static_cast<uint64_t>(count))
        return ZIRVO_ERR_NO_ANSWER;
    values.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] = le32(bytes + 8 + 4 * static_cast<size_t>(i));
    return ZIRVO_OK;
}

ZIRVO_CAN_BUS_REQUEST(SupportedClock, CanSupportedClock)

int32_t protocolClientCan::parseSupportedClock(const Kalvento::ByteArray& answer,
                                               std::vector<uint32_t>& clocks) const
{
    return parseU32List(answer, CanSupportedClock, clocks);
}

Kalvento::ByteArray protocolClientCan::buildSetClock(uint8_t bus, uint32_t clock) const
{
    static constexpr uint8_t sizes[] = {1, 1, 2, 4};
    const uint32_t values[] = {bus, 0xCA, 0xCAFE, clock};
    return buildFields(CanSetClock, sizes, 4, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetClock, CanSetClock)
ZIRVO_CAN_BUS_REQUEST(Clock, CanClock)

int32_t protocolClientCan::parseClock(const Kalvento::ByteArray& answer, uint32_t* clock) const
{
    static constexpr uint8_t sizes[] = {4};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanClock, sizes, 1, values);
    if (code == ZIRVO_OK && clock)
        *clock = values[0];
    return code;
}

ZIRVO_CAN_BUS_REQUEST(SupportedFilters, CanSupportedFilters)

// u16 count n, u16 filter word, then n x (u16, u16).
int32_t protocolClientCan::parseSupportedFilters(const Kalvento::ByteArray& answer,
                                                 uint16_t* filterWord,
                                                 std::vector<CanFilterEntry>& entries) const
{
    entries.clear();
    if (answer.isEmpty() || answer.size() <= 0)
        return ZIRVO_ERR_NO_ANSWER;
    if (checkAnswer(answer, CanSupportedFilters) != ZIRVO_OK)
        return ZIRVO_ERR_COMM;
    const uint32_t length = lengthOf(answer);
    if (length < cardHeaderSize + 4)
        return ZIRVO_ERR_NO_ANSWER;
    const uint8_t* bytes = bytesOf(answer);
    const uint16_t count = le16(bytes + cardHeaderSize);
    if (count == 0)
        return ZIRVO_OK;
    // A non-zero count stores the filter word before the entries are read,
    // so it is kept also when the entries then turn out to be cut short.
    if (filterWord)
        *filterWord = le16(bytes + cardHeaderSize + 2);
    if (length < 8 + 4 * static_cast<uint32_t>(count))
        return ZIRVO_ERR_NO_ANSWER;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].first = le16(bytes + 8 + 4 * i);
        entries[i].second = le16(bytes + 10 + 4 * i);
    }
    return ZIRVO_OK;
}

Kalvento::ByteArray protocolClientCan::buildSetFilterCount(uint8_t bus, uint8_t idKind,
                                                           uint16_t count) const
{
    static constexpr uint8_t sizes[] = {1, 1, 2};
    const uint32_t values[] = {bus, idKind, count};
    return buildFields(CanSetFilterCount, sizes, 3, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetFilterCount, CanSetFilterCount)

Kalvento::ByteArray protocolClientCan::buildFiltersCount(uint8_t bus, uint8_t idKind) const
{
    static constexpr uint8_t sizes[] = {1, 1};
    const uint32_t values[] = {bus, idKind};
    return buildFields(CanFiltersCount, sizes, 2, values);
}

int32_t protocolClientCan::parseFiltersCount(const Kalvento::ByteArray& answer,
                                             uint16_t* count) const
{
    static constexpr uint8_t sizes[] = {2};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanFiltersCount, sizes, 1, values);
    if (code == ZIRVO_OK && count)
        *count = static_cast<uint16_t>(values[0]);
    return code;
}

Kalvento::ByteArray protocolClientCan::buildSetFilter(uint8_t bus, uint8_t filterFlags,
                                                      uint16_t slot, uint32_t code,
                                                      uint32_t mask) const
{
    static constexpr uint8_t sizes[] = {1, 1, 2, 4, 4};
    const uint32_t values[] = {bus, filterFlags, slot, code, mask};
    return buildFields(CanSetFilter, sizes, 5, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetFilter, CanSetFilter)

Kalvento::ByteArray protocolClientCan::buildReject(uint8_t bus, uint8_t rejectByte) const
{
    static constexpr uint8_t sizes[] = {1, 1};
    const uint32_t values[] = {bus, rejectByte};
    return buildFields(CanReject, sizes, 2, values);
}
ZIRVO_CAN_STATUS_ANSWER(Reject, CanReject)

Kalvento::ByteArray protocolClientCan::buildSetAckEnabled(uint8_t bus, uint8_t acknowledge) const
{
    static constexpr uint8_t sizes[] = {1, 1};
    const uint32_t values[] = {bus, acknowledge};
    return buildFields(CanSetAckEnabled, sizes, 2, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetAckEnabled, CanSetAckEnabled)
ZIRVO_CAN_BUS_REQUEST(AckEnabled, CanAckEnabled)

int32_t protocolClientCan::parseAckEnabled(const Kalvento::ByteArray& answer,
                                           uint8_t* value) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanAckEnabled, sizes, 1, values);
    if (code == ZIRVO_OK && value)
        *value = oneOrTwo(values[0]);
    return code;
}

ZIRVO_CAN_BUS_REQUEST(SupportedModes, CanSupportedModes)

int32_t protocolClientCan::parseSupportedModes(const Kalvento::ByteArray& answer,
                                               uint8_t* modes) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanSupportedModes, sizes, 1, values);
    if (code == ZIRVO_OK && modes)
        *modes = static_cast<uint8_t>(values[0]);
    return code;
}

Kalvento::ByteArray protocolClientCan::buildSetMode(uint8_t bus, uint8_t mode) const
{
    static constexpr uint8_t sizes[] = {1, 1};
    const uint32_t values[] = {bus, mode};
    return buildFields(CanSetMode, sizes, 2, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetMode, CanSetMode)
ZIRVO_CAN_BUS_REQUEST(Mode, CanMode)

int32_t protocolClientCan::parseMode(const Kalvento::ByteArray& answer, uint8_t* mode) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanMode, sizes, 1, values);
    if (code != ZIRVO_OK)
        return code;
    const uint32_t value = values[0];
    if (value != 0 && value != 1 && value != 2 && value != 4)
        return ZIRVO_ERR_PARAM;
    if (mode)
        *mode = static_cast<uint8_t>(value);
    return ZIRVO_OK;
}

ZIRVO_CAN_BUS_REQUEST(SupportedTermination, CanSupportedTermination)

int32_t protocolClientCan::parseSupportedTermination(const Kalvento::ByteArray& answer,
                                                     std::vector<uint32_t>& terminations) const
{
    return parseU32List(answer, CanSupportedTermination, terminations);
}

Kalvento::ByteArray protocolClientCan::buildSetTermination(uint8_t bus,
                                                           uint32_t termination) const
{
    static constexpr uint8_t sizes[] = {1, 1, 2, 4};
    const uint32_t values[] = {bus, 0xCA, 0xCAFE, termination};
    return buildFields(CanSetTermination, sizes, 4, values);
}
ZIRVO_CAN_STATUS_ANSWER(SetTermination, CanSetTermination)
ZIRVO_CAN_BUS_REQUEST(Termination, CanTermination)

int32_t protocolClientCan::parseTermination(const Kalvento::ByteArray& answer,
                                            uint32_t* termination) const
{
    static constexpr uint8_t sizes[] = {4};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanTermination, sizes, 1, values);
    if (code == ZIRVO_OK && termination)
        *termination = values[0];
    return code;
}

ZIRVO_CAN_BUS_REQUEST(State, CanState)

int32_t protocolClientCan::parseState(const Kalvento::ByteArray& answer, uint8_t* state) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanState, sizes, 1, values);
    if (code == ZIRVO_OK && state)
        *state = values[0] <= 1 ? static_cast<uint8_t>(values[0]) : 2;
    return code;
}

Kalvento::ByteArray protocolClientCan::buildBusOn(uint8_t bus) const
{
    static constexpr uint8_t sizes[] = {4};
    const uint32_t values[] = {bus};
    return buildFields(CanBusOn, sizes, 1, values);
}
ZIRVO_CAN_STATUS_ANSWER(BusOn, CanBusOn)

Kalvento::ByteArray protocolClientCan::buildSendFrame(uint8_t bus, const CanFrame& frame) const
{
    if (frame.dataSize() > maxFrameData)
        return {};
    static constexpr uint8_t sizes[] = {4, 4, 2, 2};
    const uint32_t values[] = {bus, wireIdentifier(frame),
                               static_cast<uint32_t>(frame.flags() | canFlagData),
                               static_cast<uint32_t>(frame.dataSize())};
    return frameMessage(CanSendFrame, sizes, 4, values, frame);
}
ZIRVO_CAN_STATUS_ANSWER(SendFrame, CanSendFrame)
ZIRVO_CAN_BUS_REQUEST(PeriodicCount, CanPeriodicCount)

int32_t protocolClientCan::parsePeriodicCount(const Kalvento::ByteArray& answer,
                                              uint8_t* count) const
{
    static constexpr uint8_t sizes[] = {1};
    uint32_t values[1];
    const int32_t code = parseFields(answer, CanPeriodicCount, sizes, 1, values);
    if (code == ZIRVO_OK && count)
        *count = static_cast<uint8_t>(values[0]);
    return code;
}

Kalvento::ByteArray protocolClientCan::buildSendPeriodic(uint8_t bus, const CanFrame& frame,
                                                         uint8_t periodicByte1,
                                                         uint8_t periodicByte2,
                                                         uint32_t periodicWord) const
{
    if (frame.dataSize() > maxFrameData)
        return {};
    static constexpr uint8_t sizes[] = {1, 1, 1, 1, 4, 4, 2, 2};
    const uint32_t values[] = {bus,
                               periodicByte1,
                               periodicByte2,
                               0,
                               periodicWord,
                               wireIdentifier(frame),
                               static_cast<uint32_t>(frame.flags() | canFlagData),
                               static_cast<uint32_t>(frame.dataSize())};
    return frameMessage(CanSendPeriodic, sizes, 8, values, frame);
}
ZIRVO_CAN_STATUS_ANSWER(SendPeriodic, CanSendPeriodic)

#undef ZIRVO_CAN_BUS_REQUEST
#undef ZIRVO_CAN_STATUS_ANSWER

// ---------------------------------------------------------------------------
// Events

uint32_t protocolClientCan::frameRecordSize() const
{
    return 8;
}

namespace {

// Fills `event` from a frame record whose fixed part is known to fit;
// `dataLength` bytes of data follow the record (already checked).
void fillFrameEvent(std::span<const uint8_t> body, uint32_t dataLength, CanFrameEvent& event)
{
    const uint32_t wire = le32(body.data());
    const uint8_t flags = body[6];
    ZIRVO_CAN_Id id;
    if (flags & canFlagExtended) {
        id.isExtendedId = 1;
        id.id = wire & 0x1FFFFFFFu;
    } else {
        id.isExtendedId = 0;
        id.id = wire & 0x7FFu;
    }
    CanFrame* frame = event.frame();
    frame->setId(id);
    frame->setFlags(flags); // all 8 bits, the data bit included
    frame->setData(body.data() + 8, dataLength);
    event.setBusIndex(body[4]);
}

} // namespace

bool protocolClientCan::parseFrameEvent(std::span<const uint8_t> body, bool withoutData,
                                        CanFrameEvent& event) const
{
    if (body.size() < frameRecordSize())
        return false;
    const uint32_t length = withoutData ? 0 : body[7];
    if (body.size() < 8 + static_cast<size_t>(length))
        return false;
    fillFrameEvent(body, length, event);
    return true;
}

std::unique_ptr<CanFrameEvent> protocolClientCan::parseFrameEvent(const Kalvento::ByteArray& body,
                                                                  bool withoutData) const
{
    auto event = std::make_unique<CanFrameEvent>();
    const std::span<const uint8_t> bytes(bytesOf(body), lengthOf(body));
    if (!parseFrameEvent(bytes, withoutData, *event))
        return nullptr;
    return event;
}

EventDecoding protocolClientCan::decodeEventBody(const CardEventHeader& header, uint32_t headerSize,
                                                 Kalvento::ByteArray& buffer, int32_t& state,
                                                 CanFrameEvent& event) const
{
    // The declared body; a total length below the header size declares none.
    const uint32_t bodyLength =
        header.totalLength > headerSize ? header.totalLength - headerSize : 0;
    if (lengthOf(buffer) < bodyLength)
        return EventDecoding::Incomplete; // wait for the rest; header and buffer stay as they are

    // Every record below is read from the declared body only, never from the
    // bytes of the next message. A body too short for its record is dropped.
    const std::span<const uint8_t> body(bytesOf(buffer), bodyLength);
    const uint8_t type = header.code;
    bool decoded = false;
    switch (type) {
    case CanEventFrame:
    case CanEventFrameData:
        decoded = parseFrameEvent(body, type == CanEventFrame, event);
        break;
    case CanEventBusError:
        if (body.size() >= 2) {
            event.setBusIndex(body[0]);
            event.setBusError(body[1]);
            event.setTypeFromKind(CanEventBusError);
            decoded = true;
        }
        break;
    case CanEventChipState:
        if (body.size() >= 2) {
            event.setBusIndex(body[0]);
            event.setChipState(body[1]);
            decoded = true;
        }
        break;
    case CanEventBusState:
        if (body.size() >= 4) {
            event.setBusIndex(body[0]);
            event.setChipState(body[1]);
            event.setBusLoad(body[2]);
            event.setBusError(body[3]);
            decoded = true;
        }
        break;
    default:
        break; // type 0 and above 5: skipped
    }

    if (decoded) {
        if (type != CanEventBusError) {
            event.setSubtype(type);
            if (headerSize > eventHeaderSize())
                event.setTime((static_cast<uint64_t>(header.timestampHigh) << 32) | header.timestamp,
                              1);
            else
                event.setTime(static_cast<uint32_t>(header.timestamp), 1);
        }
    }

    state = 1;
    if (bodyLength > 0)
        buffer.consume(bodyLength);
    return decoded ? EventDecoding::Decoded : EventDecoding::Skipped;
}

EventDecoding protocolClientCan::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                             int32_t& state, CanFrameEvent& event) const
{
    return decodeEventBody(header, eventHeaderSize(), buffer, state, event);
}

EventDecoding protocolClientCan::decodeOwnEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                                int32_t& state, CanFrameEvent& event) const
{
    return protocolClientCan::decodeEvent(header, buffer, state, event);
}

// ---------------------------------------------------------------------------
// ProtocolClientCanV3

ProtocolClientCanV3::ProtocolClientCanV3(uint16_t version)
    : protocolClientCan(version) { }

ProtocolClientCanV3::~ProtocolClientCanV3() = default;

Kalvento::ByteArray ProtocolClientCanV3::buildBusOn(uint8_t bus) const
{
    static constexpr uint8_t sizes[] = {1};
    const uint32_t values[] = {bus};
    return buildFields(CanBusOn, sizes, 1, values);
}

Kalvento::ByteArray ProtocolClientCanV3::buildSendFrame(uint8_t bus, const CanFrame& frame) const
{
    if (frame.dataSize() > maxFrameData)
        return {};
    static constexpr uint8_t sizes[] = {1, 1, 2, 4, 2, 2};
    const uint32_t values[] = {bus, 0, 0, wireIdentifier(frame),
                               static_cast<uint32_t>(frame.flags() | canFlagData),
                               static_cast<uint32_t>(frame.dataSize())};
    return frameMessage(CanSendFrame, sizes, 6, values, frame);
}

bool ProtocolClientCanV3::parseFrameEvent(std::span<const uint8_t> body, bool /*withoutData*/,
                                          CanFrameEvent& event) const
{
    if (body.size() < frameRecordSize())
        return false;
    const uint32_t length = (body[6] & canFlagData) ? body[7] : 0;
    if (body.size() < 8 + static_cast<size_t>(length))
        return false;
    fillFrameEvent(body, length, event);
    return true;
}

EventDecoding ProtocolClientCanV3::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                               int32_t& state, CanFrameEvent& event) const
{
    return decodeEventBody(header, eventHeaderSizeV3(), buffer, state, event);
}

EventDecoding ProtocolClientCanV3::decodeOwnEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                                  int32_t& state, CanFrameEvent& event) const
{
    return ProtocolClientCanV3::decodeEvent(header, buffer, state, event);
}

std::unique_ptr<protocolClientCan> createCanProtocol(uint16_t version)
{
    switch (version) {
    case 1:
    case 2:
        return std::make_unique<protocolClientCan>(version);
    case 3:
        return std::make_unique<ProtocolClientCanV3>(version);
    default:
        return nullptr;
    }
}

} // namespace zirvo
