/*
 * Passes construction on to Bus; the notification value starts at 0.
 */
#include "ethernetbus.h"

namespace zirvo {

EthernetBus::EthernetBus(int32_t index, CardClient* client, Device* device) : Bus(index, client, device) {}

EthernetBus::~EthernetBus() = default;

} // namespace zirvo
