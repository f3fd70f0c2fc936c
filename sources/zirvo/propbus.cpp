/*
 * Enters each new proprietary bus in its card client's table; with a null client the step is
 * skipped.
 */
#include "propbus.h"

#include "cardclient.h"

namespace zirvo {

PropBus::PropBus(int32_t index, CardClient* client, Device* device) : Bus(index, client, device)
{
    if (client != nullptr) {
        client->registerPropBus(this);
    }
}

PropBus::~PropBus() = default;

} // namespace zirvo
