#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kalvento/bytearray.h"
#include "protocolclient.h"

namespace zirvo {

// Card-channel family of the proprietary bus.
constexpr uint8_t propFamily = 14;

enum PropCommand : uint8_t {
    PropBusCount = 0,
    PropActivate = 1,
    PropDeactivate = 2,
    PropState = 3,
    PropCommandData = 4,
};

// Requests and answers of the proprietary bus (family 14). Uses the base
// status table. Pure: no I/O, no state but the version.
class protocolClientProp : public ProtocolClient {
public:
    explicit protocolClientProp(uint16_t version);
    ~protocolClientProp() override;

    // 0: header only; answer u8 count. Returns 255 for an empty or short
    // answer, the check's code when it fails; the count only on 0.
    Kalvento::ByteArray buildBusCount() const;
    int32_t parseBusCount(const Kalvento::ByteArray& answer, uint8_t* count) const;
    int32_t readBusCount(const Kalvento::ByteArray& answer, uint8_t* count) const
    {
        return parseBusCount(answer, count);
    }

    // 1, 2: u8 bus index; empty answer -> 255, else checkResponse.
    Kalvento::ByteArray buildActivate(uint8_t bus) const;
    int32_t parseActivate(const Kalvento::ByteArray& answer) const;
    Kalvento::ByteArray buildDeactivate(uint8_t bus) const;
    int32_t parseDeactivate(const Kalvento::ByteArray& answer) const;

    // 3: u8 bus index; answer u8 state: 1 or 2 as sent, anything else 0.
    Kalvento::ByteArray buildState(uint8_t bus) const;
    int32_t parseState(const Kalvento::ByteArray& answer, uint8_t* state) const;

    // 4: u32 bus index, u32 length n, n data bytes. Empty when n does not
    // fit the length field.
    Kalvento::ByteArray buildCommand(uint8_t bus, std::span<const uint8_t> data) const;
    // The m answer bytes (after u32 unused, u32 m) when the check gives 0 and
    // the answer holds all of them; otherwise an empty ByteArray.
    Kalvento::ByteArray parseCommand(const Kalvento::ByteArray& answer) const;
    // The same with the reason when there are no answer bytes: 0 and the
    // bytes in `reply`; 255 for no answer or one cut short of its length
    // field, 13 for an unreadable header, the mapped status of a refusal.
    int32_t parseCommand(const Kalvento::ByteArray& answer, Kalvento::ByteArray* reply) const;
};

// A protocolClientProp for versions 1 to 3, null otherwise.
std::unique_ptr<protocolClientProp> createPropProtocol(uint16_t version);

} // namespace zirvo
