/*
 * Builds one DoCAN channel for sending or receiving on logical channels the device reports as
 * free, and releases it again on destruction. The constructor runs the whole sequence: takeFree
 * supplies a handle, claim sets it up so that it counts as in use, and the branch for the
 * direction adds addresses, frame size and time-outs. Setup codes pass through check, so the first
 * failing step ends construction with a message naming it.
 */
#include "isotpchannel.h"

#include "core.h"

#include <zirvo.h>

namespace zirvo::tool {

IsoTpChannel::IsoTpChannel(void* device, void* docanBus, Direction direction, const IsoTpSettings& settings)
    : m_device(device),
      m_bus(docanBus)
{
    // Non-null only while a probe is held, so the catch block knows whether there is one to
    // release.
    void* probe = nullptr;
    try {
        m_channel = takeFree();
        if (direction == Direction::Transmit) {
            // Claimed with whatever addresses it holds, then set up again with
            // ours: the addresses can only be given to a configured channel
            // without it taking a receiving logical channel as well.
            claim(m_channel);
            setAddresses(m_channel, settings);
            check(ZIRVO_DOCAN_Channel_setup(m_channel, 1, 0, 0), "setting up the transmitter");
            check(ZIRVO_DOCAN_Channel_setTxDL(m_channel, static_cast<int32_t>(settings.txDl)), "setting TxDL");
            check(ZIRVO_DOCAN_Channel_setPadding(m_channel, settings.padding), "setting the padding byte");
            check(ZIRVO_DOCAN_Channel_setTimingTx(m_channel, settings.nAs, settings.nBs, settings.nCr),
                  "setting the time-outs");
        } else {
            // Claiming has to come before the second takeFree: the state query cleared the in-use
            // mark, so the library could otherwise offer this same logical channel as the probe.
            claim(m_channel);
            probe = takeFree();
            // The index must be read while the probe still holds its logical channel; it is
            // compared after the receiver's setup.
            const int receiving = logicalChannelOf(probe);
            check(ZIRVO_DOCAN_Channel_setPadding(probe, settings.padding), "setting the padding byte");
            check(ZIRVO_DOCAN_Channel_setTxDL(probe, static_cast<int32_t>(settings.txDl)), "setting TxDL");
            // Cleared before the release, so that a later step that throws does not make the catch
            // block release the probe a second time.
            void* released = probe;
            probe = nullptr;
            ZIRVO_DOCAN_releaseChannel(released);
            setAddresses(m_channel, settings);
            check(ZIRVO_DOCAN_Channel_setup(m_channel, 2, 0, 0), "setting up the receiver");
            // If our channel claimed 0 and the probe held 1, the receiver must now be found at 1.
            // Any other index was not the one checked and padded above.
            if (logicalChannelOf(m_channel) != receiving)
                runtimeError("the receiver did not land on the free logical channel " + std::to_string(receiving));
            check(ZIRVO_DOCAN_Channel_setBS(m_channel, settings.blockSize), "setting the block size");
            check(ZIRVO_DOCAN_Channel_setStMin(m_channel, settings.stMin), "setting STmin");
            check(ZIRVO_DOCAN_Channel_setTimingRx(m_channel, settings.nAs, settings.nBs, settings.nCr),
                  "setting the time-outs");
        }
        if (ZIRVO_DOCAN_Channel_isActivated(m_channel) != 1)
            runtimeError("the device does not report the DoCAN channel as set up");
        m_logicalChannel = logicalChannelOf(m_channel);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so both handles are
        // given back here. Placeholders stay untouched.
        if (probe)
            ZIRVO_DOCAN_releaseChannel(probe);
        if (m_channel)
            ZIRVO_DOCAN_releaseChannel(m_channel);
        throw;
    }
}

IsoTpChannel::~IsoTpChannel()
{
    if (m_channel)
        ZIRVO_DOCAN_releaseChannel(m_channel);
}

void* IsoTpChannel::takeFree()
{
    // Each busy channel stays taken in the library, so the next call offers another one. With 0
    // and 1 in use elsewhere, the third round returns 2 and two placeholders remain.
    for (;;) {
        void* channel = ZIRVO_DOCAN_getChannel(m_bus);
        if (!channel) {
            const int32_t count = ZIRVO_DOCAN_getChannelCount(m_device);
            runtimeError("no free DoCAN logical channel on the device (" + std::to_string(count < 0 ? 0 : count) +
                         " in all, " + std::to_string(m_placeholders.size()) + " in use by other programs)");
        }
        if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1)
            return channel;
        m_placeholders.push_back(channel);
    }
}

void IsoTpChannel::claim(void* channel)
{
    check(ZIRVO_DOCAN_Channel_setup(channel, 1, 0, 0), "claiming a free logical channel");
    // The second state answer marks the logical channel in use again.
    if (ZIRVO_DOCAN_Channel_isActivated(channel) != 1)
        runtimeError("the device does not report the claimed logical channel as set up");
}

// Finds the index by comparing handles. A negative count skips the loop and gives -1, as does a
// handle that no index returns.
int IsoTpChannel::logicalChannelOf(void* channel) const
{
    const int32_t count = ZIRVO_DOCAN_getChannelCount(m_device);
    for (int32_t i = 0; i < count; ++i)
        if (ZIRVO_DOCAN_getChannelByIndex(m_device, i) == channel)
            return i;
    return -1;
}

void IsoTpChannel::setAddresses(void* channel, const IsoTpSettings& settings)
{
    // The tx byte travels with our source address and the rx byte with the peer's; without an
    // extension both the flag and the byte are 0.
    const int32_t extended = settings.extension ? 1 : 0;
    const DoCanAddress source{settings.source.extended ? 1u : 0u, settings.source.id};
    const DoCanAddress destination{settings.destination.extended ? 1u : 0u, settings.destination.id};
    check(ZIRVO_DOCAN_setSource(channel, &source, extended, settings.extension ? settings.extension->tx : 0),
          "setting the source address");
    check(ZIRVO_DOCAN_setDestination(channel, &destination, extended,
                                     settings.extension ? settings.extension->rx : 0),
          "setting the destination address");
}

void IsoTpChannel::check(int code, const std::string& what) const
{
    if (code != ZIRVO_OK)
        runtimeError("DoCAN channel: " + what + " failed: " + describeCode(code));
}

} // namespace zirvo::tool
