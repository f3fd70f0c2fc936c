#include "docanbus.h"

#include "cardclient.h"

namespace zirvo {

DoCanBus::DoCanBus(int32_t index, CardClient* client, Device* device, CanBus* canBus)
    : Bus(index, client, device), m_canBus(canBus)
{
    if (client != nullptr) {
        client->registerDoCanBus(this);
    }
}

DoCanBus::~DoCanBus() = default;

void DoCanBus::handleEvent(DoCanFrameEvent* event)
{
    m_callbacks.call(event);
}

} // namespace zirvo
