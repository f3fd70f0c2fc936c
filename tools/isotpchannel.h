// A DoCAN channel on logical channels that are free on the device, released
// on destruction.
//
// Logical channels belong to the device and are shared by every program
// that uses it, while the library's pool only knows what this process took:
// a second program would take logical channel 0 again and break the first
// one's transfers. So the channel is built from logical channels that the
// device itself reports as not set up:
//
// - ZIRVO_DOCAN_getChannel takes the first logical channel this process does
//   not use, as the new channel's transmitter, without asking the device;
//   ZIRVO_DOCAN_Channel_isActivated asks the device whether that logical
//   channel is set up. One that is (another program's) is kept as a
//   placeholder so that the library does not offer it again, and the next
//   one is tried. Placeholders are never set up and never released: a
//   release would tear down the other program's logical channel. The library
//   forgets them without asking the device when the process ends.
// - The state answer also sets the library's in-use mark from the device's
//   answer, so a free logical channel reads as unused right after the probe
//   although our channel holds it. It is claimed at once (set up as a
//   transmitter) and probed again, which marks it in use again.
// - A transmitter is the probed channel, set up again with its addresses.
// - A receiver needs its receiving logical channel to land on a free one too:
//   setup for receiving takes the first logical channel this process does not
//   use and releases the transmitter. A second free logical channel is probed
//   and released just before that setup, so the first unused one is exactly
//   the one checked. Its padding is set while it is still the probe's
//   transmitter: a receive-only channel offers no way to set it later, and the
//   device keeps parameters across setup and release.
//
// What remains is a race between two programs probing the same logical
// channel at the same instant: both can find it free before either claims it.
#pragma once

#include "isotpsyntax.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zirvo::tool {

struct IsoTpSettings {
    IsoTpId source;      // our identifier: data frames (sender) or flow control (receiver)
    IsoTpId destination; // the peer's identifier
    std::optional<ExtendedAddressing> extension;
    std::uint8_t padding = 0xCC; // velmorad's default; frames are always padded
    unsigned txDl = 8;
    std::uint8_t blockSize = 0; // receiver: BS of its flow control
    std::uint8_t stMin = 0;     // receiver: STmin of its flow control
    // Time-outs in milliseconds, as the device takes them.
    std::uint16_t nAs = 1000;
    std::uint16_t nBs = 1000;
    std::uint16_t nCr = 1000;
};

class IsoTpChannel {
public:
    enum class Direction { Transmit,
                           Receive };

    // Builds and sets up the channel on DoCAN bus `docanBus` of `device`;
    // throws ToolError (runtime failure) naming the step that failed.
    IsoTpChannel(void* device, void* docanBus, Direction direction, const IsoTpSettings& settings);
    ~IsoTpChannel();
    IsoTpChannel(const IsoTpChannel&) = delete;
    IsoTpChannel& operator=(const IsoTpChannel&) = delete;

    void* handle() const { return m_channel; }
    // The logical channel it transmits or receives on.
    int logicalChannel() const { return m_logicalChannel; }
    // How many logical channels were found taken by other programs.
    std::size_t placeholders() const { return m_placeholders.size(); }

private:
    void* takeFree();
    void claim(void* channel);
    int logicalChannelOf(void* channel) const;
    void setAddresses(void* channel, const IsoTpSettings& settings);
    void check(int code, const std::string& what) const;

    void* m_device;
    void* m_bus;
    void* m_channel = nullptr;
    int m_logicalChannel = -1;
    std::vector<void*> m_placeholders; // never released, see above
};

} // namespace zirvo::tool
