/*
 * Carries the ISO-TP commands from typed options to a running channel. addIsoTpAddressOptions
 * binds the option strings, isoTpArguments turns them into settings once the command line is
 * parsed, openIsoTpBus supplies the bus handles, and openIsoTpChannel and IsoTpCallbacks work on
 * those handles. isOurMessage and watchedFrame then sort the events that arrive. The CAN bus must
 * already be active, whereas DoCAN is activated here.
 */
#include "isotpcommon.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <sstream>

namespace zirvo::tool {
namespace {

// Joins the option name to the parser's own sentence: -x 1G gives "-x: extended addressing '1G':
// '1G' is not a hexadecimal byte (00-FF)". The dereference at the end relies on usageError not
// returning.
template <class T, class Parse>
T parsed(const std::string& text, const char* option, Parse parse)
{
    std::string error;
    auto value = parse(text, error);
    if (!value)
        usageError(std::string(option) + ": " + error);
    return *value;
}

} // namespace

// CLI11 keeps references to these strings and fills them during parsing, so `options` must live
// until then. The strings for -b and -m are not bound here.
void addIsoTpAddressOptions(CLI::App& command, IsoTpTextOptions& options, bool sender)
{
    command.add_option("-s,--source", options.source,
                       sender ? "Our CAN identifier (hex): the message's frames go out on it"
                              : "Our CAN identifier (hex): flow control goes out on it")
        ->required();
    command.add_option("-d,--destination", options.destination,
                       sender ? "The receiver's CAN identifier (hex): its flow control comes from it"
                              : "The sender's CAN identifier (hex): the message's frames come from it")
        ->required();
    command.add_option("-x,--extended", options.extension,
                       "Extended addressing: EXT is the first byte of our frames, RXEXT (default EXT) the "
                       "first byte of the peer's (hex)");
    command.add_option("-p,--padding", options.padding,
                       "[TX][:RX] padding byte of our frames (hex, default CC; frames are always padded); "
                       "RX is accepted and not checked");
    command.add_option("-L,--link-layer", options.linkLayer,
                       "MTU:TXDL[:FLAGS]: 16:8 classic CAN (default), 72:TXDL CAN FD frames of up to TXDL "
                       "bytes (12-64; 8 gives classic frames); FLAGS are accepted and not used");
}

// An empty string means the option was not given, and the default in IsoTpSettings stays. The two
// identifiers are parsed unconditionally because they are required options.
IsoTpArguments isoTpArguments(const IsoTpTextOptions& options)
{
    IsoTpArguments result;
    IsoTpSettings& s = result.settings;
    s.source = parsed<IsoTpId>(options.source, "-s", parseIsoTpId);
    s.destination = parsed<IsoTpId>(options.destination, "-d", parseIsoTpId);
    // For example 7E0 with 18DA10F1 is refused. Leading zeros matter too: 000007E0 counts as
    // 29-bit and does not match 7E0.
    if (s.source.extended != s.destination.extended)
        usageError("-s " + options.source + " and -d " + options.destination +
                   ": both identifiers must be 11-bit or both 29-bit");
    if (!options.extension.empty())
        s.extension = parsed<ExtendedAddressing>(options.extension, "-x", parseExtendedAddressing);
    if (!options.padding.empty()) {
        const Padding padding = parsed<Padding>(options.padding, "-p", parsePadding);
        // With ":55" only the RX byte is set, so our frames keep the default CC.
        if (padding.tx)
            s.padding = *padding.tx;
    }
    // Only TXDL is carried on. The parser has already used the MTU to check it, and the flags end
    // here.
    if (!options.linkLayer.empty())
        s.txDl = parsed<LinkLayer>(options.linkLayer, "-L", parseLinkLayer).txDl;
    if (!options.blockSize.empty())
        s.blockSize = parsed<std::uint8_t>(options.blockSize, "-b", parseBlockSize);
    if (!options.stMin.empty())
        s.stMin = parsed<std::uint8_t>(options.stMin, "-m", parseStMin);
    return result;
}

std::uint16_t timeoutMillis(double seconds)
{
    // Rounded up so that a wait is not cut short: 0.0012 s is 1.2 ms and becomes 2.
    const double millis = std::ceil(seconds * 1000.0);
    // Written as a negation so that NaN, which fails every comparison, also ends up as 1 along
    // with zero and negative values.
    if (!(millis >= 1))
        return 1;
    // The limit has to come before the cast, because converting a double outside the target's
    // range is undefined. Infinity lands here as well.
    if (millis > 65535)
        return 65535;
    return static_cast<std::uint16_t>(millis);
}

std::string secondsText(double seconds)
{
    // Default stream formatting keeps six significant digits and drops trailing zeros, so 2.0
    // reads "2".
    std::ostringstream text;
    text << seconds;
    return text.str();
}

bool isOurMessage(void* event, void* channel, const IsoTpId& messageId)
{
    // When the event names a channel, that alone decides; the identifier is not consulted even if
    // it would match.
    if (void* eventChannel = ZIRVO_DOCAN_getEventChannel(event))
        return eventChannel == channel;
    ZIRVO_CAN_Id id{};
    if (ZIRVO_DOCAN_getEventId(event, &id) != ZIRVO_OK)
        return false;
    const bool extended = id.isExtendedId != 0;
    // The width must agree as well as the number, since 11-bit 7E0 and 29-bit 000007E0 are
    // different identifiers. The mask drops bits outside the identifier before comparing.
    return extended == messageId.extended && (id.id & (extended ? 0x1FFFFFFFu : 0x7FFu)) == messageId.id;
}

std::optional<WatchedFrame> watchedFrame(void* event)
{
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || info.kind != 3)
        return std::nullopt;
    const int type = ZIRVO_CAN_typeEvent(&info);
    // After this only two types are left, so the choice below can take whatever is not a transmit
    // confirmation as received.
    if (type != 1 && type != 2)
        return std::nullopt;
    return WatchedFrame{readFrame(zirvo::CanEvent(event)),
                        type == ZIRVO_CAN_EVENT_TX_CONFIRMATION ? FrameSide::Transmitted : FrameSide::Received};
}

// `target.bus` must hold a value, as it is dereferenced without a check. The same index picks the
// CAN bus and its DoCAN counterpart.
IsoTpBus openIsoTpBus(const Target& target, const std::string& targetText)
{
    IsoTpBus bus;
    bus.device = openDevice(target.device);
    bus.can = openBus(bus.device, *target.bus);
    if (ZIRVO_CAN_Bus_isActivated(bus.can.handle) != 1)
        runtimeError(bus.can.name() + " is not activated (activate it: zirvo config " + targetText + " --activate)");
    bus.docan = ZIRVO_DOCAN_getBusByHardwareId(bus.device.handle, static_cast<int32_t>(*target.bus));
    if (!bus.docan)
        runtimeError(bus.can.name() + " has no DoCAN transport");
    const int32_t code = ZIRVO_DOCAN_Bus_activate(bus.docan);
    if (code != ZIRVO_OK)
        runtimeError("DoCAN could not be activated on " + bus.can.name() + ": " + describeCode(code));
    return bus;
}

zirvo::DoCanChannel openIsoTpChannel(const IsoTpBus& bus, const IsoTpSettings& settings, bool transmit)
{
    // Zero-initialised, so without an extension the addressing flag and both extension bytes stay
    // 0.
    ZIRVOX_DoCanSettings s{};
    s.source = settings.source.id;
    s.sourceExtended = settings.source.extended ? 1 : 0;
    s.destination = settings.destination.id;
    s.destinationExtended = settings.destination.extended ? 1 : 0;
    if (settings.extension) {
        s.extendedAddressing = 1;
        s.txExtension = settings.extension->tx;
        s.rxExtension = settings.extension->rx;
    }
    s.padding = settings.padding;
    s.blockSize = settings.blockSize;
    s.stMin = settings.stMin;
    s.txDl = static_cast<std::uint16_t>(settings.txDl);
    s.nAs = settings.nAs;
    s.nBs = settings.nBs;
    s.nCr = settings.nCr;
    s.direction = transmit ? ZIRVOX_DOCAN_TRANSMIT : ZIRVOX_DOCAN_RECEIVE;
    // Translates the library's exception into the tool's runtime error. There is no return after
    // the catch, so runtimeError must not come back.
    try {
        return zirvo::DoCanBus(bus.docan).open(s);
    } catch (const zirvo::Error& error) {
        runtimeError(error.what());
    }
}

// The wrapped callbacks get a null second argument, so they must find their state some other way.
// Members are destroyed in reverse order, which ends the DoCAN subscription before the CAN one; if
// the second subscription throws, the first is undone.
IsoTpCallbacks::IsoTpCallbacks(const IsoTpBus& bus, ZIRVO_EventCallback onCan, ZIRVO_EventCallback onDoCan)
    : m_can(zirvo::CanBus(bus.can.handle).subscribe([onCan](const zirvo::CanEvent& event) {
          onCan(event.handle(), nullptr);
      })),
      m_doCan(zirvo::DoCanBus(bus.docan).subscribe([onDoCan](const zirvo::EventView& event) {
          onDoCan(event.handle(), nullptr);
      }))
{
}

} // namespace zirvo::tool
