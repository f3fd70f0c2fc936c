/*
 * Sets the diagnostic line state of the Ethernet port through one request, built and parsed by the
 * protocol object and sent by the card client.
 */
#include "ethernetbus.h"

#include "cardclient.h"
#include "protocolclienteth.h"
#include "zirvo.h"

namespace zirvo {

EthernetBus::EthernetBus(int32_t index, CardClient* client, Device* device)
    : Bus(index, client, device) { }

EthernetBus::~EthernetBus() = default;

int32_t EthernetBus::setEthernetDiagLineState(int32_t state)
{
    CardClient* const client = cardClient();
    ProtocolClientEth* const eth = client != nullptr ? client->ethProtocol() : nullptr;
    // Also covers a missing client, so `client` is valid below.
    if (eth == nullptr) {
        return ZIRVO_ERR_NO_ANSWER;
    }
    const Kalvento::ByteArray request = eth->buildEthernetDiagLineState(index8(), static_cast<uint8_t>(state));
    return eth->parseEthernetDiagLineState(client->sendRequest(request));
}

} // namespace zirvo
