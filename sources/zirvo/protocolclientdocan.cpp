/*
 * Builds and reads the DoCAN commands of a card and takes DoCAN events off the incoming stream. A
 * build method and its read counterpart must use the same command constant, because checkResponse
 * gets the family and command the request was built with. Events are dropped by length alone: both
 * decodeEvent forms go to skipBody and differ just in the header size they subtract.
 * createDoCanProtocol picks the class by version.
 */
#include "protocolclientdocan.h"

#include "protocolclientcan.h"

namespace zirvo {

namespace {
constexpr uint8_t docanLogicalChannelCount = 0;
constexpr uint8_t docanClearChannels = 14;
constexpr uint8_t countSizes[] = {1};
} // namespace

protocolClientDoCan::protocolClientDoCan(uint16_t version)
    : ProtocolClient(version), m_canProtocol(createCanProtocol(version))
{
}

protocolClientDoCan::~protocolClientDoCan() = default;

// Statuses 2 and 5 both become 1, so a result can't be mapped back to its status. An unlisted
// status such as 9 becomes 6.
int32_t protocolClientDoCan::toErrorCode(uint16_t status) const
{
    switch (status) {
    case 0:
        return 0;
    case 1:
        return 15;
    case 2:
        return 1;
    case 3:
        return 4;
    case 4:
        return 16;
    case 5:
        return 1;
    case 255:
        return 7;
    default:
        return 6;
    }
}

Kalvento::ByteArray protocolClientDoCan::buildLogicalChannelCount() const
{
    return buildRequest(CardFamily::DoCan, docanLogicalChannelCount);
}

int32_t protocolClientDoCan::readLogicalChannelCount(const Kalvento::ByteArray& response, uint8_t* count) const
{
    if (response.isEmpty()) {
        return 255;
    }
    const int32_t code = checkResponse(response, docanLogicalChannelCount, CardFamily::DoCan);
    if (code != 0) {
        return code;
    }
    // Decoded into a local first, so the payload is checked even when count is null, and the
    // caller's value stays untouched on failure.
    uint8_t value = 0;
    if (!readPayload(response, countSizes, 1, &value)) {
        return 255;
    }
    if (count != nullptr) {
        *count = value;
    }
    return 0;
}

Kalvento::ByteArray protocolClientDoCan::buildClearChannels() const
{
    return buildRequest(CardFamily::DoCan, docanClearChannels);
}

int32_t protocolClientDoCan::readClearChannels(const Kalvento::ByteArray& response) const
{
    if (response.isEmpty()) {
        return 255;
    }
    return checkResponse(response, docanClearChannels, CardFamily::DoCan);
}

bool protocolClientDoCan::skipBody(const CardEventHeader& header, uint32_t headerSize, Kalvento::ByteArray& buffer,
                                   int32_t& state)
{
    // The buffer must already start at the body, with the header taken out. A total of 20 with a
    // 12-byte header leaves 8 bytes to drop; a total below the header size gives 0 instead of
    // wrapping around.
    const int64_t body = header.totalLength > headerSize ? header.totalLength - headerSize : 0;
    // Buffer and state stay as they were, so the same header can be tried again once more bytes
    // arrive.
    if (buffer.size() < body) {
        return false;
    }
    buffer.consume(body);
    state = 1;
    return true;
}

bool protocolClientDoCan::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer, int32_t& state,
                                      const BusTable<DoCanBus>& /*buses*/) const
{
    // DoCAN event delivery is not built yet: the message is taken out whole
    // so that the stream stays aligned.
    return skipBody(header, ProtocolClient::eventHeaderSize(), buffer, state);
}

ProtocolClientDoCanV3::ProtocolClientDoCanV3(uint16_t version) : protocolClientDoCan(version) {}

ProtocolClientDoCanV3::~ProtocolClientDoCanV3() = default;

bool ProtocolClientDoCanV3::decodeEvent(const CardEventHeader& header, Kalvento::ByteArray& buffer, int32_t& state,
                                        const BusTable<DoCanBus>& /*buses*/) const
{
    return skipBody(header, ProtocolClient::eventHeaderSizeV3(), buffer, state);
}

std::unique_ptr<protocolClientDoCan> createDoCanProtocol(uint16_t version)
{
    if (version == 1 || version == 2) {
        return std::make_unique<protocolClientDoCan>(version);
    }
    if (version == 3) {
        return std::make_unique<ProtocolClientDoCanV3>(version);
    }
    // Callers must check for null before use.
    return nullptr;
}

} // namespace zirvo
