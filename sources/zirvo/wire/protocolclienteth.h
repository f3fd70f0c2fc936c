#pragma once

#include <cstdint>
#include <memory>

#include "kalvento/bytearray.h"
#include "protocolclient.h"

namespace zirvo {

// Card-channel family of the Ethernet port.
constexpr uint8_t ethFamily = 10;

enum EthCommand : uint8_t {
    EthDiagLineState = 0,
};

// Requests and answers of the Ethernet port (family 10). Uses the base
// status table. Pure: no I/O, no state but the version.
class ProtocolClientEth : public ProtocolClient {
public:
    explicit ProtocolClientEth(uint16_t version);
    ~ProtocolClientEth() override;

    // 0: u32 bus index, u32 state (each an 8-bit value widened).
    Kalvento::ByteArray buildEthernetDiagLineState(uint8_t bus, uint8_t state) const;
    // checkResponse with command 0, family 10: an empty answer gives 13.
    int32_t parseEthernetDiagLineState(const Kalvento::ByteArray& answer) const;
};

// A ProtocolClientEth for versions 1 to 3, null otherwise.
std::unique_ptr<ProtocolClientEth> createEthProtocol(uint16_t version);

} // namespace zirvo
