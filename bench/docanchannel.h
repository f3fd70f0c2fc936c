#pragma once

// Shared by the DoCAN benchmarks.

#include <cstdint>

#include <zirvo.h>

namespace zirvobench {

// A DoCAN channel on the (activated) `bus` transmitting on `source` and
// listening on `destination`, both directions set up, BS 0, STmin 0, TxDL
// `txdl`. Null when the library refuses any step.
inline void* makeDoCanChannel(void* bus, uint32_t source, uint32_t destination, int32_t txdl)
{
    void* channel = ZIRVO_DOCAN_getChannel(bus);
    if (channel == nullptr) {
        return nullptr;
    }
    const DoCanAddress s{0, source};
    const DoCanAddress d{0, destination};
    if (ZIRVO_DOCAN_setSource(channel, &s, 0, 0) != ZIRVO_OK ||
        ZIRVO_DOCAN_setDestination(channel, &d, 0, 0) != ZIRVO_OK ||
        ZIRVO_DOCAN_Channel_setup(channel, 3, 0, 0) != ZIRVO_OK || ZIRVO_DOCAN_Channel_setBS(channel, 0) != ZIRVO_OK ||
        ZIRVO_DOCAN_Channel_setStMin(channel, 0) != ZIRVO_OK ||
        ZIRVO_DOCAN_Channel_setTxDL(channel, txdl) != ZIRVO_OK || ZIRVO_DOCAN_Channel_isActivated(channel) != 1) {
        ZIRVO_DOCAN_releaseChannel(channel);
        return nullptr;
    }
    return channel;
}

} // namespace zirvobench
