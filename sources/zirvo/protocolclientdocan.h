#pragma once

#include <cstdint>
#include <memory>

#include "bustable.h"
#include "protocolclient.h"

namespace zirvo {

class DoCanBus;
class protocolClientCan;

// DoCAN protocol for card protocol versions 1 and 2. Owns a CAN protocol
// object of the same version for the frame records of DoCAN events.
class protocolClientDoCan : public ProtocolClient {
public:
    explicit protocolClientDoCan(uint16_t version);
    ~protocolClientDoCan() override;

    // 0->0, 1->15, 2->1, 3->4, 4->16, 5->1, 255->7, other->6.
    int32_t toErrorCode(uint16_t status) const override;

    protocolClientCan* canProtocol() const { return m_canProtocol.get(); }

    // LogicalChannelCount (family 6, command 0): bare header; answer u8.
    Kalvento::ByteArray buildLogicalChannelCount() const;
    // 255 for an empty response, else the checked code; count on 0.
    int32_t readLogicalChannelCount(const Kalvento::ByteArray& response, uint8_t* count) const;

    // ClearChannels (family 6, command 14): bare header, no answer body.
    Kalvento::ByteArray buildClearChannels() const;
    int32_t readClearChannels(const Kalvento::ByteArray& response) const;

    // Event entry for family 7 (versions 1 and 2). False while the body is
    // incomplete (nothing consumed); otherwise consumes the body, sets
    // state to 1 and returns true.
    bool decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer, int32_t& state,
                     const BusTable<DoCanBus>& buses) const;

protected:
    // Consumes (total length - headerSize) once it is buffered.
    static bool skipBody(const CardEventHeader& header, uint32_t headerSize, Kalvento::ByteArray& buffer,
                         int32_t& state);

private:
    std::unique_ptr<protocolClientCan> m_canProtocol;
};

// DoCAN protocol for card protocol version 3 (12-byte event headers).
class ProtocolClientDoCanV3 : public protocolClientDoCan {
public:
    explicit ProtocolClientDoCanV3(uint16_t version = 3);
    ~ProtocolClientDoCanV3() override;

    bool decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer, int32_t& state,
                     const BusTable<DoCanBus>& buses) const;
};

// 1, 2 -> protocolClientDoCan; 3 -> ProtocolClientDoCanV3; else null.
std::unique_ptr<protocolClientDoCan> createDoCanProtocol(uint16_t version);

} // namespace zirvo
