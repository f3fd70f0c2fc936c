// What isotp-send and isotp-recv share: their addressing options, the bus
// with DoCAN active on it, and their callbacks' registration.
#pragma once

#include "core.h"
#include "isotpsyntax.h"
#include "isotpwatch.h"

#include <optional>
#include <string>

namespace CLI {
class App;
}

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

// The options as typed; parsed by isoTpArguments.
struct IsoTpTextOptions {
    std::string source;
    std::string destination;
    std::string extension; // -x EXT[:RXEXT]
    std::string padding;   // -p [TX][:RX]
    std::string linkLayer; // -L MTU:TXDL[:FLAGS]
    std::string blockSize; // -b (isotp-recv)
    std::string stMin;     // -m (isotp-recv)
};

// Adds -s, -d, -x, -p and -L; `sender` chooses the help texts.
void addIsoTpAddressOptions(CLI::App& command, IsoTpTextOptions& options, bool sender);

struct IsoTpArguments {
    IsoTpSettings settings;
};

// Parses the options; a usage error names the one that is wrong.
IsoTpArguments isoTpArguments(const IsoTpTextOptions& options);

// Seconds as the device's millisecond time-outs take them: 1 to 65535.
std::uint16_t timeoutMillis(double seconds);

// "2", "0.5": seconds as typed back in messages.
std::string secondsText(double seconds);

// Whether a completed-message event is our channel's. With card protocol 3
// the event names its channel; with protocols 1 and 2 it names none, and the
// identifier of the frame that carried the last piece decides (`messageId`:
// our own for a sender, the peer's for a receiver).
bool isOurMessage(void* event, void* channel, const IsoTpId& messageId);

// A CAN event's frame as the watches take it: one we sent (type 1) or one we
// received (type 2); nothing for any other event.
struct WatchedFrame {
    Frame frame;
    FrameSide side;
};
std::optional<WatchedFrame> watchedFrame(void* event);

struct IsoTpBus {
    OpenDevice device;
    OpenBus can;
    void* docan = nullptr; // the DoCAN bus of the same index
};

// The CAN bus of the target, which must be active, with DoCAN activated on it.
IsoTpBus openIsoTpBus(const Target& target, const std::string& targetText);

// Opens the command's DoCAN channel on the bus (zirvo::DoCanBus::open:
// logical channels no other program holds); a runtime error names the step
// that failed.
zirvo::DoCanChannel openIsoTpChannel(const IsoTpBus& bus, const IsoTpSettings& settings, bool transmit);

// The command's CAN and DoCAN callbacks, registered while the object lives
// (each registration removed exactly by its token).
class IsoTpCallbacks {
public:
    IsoTpCallbacks(const IsoTpBus& bus, ZIRVO_EventCallback onCan, ZIRVO_EventCallback onDoCan);

private:
    zirvo::Subscription m_can;
    zirvo::Subscription m_doCan;
};

} // namespace zirvo::tool
