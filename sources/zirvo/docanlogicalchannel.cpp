/*
 * Builds a pool entry that starts free and without a DoCAN bus.
 */
#include "docanlogicalchannel.h"

namespace zirvo {

DoCanLogicalChannel::DoCanLogicalChannel(int32_t index, CardClient* client, Device* device)
    : Bus(index, client, device)
{
}

DoCanLogicalChannel::~DoCanLogicalChannel() = default;

} // namespace zirvo
