/*
 * Writes and checks the four-byte header of card messages, packs and unpacks their payloads, and
 * reads event headers. A request runs from buildRequest through writeHeader to packFields; an
 * answer runs through checkAnswer and checkResponse to toErrorCode, after which readPayload can
 * fetch its fields. The payload and event header readers compare the buffer size with the layout
 * first, because unpackFields is given no length. The version set at construction decides only the
 * word in request headers.
 */
#include "protocolclient.h"

#include <cstring>

#include "fieldcodec.h"
#include "zirvo.h"

namespace zirvo {

namespace {
// These widths must match the order and offsets of the fields in CardEventHeader, and their sums
// must equal eventHeaderSize and eventHeaderSizeV3. The entry counts 4 and 5 are repeated in the
// decoders below.
constexpr uint8_t eventHeaderSizes[] = {2, 1, 1, 4};
constexpr uint8_t eventHeaderSizesV3[] = {2, 1, 1, 4, 4};
} // namespace

ProtocolClient::ProtocolClient(uint16_t version)
    : m_version(version) { }

ProtocolClient::~ProtocolClient() = default;

int32_t ProtocolClient::toErrorCode(uint16_t status) const
{
    switch (status) {
    case 0:
        return 0;
    case 2:
        return 9;
    case 3:
    case 4:
    case 5:
    case 6:
        return 1;
    case 255:
        return 7;
    default:
        return 6;
    }
}

uint16_t ProtocolClient::versionWord() const
{
    return (m_version == 1 || m_version == 2) ? 0xCAFE : m_version;
}

bool ProtocolClient::writeHeader(uint8_t family, uint8_t command, char* destination) const
{
    if (destination == nullptr) {
        return false;
    }
    const uint16_t word = versionWord();
    destination[0] = static_cast<char>(family);
    destination[1] = static_cast<char>(command);
    // Low byte first: 0xCAFE goes out as FE CA, version 3 as 03 00.
    destination[2] = static_cast<char>(word & 0xFF);
    destination[3] = static_cast<char>(word >> 8);
    return true;
}

int32_t ProtocolClient::checkResponse(const Kalvento::ByteArray& response, uint8_t command, uint8_t family) const
{
    // A response shorter than the header (empty included) cannot be read.
    if (response.size() < static_cast<int32_t>(cardHeaderSize)) {
        return 13;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(response.constData());
    // An answer to some other command keeps this 255 and is reported like a service status of 255,
    // which the base table turns into 7.
    uint16_t status = 255;
    if (bytes[0] == family && bytes[1] == command) {
        status = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    }
    // The call is virtual, so a derived class that replaces the table also changes what
    // checkResponse and checkAnswer return.
    return toErrorCode(status);
}

int32_t ProtocolClient::checkAnswer(const Kalvento::ByteArray& answer, uint8_t command, uint8_t family) const
{
    // Emptiness is tested first to give it a code of its own; checkResponse would report it as a
    // short header.
    if (answer.isEmpty() || answer.size() <= 0) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    if (lengthOf(answer) < cardHeaderSize) {
        return ZIRVO_ERR_BAD_RESPONSE;
    }
    return checkResponse(answer, command, family);
}

Kalvento::ByteArray ProtocolClient::buildRequest(uint8_t family, uint8_t command, const uint8_t* sizes, uint8_t count,
                                                 const void* payload) const
{
    const uint32_t payloadLength = (count == 0) ? 0 : fieldsLength(sizes, count);
    Kalvento::ByteArray request(static_cast<int64_t>(cardHeaderSize + payloadLength), '\0');
    if (!writeHeader(family, command, request.data())) {
        return Kalvento::ByteArray();
    }
    // Null sizes or a null payload with a nonzero count fail here, after the header was written.
    // The caller then gets an empty array and not a bare header that could pass for a valid
    // request.
    if (count != 0 && !packFields(request.data() + cardHeaderSize, sizes, count, payload)) {
        return Kalvento::ByteArray();
    }
    return request;
}

bool ProtocolClient::readPayload(const Kalvento::ByteArray& response, const uint8_t* sizes, uint8_t count, void* host)
{
    if (sizes == nullptr || count == 0 || host == nullptr) {
        return false;
    }
    const uint32_t needed = cardHeaderSize + fieldsLength(sizes, count);
    // Only a response that is too short is refused; bytes after the listed fields are ignored.
    if (response.size() < 0 || static_cast<uint32_t>(response.size()) < needed) {
        return false;
    }
    return unpackFields(host, sizes, count, response.constData() + cardHeaderSize);
}

uint32_t ProtocolClient::eventHeaderSize()
{
    return 8;
}

uint32_t ProtocolClient::eventHeaderSizeV3()
{
    return 12;
}

CardEventHeader ProtocolClient::decodeEventHeader(const Kalvento::ByteArray& bytes) const
{
    CardEventHeader header;
    if (bytes.size() >= static_cast<int32_t>(eventHeaderSize())) {
        // The list covers 8 bytes, so timestampHigh keeps its 0.
        unpackFields(&header, eventHeaderSizes, 4, bytes.constData());
    }
    return header;
}

CardEventHeader ProtocolClient::decodeEventHeaderV3(const Kalvento::ByteArray& bytes) const
{
    CardEventHeader header;
    if (bytes.size() >= static_cast<int32_t>(eventHeaderSizeV3())) {
        unpackFields(&header, eventHeaderSizesV3, 5, bytes.constData());
    }
    return header;
}

std::unique_ptr<ProtocolClient> createProtocolClient(uint16_t version)
{
    if (version >= 1 && version <= 3) {
        return std::make_unique<ProtocolClient>(version);
    }
    return nullptr;
}

} // namespace zirvo
