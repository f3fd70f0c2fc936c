#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "kalvento/bytearray.h"
#include "protocolclient.h"

namespace zirvo {

class CanFrame;
class CanFrameEvent;

// Card-channel family of every CAN request and answer, and of CAN events.
constexpr uint8_t canFamily = 4;
constexpr uint8_t canEventFamily = 5;

// Command bytes of the CAN family.
enum CanCommand : uint8_t {
    CanBusCount = 0,
    CanActivate = 1,
    CanDeactivate = 2,
    CanIsActivated = 3,
    CanSetSpeed = 4,
    CanSpeed = 5,
    CanSetDataSpeed = 6,
    CanDataSpeed = 7,
    CanSetSpeedExpert = 8,
    CanSpeedExpert = 9,
    CanSetDataSpeedExpert = 10,
    CanDataSpeedExpert = 11,
    CanSpeedLimit = 12,
    CanSpeedDataLimit = 13,
    CanSupportedClock = 14,
    CanSetClock = 15,
    CanClock = 16,
    CanSupportedFilters = 17,
    CanSetFilterCount = 18,
    CanFiltersCount = 19,
    CanSetFilter = 20,
    CanReject = 21,
    CanSetAckEnabled = 22,
    CanAckEnabled = 23,
    CanSupportedModes = 24,
    CanSetMode = 25,
    CanMode = 26,
    CanSupportedTermination = 27,
    CanSetTermination = 28,
    CanTermination = 29,
    CanState = 30,
    CanBusOn = 31,
    CanSendFrame = 32,
    CanPeriodicCount = 33,
    CanSendPeriodic = 34,
};

// CAN event types (the event code byte of a family-5 event header).
enum CanEventType : uint8_t {
    CanEventFrame = 1,     // frame record; data with protocol 3 only when flagged
    CanEventFrameData = 2, // frame record with data
    CanEventBusError = 3,  // u8 bus, u8 bus error
    CanEventChipState = 4, // u8 bus, u8 chip state
    CanEventBusState = 5,  // u8 bus, u8 chip state, u8 bus load, u8 bus error
};

// Wire flag bits of a frame (16-bit in requests, 8-bit in frame events).
constexpr uint16_t canFlagExtended = 0x01;
constexpr uint16_t canFlagFdf = 0x04;
constexpr uint16_t canFlagBrs = 0x08;
constexpr uint16_t canFlagEsi = 0x10;
constexpr uint16_t canFlagData = 0x20;

// Answer of SpeedLimit / SpeedDataLimit: the 32-bit value and the four pairs
// P0..P3 in wire order (the bus reorders them for its outputs).
struct CanSpeedLimitValues {
    uint32_t limit = 0;
    uint16_t pairs[4][2] = {};
};

// One entry of the SupportedFilters list: two 16-bit values, first first.
struct CanFilterEntry {
    uint16_t first = 0;
    uint16_t second = 0;
};

// Where a request field takes its value from.
enum class CanFieldSource : uint8_t {
    Argument,   // the next argument of the request, in order
    Fixed,      // the constant of the field
    Identifier, // the frame's identifier as it goes on the wire
    FrameFlags, // the frame's flags with the data bit set
    DataLength, // the frame's data length
};

struct CanRequestField {
    uint8_t width = 0; // 1, 2 or 4; 0 ends the layout
    CanFieldSource source = CanFieldSource::Argument;
    uint16_t value = 0; // for Fixed
};

// How the payload of an answer is read.
enum class CanAnswerKind : uint8_t {
    Status, // no payload: the header check alone
    Fields, // fixed fields; the leading `delivered` ones go to the caller
    List,   // a count, head fields, then `count` entries
};

// A check or mapping of the first delivered answer field (one byte).
enum class CanValueRule : uint8_t {
    None,
    OneOrTwo, // 1 -> 1, 2 -> 2, anything else -> 0
    State,    // 0 -> 0, 1 -> 1, anything else -> 2
    Mode,     // 0, 1, 2, 4 pass; anything else returns 1, output untouched
};

constexpr uint8_t canMaxRequestFields = 8;
constexpr uint8_t canMaxAnswerFields = 9;

// One row of the CAN command table: how the request of a command is laid
// out and how its answer is read. Widths of 0 end a list.
struct CanCommandLayout {
    uint8_t command = 0;
    CanRequestField request[canMaxRequestFields] = {};
    // Layout for protocol 3 where it differs (first width 0: the same).
    CanRequestField requestV3[canMaxRequestFields] = {};
    bool frameData = false; // the frame's data follows the fields
    CanAnswerKind answer = CanAnswerKind::Status;
    // Fields: the payload widths. List: the count width, then the head.
    uint8_t answerFields[canMaxAnswerFields] = {};
    uint8_t delivered = 0; // Fields: leading fields the caller receives
    uint8_t entry[2] = {}; // List: widths of one entry
    CanValueRule rule = CanValueRule::None;
};

// Request building and answer reading of the CAN family for card protocols
// 1 to 3, driven by one command table, and the CAN event decoder. Pure:
// bytes in, values out; no state but the version, so one object may serve
// several threads at once.
//
// build returns the request, or an empty ByteArray when it cannot be
// written (unknown command, argument count not matching the layout, frame
// data beyond the 16-bit length field). parse returns a library result
// code: 255 for an empty answer (unmapped), 13 when the four header bytes
// are not there, the mapped status otherwise (a header of another family or
// command maps as status 255); 255 when the answer is shorter than its
// payload layout. Outputs are written only when the parser returns 0 (except
// the list parser, see below); a null output pointer is skipped. An output
// whose size does not match the command's delivered fields returns 1.
class protocolClientCan : public ProtocolClient {
public:
    explicit protocolClientCan(uint16_t version);
    ~protocolClientCan() override;

    // slot 1: service status -> library code (0->0, 1->15, 2->1, 3->4,
    // 4->16, 255->7, other->6).
    int32_t toErrorCode(uint16_t status) const override;
    // slot 4: size of the fixed part of a frame record in an event (8).
    virtual uint32_t frameRecordSize() const;
    // slot 5: decode a frame record (identifier, bus, flags, length, data)
    // from exactly `body`; never reads beyond it. Protocols 1/2 carry data
    // unless `withoutData`; returns false (event untouched) when the record
    // or its data does not fit in `body`.
    virtual bool parseFrameEvent(std::span<const uint8_t> body, bool withoutData,
                                 CanFrameEvent& event) const;
    // slot 6: runs the decoder of the object's own protocol generation
    // (protocolClientCan::decodeEvent or ProtocolClientCanV3::decodeEvent),
    // for callers that hold the object through a base pointer.
    virtual EventDecoding decodeOwnEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                         int32_t& state, CanFrameEvent& event) const;

    // Convenience: slot 5 over the live bytes of `body`; null when it fails.
    std::unique_ptr<CanFrameEvent> parseFrameEvent(const Kalvento::ByteArray& body,
                                                   bool withoutData) const;

    // Event decoder for the 8-byte header of protocols 1 and 2. `buffer`
    // starts at the event body. Returns Incomplete and leaves buffer and
    // state unchanged while the declared body (total length - 8) is not
    // complete. Otherwise decodes the event into `event` (a fresh one) and
    // returns Decoded, or returns Skipped for types 0 and above 5 and for a
    // record that does not fit in the declared body; either way consumes
    // exactly the declared body and sets state to 1. The event's bus index
    // says which bus it belongs to.
    EventDecoding decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                              int32_t& state, CanFrameEvent& event) const;

    // ---- requests and answers, driven by the command table ----

    // The table, one row per command in command order.
    static std::span<const CanCommandLayout> commandTable();
    // The row of `command`; null for an unknown command.
    static const CanCommandLayout* layoutOf(uint8_t command);

    // Request of `command` whose argument fields take `args` in order (the
    // bus index first for every command but BusCount).
    Kalvento::ByteArray build(uint8_t command, std::initializer_list<uint32_t> args = {}) const;
    Kalvento::ByteArray build(uint8_t command, std::span<const uint32_t> args) const;
    // The same for the commands that carry a frame (SendFrame, SendPeriodic).
    Kalvento::ByteArray build(uint8_t command, const CanFrame& frame,
                              std::initializer_list<uint32_t> args) const;

    // Checks the answer of `command` and reads its payload; `out` receives
    // the delivered fields as a packed record (a u8, u16 or u32 for one
    // field, uint16_t[4] for the expert timings, CanSpeedLimitValues).
    int32_t parse(uint8_t command, const Kalvento::ByteArray& answer) const
    {
        return parseInto(command, answer, nullptr, 0);
    }
    template <class Out>
    int32_t parse(uint8_t command, const Kalvento::ByteArray& answer, Out* out) const
    {
        return parseInto(command, answer, out, sizeof(Out));
    }

    // List answers (SupportedClock, SupportedFilters, SupportedTermination):
    // a failed header check of any kind clears the list and returns 6; a
    // count of 0 returns 0 with an empty list; a list that does not fit in
    // the answer returns 255 with an empty list (nothing is allocated for a
    // count the answer cannot hold). The head (the filter word) is written
    // only when the check passed and the count is not 0 (also when the
    // entries that follow are cut short: 255).
    template <class Entry, class Head = uint8_t>
    int32_t parseList(uint8_t command, const Kalvento::ByteArray& answer,
                      std::vector<Entry>& entries, Head* head = nullptr) const
    {
        entries.clear();
        return parseListInto(command, answer, head, head != nullptr ? sizeof(Head) : 0,
                             sizeof(Entry), [&entries](uint32_t count) {
                                 entries.resize(count);
                                 return static_cast<void*>(entries.data());
                             });
    }

    // The identifier as it goes on the wire: extended & 0x1FFFFFFF, standard
    // & 0x7FF.
    static uint32_t wireIdentifier(const CanFrame& frame);

protected:
    // Shared body of both decoders; headerSize is 8 or 12.
    EventDecoding decodeEventBody(const CardEventHeader& header, uint32_t headerSize,
                                  Kalvento::ByteArray& buffer, int32_t& state,
                                  CanFrameEvent& event) const;
    Kalvento::ByteArray buildFromTable(uint8_t command, std::span<const uint32_t> args,
                                       const CanFrame* frame) const;
    int32_t parseInto(uint8_t command, const Kalvento::ByteArray& answer, void* out,
                      size_t outSize) const;
    int32_t parseListInto(uint8_t command, const Kalvento::ByteArray& answer, void* head,
                          size_t headSize, size_t entrySize,
                          const std::function<void*(uint32_t)>& allocate) const;
};

// Protocol 3: the bus index of bus-on and send-frame is an 8-bit field (the
// requestV3 layouts of the table, used by build for any version from 3 on), frame
// records say by their data flag whether data follows, and event headers are
// 12 bytes long with a 64-bit time stamp.
class ProtocolClientCanV3 : public protocolClientCan {
public:
    explicit ProtocolClientCanV3(uint16_t version);
    ~ProtocolClientCanV3() override;

    using protocolClientCan::parseFrameEvent;
    // withoutData is ignored: data follows exactly when flag bit 5 is set.
    bool parseFrameEvent(std::span<const uint8_t> body, bool withoutData,
                         CanFrameEvent& event) const override;
    EventDecoding decodeOwnEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                                 int32_t& state, CanFrameEvent& event) const override;

    // Same contract as protocolClientCan::decodeEvent with the 12-byte header.
    EventDecoding decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer,
                              int32_t& state, CanFrameEvent& event) const;
};

// protocolClientCan for versions 1 and 2, ProtocolClientCanV3 for 3, null
// otherwise.
std::unique_ptr<protocolClientCan> createCanProtocol(uint16_t version);

} // namespace zirvo
