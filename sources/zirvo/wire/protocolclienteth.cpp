/*
 * Builds the single request of the Ethernet port and reduces its answer to a library code. The
 * request is a header followed by two 32-bit fields; of the answer only the header counts, since
 * no body is read. Nothing is kept between the two calls.
 */
#include "protocolclienteth.h"

#include "fieldcodec.h"
#include "zirvo.h"

namespace zirvo {

ProtocolClientEth::ProtocolClientEth(uint16_t version)
    : ProtocolClient(version) { }

ProtocolClientEth::~ProtocolClientEth() = default;

Kalvento::ByteArray ProtocolClientEth::buildEthernetDiagLineState(uint8_t bus, uint8_t state) const
{
    Kalvento::ByteArray request(static_cast<int64_t>(cardHeaderSize + 8), '\0');
    if (!writeHeader(ethFamily, EthDiagLineState, request.data()))
        return {};
    static constexpr uint8_t sizes[] = {4, 4};
    // The size table takes four bytes per field, so both 8-bit arguments are widened to match it.
    const uint32_t host[] = {bus, state};
    if (!packFields(request.data() + cardHeaderSize, sizes, 2, host))
        return {};
    return request;
}

int32_t ProtocolClientEth::parseEthernetDiagLineState(const Kalvento::ByteArray& answer) const
{
    // An empty or truncated header cannot be read.
    if (answer.isEmpty() || answer.size() < static_cast<int32_t>(cardHeaderSize))
        return ZIRVO_ERR_BAD_RESPONSE;
    return checkResponse(answer, EthDiagLineState, ethFamily);
}

std::unique_ptr<ProtocolClientEth> createEthProtocol(uint16_t version)
{
    if (version < 1 || version > 3)
        return nullptr;
    return std::make_unique<ProtocolClientEth>(version);
}

} // namespace zirvo
