#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "cardevent.h"
#include "protocolclient.h"

namespace zirvo {

class DoCanFrameEvent;
class protocolClientCan;

// Command bytes of the DoCAN request family (6); 5, 6 and 7 are not used.
enum DoCanCommand : uint8_t {
    DoCanLogicalChannelCount = 0,
    DoCanActivateBus = 1,
    DoCanDeactivateBus = 2,
    DoCanBusState = 3,
    DoCanSend = 4,
    DoCanConfigureLogicalChannel = 8,
    DoCanLogicalChannelState = 9,
    DoCanSetTiming = 10,
    DoCanTiming = 11,
    DoCanSetParameter = 12,
    DoCanParameterQuery = 13,
    DoCanClearChannels = 14,
};

// Selector of the one-byte logical-channel parameters (commands 12, 13).
enum DoCanParameter : int32_t {
    TxDL = 0,
    Padding = 1,
    StMin = 2,
    BS = 3,
};

// DoCAN event types: two like sets of five roles (type = role for the
// transmit side, role + 5 for the receive side).
enum DoCanEventType : uint8_t {
    DoCanEventComplete = 1,
    DoCanEventFirstSegment = 2,
    DoCanEventControlFrame = 3,
    DoCanEventNextSegment = 4,
    DoCanEventError = 5,
};

// The role (1 to 5) of an event type 1 to 10; 0 for any other type.
constexpr uint8_t doCanEventRole(int32_t type)
{
    return (type >= 1 && type <= 10) ? static_cast<uint8_t>(type > 5 ? type - 5 : type) : 0;
}

// The DoCAN request builders and response readers for card protocols 1 and
// 2, and their event decoder. Requests and responses are the same in every
// version; only the events differ (ProtocolClientDoCanV3). Holds nothing
// that changes after construction, so application threads and the events
// thread use one object without a lock.
//
// Builders return the whole request, or an empty ByteArray when none can be
// built. Readers return a library code: 255 for an empty response (no
// answer), 13 for a response shorter than its header, the mapped status
// otherwise (another family or command maps as status 255, i.e. 7); 255
// when a successful response is shorter than its body. Outputs are written
// only when the reader returns 0; null outputs are skipped.
class protocolClientDoCan : public ProtocolClient {
public:
    explicit protocolClientDoCan(uint16_t version);
    ~protocolClientDoCan() override;

    // 0->0, 1->15, 2->1, 3->4, 4->16, 5->1, 255->7, other->6.
    int32_t toErrorCode(uint16_t status) const override;

    // The CAN protocol object of the same version, for the frame records
    // carried by DoCAN events.
    protocolClientCan* canProtocol() const { return m_canProtocol.get(); }

    Kalvento::ByteArray buildLogicalChannelCount() const; // 0
    int32_t readLogicalChannelCount(const Kalvento::ByteArray& response, uint8_t* count) const;
    Kalvento::ByteArray buildActivateBus(uint8_t bus) const; // 1
    int32_t readActivateBus(const Kalvento::ByteArray& response) const;
    Kalvento::ByteArray buildDeactivateBus(uint8_t bus) const; // 2
    int32_t readDeactivateBus(const Kalvento::ByteArray& response) const;
    Kalvento::ByteArray buildBusState(uint8_t bus) const; // 3
    // state: 1 or 2 as answered, any other value as 0.
    int32_t readBusState(const Kalvento::ByteArray& response, uint8_t* state) const;
    // 4: 12 + count bytes; empty when data is null or the request would not
    // fit in a ByteArray. A count of 0 with data sends the fixed part only.
    Kalvento::ByteArray buildSend(uint8_t logicalChannel, uint32_t count, const uint8_t* data) const;
    int32_t readSend(const Kalvento::ByteArray& response) const;
    // 8: 20 bytes (header, 14 body bytes, 2 zero bytes).
    Kalvento::ByteArray buildConfigureLogicalChannel(uint8_t logicalChannel, uint8_t bus, uint8_t flags,
                                                     uint32_t sourceId, uint32_t destinationId,
                                                     uint8_t sourceExtension, uint8_t destinationExtension) const;
    int32_t readConfigureLogicalChannel(const Kalvento::ByteArray& response) const;
    Kalvento::ByteArray buildLogicalChannelState(uint8_t index) const; // 9
    // Only byte 1 of the 14-byte body (the state flags) is handed on.
    int32_t readLogicalChannelState(const Kalvento::ByteArray& response, uint8_t* flags) const;
    Kalvento::ByteArray buildSetTiming(uint8_t logicalChannel, uint16_t first, uint16_t t1, uint16_t t2,
                                       uint16_t t3) const; // 10
    int32_t readSetTiming(const Kalvento::ByteArray& response) const;
    Kalvento::ByteArray buildTiming(uint8_t logicalChannel) const; // 11
    int32_t readTiming(const Kalvento::ByteArray& response, uint16_t* first, uint16_t* t1, uint16_t* t2,
                       uint16_t* t3) const;
    // 12: a selector other than 0..3 is sent as 0 (TxDL).
    Kalvento::ByteArray buildSetParameter(uint8_t logicalChannel, int32_t parameter, uint8_t value) const;
    int32_t readSetParameter(const Kalvento::ByteArray& response) const;
    Kalvento::ByteArray buildParameter(uint8_t logicalChannel, int32_t parameter) const; // 13
    int32_t readParameter(const Kalvento::ByteArray& response, uint8_t* value) const;
    Kalvento::ByteArray buildClearChannels() const; // 14
    int32_t readClearChannels(const Kalvento::ByteArray& response) const;

    // Event entry for family 7 with the 8-byte header of protocols 1 and 2.
    // `buffer` starts at the event body. Returns Incomplete, consuming
    // nothing, while the declared body (total length - 8) is not all
    // buffered. Otherwise decodes the event from the declared body only into
    // `event` and returns Decoded, or Skipped (a skipped type, or a body too
    // short for its layout); either way consumes exactly the declared body
    // and sets state to 1. `event` is filled with what routes the decoded
    // event; `decoded` owns it.
    EventDecoding decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer, int32_t& state,
                              CardEvent& event, std::unique_ptr<DoCanFrameEvent>& decoded) const;

    // Builds the event of a protocol-1/2 body without routing it; null
    // for skipped types and bodies too short for their layout.
    std::unique_ptr<DoCanFrameEvent> parseEvent(const CardEventHeader& header,
                                                std::span<const uint8_t> body) const;

protected:
    // Common frame of both decoders: waits for the declared body, builds the
    // event with `parse`, fills in its routing and consumes the body.
    // `resolveChannel` says whether the receiver looks the event's channel
    // up before delivery (protocol 3).
    template <class Parse>
    static EventDecoding decodeBody(const CardEventHeader& header, uint32_t headerSize,
                                    Kalvento::ByteArray& buffer, int32_t& state, CardEvent& event,
                                    std::unique_ptr<DoCanFrameEvent>& decoded, bool resolveChannel,
                                    Parse&& parse);

    int32_t readEmpty(const Kalvento::ByteArray& response, uint8_t command) const;
    // Empty -> 255; header check; then `count` body fields into `host`.
    int32_t readFields(const Kalvento::ByteArray& response, uint8_t command, const uint8_t* sizes, uint8_t count,
                       void* host) const;

private:
    std::unique_ptr<protocolClientCan> m_canProtocol;
};

// DoCAN protocol for card protocol 3: 12-byte event headers with a 64-bit
// time stamp, and event bodies that name their logical channel.
class ProtocolClientDoCanV3 : public protocolClientDoCan {
public:
    explicit ProtocolClientDoCanV3(uint16_t version = 3);
    ~ProtocolClientDoCanV3() override;

    // Same contract as protocolClientDoCan::decodeEvent with the 12-byte
    // header; also asks the receiver to set the event's channel.
    EventDecoding decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer, int32_t& state,
                              CardEvent& event, std::unique_ptr<DoCanFrameEvent>& decoded) const;

    std::unique_ptr<DoCanFrameEvent> parseEvent(const CardEventHeader& header,
                                                std::span<const uint8_t> body) const;
};

// 1, 2 -> protocolClientDoCan; 3 -> ProtocolClientDoCanV3; else null.
std::unique_ptr<protocolClientDoCan> createDoCanProtocol(uint16_t version);

} // namespace zirvo
