/*
 * Joins a bus to its card client on construction, when there is one, and hands events to callbacks
 * as ZirvoEvent pointers.
 */
#include "canbus.h"

#include "canframeevent.h"
#include "cardclient.h"

namespace zirvo {

CanBus::CanBus(int32_t index, CardClient* client, Device* device) : Bus(index, client, device)
{
    if (client != nullptr) {
        client->registerCanBus(this);
    }
}

CanBus::~CanBus() = default;

void CanBus::handleEvent(CanFrameEvent* event)
{
    m_callbacks.call(static_cast<ZirvoEvent*>(event));
}

} // namespace zirvo
