/*
 * Builds the requests of the CAN command family, reads their answers and decodes CAN events. One
 * compile-time table describes each command's request fields, answer fields and value rule; build,
 * parseInto and parseListInto look up their command there, so a new command is mainly a new table
 * row. Events are handled in decodeEventBody, which waits for the whole declared body, fills the
 * event and then consumes that body from the buffer. The version 3 class differs in the size of
 * the event header and in how a frame record tells whether data follows.
 */
#include "protocolclientcan.h"

#include <cstring>
#include <iterator>

#include "canframe.h"
#include "canframeevent.h"
#include "fieldcodec.h"
#include "zirvo.h"

namespace zirvo {

namespace {

// Largest payload layout of this family (SpeedLimit: u32 + 8 x u16).
constexpr uint8_t maxHostBytes = 32;

// Most bytes a 16-bit length field can describe.
constexpr int64_t maxFrameData = 0xFFFF;

// Takes its value from the next caller argument, so the order of these entries in a layout is the
// order in which callers must pass their values.
constexpr CanRequestField arg(uint8_t width)
{
    return {width, CanFieldSource::Argument, 0};
}

// Uses up no caller argument, so constants can stand between arguments without the caller knowing.
constexpr CanRequestField fixed(uint8_t width, uint16_t value)
{
    return {width, CanFieldSource::Fixed, value};
}

// These three read the CanFrame without a null check, so they belong only in layouts marked by
// withFrame, for which buildFromTable insists on a frame.
constexpr CanRequestField identifier{4, CanFieldSource::Identifier, 0};
constexpr CanRequestField frameFlags{2, CanFieldSource::FrameFlags, 0};
constexpr CanRequestField dataLength{2, CanFieldSource::DataLength, 0};

// A command whose request is the bus index alone and whose answer is the
// header alone.
constexpr CanCommandLayout busStatus(uint8_t command)
{
    CanCommandLayout layout;
    layout.command = command;
    layout.request[0] = arg(1);
    return layout;
}

// A command whose request is the bus index alone and whose answer carries
// fields.
constexpr CanCommandLayout busQuery(uint8_t command, std::initializer_list<uint8_t> answer,
                                    uint8_t delivered, CanValueRule rule = CanValueRule::None)
{
    CanCommandLayout layout = busStatus(command);
    layout.answer = CanAnswerKind::Fields;
    // The index is not checked against the array, but the table is a constexpr, so a list too long
    // for the array stops the build.
    uint8_t i = 0;
    for (const uint8_t width : answer)
        layout.answerFields[i++] = width;
    // May be smaller than the number of answer fields: CanSpeed answers with widths 4 and 1 but
    // delivers 1 field, so the last byte must arrive yet is not handed out.
    layout.delivered = delivered;
    layout.rule = rule;
    return layout;
}

// A command whose request is the bus index alone and whose answer is a list.
constexpr CanCommandLayout busList(uint8_t command, std::initializer_list<uint8_t> countAndHead,
                                   std::initializer_list<uint8_t> entry)
{
    CanCommandLayout layout = busStatus(command);
    layout.answer = CanAnswerKind::List;
    uint8_t i = 0;
    // The first width is that of the count, the others make up the head. CanSupportedFilters has a
    // 2-byte count, a 2-byte head and entries of 2 + 2 bytes.
    for (const uint8_t width : countAndHead)
        layout.answerFields[i++] = width;
    i = 0;
    for (const uint8_t width : entry)
        layout.entry[i++] = width;
    return layout;
}

// A setting: the request as given, the answer the header alone.
constexpr CanCommandLayout setting(uint8_t command, std::initializer_list<CanRequestField> request)
{
    CanCommandLayout layout;
    layout.command = command;
    uint8_t i = 0;
    for (const CanRequestField& field : request)
        layout.request[i++] = field;
    return layout;
}

// Adds a second request form that buildFromTable picks from version 3 on. The answer layout stays
// shared by all versions.
constexpr CanCommandLayout withV3(CanCommandLayout layout,
                                  std::initializer_list<CanRequestField> request)
{
    uint8_t i = 0;
    for (const CanRequestField& field : request)
        layout.requestV3[i++] = field;
    return layout;
}

// Marks that the frame's data bytes follow the request fields, which also makes a frame mandatory
// when the request is built.
constexpr CanCommandLayout withFrame(CanCommandLayout layout)
{
    layout.frameData = true;
    return layout;
}

// One 4-byte and eight 2-byte fields, 20 bytes in all.
constexpr uint8_t speedLimitFields[] = {4, 2, 2, 2, 2, 2, 2, 2, 2};

constexpr CanCommandLayout speedLimit(uint8_t command)
{
    // The field list is left empty here and filled by the loop, since an array cannot be passed as
    // an initializer_list; all nine fields are delivered.
    CanCommandLayout layout = busQuery(command, {}, 9);
    for (uint8_t i = 0; i < 9; ++i)
        layout.answerFields[i] = speedLimitFields[i];
    return layout;
}

// Every command of the family, indexed by its command byte.
constexpr CanCommandLayout commands[] = {
    {.command = CanBusCount, .answer = CanAnswerKind::Fields, .answerFields = {1}, .delivered = 1},
    busStatus(CanActivate),
    busStatus(CanDeactivate),
    busQuery(CanIsActivated, {1}, 1, CanValueRule::OneOrTwo),
    setting(CanSetSpeed, {arg(1), fixed(1, 0x50), fixed(2, 0x00AC), arg(4)}),
    busQuery(CanSpeed, {4, 1}, 1),
    setting(CanSetDataSpeed, {arg(1), fixed(1, 0x50), fixed(2, 0x00CA), arg(4)}),
    busQuery(CanDataSpeed, {4, 1}, 1),
    setting(CanSetSpeedExpert, {arg(1), fixed(1, 0xCA), arg(2), arg(2), arg(2), arg(2)}),
    busQuery(CanSpeedExpert, {2, 2, 2, 2}, 4),
    setting(CanSetDataSpeedExpert, {arg(1), fixed(1, 0xCA), arg(2), arg(2), arg(2), arg(2)}),
    busQuery(CanDataSpeedExpert, {2, 2, 2, 2}, 4),
    speedLimit(CanSpeedLimit),
    speedLimit(CanSpeedDataLimit),
    busList(CanSupportedClock, {4}, {4}),
    setting(CanSetClock, {arg(1), fixed(1, 0xCA), fixed(2, 0xCAFE), arg(4)}),
    busQuery(CanClock, {4}, 1),
    busList(CanSupportedFilters, {2, 2}, {2, 2}),
    setting(CanSetFilterCount, {arg(1), arg(1), arg(2)}), // bus, identifier kind, count
    {.command = CanFiltersCount,
     .request = {arg(1), arg(1)}, // bus, identifier kind
     .answer = CanAnswerKind::Fields,
     .answerFields = {2},
     .delivered = 1},
    setting(CanSetFilter, {arg(1), arg(1), arg(2), arg(4), arg(4)}), // bus, flags, slot, code, mask
    setting(CanReject, {arg(1), arg(1)}),
    setting(CanSetAckEnabled, {arg(1), arg(1)}), // 2 enabled, 1 disabled
    busQuery(CanAckEnabled, {1}, 1, CanValueRule::OneOrTwo),
    busQuery(CanSupportedModes, {1}, 1),
    setting(CanSetMode, {arg(1), arg(1)}),
    busQuery(CanMode, {1}, 1, CanValueRule::Mode),
    busList(CanSupportedTermination, {4}, {4}),
    setting(CanSetTermination, {arg(1), fixed(1, 0xCA), fixed(2, 0xCAFE), arg(4)}),
    busQuery(CanTermination, {4}, 1),
    busQuery(CanState, {1}, 1, CanValueRule::State),
    withV3(setting(CanBusOn, {arg(4)}), {arg(1)}),
    withV3(withFrame(setting(CanSendFrame, {arg(4), identifier, frameFlags, dataLength})),
           {arg(1), fixed(1, 0), fixed(2, 0), identifier, frameFlags, dataLength}),
    busQuery(CanPeriodicCount, {1}, 1),
    // bus, two periodic bytes, a zero byte, the periodic word, the frame
    withFrame(setting(CanSendPeriodic, {arg(1), arg(1), arg(1), fixed(1, 0), arg(4), identifier, frameFlags, dataLength})),
};

// layoutOf indexes the table directly with the command byte, so a row in the wrong place would
// build and parse one command with the layout of another. The static_assert turns that into a
// build error.
constexpr bool indexedByCommand()
{
    for (size_t i = 0; i < std::size(commands); ++i)
        if (commands[i].command != i)
            return false;
    return true;
}
static_assert(indexedByCommand(), "the command table is indexed by the command byte");

// Requests and answers are assembled in a host record of maxHostBytes.
constexpr bool fitsHostRecord()
{
    // buildFromTable and parseInto write into a fixed array without checking each field, so this
    // test is what keeps them inside it. List entries are not counted because they go straight to
    // the caller's memory.
    for (const CanCommandLayout& layout : commands) {
        uint32_t request = 0, requestV3 = 0, answer = 0;
        for (const CanRequestField& field : layout.request)
            request += field.width;
        for (const CanRequestField& field : layout.requestV3)
            requestV3 += field.width;
        for (const uint8_t width : layout.answerFields)
            answer += width;
        if (request > maxHostBytes || requestV3 > maxHostBytes || answer > maxHostBytes)
            return false;
    }
    return true;
}
static_assert(fitsHostRecord(), "every layout fits the host record");

// Widths of a field list that ends at the first width 0.
uint8_t fieldCount(const uint8_t* widths, uint8_t capacity)
{
    // The capacity is tested first, because a list that fills its array has no closing 0.
    uint8_t count = 0;
    while (count < capacity && widths[count] != 0)
        ++count;
    return count;
}

uint8_t fieldCount(const CanRequestField* fields)
{
    uint8_t count = 0;
    while (count < canMaxRequestFields && fields[count].width != 0)
        ++count;
    return count;
}

// Writes `value` into `host` as a field of `width` bytes in host order.
void storeHost(uint8_t* host, uint8_t width, uint32_t value)
{
    // memcpy is used because fields are packed and `host` may be unaligned. A value too wide for
    // its field loses its high bits: 0x12345 in 2 bytes becomes 0x2345.
    switch (width) {
    case 1: host[0] = static_cast<uint8_t>(value); break;
    case 2: {
        const uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(host, &v, 2);
        break;
    }
    case 4: std::memcpy(host, &value, 4); break;
    default: break;
    }
}

// 1 -> 1, 2 -> 2, anything else -> 0 (IsActivated, AckEnabled).
uint8_t oneOrTwo(uint8_t value)
{
    return value == 1 || value == 2 ? value : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// protocolClientCan

protocolClientCan::protocolClientCan(uint16_t version)
    : ProtocolClient(version) { }

protocolClientCan::~protocolClientCan() = default;

int32_t protocolClientCan::toErrorCode(uint16_t status) const
{
    // Replaces the base table for this family. checkAnswer reaches it through the virtual call,
    // and parseInto passes the resulting code on unchanged.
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

// Keeps 29 bits of an extended identifier and 11 of a standard one, so a standard 0x923 is sent as
// 0x123. The result itself does not say which kind it was.
uint32_t protocolClientCan::wireIdentifier(const CanFrame& frame)
{
    const ZIRVO_CAN_Id id = frame.id();
    if (id.isExtendedId != 0)
        return id.id & 0x1FFFFFFFu;
    return (id.id & 0xFFFFu) & 0x7FFu;
}

std::span<const CanCommandLayout> protocolClientCan::commandTable()
{
    return commands;
}

const CanCommandLayout* protocolClientCan::layoutOf(uint8_t command)
{
    // A command byte past the table gives null, which callers must test before using the layout.
    return command < std::size(commands) ? &commands[command] : nullptr;
}

Kalvento::ByteArray protocolClientCan::build(uint8_t command,
                                             std::initializer_list<uint32_t> args) const
{
    // The span only borrows the list's values; they stay alive until this call returns.
    return buildFromTable(command, std::span<const uint32_t>(args.begin(), args.size()), nullptr);
}

Kalvento::ByteArray protocolClientCan::build(uint8_t command, std::span<const uint32_t> args) const
{
    return buildFromTable(command, args, nullptr);
}

Kalvento::ByteArray protocolClientCan::build(uint8_t command, const CanFrame& frame,
                                             std::initializer_list<uint32_t> args) const
{
    return buildFromTable(command, std::span<const uint32_t>(args.begin(), args.size()), &frame);
}

// Fills a packed host record from the layout (arguments, constants, frame
// values), then lets the common request builder write it in wire order
// after the header. A frame command without a frame, or a frame given to a
// command without one, writes nothing.
Kalvento::ByteArray protocolClientCan::buildFromTable(uint8_t command,
                                                      std::span<const uint32_t> args,
                                                      const CanFrame* frame) const
{
    const CanCommandLayout* layout = layoutOf(command);
    if (layout == nullptr || layout->frameData != (frame != nullptr))
        return {};
    // The length field is 16 bits wide: a frame of 65536 bytes would announce 0 bytes and still
    // have its data appended.
    if (frame != nullptr && frame->dataSize() > maxFrameData)
        return {};
    // A command without a version 3 form uses the common one. CanBusOn has both and sends its
    // argument as 4 bytes in versions 1 and 2 but as 1 byte in version 3.
    const CanRequestField* fields =
        version() >= 3 && layout->requestV3[0].width != 0 ? layout->requestV3 : layout->request;
    const uint8_t count = fieldCount(fields);

    uint8_t sizes[canMaxRequestFields] = {};
    uint8_t host[maxHostBytes] = {};
    uint32_t offset = 0;
    size_t used = 0;
    for (uint8_t i = 0; i < count; ++i) {
        const CanRequestField& field = fields[i];
        // Fixed fields are complete with this; the other sources replace it below.
        uint32_t value = field.value;
        switch (field.source) {
        case CanFieldSource::Argument:
            // Too few arguments give an empty request, and so do too many, tested after the loop.
            // CanSetSpeed has four fields, two of them fixed, and so takes exactly two arguments.
            if (used == args.size())
                return {};
            value = args[used++];
            break;
        case CanFieldSource::Fixed: break;
        case CanFieldSource::Identifier: value = wireIdentifier(*frame); break;
        case CanFieldSource::FrameFlags:
            // The data bit is set on each frame sent, whatever flags the frame holds.
            value = static_cast<uint32_t>(frame->flags() | canFlagData);
            break;
        case CanFieldSource::DataLength: value = static_cast<uint32_t>(frame->dataSize()); break;
        }
        sizes[i] = field.width;
        // Fields are laid back to back, as packFields expects: it finds each one by adding up the
        // same sizes.
        storeHost(host + offset, field.width, value);
        offset += field.width;
    }
    if (used != args.size())
        return {};

    Kalvento::ByteArray request = buildRequest(canFamily, command, sizes, count, host);
    if (request.isEmpty())
        return {};
    // The data goes in as raw bytes after the fields. CanSendFrame with 8 data bytes takes 4 + 12
    // + 8 = 24 bytes in both of its forms.
    if (frame != nullptr && frame->dataSize() > 0)
        request.append(frame->bytes().constData(), frame->dataSize());
    return request;
}

int32_t protocolClientCan::parseInto(uint8_t command, const Kalvento::ByteArray& answer, void* out,
                                     size_t outSize) const
{
    const CanCommandLayout* layout = layoutOf(command);
    // List answers have no fixed size and go through parseListInto instead.
    if (layout == nullptr || layout->answer == CanAnswerKind::List)
        return ZIRVO_ERR_PARAM;
    const uint8_t count = fieldCount(layout->answerFields, canMaxAnswerFields);
    const uint32_t delivered = fieldsLength(layout->answerFields, layout->delivered);
    // The size must match exactly, because the fields are copied out packed: CanSpeed needs 4
    // bytes, not the 5 its answer carries. This is tested before the answer, so a wrong size is
    // reported even when the service has failed too.
    if (out != nullptr && outSize != delivered)
        return ZIRVO_ERR_PARAM;

    const int32_t code = checkAnswer(answer, command, canFamily);
    // Commands answered by the header alone end here, with `out` left untouched.
    if (code != ZIRVO_OK || count == 0)
        return code;
    const uint32_t payload = fieldsLength(layout->answerFields, count);
    // The payload must hold all answer fields, including those that are not delivered; extra bytes
    // at the end are accepted.
    if (lengthOf(answer) < cardHeaderSize + payload)
        return ZIRVO_ERR_NO_ANSWER;
    uint8_t host[maxHostBytes] = {};
    if (!unpackFields(host, layout->answerFields, count, bytesOf(answer) + cardHeaderSize))
        return ZIRVO_ERR_NO_ANSWER;

    // The rules look at the first byte only. That is the whole value, as the commands with a rule
    // all answer with a single one-byte field.
    switch (layout->rule) {
    case CanValueRule::None: break;
    case CanValueRule::OneOrTwo: host[0] = oneOrTwo(host[0]); break;
    // 0 and 1 stay as they are, anything higher becomes 2.
    case CanValueRule::State: host[0] = host[0] <= 1 ? host[0] : 2; break;
    case CanValueRule::Mode:
        // Other values, such as 3, are refused and not mapped, and `out` is not written.
        if (host[0] != 0 && host[0] != 1 && host[0] != 2 && host[0] != 4)
            return ZIRVO_ERR_PARAM;
        break;
    }
    // A null `out` is allowed, for callers that only want the answer checked.
    if (out != nullptr)
        std::memcpy(out, host, delivered);
    return ZIRVO_OK;
}

// A count, the head fields, then `count` entries. The count is checked
// against the answer's length before anything is allocated.
int32_t protocolClientCan::parseListInto(uint8_t command, const Kalvento::ByteArray& answer,
                                         void* head, size_t headSize, size_t entrySize,
                                         const std::function<void*(uint32_t)>& allocate) const
{
    const CanCommandLayout* layout = layoutOf(command);
    if (layout == nullptr || layout->answer != CanAnswerKind::List)
        return ZIRVO_ERR_PARAM;
    const uint8_t fields = fieldCount(layout->answerFields, canMaxAnswerFields);
    const uint8_t entryFields = fieldCount(layout->entry, 2);
    const uint8_t* headSizes = layout->answerFields + 1;
    // Leaves out the count field, which each list layout in the table starts with.
    const uint8_t headFields = static_cast<uint8_t>(fields - 1);
    const uint32_t entryBytes = fieldsLength(layout->entry, entryFields);
    // Entries are written one after another at the wire stride, so the caller's entry type must
    // have the same size, without padding. A null head skips the head size test.
    if (entrySize != entryBytes ||
        (head != nullptr && headSize != fieldsLength(headSizes, headFields)))
        return ZIRVO_ERR_PARAM;

    // Must come before the next check, which folds all failures into ZIRVO_ERR_COMM and would hide
    // that nothing arrived.
    if (answer.isEmpty() || answer.size() <= 0)
        return ZIRVO_ERR_NO_ANSWER;
    if (checkAnswer(answer, command, canFamily) != ZIRVO_OK)
        return ZIRVO_ERR_COMM;
    const uint32_t length = lengthOf(answer);
    const uint32_t prefix = cardHeaderSize + fieldsLength(layout->answerFields, fields);
    if (length < prefix)
        return ZIRVO_ERR_NO_ANSWER;
    const uint8_t* bytes = bytesOf(answer);
    const uint32_t count = layout->answerFields[0] == 2 ? le16(bytes + cardHeaderSize)
                                                        : le32(bytes + cardHeaderSize);
    // An empty list is a success: the head is not written and `allocate` is not called, so the
    // caller's own initial values remain.
    if (count == 0)
        return ZIRVO_OK;
    // A non-zero count stores the head before the entries are read, so it
    // is kept also when the entries then turn out to be cut short.
    const uint32_t countWidth = layout->answerFields[0];
    if (head != nullptr && headFields > 0)
        unpackFields(head, headSizes, headFields, bytes + cardHeaderSize + countWidth);
    // Computed in 64 bits, since a count of 0x40000000 with 4-byte entries would wrap to 0 in 32
    // bits and pass. Three supported clocks need 4 + 4 + 3 * 4 = 20 bytes.
    if (static_cast<uint64_t>(length) < prefix + static_cast<uint64_t>(entryBytes) * count)
        return ZIRVO_ERR_NO_ANSWER;
    // The callback must return room for count * entrySize bytes, which the loop fills completely.
    auto* entries = static_cast<uint8_t*>(allocate(count));
    for (uint32_t i = 0; i < count; ++i)
        unpackFields(entries + static_cast<size_t>(i) * entryBytes, layout->entry, entryFields,
                     bytes + prefix + static_cast<size_t>(i) * entryBytes);
    return ZIRVO_OK;
}

// ---------------------------------------------------------------------------
// Events

uint32_t protocolClientCan::frameRecordSize() const
{
    // Size of the fixed part of a frame record: identifier in bytes 0 to 3, bus index in 4, flags
    // in 6, data length in 7. Byte 5 is not read.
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
    // The kind of identifier comes from the flag bit, and bits beyond 29 or 11 are dropped, the
    // same widths as in wireIdentifier.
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
    // Without data the length byte is ignored. Otherwise a 12-byte body passes with a length byte
    // of 4 and fails with 5.
    const uint32_t length = withoutData ? 0 : body[7];
    if (body.size() < 8 + static_cast<size_t>(length))
        return false;
    // Reached only after both size checks, so a record that is cut short leaves `event` unchanged.
    fillFrameEvent(body, length, event);
    return true;
}

std::unique_ptr<CanFrameEvent> protocolClientCan::parseFrameEvent(const Kalvento::ByteArray& body,
                                                                  bool withoutData) const
{
    auto event = std::make_unique<CanFrameEvent>();
    const std::span<const uint8_t> bytes(bytesOf(body), lengthOf(body));
    // The event is created before parsing and dropped again when the record is too short, so the
    // caller gets either a filled event or null.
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
    // The buffer must start at the body, with the header already taken off. A total length of 24
    // after an 8-byte header means 16 body bytes; with 10 buffered the caller has to call again
    // later with the same header.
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
        // The event type, not the record, says here whether data bytes follow: CanEventFrame
        // stands for a frame without data.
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
        // One record gives bus index, chip state, bus load and error, and needs all four bytes.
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
        // A bus error has had its type set in its own case and gets neither a subtype nor a time
        // stamp.
        if (type != CanEventBusError) {
            event.setSubtype(type);
            // The header size tells the versions apart: 12 bytes carry both halves of the time
            // stamp, 8 bytes only the low one.
            if (headerSize > eventHeaderSize())
                event.setTime((static_cast<uint64_t>(header.timestampHigh) << 32) | header.timestamp,
                              1);
            else
                event.setTime(static_cast<uint32_t>(header.timestamp), 1);
        }
    }

    // Set for decoded and skipped messages alike, but not on the early return for an incomplete
    // body, so `state` changes only when the message is finished.
    state = 1;
    // Comes last because `body` points into the buffer. Exactly the declared length is removed,
    // also for unknown types, so the buffer then starts at the header of the next message.
    if (bodyLength > 0)
        buffer.consume(bodyLength);
    return decoded ? EventDecoding::Decoded : EventDecoding::Skipped;
}

EventDecoding protocolClientCan::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                             int32_t& state, CanFrameEvent& event) const
{
    // Versions 1 and 2 have the 8-byte event header.
    return decodeEventBody(header, eventHeaderSize(), buffer, state, event);
}

EventDecoding protocolClientCan::decodeOwnEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                                int32_t& state, CanFrameEvent& event) const
{
    // The qualified name ties the call to this class's decodeEvent, even on an object of a derived
    // class that has its own.
    return protocolClientCan::decodeEvent(header, buffer, state, event);
}

// ---------------------------------------------------------------------------
// ProtocolClientCanV3

ProtocolClientCanV3::ProtocolClientCanV3(uint16_t version)
    : protocolClientCan(version) { }

ProtocolClientCanV3::~ProtocolClientCanV3() = default;

bool ProtocolClientCanV3::parseFrameEvent(std::span<const uint8_t> body, bool /*withoutData*/,
                                          CanFrameEvent& event) const
{
    if (body.size() < frameRecordSize())
        return false;
    // The data bit in the record decides, not the event type. With the bit clear the length byte
    // is ignored, so 8 bytes are enough even if byte 7 holds 8.
    const uint32_t length = (body[6] & canFlagData) ? body[7] : 0;
    if (body.size() < 8 + static_cast<size_t>(length))
        return false;
    fillFrameEvent(body, length, event);
    return true;
}

EventDecoding ProtocolClientCanV3::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                               int32_t& state, CanFrameEvent& event) const
{
    // The 12-byte header size both shortens the body by 4 more bytes and makes decodeEventBody use
    // the high half of the time stamp.
    return decodeEventBody(header, eventHeaderSizeV3(), buffer, state, event);
}

EventDecoding ProtocolClientCanV3::decodeOwnEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                                  int32_t& state, CanFrameEvent& event) const
{
    return ProtocolClientCanV3::decodeEvent(header, buffer, state, event);
}

std::unique_ptr<protocolClientCan> createCanProtocol(uint16_t version)
{
    // Covers the same versions as createProtocolClient. Versions 1 and 2 share one class, and a
    // caller must be ready for null with any version outside 1 to 3.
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
