/*
 * Builds the five requests of family 14 and reads their answers, without holding state between
 * calls. Each reader first lets checkAnswer judge the answer, so a refusal comes back with its own
 * code even when no body follows; the body is measured and unpacked only after that. The small bus
 * requests share busRequest and the one-byte answers share readByte, while command 4 carries its
 * own length field and data.
 */
#include "protocolclientprop.h"

#include <cstring>

#include "fieldcodec.h"
#include "zirvo.h"

namespace zirvo {

namespace {

// Header and the u8 bus index of commands 1 to 3.
Kalvento::ByteArray busRequest(const ProtocolClient& protocol, uint8_t command, uint8_t bus)
{
    // These commands send the bus index as one byte, whereas buildCommand sends it as four.
    static constexpr uint8_t sizes[] = {1};
    return protocol.buildRequest(propFamily, command, sizes, 1, &bus);
}

// checkAnswer, then the u8 that follows the header (255 when it is missing).
int32_t readByte(const ProtocolClient& protocol, const Kalvento::ByteArray& answer,
                 uint8_t command, uint8_t& value)
{
    const int32_t code = protocol.checkAnswer(answer, command, propFamily);
    if (code != ZIRVO_OK)
        return code;
    // A good status does not prove that the body arrived, so the length is checked before the byte
    // is read.
    if (lengthOf(answer) < cardHeaderSize + 1)
        return ZIRVO_ERR_NO_ANSWER;
    static constexpr uint8_t sizes[] = {1};
    if (!unpackFields(&value, sizes, 1, answer.constData() + cardHeaderSize))
        return ZIRVO_ERR_NO_ANSWER;
    return ZIRVO_OK;
}

} // namespace

protocolClientProp::protocolClientProp(uint16_t version)
    : ProtocolClient(version) { }

protocolClientProp::~protocolClientProp() = default;

Kalvento::ByteArray protocolClientProp::buildBusCount() const
{
    Kalvento::ByteArray request(static_cast<int64_t>(cardHeaderSize), '\0');
    if (!writeHeader(propFamily, PropBusCount, request.data()))
        return {};
    return request;
}

int32_t protocolClientProp::parseBusCount(const Kalvento::ByteArray& answer, uint8_t* count) const
{
    uint8_t value = 0;
    const int32_t code = readByte(*this, answer, PropBusCount, value);
    if (code == ZIRVO_OK && count)
        *count = value;
    return code;
}

Kalvento::ByteArray protocolClientProp::buildActivate(uint8_t bus) const
{
    return busRequest(*this, PropActivate, bus);
}

int32_t protocolClientProp::parseActivate(const Kalvento::ByteArray& answer) const
{
    return checkAnswer(answer, PropActivate, propFamily);
}

Kalvento::ByteArray protocolClientProp::buildDeactivate(uint8_t bus) const
{
    return busRequest(*this, PropDeactivate, bus);
}

int32_t protocolClientProp::parseDeactivate(const Kalvento::ByteArray& answer) const
{
    return checkAnswer(answer, PropDeactivate, propFamily);
}

Kalvento::ByteArray protocolClientProp::buildState(uint8_t bus) const
{
    return busRequest(*this, PropState, bus);
}

int32_t protocolClientProp::parseState(const Kalvento::ByteArray& answer, uint8_t* state) const
{
    uint8_t value = 0;
    const int32_t code = readByte(*this, answer, PropState, value);
    // Reading into a local first leaves the caller's output untouched on failure. A 2 is passed on
    // as 2, a 3 becomes 0.
    if (code == ZIRVO_OK && state)
        *state = value == 1 || value == 2 ? value : 0;
    return code;
}

Kalvento::ByteArray protocolClientProp::buildCommand(uint8_t bus,
                                                     std::span<const uint8_t> data) const
{
    // The message length must fit both the u32 length field and a ByteArray.
    constexpr size_t fixedPart = cardHeaderSize + 8;
    // The fixed part is subtracted from the limit, not added to the data size, so that a huge size
    // cannot wrap a sum and slip past the test.
    if (data.size() > static_cast<size_t>(INT32_MAX) - fixedPart)
        return {};
    Kalvento::ByteArray request(static_cast<int64_t>(fixedPart + data.size()), '\0');
    if (!writeHeader(propFamily, PropCommandData, request.data()))
        return {};
    static constexpr uint8_t sizes[] = {4, 4};
    const uint32_t host[] = {bus, static_cast<uint32_t>(data.size())};
    if (!packFields(request.data() + cardHeaderSize, sizes, 2, host))
        return {};
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty())
        std::memcpy(request.data() + fixedPart, data.data(), data.size());
    return request;
}

Kalvento::ByteArray protocolClientProp::parseCommand(const Kalvento::ByteArray& answer) const
{
    Kalvento::ByteArray reply;
    // The code is dropped here, so a failure and a successful answer with no bytes look alike; the
    // other overload tells them apart.
    parseCommand(answer, &reply);
    return reply;
}

int32_t protocolClientProp::parseCommand(const Kalvento::ByteArray& answer, Kalvento::ByteArray* reply) const
{
    const int32_t code = checkAnswer(answer, PropCommandData, propFamily);
    if (code != ZIRVO_OK)
        return code;
    const uint32_t length = lengthOf(answer);
    if (length < cardHeaderSize + 8)
        return ZIRVO_ERR_NO_ANSWER;
    static constexpr uint8_t sizes[] = {4, 4};
    uint32_t host[2] = {};
    if (!unpackFields(host, sizes, 2, answer.constData() + cardHeaderSize))
        return ZIRVO_ERR_NO_ANSWER;
    const uint64_t answerLength = host[1];
    // The sum is done in 64 bits so that a length field near 2^32 cannot wrap. With a field of 5,
    // three data bytes fail the check, while seven pass and the last two are ignored.
    if (static_cast<uint64_t>(length) < cardHeaderSize + 8 + answerLength)
        return ZIRVO_ERR_NO_ANSWER; // the answer did not arrive whole
    if (reply)
        *reply = Kalvento::ByteArray(answer.constData() + cardHeaderSize + 8, static_cast<int64_t>(answerLength));
    return ZIRVO_OK;
}

std::unique_ptr<protocolClientProp> createPropProtocol(uint16_t version)
{
    if (version < 1 || version > 3)
        return nullptr;
    return std::make_unique<protocolClientProp>(version);
}

} // namespace zirvo
