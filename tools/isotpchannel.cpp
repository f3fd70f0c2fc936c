#include "isotpchannel.h"

#include "core.h"

#include <zirvo.h>

namespace zirvo::tool {

IsoTpChannel::IsoTpChannel(void* device, void* docanBus, Direction direction, const IsoTpSettings& settings)
    : device_(device), bus_(docanBus) {
    void* probe = nullptr;
    try {
        channel_ = takeFree();
        if (direction == Direction::Transmit) {
            // Claimed with whatever addresses it holds, then set up again with
            // ours: the addresses can only be given to a configured channel
            // without it taking a receiving logical channel as well.
            claim(channel_);
            setAddresses(channel_, settings);
            check(ZIRVO_DOCAN_Channel_setup(channel_, 1, 0, 0), "setting up the transmitter");
            check(ZIRVO_DOCAN_Channel_setTxDL(channel_, static_cast<int32_t>(settings.txDl)), "setting TxDL");
            check(ZIRVO_DOCAN_Channel_setPadding(channel_, settings.padding), "setting the padding byte");
            check(ZIRVO_DOCAN_Channel_setTimingTx(channel_, settings.nAs, settings.nBs, settings.nCr),
                  "setting the time-outs");
        } else {
            claim(channel_);
            probe = takeFree();
            const int receiving = logicalChannelOf(probe);
            check(ZIRVO_DOCAN_Channel_setPadding(probe, settings.padding), "setting the padding byte");
            check(ZIRVO_DOCAN_Channel_setTxDL(probe, static_cast<int32_t>(settings.txDl)), "setting TxDL");
            void* released = probe;
            probe = nullptr;
            ZIRVO_DOCAN_releaseChannel(released);
            setAddresses(channel_, settings);
            check(ZIRVO_DOCAN_Channel_setup(channel_, 2, 0, 0), "setting up the receiver");
            if (logicalChannelOf(channel_) != receiving)
                runtimeError("the receiver did not land on the free logical channel " + std::to_string(receiving));
            check(ZIRVO_DOCAN_Channel_setBS(channel_, settings.blockSize), "setting the block size");
            check(ZIRVO_DOCAN_Channel_setStMin(channel_, settings.stMin), "setting STmin");
            check(ZIRVO_DOCAN_Channel_setTimingRx(channel_, settings.nAs, settings.nBs, settings.nCr),
                  "setting the time-outs");
        }
        if (ZIRVO_DOCAN_Channel_isActivated(channel_) != 1)
            runtimeError("the device does not report the DoCAN channel as set up");
        logicalChannel_ = logicalChannelOf(channel_);
    } catch (...) {
        if (probe) ZIRVO_DOCAN_releaseChannel(probe);
        if (channel_) ZIRVO_DOCAN_releaseChannel(channel_);
        throw;
    }
}

IsoTpChannel::~IsoTpChannel() {
    if (channel_) ZIRVO_DOCAN_releaseChannel(channel_);
}

void* IsoTpChannel::takeFree() {
    for (;;) {
        void* channel = ZIRVO_DOCAN_getChannel(bus_);
        if (!channel) {
            const int32_t count = ZIRVO_DOCAN_getChannelCount(device_);
            runtimeError("no free DoCAN logical channel on the device (" + std::to_string(count < 0 ? 0 : count) +
                         " in all, " + std::to_string(placeholders_.size()) + " in use by other programs)");
        }
        if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1) return channel;
        placeholders_.push_back(channel);
    }
}

void IsoTpChannel::claim(void* channel) {
    check(ZIRVO_DOCAN_Channel_setup(channel, 1, 0, 0), "claiming a free logical channel");
    // The second state answer marks the logical channel in use again.
    if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1)
        runtimeError("the device does not report the claimed logical channel as set up");
}

int IsoTpChannel::logicalChannelOf(void* channel) const {
    const int32_t count = ZIRVO_DOCAN_getChannelCount(device_);
    for (int32_t i = 0; i < count; ++i)
        if (ZIRVO_DOCAN_getChannelByIndex(device_, i) == channel) return i;
    return -1;
}

void IsoTpChannel::setAddresses(void* channel, const IsoTpSettings& settings) {
    const int32_t extended = settings.extension ? 1 : 0;
    const DoCanAddress source{settings.source.extended ? 1u : 0u, settings.source.id};
    const DoCanAddress destination{settings.destination.extended ? 1u : 0u, settings.destination.id};
    check(ZIRVO_DOCAN_setSource(channel, &source, extended, settings.extension ? settings.extension->tx : 0),
          "setting the source address");
    check(ZIRVO_DOCAN_setDestination(channel, &destination, extended,
                                     settings.extension ? settings.extension->rx : 0),
          "setting the destination address");
}

void IsoTpChannel::check(int code, const std::string& what) const {
    if (code != ZIRVO_OK) runtimeError("DoCAN channel: " + what + " failed: " + describeCode(code));
}

}  // namespace zirvo::tool
