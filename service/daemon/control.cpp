/*
 * Carries out text commands that inspect and steer the running service. A line is split into
 * words, the first word selects a handler from a table, and the handler finds its device, bus or
 * network through shared lookup helpers before it acts on the service, the wire or the
 * connections. The returned text is the reply and starts with "ok" or "error". No value means that
 * the command was accepted and its answer comes later, which is how replay and flood work; both
 * therefore pass on the id of the asking connection.
 */
#include "control.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "replay.h"

namespace velmora {

namespace {

// Splits at any run of white space and knows no quoting, so a file name with a space in it cannot
// be given as one word. JSON arguments would be cut up as well, which is why plug takes its JSON
// from the whole line.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        words.push_back(w);
    }
    return words;
}

// Decimal, or hexadecimal with 0x.
bool parseNumber(const std::string& s, uint64_t& out, uint64_t max)
{
    int base = 10;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // from_chars does not accept a 0x prefix, so it is skipped by hand. A bare "0x" stays decimal
    // and fails, because parsing stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        first += 2;
    }
    auto [ptr, ec] = std::from_chars(first, last, out, base);
    // Requires the whole word to be used up, so "12ab" is refused, as are an empty word, a minus
    // sign and a value beyond 64 bits. A number above max has already been stored in out when
    // false is returned: callers must not use out then.
    return ec == std::errc() && ptr == last && first != last && out <= max;
}

std::string statusText(uint16_t status)
{
    // Status codes without a case of their own share the last text.
    switch (status) {
    case Status::Ok: return "ok";
    case Status::NotActivated: return "error bus not activated";
    case Status::InvalidParameter: return "error invalid parameter";
    case Status::NotSupported: return "error not supported";
    default: return "error bus busy or off";
    }
}

// The reply to a command naming no plugged device by the two words from
// index i.
std::string noDevice(const std::vector<std::string>& w, size_t i)
{
    // Tells a short command line from a device that is not plugged, two cases that controlDevice
    // reports alike as a null pointer.
    return w.size() < i + 2 ? std::string("error missing product and serial")
                            : "error no plugged device " + printable(w[i]) + " " + printable(w[i + 1]);
}

} // namespace

Control::Control(ControlledService& service, const ControlParts& parts)
    : m_service(service),
      m_clock(parts.clock),
      m_reactor(parts.reactor),
      m_wire(parts.wire),
      m_isotp(parts.isotp),
      m_replays(parts.replays),
      m_records(parts.records),
      m_connections(parts.connections),
      m_flood(parts.flood),
      m_ecus(parts.ecus),
      m_counters(parts.counters),
      m_limits(parts.limits)
{
}

// The commands, in the order the help lists them. Each form is the argument
// syntax of one way to call the command; a command without forms is not
// listed.
const std::vector<Control::ControlCommand>& Control::controlCommands()
{
    // Built on the first call and kept, so the reference stays valid. Some commands share a
    // handler that tells them apart by the first word. A new name given to such a handler needs
    // its own branch there, or it falls into the last one: controlFault treats whatever is not
    // delay, drop or garbage as wrongcmd.
    static const std::vector<ControlCommand> commands = {
        {"help", {}, &Control::controlHelp},
        {"list", {""}, &Control::controlList},
        {"plug", {"<product> <serial> [cardProtocol]", "{json}"}, &Control::controlPlug},
        {"unplug", {"<product> <serial>"}, &Control::controlUnplug},
        {"event10", {"<product> <serial>"}, &Control::controlEvent10},
        {"bus", {"<product> <serial> <bus>"}, &Control::controlBus},
        {"inject", {"<product> <serial> <bus> <id> [hexdata|-] [ext] [fd] [brs]"}, &Control::controlInject},
        {"buserror", {"<product> <serial> <bus> <code>"}, &Control::controlBusEvent},
        {"chipstate", {"<product> <serial> <bus> <0|1|2>"}, &Control::controlBusEvent},
        {"docan", {"<product> <serial> <lc> [wait|overflow <count>]"}, &Control::controlDocan},
        {"flood", {"<product> <serial> <bus> <count> [length]"}, &Control::controlFlood},
        {"replay", {"<file> <network> [--loop] [--speed <factor>]", "stop <network>"}, &Control::controlReplay},
        {"record", {"<network> <file>", "stop <network>"}, &Control::controlRecord},
        {"delay", {"<target> <ms> [count]"}, &Control::controlFault},
        {"drop", {"<target> [count]"}, &Control::controlFault},
        {"garbage", {"<target> [count]"}, &Control::controlFault},
        {"wrongcmd", {"<target> [count]"}, &Control::controlFault},
        {"close", {"<target>"}, &Control::controlConnections},
        {"raw", {"<target> <hex>"}, &Control::controlConnections},
        {"ecu",
         {"load <product> <serial> <file>|{json}", "unload <product> <serial> <name>",
          "show <product> <serial> [name]", "fault <product> <serial> <name> {json}|clear",
          "memory <product> <serial> <name> <address> <length>"},
         &Control::controlEcu},
        {"counters", {""}, &Control::controlCounters},
        {"quit", {""}, &Control::controlQuit},
    };
    return commands;
}

// Lists one entry per form, so plug appears twice. The separator changes after the first entry,
// and an empty form prints the bare name: "ok commands: list | plug <product> <serial>
// [cardProtocol] | plug {json}" and so on.
std::string Control::helpText()
{
    std::string text = "ok commands:";
    const char* separator = " ";
    for (const ControlCommand& c : controlCommands()) {
        for (const char* form : c.forms) {
            text += separator;
            text += c.name;
            if (*form != '\0') {
                text += ' ';
                text += form;
            }
            separator = " | ";
        }
    }
    return text + "   (target: master | <product> <serial>)";
}

// Passes the handler's result through unchanged, including the empty one that postpones the reply.
// Names must match exactly, upper and lower case included.
std::optional<std::string> Control::handle(uint64_t connectionId, const std::string& line)
{
    const std::vector<std::string> w = split(line);
    if (w.empty()) {
        return std::string("error empty command");
    }
    for (const ControlCommand& c : controlCommands()) {
        if (w[0] == c.name) {
            return (this->*c.handler)(ControlLine{connectionId, line, w});
        }
    }
    return "error unknown command " + printable(w[0]);
}

// Reads product and serial from words i and i + 1. Null means either too few words or no such
// plugged device; callers turn it into a message with noDevice.
DeviceState* Control::controlDevice(const std::vector<std::string>& w, size_t i)
{
    if (w.size() < i + 2) {
        return nullptr;
    }
    return m_service.pluggedDevice(w[i], w[i + 1]);
}

// Here an empty result means success and out is set, the reverse of what a reader may expect from
// the lookups around it. A returned text is the finished error reply. Product, serial and bus have
// to be words 1 to 3.
std::optional<std::string> Control::controlController(const std::vector<std::string>& w, CanController*& out)
{
    DeviceState* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    uint64_t bus = 0;
    // The order of the conditions matters: the word count guards w[3], and the wire is asked only
    // once bus holds a parsed number.
    if (w.size() < 4 || !parseNumber(w[3], bus, 255) || (out = m_wire.controller(d->id, bus)) == nullptr) {
        return std::string("error no such CAN bus");
    }
    return std::nullopt;
}

// Returns the index of the first word after the target: 2 after "master", 3 after product and
// serial, 0 if there is no target. Callers test faults for null; with faults set, a null dev means
// the master. The word "master" is tried first, so it wins over a device with that product name.
size_t Control::faultTarget(const std::vector<std::string>& w, Faults*& faults, DeviceState*& dev)
{
    dev = nullptr;
    faults = nullptr;
    if (w.size() >= 2 && w[1] == "master") {
        faults = &m_service.faults(nullptr);
        return 2;
    }
    dev = controlDevice(w, 1);
    if (dev != nullptr) {
        faults = &m_service.faults(dev);
        return 3;
    }
    return 0;
}

std::optional<std::string> Control::controlHelp(const ControlLine&)
{
    return helpText();
}

std::optional<std::string> Control::controlQuit(const ControlLine&)
{
    m_reactor.stop();
    return std::string("ok bye");
}

std::optional<std::string> Control::controlList(const ControlLine&)
{
    // Each device follows the count as product/serial/protocol, so one device P with serial S and
    // protocol 3 gives "ok 1 P/S/3".
    const std::vector<const DeviceState*> devices = m_service.pluggedDevices();
    std::string out = "ok " + std::to_string(devices.size());
    for (const DeviceState* d : devices) {
        out += " " + d->config.product() + "/" + d->config.serial() + "/" + std::to_string(d->config.cardProtocol());
    }
    return out;
}

std::optional<std::string> Control::controlCounters(const ControlLine&)
{
    // Reads the figures without resetting them, so a client gets a rate from the difference of two
    // replies. The clock value in microseconds at the end gives the time between them.
    const Counters& k = m_counters;
    return "ok connections=" + std::to_string(m_connections.size()) +
        " accepted=" + std::to_string(k.connectionsAccepted) +
        " refused=" + std::to_string(k.connectionsRefused) + " closed=" + std::to_string(k.connectionsClosed) +
        " overflow=" + std::to_string(k.overflowDisconnects) +
        " masterRequests=" + std::to_string(k.masterRequests) +
        " cardRequests=" + std::to_string(k.cardRequests) + " answers=" + std::to_string(k.answers) +
        " dropped=" + std::to_string(k.answersDropped) + " events=" + std::to_string(k.events) +
        " malformed=" + std::to_string(k.malformed) + " bytesOut=" + std::to_string(k.bytesOut) +
        " queued=" + std::to_string(m_connections.queued()) + " queuedPeak=" + std::to_string(m_connections.queuedPeak()) +
        " taken=" + std::to_string(m_connections.taken()) +
        " budget=" + std::to_string(m_limits.memoryBudget) +
        " budgetCuts=" + std::to_string(k.budgetDisconnects) +
        " partialCuts=" + std::to_string(k.partialRequestDisconnects) +
        " acceptFailures=" + std::to_string(k.acceptFailures) +
        " wakeups=" + std::to_string(m_reactor.rounds()) + " clock=" + std::to_string(m_clock.nowMicros());
}

// Builds a configuration from JSON, from a device known to the service or from the defaults, then
// plugs it. The checks from the protocol test onwards apply to each of these ways.
std::optional<std::string> Control::controlPlug(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    std::string error;
    DeviceConfig config;
    // A brace anywhere in the line selects the JSON form. The text is cut from the raw line, since
    // its spaces are lost in the words.
    const size_t brace = l.line.find('{');
    if (brace != std::string::npos) {
        if (!parseDeviceJson(l.line.substr(brace), config, error)) {
            return "error " + error;
        }
    } else {
        if (w.size() < 3) {
            return std::string("error usage: plug <product> <serial> [cardProtocol]");
        }
        // Zero stands for "not given": a known device then keeps its protocol, and a new one gets
        // 3.
        uint64_t protocol = 0;
        if (w.size() >= 4 && !parseNumber(w[3], protocol, 3)) {
            return std::string("error card protocol must be 1, 2 or 3");
        }
        if (!validDeviceName(w[1]) || !validDeviceName(w[2])) {
            return std::string("error product and serial: 1..40 of A-Z a-z 0-9 - _ .");
        }
        // A known device comes back with its earlier settings, so unplug followed by plug restores
        // it; a protocol on the command line replaces just that field.
        if (const DeviceConfig* known = m_service.knownDevice(w[1], w[2])) {
            config = *known;
            if (protocol != 0) {
                config.record.cardProtocolVersion = static_cast<uint8_t>(protocol);
            }
        } else {
            config = defaultDevice(w[1], w[2], protocol == 0 ? 3 : static_cast<uint8_t>(protocol));
        }
    }
    if (config.record.cardProtocolVersion == 0) {
        return std::string("error card protocol must be 1, 2 or 3");
    }
    if (m_service.pluggedDevice(config.product(), config.serial()) != nullptr) {
        return "error device " + config.product() + " " + config.serial() + " is already plugged";
    }
    // A device the config wires to a network keeps its wiring.
    const DeviceConfig* known = m_service.knownDevice(config.product(), config.serial());
    // networks has one entry per bus, so it can be taken over only if the bus counts agree. If the
    // known device has two buses and the JSON asks for one, the new device keeps the wire it was
    // given when parsed.
    if (known != nullptr && known->canBuses == config.canBuses) {
        config.networks = known->networks;
    }
    // Copied for the reply, because config is moved from in the plug call.
    const std::string product = config.product();
    const std::string serial = config.serial();
    if (!m_service.plug(std::move(config), error)) {
        return "error " + error;
    }
    return "ok plugged " + product + " " + serial;
}

std::optional<std::string> Control::controlUnplug(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    std::string error;
    if (w.size() < 3) {
        return std::string("error usage: unplug <product> <serial>");
    }
    if (!m_service.unplug(w[1], w[2], error)) {
        return "error " + error;
    }
    return std::string("ok");
}

std::optional<std::string> Control::controlEvent10(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    DeviceState* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    // Raised with the record of the plugged device, so the event carries its current data.
    m_service.masterEvent(MasterCommand::Event10, d->config.record);
    return std::string("ok");
}

std::optional<std::string> Control::controlBus(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    CanController* c = nullptr;
    if (auto e = controlController(w, c)) {
        return *e;
    }
    // The link and remoteDropped fields appear only for a network that has a port. An inactive
    // controller shows link "-" whatever its linkDown flag says.
    return "ok active=" + std::to_string(c->active) + " mode=" + std::to_string(c->mode) +
        " speed=" + std::to_string(c->speed) + " dataSpeed=" + std::to_string(c->dataSpeed) +
        " chip=" + std::to_string(c->chipState) + " txErrors=" + std::to_string(c->txErrors) +
        " load=" + std::to_string(m_wire.busLoad(*c)) + " periodic=" + std::to_string(m_wire.periodicCount(*c)) +
        " network=" + c->network->name() + " timing=" + (c->network->wireTiming ? "wire" : "instant") +
        (c->network->port == nullptr ? std::string()
                                     : " link=" + std::string(!c->active ? "-" : c->linkDown ? "down"
                                                                                             : "up") +
                 " remoteDropped=" + std::to_string(c->network->port->remoteFrames()));
}

std::optional<std::string> Control::controlInject(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    CanController* c = nullptr;
    if (auto e = controlController(w, c)) {
        return *e;
    }
    uint64_t id = 0;
    // The identifier is hexadecimal with or without the prefix: "100" becomes "0x100", which is
    // 256. The limit is the largest 29-bit CAN identifier.
    if (w.size() < 5 || !parseNumber(w[4].rfind("0x", 0) == 0 ? w[4] : "0x" + w[4], id, 0x1FFFFFFF)) {
        return std::string("error usage: inject <product> <serial> <bus> <hex id> [hexdata|-] [ext] [fd] [brs]");
    }
    CanFrame frame;
    frame.flags = FrameFlag::Data;
    size_t i = 5;
    // The data word may be left out, so a word here that is one of the options is not read as
    // data. Use "-" to state explicitly that there is no data.
    if (w.size() > 5 && w[5] != "ext" && w[5] != "fd" && w[5] != "brs") {
        if (w[5] != "-" && !parseHex(w[5], frame.data)) {
            return std::string("error bad hex data");
        }
        i = 6;
    }
    for (; i < w.size(); ++i) {
        if (w[i] == "ext") {
            frame.flags |= FrameFlag::Extended;
        } else if (w[i] == "fd") {
            frame.flags |= FrameFlag::Fdf;
        } else if (w[i] == "brs") {
            frame.flags |= FrameFlag::Brs;
        } else {
            return "error unknown option " + printable(w[i]);
        }
    }
    // Identifiers above 0x7FF do not fit the 11 bits of a standard frame and become extended by
    // themselves. A smaller one, such as 0x123, needs the word "ext" to be sent as extended.
    if (id > 0x7FF) {
        frame.flags |= FrameFlag::Extended;
    }
    frame.id = static_cast<uint32_t>(id);
    return statusText(m_wire.inject(*c, frame));
}

// Serves buserror and chipstate, which take the same arguments. The value is held to one byte
// here; the reply is the status that the wire returns for it.
std::optional<std::string> Control::controlBusEvent(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    const std::string& cmd = l.words[0];
    CanController* c = nullptr;
    if (auto e = controlController(w, c)) {
        return *e;
    }
    uint64_t value = 0;
    if (w.size() < 5 || !parseNumber(w[4], value, 255)) {
        return "error usage: " + cmd + " <product> <serial> <bus> <value>";
    }
    const auto v = static_cast<uint8_t>(value);
    return statusText(cmd == "buserror" ? m_wire.raiseBusError(*c, v) : m_wire.forceChipState(*c, v));
}

std::optional<std::string> Control::controlDocan(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    DeviceState* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    uint64_t lc = 0, count = 0;
    // The comparison with the channel count protects the index used below, and the limit of 255
    // lets it fit a uint8_t.
    if (w.size() < 4 || !parseNumber(w[3], lc, 255) || lc >= d->logicalChannels.size()) {
        return std::string("error no such logical channel");
    }
    const auto index = static_cast<uint8_t>(lc);
    // Without further words the command shows the state of the channel and changes nothing.
    if (w.size() == 4) {
        const LogicalChannel& c = d->logicalChannels[index];
        // The two labels take 25 characters and two 32-bit hexadecimal numbers at most 16, so the
        // text and its end mark fit into 64 bytes.
        char ids[64];
        std::snprintf(ids, sizeof ids, " source=0x%X destination=0x%X", c.sourceId, c.destinationId);
        return "ok setup=" + std::to_string(c.configured) + " bus=" + std::to_string(c.bus) +
            " flags=" + std::to_string(c.flags) + ids + " txdl=" + std::to_string(c.parameters[0]) +
            " padding=" + std::to_string(c.parameters[1]) + " stmin=" + std::to_string(c.parameters[2]) +
            " bs=" + std::to_string(c.parameters[3]) + " busy=" + std::to_string(m_isotp.busy(d->id, index));
    }
    // The forcing form needs exactly six words, so a missing or extra argument is answered with
    // the usage.
    if (w.size() != 6 || (w[4] != "wait" && w[4] != "overflow") || !parseNumber(w[5], count, UINT32_MAX)) {
        return std::string("error usage: docan <product> <serial> <lc> [wait|overflow <count>]");
    }
    const auto n = static_cast<uint32_t>(count);
    if (w[4] == "wait") {
        m_isotp.forceWait(d->id, index, n);
    } else {
        m_isotp.forceOverflow(d->id, index, n);
    }
    return std::string("ok");
}

// Tries the name as a network of the config first and then as a full wire name. "body" is found as
// "net:body", while "socketcan:can0" is found by the second lookup. If both exist, the configured
// network wins.
Network* Control::networkNamed(const std::string& name)
{
    if (Network* n = m_wire.findNetwork("net:" + name)) {
        return n;
    }
    return m_wire.findNetwork(name);
}

std::optional<std::string> Control::controlReplay(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    // With exactly three words, "stop" in second place is the subcommand and not a file name.
    if (w.size() == 3 && w[1] == "stop") {
        Network* net = networkNamed(w[2]);
        if (net == nullptr || !m_replays.stop(net->name())) {
            return "error no replay on " + printable(w[2]);
        }
        return "ok replay stopped";
    }
    if (w.size() < 3) {
        return std::string("error usage: replay FILE NETWORK [--loop] [--speed FACTOR] | replay stop NETWORK");
    }
    Replays::Options options;
    // Options may come in any order after the network. "--speed" as the last word has no factor
    // and ends up as an unknown option.
    for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "--loop") {
            options.loop = true;
        } else if (w[i] == "--speed" && i + 1 < w.size()) {
            char* end = nullptr;
            options.speed = std::strtod(w[++i].c_str(), &end);
            // After the increment w[i] is the factor. An end pointer at its start means no number,
            // and one short of its end means trailing characters. The range is tested in negated
            // form so that "nan", which strtod accepts and which fails every comparison, is
            // refused too.
            if (end == w[i].c_str() || *end != '\0' || !(options.speed >= 0.001 && options.speed <= 1000.0)) {
                return std::string("error speed factor must be 0.001 to 1000");
            }
        } else {
            return "error unknown option " + printable(w[i]);
        }
    }
    Network* net = networkNamed(w[2]);
    if (net == nullptr) {
        return "error no network " + printable(w[2]);
    }
    // The log is read and parsed a slice per loop round (afterRound); the
    // reply follows once it is in.
    std::string error;
    // The replay is filed under the full wire name, which is also what the stop form passes, so it
    // can be stopped by the short or the full name.
    if (!m_replays.load(l.connection, net->name(), w[1], options, error)) {
        return "error " + error;
    }
    return std::nullopt;
}

std::optional<std::string> Control::controlRecord(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    if (w.size() == 3 && w[1] == "stop") {
        Network* net = networkNamed(w[2]);
        // No value covers both an unknown network and one without a recording, and both get the
        // same reply.
        const auto stopped = net == nullptr ? std::nullopt : m_records.stop(net->name());
        if (!stopped) {
            return "error no recording on " + printable(w[2]);
        }
        // A write failure is reported at the stop, together with the number of frames counted for
        // the recording.
        if (!stopped->error.empty()) {
            return "error record stopped, writing failed: " + stopped->error +
                " frames=" + std::to_string(stopped->frames);
        }
        return "ok record stopped frames=" + std::to_string(stopped->frames);
    }
    if (w.size() != 3) {
        return std::string("error usage: record NETWORK FILE | record stop NETWORK");
    }
    Network* net = networkNamed(w[1]);
    if (net == nullptr) {
        return "error no network " + printable(w[1]);
    }
    // Tested before the file is opened, so a request refused for this reason does not touch the
    // named file.
    if (m_records.active(net->name())) {
        return "error already recording " + printable(w[1]);
    }
    std::string error;
    const int fd = openRecordFile(w[2], error);
    if (fd < 0) {
        return "error " + error;
    }
    if (!m_records.start(net->name(), fd, w[2], error)) {
        return "error " + error;
    }
    return "ok record " + printable(w[2], 256);
}

// Checks the arguments and starts a single flood run. The reply is left to the run, which knows
// the asking connection through f.control.
std::optional<std::string> Control::controlFlood(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    DeviceState* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    uint64_t bus = 0, count = 0, length = 8;
    if (w.size() < 5 || !parseNumber(w[3], bus, 255) || !parseNumber(w[4], count, UINT64_MAX / 2) ||
        (w.size() >= 6 && !parseNumber(w[5], length, 64))) {
        return std::string("error usage: flood <product> <serial> <bus> <count> [length 0..64]");
    }
    if (bus >= d->config.canBuses) {
        return std::string("error no such CAN bus");
    }
    // CAN FD allows only certain lengths above 8, namely 12, 16, 20, 24, 32, 48 and 64. A frame of
    // the wanted length is put to the wire's own check, so that a length such as 9 is refused
    // before the start and not on each frame.
    CanFrame probe;
    probe.flags = length > 8 ? FrameFlag::Fdf : 0;
    probe.data.resize(length);
    if (CanWire::validateFrame(probe) != Status::Ok) {
        return std::string("error invalid CAN FD data length");
    }
    // There is one run at a time for the whole service, whichever device or bus it uses.
    if (m_flood.running()) {
        return std::string("error a flood is already running");
    }
    FloodRun f;
    f.device = d->id;
    f.bus = static_cast<uint8_t>(bus);
    f.length = static_cast<uint8_t>(length);
    f.total = count;
    f.control = l.connection;
    if (CanController* c = m_wire.controller(f.device, f.bus); c != nullptr && m_wire.wireTimed(*c)) {
        // On a wire-timed network the frames follow each other at the
        // wire's pace, back to back from now on.
        f.paced = true;
        f.speed = c->speed;
        f.dataSpeed = c->dataSpeed;
        // The clock counts microseconds and the run nanoseconds, hence the factor: 5 becomes 5000.
        // Starting at the present time makes the first frame due at once.
        f.nextNs = m_clock.nowMicros() * 1000;
    }
    m_flood.start(f);
    return std::nullopt;
}

// Sets how many times a fault applies to the target; without a count it is once. A new count
// replaces the previous one and is not added to it.
std::optional<std::string> Control::controlFault(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    const std::string& cmd = l.words[0];
    Faults* f = nullptr;
    DeviceState* dev = nullptr;
    size_t i = faultTarget(w, f, dev);
    if (f == nullptr) {
        return std::string("error target must be master or <product> <serial> of a plugged device");
    }
    uint64_t ms = 0, count = 1;
    if (cmd == "delay") {
        // Delay has one more argument before the count. For "delay master 50 3" the target ends at
        // index 2, so ms is 50, and after the increment the count is read from index 3.
        if (w.size() <= i || !parseNumber(w[i], ms, 600'000)) {
            return std::string("error usage: delay <target> <ms> [count]");
        }
        ++i;
    }
    if (w.size() > i && !parseNumber(w[i], count, 1'000'000)) {
        return std::string("error bad count");
    }
    const auto n = static_cast<uint32_t>(count);
    if (cmd == "delay") {
        f->delay = n;
        f->delayMs = static_cast<uint32_t>(ms);
    } else if (cmd == "drop") {
        f->drop = n;
    } else if (cmd == "garbage") {
        f->garbage = n;
    } else {
        f->wrongCommand = n;
    }
    return std::string("ok");
}

// Applies close or raw to the connections of the target and replies with how many were affected.
// That can be "ok 0", which means that the target exists but has no matching connection.
std::optional<std::string> Control::controlConnections(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    const std::string& cmd = l.words[0];
    Faults* f = nullptr;
    DeviceState* dev = nullptr;
    const size_t i = faultTarget(w, f, dev);
    if (f == nullptr) {
        return std::string("error target must be master or <product> <serial> of a plugged device");
    }
    Bytes raw;
    if (cmd == "raw") {
        std::string hex;
        // The remaining words are joined, so "raw master 01 02 ff" sends the same three bytes as
        // "raw master 0102ff".
        for (size_t k = i; k < w.size(); ++k) {
            hex += w[k];
        }
        if (hex.empty() || !parseHex(hex, raw)) {
            return std::string("error usage: raw <target> <hex>");
        }
    }
    size_t touched = 0;
    for (auto& [id, c] : m_connections.all()) {
        // Connections already marked dead can still be in the list; they are skipped and not
        // counted.
        if (c->dead) {
            continue;
        }
        const ConnKind kind = c->kind();
        const bool isMaster = kind == ConnKind::MasterCommand || kind == ConnKind::MasterEvents;
        const bool isCard = kind == ConnKind::CardCommand || kind == ConnKind::CardEvents;
        // A null dev means the master was named, so the master's connections match; otherwise the
        // card connections of that one device do.
        const bool match = dev == nullptr ? isMaster : (isCard && c->device() == dev->id);
        if (!match) {
            continue;
        }
        // Close takes command and event connections alike. Raw bytes go to event connections only,
        // so a command connection of the target is passed over and left out of the count.
        if (cmd == "close") {
            m_connections.markDead(*c);
            ++touched;
        } else if (kind == ConnKind::MasterEvents || kind == ConnKind::CardEvents) {
            m_connections.queue(*c, raw);
            ++touched;
        }
    }
    return "ok " + std::to_string(touched);
}

} // namespace velmora
