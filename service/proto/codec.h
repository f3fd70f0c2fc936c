#pragma once

// Wire encoding of the service: little-endian readers and writers, the master
// channel message, the device record, the card message header, card request
// framing and the card event messages. Everything here is pure: bytes in,
// values out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<uint8_t>;

// Appends little-endian fields to a byte vector.
class Writer {
public:
    explicit Writer(Bytes& out)
        : m_out(out) { }

    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(std::span<const uint8_t> data) { m_out.insert(m_out.end(), data.begin(), data.end()); }
    // Master string: u16 L (characters plus the terminating NUL), the
    // characters, the NUL. The empty string is L = 0 and nothing after it.
    void masterString(std::string_view s);

private:
    Bytes& m_out;
};

// Reads little-endian fields from a byte range. A read that does not lie
// wholly inside the range yields 0 (or nothing) and clears ok(); later reads
// keep failing, so a caller may read a whole layout and test ok() once.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data, size_t pos = 0)
        : m_data(data),
          m_pos(pos) { }

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    // Reads a master string; the terminating NUL (when present) is not part
    // of the result. Fails when the length or the characters run past the end.
    bool masterString(std::string& out);
    std::span<const uint8_t> take(size_t n);

    bool ok() const { return m_ok; }
    size_t pos() const { return m_pos; }
    size_t remaining() const { return m_ok && m_pos <= m_data.size() ? m_data.size() - m_pos : 0; }

private:
    bool need(size_t n);

    std::span<const uint8_t> m_data;
    size_t m_pos;
    bool m_ok = true;
};

inline uint16_t loadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t loadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}

std::string toHex(std::span<const uint8_t> data, size_t limit = 256);
// Outside text as a reply line may echo it: control characters (newlines
// among them) as \xNN, and at most `limit` characters of it, "..." marking
// the cut.
std::string printable(std::string_view text, size_t limit = 64);
// Parses hexadecimal text ("0a1B", "0A 1B", "0a:1b"); false on odd digit count or bad characters.
bool parseHex(std::string_view text, Bytes& out);

// Result of looking at the front of an input stream for one whole message.
enum class Cut { Incomplete,
                 Complete,
                 Malformed,
                 Unknown,
                 TooLarge };

// ---------------------------------------------------------------- master channel

constexpr uint16_t kMasterMagic = 0x1957;
constexpr size_t kMasterHeaderSize = 6;

namespace MasterCommand {
constexpr uint16_t DeviceCount = 1;
constexpr uint16_t DeviceInfo = 2;
constexpr uint16_t DeviceList = 4;
constexpr uint16_t UsbInfo = 5;
constexpr uint16_t Arrival = 6;
constexpr uint16_t Removal = 7;
constexpr uint16_t ServiceVersion = 8;
constexpr uint16_t Refresh = 9;
constexpr uint16_t Event10 = 10;
constexpr uint16_t FriendlyName = 11;
constexpr uint16_t DeviceByHardId = 12;
} // namespace MasterCommand

const char* masterCommandName(uint16_t command);

struct MasterMessage {
    uint16_t version = 0;
    uint16_t command = 0;
    Bytes payload;
};

// A master message is whole when `length` (u16 at offset 0) bytes are present;
// a length below the 6-byte header is malformed. On Complete, `length` is set.
Cut cutMasterMessage(std::span<const uint8_t> buffer, size_t& length);
// Decodes one whole message (as cut above).
MasterMessage decodeMasterMessage(std::span<const uint8_t> message);
// Header (length, version, command) followed by the payload. Payloads longer
// than 65529 bytes are cut (the length field is 16 bits).
Bytes encodeMasterMessage(uint16_t version, uint16_t command, std::span<const uint8_t> payload);

// The device description of the master answers and events.
struct DeviceRecord {
    std::string text1;
    std::string productNumber;
    std::string serialNumber;
    uint32_t number1 = 0;
    uint32_t number2 = 0;
    std::string text4;
    uint8_t cardProtocolVersion = 0;
    uint16_t word1 = 0;
    uint8_t byte1 = 0;
    std::string text5;
};

// Wire order: text1, productNumber, serialNumber, text4, byte1,
// cardProtocolVersion, word1, number1, number2, and text5 with version 2.
void writeDeviceRecord(Writer& w, const DeviceRecord& record, uint16_t masterVersion);
// Reverse of writeDeviceRecord (used by the tests and the trace).
bool readDeviceRecord(Reader& r, DeviceRecord& record, uint16_t masterVersion);

// ---------------------------------------------------------------- card channel

namespace Family {
constexpr uint8_t EventGeneral = 1;
constexpr uint8_t Can = 4;
constexpr uint8_t EventCan = 5;
constexpr uint8_t DoCan = 6;
constexpr uint8_t EventDoCan = 7;
constexpr uint8_t Ethernet = 10;
constexpr uint8_t Prop = 14;
} // namespace Family

constexpr size_t kCardHeaderSize = 4;
constexpr uint16_t kLegacyVersionWord = 0xCAFE;

// Status words of card answers.
namespace Status {
constexpr uint16_t Ok = 0;
constexpr uint16_t NotActivated = 1;
constexpr uint16_t InvalidParameter = 2;
constexpr uint16_t NotSupported = 3;
constexpr uint16_t BusyOrOff = 4;
} // namespace Status

namespace CanCommand {
constexpr uint8_t BusCount = 0, Activate = 1, Deactivate = 2, IsActivated = 3, SetSpeed = 4, Speed = 5,
                  SetDataSpeed = 6, DataSpeed = 7, SetSpeedExpert = 8, SpeedExpert = 9, SetDataSpeedExpert = 10,
                  DataSpeedExpert = 11, SpeedLimit = 12, SpeedDataLimit = 13, SupportedClock = 14, SetClock = 15,
                  Clock = 16, SupportedFilters = 17, SetFilterCount = 18, FiltersCount = 19, SetFilter = 20,
                  Reject = 21, SetAckEnabled = 22, AckEnabled = 23, SupportedModes = 24, SetMode = 25, Mode = 26,
                  SupportedTermination = 27, SetTermination = 28, Termination = 29, State = 30, BusOn = 31,
                  SendFrame = 32, PeriodicCount = 33, SendPeriodic = 34;
constexpr uint8_t Last = 34;
} // namespace CanCommand

namespace DoCanCommand {
constexpr uint8_t LogicalChannelCount = 0, ActivateBus = 1, DeactivateBus = 2, BusState = 3, Send = 4,
                  ConfigureLogicalChannel = 8, LogicalChannelState = 9, SetTiming = 10, Timing = 11,
                  SetParameter = 12, Parameter = 13, ClearChannels = 14;
} // namespace DoCanCommand

const char* cardCommandName(uint8_t family, uint8_t command);

// Largest data block accepted in one card request (DoCAN Send, PROP command).
constexpr size_t kMaxCardBlock = 1u << 20;

// Cuts one card request from the front of a stream. Card requests carry no
// length field: the length follows from family and command (and, for the
// requests with a data block, from their count field). Unknown family or
// command: Unknown (the stream cannot be framed any further). A data block
// above kMaxCardBlock: TooLarge. On Complete, `length` is set; on TooLarge it
// is the whole request's length, so that its bytes can be skipped.
Cut cutCardRequest(std::span<const uint8_t> buffer, size_t& length);

// Answer: family and command echoed, the status word, then the payload.
Bytes encodeCardAnswer(uint8_t family, uint8_t command, uint16_t status, std::span<const uint8_t> payload = {});

// Event header: u16 total length, family, code, time stamp (u32 for card
// protocols 1 and 2, u64 for 3). Returns the header size.
size_t eventHeaderSize(uint8_t cardProtocol);
void writeEventHeader(Bytes& out, uint8_t cardProtocol, uint8_t family, uint8_t code, uint64_t timestamp,
                      size_t bodySize);

// CAN frame flags (requests: 16 bits, events: 8 bits).
namespace FrameFlag {
constexpr uint8_t Extended = 0x01;
constexpr uint8_t Fdf = 0x04;
constexpr uint8_t Brs = 0x08;
constexpr uint8_t Esi = 0x10;
constexpr uint8_t Data = 0x20;
} // namespace FrameFlag

struct CanFrame {
    uint32_t id = 0;   // already masked: 29 bits when extended, 11 bits otherwise
    uint8_t flags = 0; // FrameFlag bits
    Bytes data;

    bool extended() const { return (flags & FrameFlag::Extended) != 0; }
    bool fd() const { return (flags & FrameFlag::Fdf) != 0; }
};

// CAN event types (family 5 event codes).
namespace CanEventType {
constexpr uint8_t Confirm = 1;   // transmit confirmation of the bus's own frame
constexpr uint8_t Receive = 2;   // frame received from the wire
constexpr uint8_t BusError = 3;  // body: bus, error code
constexpr uint8_t ChipState = 4; // body: bus, chip state
constexpr uint8_t BusState = 5;  // body: bus, chip state, bus load, bus error
} // namespace CanEventType

// A frame event (types 1 and 2). Body: u32 identifier, u8 bus, u8 0, u8 flags,
// u8 data length, then the data. Card protocols 1 and 2 carry no data in a
// type-1 event; protocol 3 carries the data and sets the data flag.
Bytes encodeCanFrameEvent(uint8_t cardProtocol, uint8_t type, uint64_t timestamp, uint8_t bus, const CanFrame& frame);
void appendCanFrameEvent(Bytes& out, uint8_t cardProtocol, uint8_t type, uint64_t timestamp, uint8_t bus,
                         const CanFrame& frame);
Bytes encodeCanBusError(uint8_t cardProtocol, uint64_t timestamp, uint8_t bus, uint8_t error);
Bytes encodeCanChipState(uint8_t cardProtocol, uint64_t timestamp, uint8_t bus, uint8_t chipState);
Bytes encodeCanBusState(uint8_t cardProtocol, uint64_t timestamp, uint8_t bus, uint8_t chipState, uint8_t busLoad,
                        uint8_t busError);

// DoCAN event types (family 7 event codes): the transmitting logical
// channel's events, and the same roles plus 5 for the receiving one.
namespace DoCanEventType {
constexpr uint8_t Complete = 1;     // last piece of a message (or a single frame)
constexpr uint8_t FirstSegment = 2; // first frame
constexpr uint8_t ControlFrame = 3; // flow control frame
constexpr uint8_t NextSegment = 4;  // consecutive frame other than the last
constexpr uint8_t Error = 5;        // the transfer ended with an error
constexpr uint8_t ReceiveOffset = 5;
} // namespace DoCanEventType

struct DoCanEvent {
    uint32_t device = 0;
    uint8_t type = 0; // 1..10
    uint8_t lc = 0;   // logical channel index
    uint8_t bus = 0;  // CAN bus the frame travelled on
    uint64_t timestamp = 0;
    bool hasFrame = false; // all types but the errors
    CanFrame frame;        // the frame as it went on the wire
    uint8_t offset = 0;    // first message byte in the frame's data
    uint8_t length = 0;    // message bytes in the frame
    uint32_t value = 0;    // first segments: the announced message length
    uint8_t error = 0;     // error events: DoCanError code
};

// A DoCAN event message. Card protocol 3: body as the event layouts give it
// (logical channel, slice, announced length, frame record). Protocols 1 and
// 2: types 1, 2, 4 carry a record holding only the message bytes, types 6, 7,
// 9 their slice fields and a record cut after the last message byte, type 3
// the record; types 5, 8 and 10 have no form there and yield no bytes. Every
// record carries the logical channel in its byte 5.
Bytes encodeDoCanEvent(uint8_t cardProtocol, const DoCanEvent& event);

} // namespace velmora
