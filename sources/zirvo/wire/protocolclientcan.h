#pragma once

#include <cstdint>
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

// Request builders and answer parsers of the CAN family for card protocols 1
// and 2, and the CAN event decoder. Pure: bytes in, values out; no state but
// the version, so one object may serve several threads at once.
//
// Builders return the request, or an empty ByteArray when it cannot be
// written. Parsers return a library result code: 255 for an empty answer
// (unmapped), 13 when the four header bytes are not there, the mapped status
// otherwise (a header of another family or command maps as status 255);
// 255 when the answer is shorter than its payload layout. Outputs are written
// only when the parser returns 0 (except the list parsers, see below); a null
// output pointer is skipped.
class protocolClientCan : public ProtocolClient {
public:
    explicit protocolClientCan(uint16_t version);
    ~protocolClientCan() override;

    // slot 1: service status -> library code (0->0, 1->15, 2->1, 3->4,
    // 4->16, 255->7, other->6).
    int32_t toErrorCode(uint16_t status) const override;
    // slot 2: bus-on request; protocols 1/2 send the bus index as a u32.
    virtual Kalvento::ByteArray buildBusOn(uint8_t bus) const;
    // slot 3: send-frame request (16 bytes + data). Empty when the frame
    // carries more data than the 16-bit length field can describe.
    virtual Kalvento::ByteArray buildSendFrame(uint8_t bus, const CanFrame& frame) const;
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

    // ---- requests and answers, by command ----
    Kalvento::ByteArray buildBusCount() const; // 0
    int32_t parseBusCount(const Kalvento::ByteArray& answer, uint8_t* count) const;
    int32_t readBusCount(const Kalvento::ByteArray& answer, uint8_t* count) const
    {
        return parseBusCount(answer, count);
    }

    Kalvento::ByteArray buildActivate(uint8_t bus) const; // 1
    int32_t parseActivate(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildDeactivate(uint8_t bus) const; // 2
    int32_t parseDeactivate(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildIsActivated(uint8_t bus) const;                           // 3
    int32_t parseIsActivated(const Kalvento::ByteArray& answer, uint8_t* state) const; // 1, 2 or 0

    Kalvento::ByteArray buildSetSpeed(uint8_t bus, uint32_t speed) const; // 4
    int32_t parseSetSpeed(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildSpeed(uint8_t bus) const; // 5
    int32_t parseSpeed(const Kalvento::ByteArray& answer, uint32_t* speed) const;
    Kalvento::ByteArray buildSetDataSpeed(uint8_t bus, uint32_t speed) const; // 6
    int32_t parseSetDataSpeed(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildDataSpeed(uint8_t bus) const; // 7
    int32_t parseDataSpeed(const Kalvento::ByteArray& answer, uint32_t* speed) const;

    Kalvento::ByteArray buildSetSpeedExpert(uint8_t bus, uint16_t t1, uint16_t t2, uint16_t t3,
                                            uint16_t t4) const; // 8
    int32_t parseSetSpeedExpert(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildSpeedExpert(uint8_t bus) const; // 9
    int32_t parseSpeedExpert(const Kalvento::ByteArray& answer, uint16_t* t1, uint16_t* t2,
                             uint16_t* t3, uint16_t* t4) const;
    Kalvento::ByteArray buildSetDataSpeedExpert(uint8_t bus, uint16_t t1, uint16_t t2,
                                                uint16_t t3, uint16_t t4) const; // 10
    int32_t parseSetDataSpeedExpert(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildDataSpeedExpert(uint8_t bus) const; // 11
    int32_t parseDataSpeedExpert(const Kalvento::ByteArray& answer, uint16_t* t1, uint16_t* t2,
                                 uint16_t* t3, uint16_t* t4) const;

    Kalvento::ByteArray buildSpeedLimit(uint8_t bus) const; // 12
    int32_t parseSpeedLimit(const Kalvento::ByteArray& answer, CanSpeedLimitValues* limit) const;
    Kalvento::ByteArray buildSpeedDataLimit(uint8_t bus) const; // 13
    int32_t parseSpeedDataLimit(const Kalvento::ByteArray& answer, CanSpeedLimitValues* limit) const;

    // List parsers (14, 17, 27): a failed header check of any kind clears the
    // list and returns 6; a count of 0 returns 0 with an empty list; a list
    // that does not fit in the answer returns 255 with an empty list (nothing
    // is allocated for a count the answer cannot hold).
    Kalvento::ByteArray buildSupportedClock(uint8_t bus) const; // 14
    int32_t parseSupportedClock(const Kalvento::ByteArray& answer,
                                std::vector<uint32_t>& clocks) const;
    Kalvento::ByteArray buildSetClock(uint8_t bus, uint32_t clock) const; // 15
    int32_t parseSetClock(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildClock(uint8_t bus) const; // 16
    int32_t parseClock(const Kalvento::ByteArray& answer, uint32_t* clock) const;
    Kalvento::ByteArray buildSupportedFilters(uint8_t bus) const; // 17
    // The filter word is written only when the check passed and the count is
    // not 0 (also when the entries that follow are cut short: 255).
    int32_t parseSupportedFilters(const Kalvento::ByteArray& answer, uint16_t* filterWord,
                                  std::vector<CanFilterEntry>& entries) const;

    // idKind: 1 extended, 0 standard (the bus maps its identifier kind).
    Kalvento::ByteArray buildSetFilterCount(uint8_t bus, uint8_t idKind, uint16_t count) const; // 18
    int32_t parseSetFilterCount(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildFiltersCount(uint8_t bus, uint8_t idKind) const; // 19
    int32_t parseFiltersCount(const Kalvento::ByteArray& answer, uint16_t* count) const;
    Kalvento::ByteArray buildSetFilter(uint8_t bus, uint8_t filterFlags, uint16_t slot,
                                       uint32_t code, uint32_t mask) const; // 20
    int32_t parseSetFilter(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildReject(uint8_t bus, uint8_t rejectByte) const; // 21
    int32_t parseReject(const Kalvento::ByteArray& answer) const;

    // acknowledge: 2 enabled, 1 disabled, 0 other.
    Kalvento::ByteArray buildSetAckEnabled(uint8_t bus, uint8_t acknowledge) const; // 22
    int32_t parseSetAckEnabled(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildAckEnabled(uint8_t bus) const;                           // 23
    int32_t parseAckEnabled(const Kalvento::ByteArray& answer, uint8_t* value) const; // 1, 2 or 0
    Kalvento::ByteArray buildSupportedModes(uint8_t bus) const;                       // 24
    int32_t parseSupportedModes(const Kalvento::ByteArray& answer, uint8_t* modes) const;
    Kalvento::ByteArray buildSetMode(uint8_t bus, uint8_t mode) const; // 25
    int32_t parseSetMode(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildMode(uint8_t bus) const; // 26
    // A mode other than 0, 1, 2, 4 returns 1 and leaves the output alone.
    int32_t parseMode(const Kalvento::ByteArray& answer, uint8_t* mode) const;

    Kalvento::ByteArray buildSupportedTermination(uint8_t bus) const; // 27
    int32_t parseSupportedTermination(const Kalvento::ByteArray& answer,
                                      std::vector<uint32_t>& terminations) const;
    Kalvento::ByteArray buildSetTermination(uint8_t bus, uint32_t termination) const; // 28
    int32_t parseSetTermination(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildTermination(uint8_t bus) const; // 29
    int32_t parseTermination(const Kalvento::ByteArray& answer, uint32_t* termination) const;
    Kalvento::ByteArray buildState(uint8_t bus) const;                           // 30
    int32_t parseState(const Kalvento::ByteArray& answer, uint8_t* state) const; // 0, 1 or 2

    int32_t parseBusOn(const Kalvento::ByteArray& answer) const;     // 31
    int32_t parseSendFrame(const Kalvento::ByteArray& answer) const; // 32
    Kalvento::ByteArray buildPeriodicCount(uint8_t bus) const;       // 33
    int32_t parsePeriodicCount(const Kalvento::ByteArray& answer, uint8_t* count) const;
    // 34: 20 bytes + data, the same for every protocol version. Empty when
    // the frame carries more than 65535 data bytes.
    Kalvento::ByteArray buildSendPeriodic(uint8_t bus, const CanFrame& frame, uint8_t periodicByte1,
                                          uint8_t periodicByte2, uint32_t periodicWord) const;
    int32_t parseSendPeriodic(const Kalvento::ByteArray& answer) const;

    // The identifier as it goes on the wire: extended & 0x1FFFFFFF, standard
    // & 0x7FF.
    static uint32_t wireIdentifier(const CanFrame& frame);

protected:
    // Shared body of both decoders; headerSize is 8 or 12.
    EventDecoding decodeEventBody(const CardEventHeader& header, uint32_t headerSize,
                                  Kalvento::ByteArray& buffer, int32_t& state,
                                  CanFrameEvent& event) const;
    // Request for `command` with a payload of `count` fields of the given
    // widths (1, 2, 4) holding `values` in order.
    Kalvento::ByteArray buildFields(uint8_t command, const uint8_t* sizes, uint8_t count,
                                    const uint32_t* values) const;
    // Empty answer -> 255; short header -> 13; checkResponse otherwise.
    int32_t checkAnswer(const Kalvento::ByteArray& answer, uint8_t command) const;
    // checkAnswer, then reads `count` fields into `values` (255 when the
    // answer is shorter than the layout).
    int32_t parseFields(const Kalvento::ByteArray& answer, uint8_t command, const uint8_t* sizes,
                        uint8_t count, uint32_t* values) const;
    Kalvento::ByteArray frameMessage(uint8_t command, const uint8_t* sizes, uint8_t count,
                                     const uint32_t* values, const CanFrame& frame) const;
    int32_t parseU32List(const Kalvento::ByteArray& answer, uint8_t command,
                         std::vector<uint32_t>& values) const;
};

// Protocol 3: the bus index of bus-on and send-frame is an 8-bit field, frame
// records say by their data flag whether data follows, and event headers are
// 12 bytes long with a 64-bit time stamp.
class ProtocolClientCanV3 : public protocolClientCan {
public:
    explicit ProtocolClientCanV3(uint16_t version);
    ~ProtocolClientCanV3() override;

    Kalvento::ByteArray buildBusOn(uint8_t bus) const override;
    Kalvento::ByteArray buildSendFrame(uint8_t bus, const CanFrame& frame) const override;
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
