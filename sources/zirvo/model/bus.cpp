/*
 * Builds the bus base, narrowing the index to 8 bits: 256 becomes 0.
 */
#include "bus.h"

namespace zirvo {

Bus::Bus(int32_t index, CardClient* client, Device* device)
    : m_index(static_cast<uint8_t>(index)),
      m_cardClient(client),
      m_device(device)
{
}

Bus::~Bus() = default;

} // namespace zirvo
