// The control socket: one text line per command, one reply line beginning
// with "ok" or "error". The commands are listed in service/README.md.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pipedir.h"
#include "service.h"

namespace velmora {

namespace {

// Words are runs of non-blank characters. There is no quoting, so a file name with a space becomes
// two words, and a line of blanks gives an empty list.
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
    // The prefix needs something after it: 0x1F is 31, while a bare 0x stays decimal, stops at the
    // x and is refused. A leading zero has no meaning, so 010 is ten.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        first += 2;
    }
    auto [ptr, ec] = std::from_chars(first, last, out, base);
    // The whole word has to be used up, so 12x fails, and so does -1, as from_chars takes no sign
    // for an unsigned type. An overflow shows in ec. out may already be overwritten when the
    // result is false, so it counts only on true.
    return ec == std::errc() && ptr == last && first != last && out <= max;
}

std::string statusText(uint16_t status)
{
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
    return w.size() < i + 2 ? std::string("error missing product and serial")
                            : "error no plugged device " + w[i] + " " + w[i + 1];
}

} // namespace

// The commands, in the order the help lists them. Each form is the argument
// syntax of one way to call the command; a command without forms is not
// listed.
const std::vector<Service::ControlCommand>& Service::controlCommands()
{
    // Built once, on the first call. control() runs the handler of the entry whose name equals the
    // first word. Where names share a handler, that handler looks at words[0] again and treats the
    // last of them as its fallback, so another name on such a handler needs a branch of its own.
    static const std::vector<ControlCommand> commands = {
        {"help", {}, &Service::controlHelp},
        {"list", {""}, &Service::controlList},
        {"plug", {"<product> <serial> [cardProtocol]", "{json}"}, &Service::controlPlug},
        {"unplug", {"<product> <serial>"}, &Service::controlUnplug},
        {"event10", {"<product> <serial>"}, &Service::controlEvent10},
        {"bus", {"<product> <serial> <bus>"}, &Service::controlBus},
        {"inject", {"<product> <serial> <bus> <id> [hexdata|-] [ext] [fd] [brs]"}, &Service::controlInject},
        {"buserror", {"<product> <serial> <bus> <code>"}, &Service::controlBusEvent},
        {"chipstate", {"<product> <serial> <bus> <0|1|2>"}, &Service::controlBusEvent},
        {"docan", {"<product> <serial> <lc> [wait|overflow <count>]"}, &Service::controlDocan},
        {"flood", {"<product> <serial> <bus> <count> [length]"}, &Service::controlFlood},
        {"replay", {"<file> <network> [--loop] [--speed <factor>]", "stop <network>"}, &Service::controlReplay},
        {"record", {"<network> <file>", "stop <network>"}, &Service::controlRecord},
        {"delay", {"<target> <ms> [count]"}, &Service::controlFault},
        {"drop", {"<target> [count]"}, &Service::controlFault},
        {"garbage", {"<target> [count]"}, &Service::controlFault},
        {"wrongcmd", {"<target> [count]"}, &Service::controlFault},
        {"close", {"<target>"}, &Service::controlConnections},
        {"raw", {"<target> <hex>"}, &Service::controlConnections},
        {"ecu",
         {"load <product> <serial> <file>|{json}", "unload <product> <serial> <name>",
          "show <product> <serial> [name]", "fault <product> <serial> <name> {json}|clear",
          "memory <product> <serial> <name> <address> <length>"},
         &Service::controlEcu},
        {"counters", {""}, &Service::controlCounters},
        {"quit", {""}, &Service::controlQuit},
    };
    return commands;
}

std::string Service::controlHelpText()
{
    std::string text = "ok commands:";
    const char* separator = " ";
    // Each form becomes an entry of its own with the command name repeated, so plug appears twice.
    // The separator is a blank before the first entry and a bar from then on.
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

// Hands the line on in two shapes: split into words, and raw for JSON text that splitting would
// damage. An empty optional means that this call has no reply text, which is what controlFlood()
// returns for a flood it has started.
std::optional<std::string> Service::control(uint64_t connectionId, const std::string& line)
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
    return "error unknown command " + w[0];
}

// Null stands for two cases, too few words and no such device; noDevice() with the same index
// tells them apart for the reply.
Service::Plugged* Service::controlDevice(const std::vector<std::string>& w, size_t i)
{
    if (w.size() < i + 2) {
        return nullptr;
    }
    return findDevice(w[i], w[i + 1]);
}

// An empty result is the good case and means that out is set; text is the error reply to send. The
// bus is the fourth word, w[3], held to 0..255 before the wire is asked.
std::optional<std::string> Service::controlController(const std::vector<std::string>& w, CanController*& out)
{
    Plugged* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    uint64_t bus = 0;
    if (w.size() < 4 || !parseNumber(w[3], bus, 255) || (out = m_wire.controller(d->state->id, bus)) == nullptr) {
        return std::string("error no such CAN bus");
    }
    return std::nullopt;
}

// Returns the index of the first word after the target: 2 after master, 3 after a product and
// serial, or 0 with faults left null when neither fits. A master target leaves dev null as well,
// so callers have to test faults before they read a null dev as the master.
size_t Service::faultTarget(const std::vector<std::string>& w, Faults*& faults, Plugged*& dev)
{
    dev = nullptr;
    faults = nullptr;
    if (w.size() >= 2 && w[1] == "master") {
        faults = &m_masterFaults;
        return 2;
    }
    dev = controlDevice(w, 1);
    if (dev != nullptr) {
        faults = &dev->faults;
        return 3;
    }
    return 0;
}

std::optional<std::string> Service::controlHelp(const ControlLine&)
{
    return controlHelpText();
}

std::optional<std::string> Service::controlQuit(const ControlLine&)
{
    m_reactor.stop();
    return std::string("ok bye");
}

std::optional<std::string> Service::controlList(const ControlLine&)
{
    std::string out = "ok " + std::to_string(m_devices.size());
    for (const auto& [id, d] : m_devices) {
        out += " " + d.state->config.product() + "/" + d.state->config.serial() + "/" +
            std::to_string(d.state->config.cardProtocol());
    }
    return out;
}

std::optional<std::string> Service::controlCounters(const ControlLine&)
{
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
        " budget=" + std::to_string(m_limits.memoryBudget) +
        " budgetCuts=" + std::to_string(k.budgetDisconnects) +
        " partialCuts=" + std::to_string(k.partialRequestDisconnects) +
        " acceptFailures=" + std::to_string(k.acceptFailures) +
        " wakeups=" + std::to_string(m_reactor.rounds()) + " clock=" + std::to_string(m_clock.nowMicros());
}

std::optional<std::string> Service::controlPlug(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    std::string error;
    DeviceConfig config;
    // The first brace anywhere in the line selects the JSON form. The raw text from there to the
    // end is parsed, because the split words have lost the blanks inside strings.
    const size_t brace = l.line.find('{');
    if (brace != std::string::npos) {
        if (!parseDeviceJson(l.line.substr(brace), config, error)) {
            return "error " + error;
        }
    } else {
        if (w.size() < 3) {
            return std::string("error usage: plug <product> <serial> [cardProtocol]");
        }
        // 0 means that no protocol was given. It leaves the protocol of a known device alone and
        // becomes 3 for a device that is not known.
        uint64_t protocol = 0;
        if (w.size() >= 4 && !parseNumber(w[3], protocol, 3)) {
            return std::string("error card protocol must be 1, 2 or 3");
        }
        if (!validDeviceName(w[1]) || !validDeviceName(w[2])) {
            return std::string("error product and serial: 1..40 of A-Z a-z 0-9 - _ .");
        }
        auto known = std::find_if(m_known.begin(), m_known.end(), [&](const DeviceConfig& k) {
            return k.product() == w[1] && k.serial() == w[2];
        });
        if (known != m_known.end()) {
            // A copy, so that the override below changes the device to be plugged and not the
            // entry in m_known.
            config = *known;
            if (protocol != 0) {
                config.record.cardProtocolVersion = static_cast<uint8_t>(protocol);
            }
        } else {
            config = defaultDevice(w[1], w[2], protocol == 0 ? 3 : static_cast<uint8_t>(protocol));
        }
    }
    // Placed after both ways of building config, since a version from the JSON text or from a
    // known device has not passed the check on w[3].
    if (config.record.cardProtocolVersion == 0) {
        return std::string("error card protocol must be 1, 2 or 3");
    }
    if (findDevice(config.product(), config.serial()) != nullptr) {
        return "error device " + config.product() + " " + config.serial() + " is already plugged";
    }
    // A device the config wires to a network keeps its wiring.
    auto known = std::find_if(m_known.begin(), m_known.end(), [&](const DeviceConfig& k) {
        return k.product() == config.product() && k.serial() == config.serial();
    });
    // The wiring is taken over only when the number of buses is the same, and then it replaces the
    // networks in the new config. A known device with 2 buses that is plugged from JSON with 4
    // keeps whatever networks the JSON gave it.
    if (known != m_known.end() && known->canBuses == config.canBuses) {
        config.networks = known->networks;
    }
    // Copied now because config is moved from in the plug() call and the reply still needs both
    // names.
    const std::string product = config.product();
    const std::string serial = config.serial();
    if (!plug(std::move(config), true, error)) {
        return "error " + error;
    }
    return "ok plugged " + product + " " + serial;
}

std::optional<std::string> Service::controlUnplug(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    std::string error;
    if (w.size() < 3) {
        return std::string("error usage: unplug <product> <serial>");
    }
    if (!unplug(w[1], w[2], error)) {
        return "error " + error;
    }
    return std::string("ok");
}

std::optional<std::string> Service::controlEvent10(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    Plugged* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    masterEvent(MasterCommand::Event10, d->state->config.record);
    return std::string("ok");
}

std::optional<std::string> Service::controlBus(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    CanController* c = nullptr;
    if (auto e = controlController(w, c)) {
        return *e;
    }
    return "ok active=" + std::to_string(c->active) + " mode=" + std::to_string(c->mode) +
        " speed=" + std::to_string(c->speed) + " dataSpeed=" + std::to_string(c->dataSpeed) +
        " chip=" + std::to_string(c->chipState) + " txErrors=" + std::to_string(c->txErrors) +
        " load=" + std::to_string(m_wire.busLoad(*c)) + " periodic=" + std::to_string(m_wire.periodicCount(*c)) +
        " network=" + c->network->name() + " timing=" + (c->network->wireTiming ? "wire" : "instant");
}

std::optional<std::string> Service::controlInject(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    CanController* c = nullptr;
    if (auto e = controlController(w, c)) {
        return *e;
    }
    uint64_t id = 0;
    // The identifier is hexadecimal with or without 0x: 123 is read as 0x123, which is 291. The
    // limit is the 29 bits of an extended identifier.
    if (w.size() < 5 || !parseNumber(w[4].rfind("0x", 0) == 0 ? w[4] : "0x" + w[4], id, 0x1FFFFFFF)) {
        return std::string("error usage: inject <product> <serial> <bus> <hex id> [hexdata|-] [ext] [fd] [brs]");
    }
    CanFrame frame;
    frame.flags = FrameFlag::Data;
    size_t i = 5;
    // The data word may be left out, so a sixth word that is an option is taken as that option.
    // This makes fd in this place the flag and not the byte 0xFD. A dash stands for no data, with
    // options still allowed after it.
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
            return "error unknown option " + w[i];
        }
    }
    // A standard identifier has 11 bits, so hex 800 is sent as extended without being told. The
    // word ext is needed only to send a small one, such as 123, in that form.
    if (id > 0x7FF) {
        frame.flags |= FrameFlag::Extended;
    }
    frame.id = static_cast<uint32_t>(id);
    return statusText(m_wire.inject(*c, frame));
}

std::optional<std::string> Service::controlBusEvent(const ControlLine& l)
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
    // The two commands part ways in this call alone; anything but buserror is taken as chipstate.
    return statusText(cmd == "buserror" ? m_wire.raiseBusError(*c, v) : m_wire.forceChipState(*c, v));
}

std::optional<std::string> Service::controlDocan(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    Plugged* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    uint64_t lc = 0, count = 0;
    // lc is held to 255 for the cast to uint8_t and to the number of channels for the index below.
    // With 4 channels, 3 is the last one accepted.
    if (w.size() < 4 || !parseNumber(w[3], lc, 255) || lc >= d->state->logicalChannels.size()) {
        return std::string("error no such logical channel");
    }
    const auto index = static_cast<uint8_t>(lc);
    // The number of words picks the form: 4 asks for the state, 6 sets a count, and 5 falls
    // through to the usage text, since wait and overflow need their count.
    if (w.size() == 4) {
        const LogicalChannel& c = d->state->logicalChannels[index];
        // Two identifiers of 8 hex digits need 10 + 8 + 15 + 8 characters and the closing zero, 42
        // of the 64.
        char ids[64];
        std::snprintf(ids, sizeof ids, " source=0x%X destination=0x%X", c.sourceId, c.destinationId);
        return "ok setup=" + std::to_string(c.configured) + " bus=" + std::to_string(c.bus) +
            " flags=" + std::to_string(c.flags) + ids + " txdl=" + std::to_string(c.parameters[0]) +
            " padding=" + std::to_string(c.parameters[1]) + " stmin=" + std::to_string(c.parameters[2]) +
            " bs=" + std::to_string(c.parameters[3]) + " busy=" + std::to_string(m_isotp.busy(d->state->id, index));
    }
    if (w.size() != 6 || (w[4] != "wait" && w[4] != "overflow") || !parseNumber(w[5], count, UINT32_MAX)) {
        return std::string("error usage: docan <product> <serial> <lc> [wait|overflow <count>]");
    }
    const auto n = static_cast<uint32_t>(count);
    if (w[4] == "wait") {
        m_isotp.forceWait(d->state->id, index, n);
    } else {
        m_isotp.forceOverflow(d->state->id, index, n);
    }
    return std::string("ok");
}

// Tries the name with net: in front first, so body finds net:body before a network called just
// body. Replays and recordings are keyed by the name() of the network found, not by the word
// typed, so both spellings reach the same one.
Network* Service::networkNamed(const std::string& name)
{
    if (Network* n = m_wire.findNetwork("net:" + name)) {
        return n;
    }
    return m_wire.findNetwork(name);
}

std::optional<std::string> Service::controlReplay(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    // With three words, stop in second place is always the stop form. A file called stop can be
    // replayed only with an option after the network, which makes at least four words.
    if (w.size() == 3 && w[1] == "stop") {
        Network* net = networkNamed(w[2]);
        if (net == nullptr || !m_replays.stop(net->name())) {
            return "error no replay on " + w[2];
        }
        return "ok replay stopped";
    }
    if (w.size() < 3) {
        return std::string("error usage: replay FILE NETWORK [--loop] [--speed FACTOR] | replay stop NETWORK");
    }
    bool loop = false;
    double speed = 1.0;
    for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "--loop") {
            loop = true;
        } else if (w[i] == "--speed" && i + 1 < w.size()) {
            char* end = nullptr;
            speed = std::strtod(w[++i].c_str(), &end);
            // No number leaves end at the start of the word, and trailing text as in 2x leaves it
            // short of the terminator. The range test is negated as a whole so that NaN, for which
            // both comparisons are false, is refused too.
            if (end == w[i].c_str() || *end != '\0' || !(speed >= 0.001 && speed <= 1000.0)) {
                return std::string("error speed factor must be 0.001 to 1000");
            }
        } else {
            return "error unknown option " + w[i];
        }
    }
    // Looked up before the file is read, so a wrong network name costs no parsing.
    Network* net = networkNamed(w[2]);
    if (net == nullptr) {
        return "error no network " + w[2];
    }
    std::string text;
    std::string error;
    CandumpLog log;
    if (!readLogFile(w[1], text, error) || !parseCandumpLog(text, log, error)) {
        return "error " + error;
    }
    if (log.frames.empty()) {
        return std::string("error no frames in ") + w[1];
    }
    // The counts are taken now because log is moved into the Replay below.
    const size_t frames = log.frames.size();
    const size_t remote = log.skippedRemote;
    const size_t errors = log.skippedError;
    if (remote + errors > 0) {
        std::fprintf(stderr, "velmorad: replay %s: skipped %zu remote and %zu error frames\n", w[1].c_str(), remote,
                     errors);
    }
    m_replays.start(net->name(), Replay(std::move(log), m_clock.nowMicros(), speed, loop));
    return "ok replay frames=" + std::to_string(frames) + " skippedRemote=" + std::to_string(remote) +
        " skippedError=" + std::to_string(errors);
}

std::optional<std::string> Service::controlRecord(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    if (w.size() == 3 && w[1] == "stop") {
        Network* net = networkNamed(w[2]);
        // The optional separates no recording from a recording without frames: a count of 0 still
        // gets the ok reply.
        const std::optional<uint64_t> frames = net == nullptr ? std::nullopt : m_records.stop(net->name());
        if (!frames) {
            return "error no recording on " + w[2];
        }
        return "ok record stopped frames=" + std::to_string(*frames);
    }
    if (w.size() != 3) {
        return std::string("error usage: record NETWORK FILE | record stop NETWORK");
    }
    Network* net = networkNamed(w[1]);
    if (net == nullptr) {
        return "error no network " + w[1];
    }
    // Tested before the file is opened, so a refused command does not touch the file it names.
    if (m_records.active(net->name())) {
        return "error already recording " + w[1];
    }
    std::string error;
    const int fd = openRecordFile(w[2], error);
    if (fd < 0) {
        return "error " + error;
    }
    m_records.start(net->name(), fd, w[2]);
    return "ok record " + w[2];
}

std::optional<std::string> Service::controlFlood(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    Plugged* d = controlDevice(w, 1);
    if (d == nullptr) {
        return noDevice(w, 1);
    }
    uint64_t bus = 0, count = 0, length = 8;
    if (w.size() < 5 || !parseNumber(w[3], bus, 255) || !parseNumber(w[4], count, UINT64_MAX / 2) ||
        (w.size() >= 6 && !parseNumber(w[5], length, 64))) {
        return std::string("error usage: flood <product> <serial> <bus> <count> [length 0..64]");
    }
    // canBuses is a count, so with 2 buses the valid numbers are 0 and 1. The cast to uint8_t
    // below relies on the limit of 255 in the parsing above.
    if (bus >= d->state->config.canBuses) {
        return std::string("error no such CAN bus");
    }
    // A probe of the wanted size lets validateFrame() judge the length before the flood is set up.
    // Above 8 bytes it is marked Fdf, so 8 is tried as a plain frame and 12 as an Fdf one.
    CanFrame probe;
    probe.flags = length > 8 ? FrameFlag::Fdf : 0;
    probe.data.resize(length);
    if (CanWire::validateFrame(probe) != Status::Ok) {
        return std::string("error invalid CAN FD data length");
    }
    if (m_flood) {
        return std::string("error a flood is already running");
    }
    Flood f;
    f.device = d->state->id;
    f.bus = static_cast<uint8_t>(bus);
    f.length = static_cast<uint8_t>(length);
    f.total = count;
    // The connection number is kept with the flood because this call ends without a reply of its
    // own.
    f.control = l.connection;
    if (CanController* c = m_wire.controller(f.device, f.bus); c != nullptr && m_wire.wireTimed(*c)) {
        // On a wire-timed network the frames follow each other at the
        // wire's pace, back to back from now on.
        f.paced = true;
        f.speed = c->speed;
        f.dataSpeed = c->dataSpeed;
        f.nextNs = m_clock.nowMicros() * 1000;
    }
    m_flood = f;
    return std::nullopt;
}

std::optional<std::string> Service::controlFault(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    const std::string& cmd = l.words[0];
    Faults* f = nullptr;
    Plugged* dev = nullptr;
    // i is the first word after the target. In delay master 50 3 it is 2, so 50 is the time and 3
    // the count; with a product and serial it is 3.
    size_t i = faultTarget(w, f, dev);
    if (f == nullptr) {
        return std::string("error target must be master or <product> <serial> of a plugged device");
    }
    uint64_t ms = 0, count = 1;
    if (cmd == "delay") {
        if (w.size() <= i || !parseNumber(w[i], ms, 600'000)) {
            return std::string("error usage: delay <target> <ms> [count]");
        }
        ++i;
    }
    // The count may be left out and is then 1. For delay, i has already moved past the time.
    if (w.size() > i && !parseNumber(w[i], count, 1'000'000)) {
        return std::string("error bad count");
    }
    const auto n = static_cast<uint32_t>(count);
    if (cmd == "delay") {
        // A new command replaces the count left from an earlier one and does not add to it. The
        // other kinds of fault on the same target stay as they were.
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

std::optional<std::string> Service::controlConnections(const ControlLine& l)
{
    const std::vector<std::string>& w = l.words;
    const std::string& cmd = l.words[0];
    Faults* f = nullptr;
    Plugged* dev = nullptr;
    const size_t i = faultTarget(w, f, dev);
    // Has to stay ahead of the loop: there a null dev means the master, and an unknown device
    // leaves dev null too.
    if (f == nullptr) {
        return std::string("error target must be master or <product> <serial> of a plugged device");
    }
    Bytes raw;
    if (cmd == "raw") {
        std::string hex;
        // The hex may be written in groups: 01 02 0A is joined to 01020A before it is parsed.
        for (size_t k = i; k < w.size(); ++k) {
            hex += w[k];
        }
        if (hex.empty() || !parseHex(hex, raw)) {
            return std::string("error usage: raw <target> <hex>");
        }
    }
    size_t touched = 0;
    for (auto& [id, c] : m_connections.all()) {
        if (c->dead) {
            continue;
        }
        const bool isMaster = c->kind == ConnKind::MasterCommand || c->kind == ConnKind::MasterEvents;
        const bool isCard = c->kind == ConnKind::CardCommand || c->kind == ConnKind::CardEvents;
        const bool match = dev == nullptr ? isMaster : (isCard && c->device == dev->state->id);
        if (!match) {
            continue;
        }
        if (cmd == "close") {
            m_connections.markDead(*c);
            ++touched;
        } else if (c->kind == ConnKind::MasterEvents || c->kind == ConnKind::CardEvents) {
            // Raw bytes go to event connections only, while close reaches the command connections
            // of the target as well.
            m_connections.queue(*c, raw);
            ++touched;
        }
    }
    // A count of 0 is still ok: the target exists but had no live connection that fits the
    // command.
    return "ok " + std::to_string(touched);
}

} // namespace velmora
