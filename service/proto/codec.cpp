/*
 * Converts between bytes and the messages of the master and card channels, and between bytes and
 * readable text. The cut functions look at the start of a receive buffer and tell whether a whole
 * message is there and how long it is, so that the caller can take it out before decoding. Writer
 * appends to a byte buffer, and Reader remembers its first failure, so a run of reads needs one
 * check at the end. Event layouts depend on the client's card protocol, with version 3 as the
 * dividing line. Nothing is kept here between calls.
 */
#include "codec.h"

#include <algorithm>
#include <cctype>

namespace velmora {

// ---------------------------------------------------------------- Writer / Reader

void Writer::u16(uint16_t v)
{
    // Low byte first, whatever the byte order of the host: 0x1234 is written as 34 12.
    m_out.push_back(static_cast<uint8_t>(v));
    m_out.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::u32(uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void Writer::u64(uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void Writer::masterString(std::string_view s)
{
    // An empty text is a bare length of 0 without a NUL, whereas "AB" becomes 03 00 41 42 00.
    if (s.empty()) {
        u16(0);
        return;
    }
    // The length field counts the NUL; longer texts are cut to fit it.
    const size_t n = std::min<size_t>(s.size(), 0xFFFE);
    u16(static_cast<uint16_t>(n + 1));
    m_out.insert(m_out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    m_out.push_back(0);
}

// Every read goes through this check, and a failure sticks: later reads give 0 or nothing and the
// position stays where it is. The remaining size is compared with n, because m_pos + n could wrap
// for a very large n.
bool Reader::need(size_t n)
{
    if (!m_ok || m_pos > m_data.size() || m_data.size() - m_pos < n) {
        m_ok = false;
        return false;
    }
    return true;
}

uint8_t Reader::u8()
{
    if (!need(1)) {
        return 0;
    }
    return m_data[m_pos++];
}

uint16_t Reader::u16()
{
    if (!need(2)) {
        return 0;
    }
    const uint16_t v = loadU16(m_data.data() + m_pos);
    m_pos += 2;
    return v;
}

uint32_t Reader::u32()
{
    if (!need(4)) {
        return 0;
    }
    const uint32_t v = loadU32(m_data.data() + m_pos);
    m_pos += 4;
    return v;
}

bool Reader::masterString(std::string& out)
{
    const uint16_t len = u16();
    // When the text is shorter than its length field says, out is left unchanged, although the two
    // length bytes have been consumed.
    if (!m_ok || !need(len)) {
        return false;
    }
    const auto* p = reinterpret_cast<const char*>(m_data.data() + m_pos);
    size_t n = len;
    // One trailing NUL is dropped, and a text sent without it is accepted as it stands. The test
    // for n > 0 keeps a length of 0 from looking at the byte before the text.
    if (n > 0 && p[n - 1] == '\0') {
        --n;
    }
    out.assign(p, n);
    // Advances by the full length, so the NUL that was left out of the text is skipped as well.
    m_pos += len;
    return true;
}

// Returns a view into the reader's buffer and not a copy; it is valid only as long as that buffer.
// On failure the view is empty.
std::span<const uint8_t> Reader::take(size_t n)
{
    if (!need(n)) {
        return {};
    }
    auto s = m_data.subspan(m_pos, n);
    m_pos += n;
    return s;
}

// The limit counts bytes, not characters. The bytes 0A FF 01 with a limit of 2 give "0A FF ...".
std::string toHex(std::span<const uint8_t> data, size_t limit)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    const size_t n = std::min(data.size(), limit);
    s.reserve(n * 3 + 8);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            s.push_back(' ');
        }
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 0x0F]);
    }
    if (n < data.size()) {
        s += " ...";
    }
    return s;
}

std::string printable(std::string_view text, size_t limit)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    const size_t n = std::min(text.size(), limit);
    s.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        // Taken as unsigned, because with a signed char the bytes from 0x80 up would be negative
        // and be escaped like control characters. As it is they pass unchanged, while a line feed
        // becomes \x0A.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            s += "\\x";
            s.push_back(digits[c >> 4]);
            s.push_back(digits[c & 0x0F]);
        } else {
            s.push_back(static_cast<char>(c));
        }
    }
    if (n < text.size()) {
        s += "...";
    }
    return s;
}

// Separators are skipped anywhere, even inside a pair: "1 2:34" gives the bytes 12 34. An empty
// text succeeds with no bytes. After a failure, out may still hold the pairs read so far.
bool parseHex(std::string_view text, Bytes& out)
{
    out.clear();
    // Holds the first digit of a pair until the second one arrives; -1 means that no digit is
    // waiting.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-' || c == '.') {
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    // A digit still waiting means an odd number of digits, which is refused.
    return high < 0;
}

// ---------------------------------------------------------------- master channel

const char* masterCommandName(uint16_t command)
{
    switch (command) {
    case MasterCommand::DeviceCount: return "DeviceCount";
    case MasterCommand::DeviceInfo: return "DeviceInfo";
    case MasterCommand::DeviceList: return "DeviceList";
    case MasterCommand::UsbInfo: return "UsbInfo";
    case MasterCommand::Arrival: return "Arrival";
    case MasterCommand::Removal: return "Removal";
    case MasterCommand::ServiceVersion: return "ServiceVersion";
    case MasterCommand::Refresh: return "Refresh";
    case MasterCommand::Event10: return "Event10";
    case MasterCommand::FriendlyName: return "FriendlyName";
    case MasterCommand::DeviceByHardId: return "DeviceByHardId";
    default: return "Unknown";
    }
}

Cut cutMasterMessage(std::span<const uint8_t> buffer, size_t& length)
{
    if (buffer.size() < 2) {
        return Cut::Incomplete;
    }
    const uint16_t len = loadU16(buffer.data());
    // The length field counts the header as well, so a smaller value cannot be a message. Treating
    // a length of 0 as complete would leave the caller stuck at the same place in its buffer.
    if (len < kMasterHeaderSize) {
        return Cut::Malformed;
    }
    if (buffer.size() < len) {
        return Cut::Incomplete;
    }
    length = len;
    return Cut::Complete;
}

MasterMessage decodeMasterMessage(std::span<const uint8_t> message)
{
    MasterMessage m;
    // A message shorter than the header gives a default MasterMessage. Otherwise everything behind
    // the header becomes the payload, so the caller passes exactly the bytes that cutMasterMessage
    // measured.
    if (message.size() >= kMasterHeaderSize) {
        m.version = loadU16(message.data() + 2);
        m.command = loadU16(message.data() + 4);
        m.payload.assign(message.begin() + kMasterHeaderSize, message.end());
    }
    return m;
}

Bytes encodeMasterMessage(uint16_t version, uint16_t command, std::span<const uint8_t> payload)
{
    // The 16-bit length field includes the header, so the payload is cut to what remains of
    // 0xFFFF.
    const size_t n = std::min<size_t>(payload.size(), 0xFFFF - kMasterHeaderSize);
    Bytes out;
    out.reserve(kMasterHeaderSize + n);
    Writer w(out);
    w.u16(static_cast<uint16_t>(kMasterHeaderSize + n));
    w.u16(version);
    w.u16(command);
    w.bytes(payload.first(n));
    return out;
}

// The order of the fields is the wire format and has to stay the same as in readDeviceRecord.
// text5 is written only from version 2 on, and both sides must use the same version or they lose
// their place in the stream.
void writeDeviceRecord(Writer& w, const DeviceRecord& r, uint16_t masterVersion)
{
    w.masterString(r.text1);
    w.masterString(r.productNumber);
    w.masterString(r.serialNumber);
    w.masterString(r.text4);
    w.u8(r.byte1);
    w.u8(r.cardProtocolVersion);
    w.u16(r.word1);
    w.u32(r.number1);
    w.u32(r.number2);
    if (masterVersion >= 2) {
        w.masterString(r.text5);
    }
}

// The results of the single reads can be ignored because Reader keeps its first failure, which
// ok() reports at the end. When this returns false, rec may be partly filled.
bool readDeviceRecord(Reader& r, DeviceRecord& rec, uint16_t masterVersion)
{
    r.masterString(rec.text1);
    r.masterString(rec.productNumber);
    r.masterString(rec.serialNumber);
    r.masterString(rec.text4);
    rec.byte1 = r.u8();
    rec.cardProtocolVersion = r.u8();
    rec.word1 = r.u16();
    rec.number1 = r.u32();
    rec.number2 = r.u32();
    if (masterVersion >= 2) {
        r.masterString(rec.text5);
    }
    return r.ok();
}

// ---------------------------------------------------------------- card channel

const char* cardCommandName(uint8_t family, uint8_t command)
{
    // The position in the table is the command number. The lookup is bounded by CanCommand::Last
    // and not by the size of the table, so Last must not pass the final index, 34, and a new
    // command needs its name here too.
    static const char* const can[] = {
        "BusCount", "Activate", "Deactivate", "IsActivated", "SetSpeed",
        "Speed", "SetDataSpeed", "DataSpeed", "SetSpeedExpert", "SpeedExpert",
        "SetDataSpeedExpert", "DataSpeedExpert", "SpeedLimit", "SpeedDataLimit", "SupportedClock",
        "SetClock", "Clock", "SupportedFilters", "SetFilterCount", "FiltersCount",
        "SetFilter", "Reject", "SetAckEnabled", "AckEnabled", "SupportedModes",
        "SetMode", "Mode", "SupportedTermination", "SetTermination", "Termination",
        "State", "BusOn", "SendFrame", "PeriodicCount", "SendPeriodic"};
    // The empty entries keep the later names at their command numbers: ConfigureLogicalChannel has
    // to stay at index 8. The lookup tests for them and answers "Unknown".
    static const char* const docan[] = {"LogicalChannelCount", "ActivateBus", "DeactivateBus", "BusState", "Send",
                                        nullptr, nullptr, nullptr, "ConfigureLogicalChannel", "LogicalChannelState",
                                        "SetTiming", "Timing", "SetParameter", "Parameter", "ClearChannels"};
    static const char* const prop[] = {"PropBusCount", "PropActivate", "PropDeactivate", "PropState", "PropCommand"};
    switch (family) {
    case Family::Can:
        return command <= CanCommand::Last ? can[command] : "Unknown";
    case Family::DoCan:
        return command < std::size(docan) && docan[command] ? docan[command] : "Unknown";
    case Family::Ethernet:
        return command == 0 ? "EthDiagLineState" : "Unknown";
    case Family::Prop:
        return command < std::size(prop) ? prop[command] : "Unknown";
    default:
        return "Unknown";
    }
}

namespace {

// Payload size after the 4-byte header of the CAN requests with a fixed layout;
// -1 for the two frame requests and unknown commands.
int canPayloadSize(uint8_t command)
{
    using namespace CanCommand;
    switch (command) {
    case BusCount: return 0;
    case SetSpeed:
    case SetDataSpeed:
    case SetClock:
    case SetTermination: return 8;
    case SetSpeedExpert:
    case SetDataSpeedExpert: return 10;
    case SetFilterCount: return 4;
    case FiltersCount:
    case Reject:
    case SetAckEnabled:
    case SetMode: return 2;
    case SetFilter: return 12;
    case Activate:
    case Deactivate:
    case IsActivated:
    case Speed:
    case DataSpeed:
    case SpeedExpert:
    case DataSpeedExpert:
    case SpeedLimit:
    case SpeedDataLimit:
    case SupportedClock:
    case Clock:
    case SupportedFilters:
    case AckEnabled:
    case SupportedModes:
    case Mode:
    case SupportedTermination:
    case Termination:
    case State:
    case PeriodicCount:
        return 1;
    // BusOn ends up here as well. Its size depends on the version word, so cutCardRequest deals
    // with it before asking this function.
    default: return -1;
    }
}

// Length of a request whose data block count sits at `countOffset` (u16 or
// u32) and whose data starts at `dataOffset`.
Cut cutWithBlock(std::span<const uint8_t> b, size_t countOffset, bool wide, size_t dataOffset, size_t& length)
{
    const size_t countEnd = countOffset + (wide ? 4 : 2);
    // The count may be read only once all of its bytes have arrived.
    if (b.size() < countEnd) {
        return Cut::Incomplete;
    }
    const size_t n = wide ? loadU32(b.data() + countOffset) : loadU16(b.data() + countOffset);
    const size_t total = dataOffset + n;
    // Checked before waiting for the data, so an oversized block is reported as soon as its count
    // is known instead of being buffered first. The length is still set, which tells the caller
    // how far the request would reach.
    if (n > kMaxCardBlock) {
        length = total;
        return Cut::TooLarge;
    }
    if (b.size() < total) {
        return Cut::Incomplete;
    }
    length = total;
    return Cut::Complete;
}

// The total includes the header. length is written only when the request is complete.
Cut fixed(std::span<const uint8_t> b, size_t total, size_t& length)
{
    if (b.size() < total) {
        return Cut::Incomplete;
    }
    length = total;
    return Cut::Complete;
}

} // namespace

// Family and command select the layout, as requests carry no total length of their own. SetSpeed,
// for example, has 4 header bytes and 8 more, 12 in all. For Unknown the length is not set,
// because nothing in the bytes tells where the next request begins.
Cut cutCardRequest(std::span<const uint8_t> b, size_t& length)
{
    if (b.size() < kCardHeaderSize) {
        return Cut::Incomplete;
    }
    const uint8_t family = b[0];
    const uint8_t command = b[1];
    switch (family) {
    case Family::Can:
        if (command == CanCommand::SendFrame) {
            // The 16-bit count sits at offset 14 and the data starts at 16, so a frame with 8 data
            // bytes makes a request of 24 bytes.
            return cutWithBlock(b, 14, false, 16, length);
        }
        if (command == CanCommand::SendPeriodic) {
            return cutWithBlock(b, 18, false, 20, length);
        }
        if (command == CanCommand::BusOn) {
            // Card protocols 1 and 2 (version word 0xCAFE) send the bus index as
            // a 32-bit field, protocol 3 as one byte.
            return fixed(b, loadU16(b.data() + 2) == kLegacyVersionWord ? 8 : 5, length);
        }
        if (int n = canPayloadSize(command); n >= 0) {
            return fixed(b, kCardHeaderSize + static_cast<size_t>(n), length);
        }
        return Cut::Unknown;
    case Family::DoCan:
        switch (command) {
        case DoCanCommand::LogicalChannelCount:
        case DoCanCommand::ClearChannels:
            return fixed(b, 4, length);
        case DoCanCommand::ActivateBus:
        case DoCanCommand::DeactivateBus:
        case DoCanCommand::BusState:
        case DoCanCommand::LogicalChannelState:
        case DoCanCommand::Timing:
            return fixed(b, 5, length);
        // Here the count is a 32-bit field at offset 8 and the data starts at 12; a message of 100
        // bytes gives a request of 112.
        case DoCanCommand::Send: return cutWithBlock(b, 8, true, 12, length);
        case DoCanCommand::ConfigureLogicalChannel: return fixed(b, 20, length);
        case DoCanCommand::SetTiming: return fixed(b, 16, length);
        case DoCanCommand::SetParameter: return fixed(b, 7, length);
        case DoCanCommand::Parameter: return fixed(b, 6, length);
        default: return Cut::Unknown;
        }
    case Family::Ethernet:
        return command == 0 ? fixed(b, 12, length) : Cut::Unknown;
    case Family::Prop:
        switch (command) {
        case 0: return fixed(b, 4, length);
        case 1:
        case 2:
        case 3: return fixed(b, 5, length);
        case 4: return cutWithBlock(b, 8, true, 12, length);
        default: return Cut::Unknown;
        }
    default:
        return Cut::Unknown;
    }
}

// No length is written, so the receiver has to know from the command and the payload itself where
// the answer ends.
Bytes encodeCardAnswer(uint8_t family, uint8_t command, uint16_t status, std::span<const uint8_t> payload)
{
    Bytes out;
    out.reserve(kCardHeaderSize + payload.size());
    Writer w(out);
    w.u8(family);
    w.u8(command);
    w.u16(status);
    w.bytes(payload);
    return out;
}

size_t eventHeaderSize(uint8_t cardProtocol)
{
    // Size, family and code take 4 bytes. The time stamp adds 8 bytes from protocol 3 on and 4
    // before that.
    return cardProtocol >= 3 ? 12 : 8;
}

// Appends only the header. The caller must append exactly bodySize bytes after it, or the size
// field will not match the event.
void writeEventHeader(Bytes& out, uint8_t cardProtocol, uint8_t family, uint8_t code, uint64_t timestamp,
                      size_t bodySize)
{
    Writer w(out);
    const size_t total = eventHeaderSize(cardProtocol) + bodySize;
    w.u16(static_cast<uint16_t>(std::min<size_t>(total, 0xFFFF)));
    w.u8(family);
    w.u8(code);
    if (cardProtocol >= 3) {
        w.u64(timestamp);
    } else {
        // Older protocols get the low 32 bits, which start again from 0 after about 71.6 minutes
        // of microseconds.
        w.u32(static_cast<uint32_t>(timestamp));
    }
}

void appendCanFrameEvent(Bytes& out, uint8_t cardProtocol, uint8_t type, uint64_t timestamp, uint8_t bus,
                         const CanFrame& frame)
{
    // The record has one byte for the length, so longer data is cut to 255 bytes.
    const uint8_t n = static_cast<uint8_t>(std::min<size_t>(frame.data.size(), 255));
    bool withData;
    uint8_t flags = frame.flags;
    if (cardProtocol >= 3) {
        withData = true;
        flags |= FrameFlag::Data;
    } else {
        // Before protocol 3 a confirmation leaves out the data but still gives its length in the
        // last byte. For 8 data bytes such a confirmation is 8 + 8 = 16 bytes long, while in
        // protocol 3 it is 12 + 8 + 8 = 28.
        withData = type != CanEventType::Confirm;
    }
    // The 8 is the fixed part written below: 4 bytes of id, then one byte each for bus, zero,
    // flags and length.
    writeEventHeader(out, cardProtocol, Family::EventCan, type, timestamp, 8 + (withData ? n : 0));
    Writer w(out);
    w.u32(frame.id);
    w.u8(bus);
    w.u8(0);
    w.u8(flags);
    w.u8(n);
    if (withData) {
        w.bytes(std::span<const uint8_t>(frame.data.data(), n));
    }
}

Bytes encodeCanFrameEvent(uint8_t cardProtocol, uint8_t type, uint64_t timestamp, uint8_t bus, const CanFrame& frame)
{
    Bytes out;
    appendCanFrameEvent(out, cardProtocol, type, timestamp, bus, frame);
    return out;
}

namespace {
Bytes smallCanEvent(uint8_t cardProtocol, uint8_t type, uint64_t timestamp, std::initializer_list<uint8_t> body)
{
    Bytes out;
    writeEventHeader(out, cardProtocol, Family::EventCan, type, timestamp, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
} // namespace

Bytes encodeCanBusError(uint8_t cardProtocol, uint64_t timestamp, uint8_t bus, uint8_t error)
{
    return smallCanEvent(cardProtocol, CanEventType::BusError, timestamp, {bus, error});
}

Bytes encodeCanChipState(uint8_t cardProtocol, uint64_t timestamp, uint8_t bus, uint8_t chipState)
{
    return smallCanEvent(cardProtocol, CanEventType::ChipState, timestamp, {bus, chipState});
}

Bytes encodeCanBusState(uint8_t cardProtocol, uint64_t timestamp, uint8_t bus, uint8_t chipState, uint8_t busLoad,
                        uint8_t busError)
{
    return smallCanEvent(cardProtocol, CanEventType::BusState, timestamp, {bus, chipState, busLoad, busError});
}

// ---------------------------------------------------------------- DoCAN events

namespace {

// Frame record: u32 identifier, u8 bus, u8 logical channel, u8 flags (data
// bit set), u8 length, the data.
void writeDoCanRecord(Writer& w, const DoCanEvent& e, std::span<const uint8_t> data)
{
    w.u32(e.frame.id);
    w.u8(e.bus);
    w.u8(e.lc);
    w.u8(static_cast<uint8_t>(e.frame.flags | FrameFlag::Data));
    // One byte holds the length, so data may not exceed 255 bytes; encodeDoCanEvent cuts it before
    // calling.
    w.u8(static_cast<uint8_t>(data.size()));
    w.bytes(data);
}

} // namespace

Bytes encodeDoCanEvent(uint8_t cardProtocol, const DoCanEvent& e)
{
    Bytes body;
    Writer w(body);
    // Receive types are the transmit types plus ReceiveOffset. Taking the offset away lets both
    // directions share the cases below, while the header is still written with the full e.type.
    const uint8_t role = e.type > DoCanEventType::ReceiveOffset ? e.type - DoCanEventType::ReceiveOffset : e.type;
    std::span<const uint8_t> data(e.frame.data);
    if (data.size() > 255) {
        data = data.first(255);
    }
    // The message bytes of the frame, never past its data.
    const size_t from = std::min<size_t>(e.offset, data.size());
    // Both ends are kept inside the data: with 8 data bytes, an offset of 2 and a length of 10,
    // the range runs from 2 to 8. An offset behind the end gives an empty range.
    const size_t to = std::min<size_t>(from + e.length, data.size());

    // From protocol 3 on, a client gets the whole frame together with the offset and length as
    // they are in the event, and can find the message bytes itself.
    if (cardProtocol >= 3) {
        w.u8(e.lc);
        switch (role) {
        case DoCanEventType::Error:
            w.u8(e.error);
            break;
        case DoCanEventType::ControlFrame:
            // With the logical channel in front, the zeros make a prefix of 4 bytes, so the record
            // starts at the same place as after the offset and length of the default case.
            w.u8(0);
            w.u16(0);
            writeDoCanRecord(w, e, data);
            break;
        default:
            w.u8(e.offset);
            w.u8(e.length);
            w.u8(0);
            // Only a first segment carries e.value, which moves its record 4 bytes further back.
            if (role == DoCanEventType::FirstSegment) {
                w.u32(e.value);
            }
            writeDoCanRecord(w, e, data);
            break;
        }
    } else {
        // No event is produced for these two cases before protocol 3. The result is empty, without
        // even a header, so a caller has to take an empty result as nothing to send.
        if (role == DoCanEventType::Error || e.type == DoCanEventType::ControlFrame + DoCanEventType::ReceiveOffset) {
            return {};
        }
        if (e.type == DoCanEventType::ControlFrame) {
            writeDoCanRecord(w, e, data);
        } else if (e.type <= DoCanEventType::ReceiveOffset) {
            // Transmit events carry just the message bytes of the frame, with no offset in front.
            writeDoCanRecord(w, e, data.subspan(from, to - from));
        } else {
            // Receive events keep the bytes in front of the message and drop those behind it. With
            // 8 data bytes, an offset of 1 and a length of 3, the prefix is 01 03 00 00 and the
            // record holds the first 4 data bytes.
            w.u8(static_cast<uint8_t>(from));
            if (role == DoCanEventType::FirstSegment) {
                // A first segment has zeros where other segments put their length, followed by
                // e.value, so its prefix is 8 bytes long instead of 4.
                w.u8(0);
                w.u16(0);
                w.u32(e.value);
            } else {
                w.u8(static_cast<uint8_t>(to - from));
                w.u16(0);
            }
            writeDoCanRecord(w, e, data.first(to));
        }
    }
    // The body is built first because the header in front of it needs its size.
    Bytes out;
    out.reserve(eventHeaderSize(cardProtocol) + body.size());
    writeEventHeader(out, cardProtocol, Family::EventDoCan, e.type, e.timestamp, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace velmora
