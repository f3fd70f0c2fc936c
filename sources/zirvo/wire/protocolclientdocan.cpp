/*
 * Builds the request messages of the DoCan card family, reads their responses, and turns DoCan
 * events from the receive buffer into event objects. Requests and responses pass through packed
 * host records paired with lists of field widths, and a response's payload is looked at only after
 * its header check has returned 0. Event decoding waits until the declared body is fully buffered,
 * lets the parser for the protocol generation build the event, then consumes that body whether or
 * not an event came out. The CAN frames embedded in events are decoded by a CAN protocol object
 * created for the same version. Protocol 3 replaces the event layout and header size but inherits
 * the request and response code.
 */
#include "protocolclientdocan.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "canframe.h"
#include "canframeevent.h"
#include "docanframeevent.h"
#include "fieldcodec.h"
#include "protocolclientcan.h"

namespace zirvo {

namespace {

// Packed host records of the request and response bodies; each is written
// or read with packFields / unpackFields and the size list beside it.
#pragma pack(push, 1)
struct BusBody {
    // Also holds the single byte of other one-byte bodies: the logical channel count, a channel
    // index, or a parameter value. The wire form is the same for all of them.
    uint8_t bus;
};
// Fixed part of a send request, 8 bytes when packed. The payload of `count` bytes follows it
// directly.
struct SendBody {
    uint8_t logicalChannel;
    uint8_t filler;
    uint16_t marker;
    uint32_t count;
};
// Two identifiers and their extension bytes describe one logical channel. The two zero bytes at
// the end bring the body to 16 bytes and have to be sent.
struct ConfigureBody {
    uint8_t logicalChannel;
    uint8_t bus;
    uint8_t flags;
    uint8_t filler;
    uint32_t sourceId;
    uint32_t destinationId;
    uint8_t sourceExtension;
    uint8_t destinationExtension;
    uint8_t zero1;
    uint8_t zero2;
};
// Only `flags` reaches a caller, but the whole record stays declared because the payload length is
// checked against it. Packing matters here: the widths add up to 14, while natural alignment would
// pad the record to 16.
struct StateAnswer {
    uint8_t unused;
    uint8_t flags;
    uint16_t word;
    uint32_t value1;
    uint32_t value2;
    uint8_t byte1;
    uint8_t byte2;
};
// Same start as SendBody, with its own filler and marker, followed by four 16-bit values.
struct SetTimingBody {
    uint8_t logicalChannel;
    uint8_t filler;
    uint16_t marker;
    uint16_t first;
    uint16_t t1;
    uint16_t t2;
    uint16_t t3;
};
// The answer has no channel or filler in front, so it is not a mirror of SetTimingBody.
struct TimingAnswer {
    uint16_t first;
    uint16_t t1;
    uint16_t t2;
    uint16_t t3;
};
struct SetParameterBody {
    uint8_t logicalChannel;
    uint8_t parameter;
    uint8_t value;
};
struct ParameterBody {
    uint8_t logicalChannel;
    uint8_t parameter;
};
#pragma pack(pop)

// Each list gives the width in bytes of the record member at the same position. A member added,
// removed or resized needs the same change in its list, or the fields behind it are packed from
// the wrong place.
constexpr uint8_t u8Sizes[] = {1};
constexpr uint8_t sendSizes[] = {1, 1, 2, 4};
constexpr uint8_t configureSizes[] = {1, 1, 1, 1, 4, 4, 1, 1, 1, 1};
constexpr uint8_t stateSizes[] = {1, 1, 2, 4, 4, 1, 1};
constexpr uint8_t setTimingSizes[] = {1, 1, 2, 2, 2, 2, 2};
constexpr uint8_t timingSizes[] = {2, 2, 2, 2};
constexpr uint8_t setParameterSizes[] = {1, 1, 1};
constexpr uint8_t parameterSizes[] = {1, 1};

static_assert(sizeof(ConfigureBody) == 16 && sizeof(StateAnswer) == 14 && sizeof(SetTimingBody) == 12);

// Constants for the body bytes that no caller argument fills. The filler is a single byte and the
// marker a 16-bit field, so they must keep the widths given in the size lists.
constexpr uint8_t sendFiller = 0xDE;
constexpr uint16_t sendMarker = 0xCAFE;
constexpr uint8_t configureFiller = 0xCC;
constexpr uint8_t timingFiller = 0xDA;
constexpr uint16_t timingMarker = 0xDAFA;

// Size of the fixed part of a frame record in an event.
constexpr size_t frameRecordSize = 8;

// Takes the array by reference, so the length comes from its type and a plain pointer does not
// compile. The result is a uint8_t, so a list may have at most 255 entries.
template <size_t N>
constexpr uint8_t countOf(const uint8_t (&)[N])
{
    return static_cast<uint8_t>(N);
}

// `length` bytes of the frame's data from `offset`, cut at the end of the
// data: a slice reaching past it never reads past it.
Kalvento::ByteArray slice(const CanFrame& frame, uint32_t offset, uint32_t length)
{
    const Kalvento::ByteArray& bytes = frame.bytes();
    // A negative size counts as empty; cast directly to unsigned it would become a huge length.
    const auto size = static_cast<uint32_t>(std::max<int32_t>(bytes.size(), 0));
    // Must come before the subtraction below, which would wrap around for an offset beyond the
    // end.
    if (offset >= size) {
        return Kalvento::ByteArray();
    }
    // With 8 data bytes, offset 6 and length 5, this takes min(5, 2) = 2 bytes. Comparing with the
    // remainder also avoids computing offset + length, which could overflow.
    const uint32_t taken = std::min(length, size - offset);
    return Kalvento::ByteArray(bytes.constData() + offset, taken);
}

// The largest possible length is always cut down to the actual size by slice, so this yields the
// complete data.
Kalvento::ByteArray allData(const CanFrame& frame)
{
    return slice(frame, 0, std::numeric_limits<uint32_t>::max());
}

// Decodes the frame record at `offset` of `body` with the CAN protocol
// object; null when the record or its data is not within the body.
std::unique_ptr<CanFrameEvent> frameAt(const protocolClientCan* can, std::span<const uint8_t> body, size_t offset)
{
    // A null CAN object, which createCanProtocol gives for an unknown version, makes the event
    // undecodable instead of crashing. The size test also keeps the subspan offset in range: a
    // record at offset 8 needs a body of at least 16 bytes.
    if (can == nullptr || body.size() < offset + frameRecordSize) {
        return nullptr;
    }
    auto event = std::make_unique<CanFrameEvent>();
    // The false says that the record carries data; the protocol 3 decoder ignores it and goes by
    // the record's own data flag. The span runs to the end of the body, so a data length that
    // points past it is refused.
    if (!can->parseFrameEvent(body.subspan(offset), false, *event)) {
        return nullptr;
    }
    return event;
}

} // namespace

// The CAN object gets the same version, so embedded frame records are read by the rules of the
// generation that sent them.
protocolClientDoCan::protocolClientDoCan(uint16_t version)
    : ProtocolClient(version),
      m_canProtocol(createCanProtocol(version))
{
}

protocolClientDoCan::~protocolClientDoCan() = default;

// Differs from the mapping documented for protocolClientCan in status 5 alone, which gives 1 here,
// the same as status 2, and would fall to 6 there.
int32_t protocolClientDoCan::toErrorCode(uint16_t status) const
{
    switch (status) {
    case 0:
        return 0;
    case 1:
        return 15;
    case 2:
        return 1;
    case 3:
        return 4;
    case 4:
        return 16;
    case 5:
        return 1;
    case 255:
        return 7;
    default:
        return 6;
    }
}

// ---- responses ----

int32_t protocolClientDoCan::readEmpty(const Kalvento::ByteArray& response, uint8_t command) const
{
    // An empty response has no status to map, so it gets 255 directly. That value does not collide
    // with a mapped status, since status 255 becomes 7.
    if (response.isEmpty()) {
        return 255;
    }
    return checkResponse(response, command, CardFamily::DoCan);
}

int32_t protocolClientDoCan::readFields(const Kalvento::ByteArray& response, uint8_t command, const uint8_t* sizes,
                                        uint8_t count, void* host) const
{
    // The header check comes first, so a response that reports a failure returns its own code and
    // is not mistaken for one with a short payload.
    const int32_t code = readEmpty(response, command);
    if (code != 0) {
        return code;
    }
    // readPayload checks that the whole body is there before reading it.
    return readPayload(response, sizes, count, host) ? 0 : 255;
}

// ---- requests and their readers, by command ----

Kalvento::ByteArray protocolClientDoCan::buildLogicalChannelCount() const
{
    return buildRequest(CardFamily::DoCan, DoCanLogicalChannelCount);
}

int32_t protocolClientDoCan::readLogicalChannelCount(const Kalvento::ByteArray& response, uint8_t* count) const
{
    // Readers decode into a zeroed local record and copy to the caller only on code 0, so a failed
    // response leaves the caller's variable as it was. A null output still gets the full check.
    BusBody answer{};
    const int32_t code = readFields(response, DoCanLogicalChannelCount, u8Sizes, 1, &answer);
    if (code == 0 && count != nullptr) {
        *count = answer.bus;
    }
    return code;
}

Kalvento::ByteArray protocolClientDoCan::buildActivateBus(uint8_t bus) const
{
    const BusBody body{bus};
    return buildRequest(CardFamily::DoCan, DoCanActivateBus, u8Sizes, 1, &body);
}

int32_t protocolClientDoCan::readActivateBus(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanActivateBus);
}

Kalvento::ByteArray protocolClientDoCan::buildDeactivateBus(uint8_t bus) const
{
    const BusBody body{bus};
    return buildRequest(CardFamily::DoCan, DoCanDeactivateBus, u8Sizes, 1, &body);
}

int32_t protocolClientDoCan::readDeactivateBus(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanDeactivateBus);
}

Kalvento::ByteArray protocolClientDoCan::buildBusState(uint8_t bus) const
{
    const BusBody body{bus};
    return buildRequest(CardFamily::DoCan, DoCanBusState, u8Sizes, 1, &body);
}

int32_t protocolClientDoCan::readBusState(const Kalvento::ByteArray& response, uint8_t* state) const
{
    BusBody answer{};
    const int32_t code = readFields(response, DoCanBusState, u8Sizes, 1, &answer);
    // Only 1 and 2 pass through; a byte of 3 or 200, for example, is reported as 0.
    if (code == 0 && state != nullptr) {
        *state = (answer.bus == 1 || answer.bus == 2) ? answer.bus : 0;
    }
    return code;
}

Kalvento::ByteArray protocolClientDoCan::buildSend(uint8_t logicalChannel, uint32_t count, const uint8_t* data) const
{
    constexpr uint32_t fixed = cardHeaderSize + sizeof(SendBody);
    // The limit keeps fixed + count within a signed 32-bit size, and subtracting on the constant
    // side means the test itself cannot overflow. Null data is refused even when count is 0, so an
    // empty payload still needs a valid pointer.
    if (data == nullptr || count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) - fixed) {
        return Kalvento::ByteArray();
    }
    const SendBody body{logicalChannel, sendFiller, sendMarker, count};
    // Built by hand rather than with buildRequest because a payload of variable length follows the
    // fixed fields. The sum is done in 64 bits.
    Kalvento::ByteArray request(static_cast<int64_t>(fixed) + count, '\0');
    // The size is verified before anything is written, since the header, the fields and the later
    // memcpy all rely on a buffer of fixed + count bytes. As with the other refusals, the caller
    // sees an empty array.
    if (request.size() != static_cast<int32_t>(fixed + count) || !writeHeader(CardFamily::DoCan, DoCanSend, request.data()) ||
        !packFields(request.data() + cardHeaderSize, sendSizes, countOf(sendSizes), &body)) {
        return Kalvento::ByteArray();
    }
    if (count != 0) {
        std::memcpy(request.data() + fixed, data, count);
    }
    return request;
}

int32_t protocolClientDoCan::readSend(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanSend);
}

Kalvento::ByteArray protocolClientDoCan::buildConfigureLogicalChannel(uint8_t logicalChannel, uint8_t bus,
                                                                      uint8_t flags, uint32_t sourceId,
                                                                      uint32_t destinationId, uint8_t sourceExtension,
                                                                      uint8_t destinationExtension) const
{
    // The initialisers follow the member order of ConfigureBody. Swapping the two identifiers or
    // the two extensions would still compile and pass the size check.
    const ConfigureBody body{logicalChannel, bus, flags, configureFiller, sourceId, destinationId,
                             sourceExtension, destinationExtension, 0, 0};
    return buildRequest(CardFamily::DoCan, DoCanConfigureLogicalChannel, configureSizes, countOf(configureSizes),
                        &body);
}

int32_t protocolClientDoCan::readConfigureLogicalChannel(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanConfigureLogicalChannel);
}

Kalvento::ByteArray protocolClientDoCan::buildLogicalChannelState(uint8_t index) const
{
    const BusBody body{index};
    return buildRequest(CardFamily::DoCan, DoCanLogicalChannelState, u8Sizes, 1, &body);
}

int32_t protocolClientDoCan::readLogicalChannelState(const Kalvento::ByteArray& response, uint8_t* flags) const
{
    StateAnswer answer{};
    // The complete 14-byte payload must be present even though just one byte is delivered; a
    // shorter one returns 255.
    const int32_t code = readFields(response, DoCanLogicalChannelState, stateSizes, countOf(stateSizes), &answer);
    if (code == 0 && flags != nullptr) {
        *flags = answer.flags;
    }
    return code;
}

Kalvento::ByteArray protocolClientDoCan::buildSetTiming(uint8_t logicalChannel, uint16_t first, uint16_t t1,
                                                        uint16_t t2, uint16_t t3) const
{
    // The filler and marker sit between the channel and the values, so the four timing values
    // start at body byte 4.
    const SetTimingBody body{logicalChannel, timingFiller, timingMarker, first, t1, t2, t3};
    return buildRequest(CardFamily::DoCan, DoCanSetTiming, setTimingSizes, countOf(setTimingSizes), &body);
}

int32_t protocolClientDoCan::readSetTiming(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanSetTiming);
}

Kalvento::ByteArray protocolClientDoCan::buildTiming(uint8_t logicalChannel) const
{
    const BusBody body{logicalChannel};
    return buildRequest(CardFamily::DoCan, DoCanTiming, u8Sizes, 1, &body);
}

int32_t protocolClientDoCan::readTiming(const Kalvento::ByteArray& response, uint16_t* first, uint16_t* t1,
                                        uint16_t* t2, uint16_t* t3) const
{
    TimingAnswer answer{};
    const int32_t code = readFields(response, DoCanTiming, timingSizes, countOf(timingSizes), &answer);
    // Each output is optional on its own, so a caller can ask for a single value. On any other
    // code none of the four is written.
    if (code == 0) {
        if (first != nullptr) {
            *first = answer.first;
        }
        if (t1 != nullptr) {
            *t1 = answer.t1;
        }
        if (t2 != nullptr) {
            *t2 = answer.t2;
        }
        if (t3 != nullptr) {
            *t3 = answer.t3;
        }
    }
    return code;
}

namespace {
// Maps a parameter outside TxDL..BS to TxDL. The range is tested on the full 32-bit value, so a
// negative or oversized number is replaced rather than narrowed to some other selector by its low
// byte.
uint8_t selector(int32_t parameter)
{
    return (parameter >= TxDL && parameter <= BS) ? static_cast<uint8_t>(parameter) : static_cast<uint8_t>(TxDL);
}
} // namespace

Kalvento::ByteArray protocolClientDoCan::buildSetParameter(uint8_t logicalChannel, int32_t parameter,
                                                           uint8_t value) const
{
    // An out-of-range parameter does not stop the request; it goes out addressing TxDL with the
    // given value.
    const SetParameterBody body{logicalChannel, selector(parameter), value};
    return buildRequest(CardFamily::DoCan, DoCanSetParameter, setParameterSizes, countOf(setParameterSizes), &body);
}

int32_t protocolClientDoCan::readSetParameter(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanSetParameter);
}

Kalvento::ByteArray protocolClientDoCan::buildParameter(uint8_t logicalChannel, int32_t parameter) const
{
    // Uses the same selector as buildSetParameter, so a number that was set can be queried back
    // under the same rule.
    const ParameterBody body{logicalChannel, selector(parameter)};
    return buildRequest(CardFamily::DoCan, DoCanParameterQuery, parameterSizes, countOf(parameterSizes), &body);
}

int32_t protocolClientDoCan::readParameter(const Kalvento::ByteArray& response, uint8_t* value) const
{
    BusBody answer{};
    const int32_t code = readFields(response, DoCanParameterQuery, u8Sizes, 1, &answer);
    if (code == 0 && value != nullptr) {
        *value = answer.bus;
    }
    return code;
}

Kalvento::ByteArray protocolClientDoCan::buildClearChannels() const
{
    return buildRequest(CardFamily::DoCan, DoCanClearChannels);
}

int32_t protocolClientDoCan::readClearChannels(const Kalvento::ByteArray& response) const
{
    return readEmpty(response, DoCanClearChannels);
}

// ---- events ----

template <class Parse>
EventDecoding protocolClientDoCan::decodeBody(const CardEventHeader& header, uint32_t headerSize,
                                              Kalvento::ByteArray& buffer, int32_t& state, CardEvent& event,
                                              std::unique_ptr<DoCanFrameEvent>& decoded, bool resolveChannel,
                                              Parse&& parse)
{
    // The declared body; a total length below the header size declares none.
    const uint32_t bodyLength = header.totalLength > headerSize ? header.totalLength - headerSize : 0;
    // Compared with the body only, because the buffer starts behind the event header. With a total
    // length of 40 and an 8-byte header, 32 bytes are needed; 20 buffered bytes return Incomplete,
    // and `state`, `event` and `decoded` stay untouched.
    const auto buffered = static_cast<uint32_t>(std::max<int32_t>(buffer.size(), 0));
    if (buffered < bodyLength) {
        return EventDecoding::Incomplete; // wait for the rest; nothing consumed
    }
    // Everything is read from the declared body only, never from the bytes
    // of the next message behind it.
    const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(buffer.constData()), bodyLength);
    // Null means the type is not handled or the body is too short for it. `decoded` is overwritten
    // either way, while `event` changes only on success.
    decoded = parse(header, body);
    if (decoded) {
        // A piece of a transfer goes to the bus its carried frame travelled
        // on; an error report carries no frame and is routed by its logical
        // channel.
        event = CardEvent::ofDoCan(*decoded, resolveChannel);
    }
    // Set for skipped events too, so that one undecodable event does not hold up the stream.
    state = 1;
    // Consumption comes after parsing because `body` points into the buffer. It removes the
    // declared length, not what the parser used, which leaves the next message's header at the
    // front.
    if (bodyLength > 0) {
        buffer.consume(bodyLength);
    }
    return decoded ? EventDecoding::Decoded : EventDecoding::Skipped;
}

// Protocols 1 and 2. The bodies carry no logical-channel index of their
// own: it travels in byte 5 of the embedded frame record, the byte that CAN
// events leave unused (agreed with the service in docs/docan-wire.md).
// Types 5, 8 and 10 and unknown types are skipped.
std::unique_ptr<DoCanFrameEvent> protocolClientDoCan::parseEvent(const CardEventHeader& header,
                                                                 std::span<const uint8_t> body) const
{
    const uint8_t type = header.code;
    size_t recordOffset = 0;
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
        // Here the frame record opens the body, with no fields in front of it.
        recordOffset = 0;
        break;
    case 6:
    case 9:
        // Four bytes precede the record; the first two are read below as offset and length.
        recordOffset = 4;
        break;
    case 7:
        // Eight bytes precede the record: the offset in byte 0 and a 32-bit length in bytes 4 to
        // 7.
        recordOffset = 8;
        break;
    default:
        return nullptr;
    }
    std::unique_ptr<CanFrameEvent> frame = frameAt(m_canProtocol.get(), body, recordOffset);
    if (!frame) {
        return nullptr;
    }
    // Within bounds because frameAt succeeded, which proves at least 8 bytes from recordOffset on.
    const uint8_t logicalChannel = body[recordOffset + 5];
    const CanFrame& canFrame = *frame->frame();

    std::unique_ptr<DoCanFrameEvent> event;
    if (type <= 4) {
        event = std::make_unique<DoCanFrameEvent>(static_cast<uint32_t>(canFrame.dataSize()), logicalChannel,
                                                  allData(canFrame));
    } else {
        // Data from `offset` to the end of the frame's data.
        const uint32_t offset = body[0];
        // The length is reported as sent and does not limit the slice. For type 6 with offset 1,
        // length 3 and 8 data bytes, the event says 3 but carries the 7 bytes from offset 1 on.
        const uint32_t length = type == 7 ? le32(body.data() + 4) : body[1];
        event = std::make_unique<DoCanFrameEvent>(length, logicalChannel,
                                                  slice(canFrame, offset, std::numeric_limits<uint32_t>::max()));
        // Only type 7 takes its length from the 32-bit field, which may be far larger than the
        // data in this one frame.
        event->setAnnouncesLength(type == 7);
    }
    event->setSubtype(type);
    // These protocols keep the low 32 bits of the time stamp; the event and its carried frame get
    // the same value.
    event->setTime(static_cast<uint32_t>(header.timestamp), 1);
    frame->setSubtype(type <= 4 ? 1 : 2);
    frame->setTime(static_cast<uint32_t>(header.timestamp), 1);
    // Handed over last: `canFrame` refers into this object and the setters above go through the
    // pointer, which must not be used after the move.
    event->setCanFrameEvent(std::move(frame));
    return event;
}

EventDecoding protocolClientDoCan::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                               int32_t& state, CardEvent& event,
                                               std::unique_ptr<DoCanFrameEvent>& decoded) const
{
    // The false for channel resolution is a real difference from protocol 3, which passes true;
    // the rest of the decoding flow is shared.
    return decodeBody(header, eventHeaderSize(), buffer, state, event, decoded, false,
                      [this](const CardEventHeader& h, std::span<const uint8_t> body) { return parseEvent(h, body); });
}

ProtocolClientDoCanV3::ProtocolClientDoCanV3(uint16_t version)
    : protocolClientDoCan(version) { }

ProtocolClientDoCanV3::~ProtocolClientDoCanV3() = default;

// Protocol 3. Body byte 0 is the logical channel. Slices (`offset`,
// `length`) are cut at the end of the carried frame's data.
std::unique_ptr<DoCanFrameEvent> ProtocolClientDoCanV3::parseEvent(const CardEventHeader& header,
                                                                   std::span<const uint8_t> body) const
{
    const uint8_t type = header.code;
    // The role table decides how a type is laid out, and 0 marks a type to skip. The raw type is
    // still kept as the event's subtype.
    const uint8_t role = doCanEventRole(type);
    if (role == 0) {
        return nullptr;
    }
    // Handled before the frame lookup because this body has no frame record, just the logical
    // channel and one more byte. The resulting event therefore has no carried CAN frame.
    if (role == DoCanEventError) {
        if (body.size() < 2) {
            return nullptr;
        }
        auto event = std::make_unique<DoCanFrameEvent>(body[0], body[1]);
        event->setSubtype(type);
        event->setTime(header.timestamp64(), 1);
        return event;
    }

    // A first segment needs four extra bytes for its 32-bit length, which pushes the record from
    // offset 4 to 8. Either way, a successful frameAt proves that the prefix bytes read below
    // exist.
    const size_t recordOffset = role == DoCanEventFirstSegment ? 8 : 4;
    std::unique_ptr<CanFrameEvent> frame = frameAt(canProtocol(), body, recordOffset);
    if (!frame) {
        return nullptr;
    }
    const CanFrame& canFrame = *frame->frame();
    const uint8_t logicalChannel = body[0];
    std::unique_ptr<DoCanFrameEvent> event;
    switch (role) {
    case DoCanEventFirstSegment:
        // With bytes 1 and 2 holding 2 and 6, a 32-bit length of 100 and 8 data bytes, the event
        // reports 100 but carries the 6 bytes from offset 2.
        event = std::make_unique<DoCanFrameEvent>(le32(body.data() + 4), logicalChannel,
                                                  slice(canFrame, body[1], body[2]));
        event->setAnnouncesLength(true);
        break;
    case DoCanEventControlFrame:
        // The offset and length bytes are not used for this role; the whole frame data is passed
        // on.
        event = std::make_unique<DoCanFrameEvent>(static_cast<uint32_t>(canFrame.dataSize()), logicalChannel,
                                                  allData(canFrame));
        break;
    default: // complete, next segment
        // The reported length is byte 2 as sent, even when the slice is cut: offset 1 and length 7
        // on 5 data bytes give length 7 with 4 bytes of data.
        event = std::make_unique<DoCanFrameEvent>(body[2], logicalChannel, slice(canFrame, body[1], body[2]));
        break;
    }
    event->setSubtype(type);
    event->setTime(header.timestamp64(), 1);
    // The boundary is 5 here but 4 in protocols 1 and 2, so the type numbers of the two
    // generations are not interchangeable.
    frame->setSubtype(type <= 5 ? 1 : 2);
    frame->setTime(header.timestamp64(), 1);
    event->setCanFrameEvent(std::move(frame));
    return event;
}

EventDecoding ProtocolClientDoCanV3::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                                 int32_t& state, CardEvent& event,
                                                 std::unique_ptr<DoCanFrameEvent>& decoded) const
{
    // The lambda is created in this class so that it calls the protocol 3 parser, and it must go
    // together with the protocol 3 header size: the wrong size would shift the end of the body and
    // misplace the next message.
    return decodeBody(header, eventHeaderSizeV3(), buffer, state, event, decoded, true,
                      [this](const CardEventHeader& h, std::span<const uint8_t> body) { return parseEvent(h, body); });
}

// Accepts the same versions as createCanProtocol, so an object made here has a CAN decoder.
// Callers must check for null on any other version.
std::unique_ptr<protocolClientDoCan> createDoCanProtocol(uint16_t version)
{
    if (version == 1 || version == 2) {
        return std::make_unique<protocolClientDoCan>(version);
    }
    if (version == 3) {
        return std::make_unique<ProtocolClientDoCanV3>(version);
    }
    return nullptr;
}

} // namespace zirvo
