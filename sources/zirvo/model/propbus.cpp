/*
 * Drives a proprietary bus by request and answer. Each operation takes the PROP protocol from the
 * card client, lets it build a request for this bus's index8, sends that through the client and
 * has the same protocol parse the answer into a result code.
 */
#include "propbus.h"

#include <cstring>
#include <span>

#include "cardclient.h"
#include "protocolclientprop.h"
#include "zirvo.h"

namespace zirvo {

PropBus::PropBus(int32_t index, CardClient* client, Device* device)
    : Bus(index, client, device)
{
}

PropBus::~PropBus() = default;

namespace {

// Folds two cases into one null result: no card client, and a client without a PROP protocol.
// After a non-null result callers may use cardClient() unchecked.
protocolClientProp* propOf(CardClient* client)
{
    return client != nullptr ? client->propProtocol() : nullptr;
}

} // namespace

int32_t PropBus::activate()
{
    protocolClientProp* const prop = propOf(cardClient());
    if (prop == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    return prop->parseActivate(cardClient()->sendRequest(prop->buildActivate(index8())));
}

int32_t PropBus::deactivate()
{
    protocolClientProp* const prop = propOf(cardClient());
    if (prop == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    return prop->parseDeactivate(cardClient()->sendRequest(prop->buildDeactivate(index8())));
}

bool PropBus::isActivated()
{
    protocolClientProp* const prop = propOf(cardClient());
    if (prop == nullptr) {
        return false;
    }
    uint8_t state = 0;
    const int32_t code = prop->parseState(cardClient()->sendRequest(prop->buildState(index8())), &state);
    // A failed query reads as not activated, since both the code and the state must match.
    return code == ZIRVO_OK && state == 2;
}

int32_t PropBus::registerCallback(EventCallbackList::Function callback, void* context)
{
    m_callbacks.add(callback, context);
    return ZIRVO_OK;
}

int32_t PropBus::deregisterCallback(EventCallbackList::Function callback)
{
    m_callbacks.remove(callback);
    return ZIRVO_OK;
}

int32_t PropBus::sendCommand(const uint8_t* data, int64_t dataLength, uint8_t* answer, int64_t* answerLength)
{
    if (data == nullptr || answer == nullptr || answerLength == nullptr) {
        return ZIRVO_ERR_PARAM;
    }
    // A negative length cannot describe the data: refused like a missing
    // buffer, before anything is read or sent.
    if (dataLength < 0) {
        return ZIRVO_ERR_PARAM;
    }
    Kalvento::ByteArray reply;
    // This code stands when there is no PROP protocol, so that case passes through the same length
    // checks as a real exchange.
    int32_t code = ZIRVO_ERR_NO_ANSWER;
    if (protocolClientProp* const prop = propOf(cardClient())) {
        const std::span<const uint8_t> bytes(data, static_cast<size_t>(dataLength));
        code = prop->parseCommand(cardClient()->sendRequest(prop->buildCommand(index8(), bytes)), &reply);
    }
    if (*answerLength <= 0) {
        return ZIRVO_ERR_COMM;
    }
    if (code != ZIRVO_OK) {
        // A refusal, or no (whole) answer: no answer bytes, and the reason.
        *answerLength = 0;
        return code;
    }
    const int64_t replySize = reply.size() > 0 ? reply.size() : 0;
    // With 12 answer bytes and *answerLength 8, the first 8 are copied, *answerLength stays 8 and
    // the caller learns only that more existed.
    if (replySize > *answerLength) {
        std::memcpy(answer, reply.constData(), static_cast<size_t>(*answerLength));
        return ZIRVO_ERR_BUFFER_TOO_SMALL;
    }
    *answerLength = replySize;
    if (replySize > 0) {
        std::memcpy(answer, reply.constData(), static_cast<size_t>(replySize));
    }
    return ZIRVO_OK;
}

} // namespace zirvo
