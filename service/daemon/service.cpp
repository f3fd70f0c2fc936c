/*
 * Runs the whole service in one event loop: it accepts clients on the master, control and device
 * sockets, cuts their bytes into requests and queues the answers. Input goes from
 * onConnectionEvent() through readFrom() to process(), which picks the path by the connection's
 * kind. After that, afterRound() moves the simulated side on (flood, ECUs, DoCAN, replays, wires),
 * sends the held events, sweeps connections and lets rearm() set the next wake-up. Plugged devices
 * live in m_devices by id, descriptions of unplugged ones in m_known. The state is shared without
 * locks, so calls belong on the loop's thread, with start() before run().
 */
#include "service.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <net/if.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pipedir.h"

namespace velmora {

// Several members are built from others: m_isotp takes m_wire, m_ecus takes both, m_control takes
// nearly all. C++ initialises members in the order of their declaration in the class, not of this
// list, so moving a declaration there can hand out a part that is not built yet.
Service::Service(const Clock& clock, ServiceConfig config, std::string pipeDir, bool verbose)
    : m_clock(clock),
      m_config(std::move(config)),
      m_pipeDir(std::move(pipeDir)),
      m_verbose(verbose),
      m_trace(clock),
      m_reactor(clock),
      m_wire(clock, *this),
      m_isotp(clock, m_wire, *this),
      m_ecus(clock, m_wire, m_isotp),
      m_card(m_wire, &m_isotp),
      m_replays(clock, m_wire),
      m_records(clock),
      m_connections(m_reactor, m_counters, m_limits, verbose),
      m_flood(clock, m_connections, m_counters),
      m_control(*this,
                ControlParts{clock, m_reactor, m_wire, m_isotp, m_replays, m_records, m_connections, m_flood, m_ecus,
                             m_counters, m_limits})
{
    m_wire.setWireTiming(m_config.wireTimingAll, m_config.wireNetworks);
    m_wire.setTap(this);
    // The second hook removes what the service still keeps for a connection: its id in the
    // device's set and, for a control client, the replay loads it started. It looks the device up
    // with find() because unplug() erases the device while its connections are only marked dead.
    m_connections.setHooks([this](const Connection& c) { return pipeName(c); },
                           [this](const Connection& c) {
                               if (auto d = m_devices.find(c.device()); d != m_devices.end()) {
                                   d->second.connections.erase(c.id);
                               }
                               if (c.kind() == ConnKind::Control) {
                                   m_replays.cancelLoads(c.id);
                               }
                           });
    // Replays and DoCAN queues count their bytes in the same budget as the connections, so one
    // limit covers the three together. The destructor has to undo this link before the connections
    // close.
    m_replays.setBudget(&m_connections);
    m_isotp.setBudget(&m_connections);
    // Serves the deadlines that belong to wires, delayed answers, resting listeners and unfinished
    // requests. rearm() also counts deadlines of ECUs, DoCAN, replays, flood and interface checks;
    // those are served in afterRound().
    m_reactor.onTimer([this] {
        m_wire.runDue();
        m_connections.releaseDelayed(m_clock.nowMicros());
        resumeListeners();
        expirePartialRequests();
    });
    m_reactor.afterRound([this] { return afterRound(); });
}

Service::~Service()
{
    // What is counted in the connections' budget goes before they do.
    m_replays.clear();
    m_isotp.setBudget(nullptr);
    m_connections.closeAll();
    for (auto& [id, d] : m_devices) {
        closeListener(d.commandFd, d.commandKey, kPipePrefix + d.state->config.cardName());
        closeListener(d.eventsFd, d.eventsKey, kPipePrefix + d.state->config.cardName() + ".events");
    }
    // closeListener() passes over a descriptor that is below 0, so this also works after a start()
    // that failed half way and left some listeners unopened.
    closeListener(m_masterFd, m_masterKey, kMasterPipe);
    closeListener(m_masterEventsFd, m_masterEventsKey, kMasterEventsPipe);
    closeListener(m_controlFd, m_controlKey, kControlPipe);
    if (m_signalFd >= 0) {
        ::close(m_signalFd);
    }
}

// ---------------------------------------------------------------- start and stop

bool Service::start(std::string& error)
{
    if (!m_dir.open(m_pipeDir, error)) {
        return false;
    }
    // The chain stops at the first socket that cannot be opened. Those already open are left for
    // the destructor to close and remove.
    if (!listenOn(kMasterPipe, ConnKind::MasterCommand, 0, m_masterFd, m_masterKey, error) ||
        !listenOn(kMasterEventsPipe, ConnKind::MasterEvents, 0, m_masterEventsFd, m_masterEventsKey, error) ||
        !listenOn(kControlPipe, ConnKind::Control, 0, m_controlFd, m_controlKey, error)) {
        return false;
    }
    for (DeviceConfig& d : m_config.devices) {
        if (!d.socketcan.empty()) {
            // Follows its interfaces rather than the plugged key.
            m_anySocketCan = true;
            const bool present = interfacesPresent(d);
            for (const std::string& name : d.socketcan) {
                if (interfaceKind(name) == InterfaceKind::NotCan) {
                    std::fprintf(stderr, "velmorad: %s is not a CAN interface: %s %s stays unplugged\n",
                                 name.c_str(), d.product().c_str(), d.serial().c_str());
                }
            }
            // Records the state at the start, so the first checkInterfaces() sees no change and
            // does not plug or unplug a device for an interface that was already there or already
            // missing.
            m_interfacesSeen[d.cardName()] = present;
            d.plugged = present;
        }
        // An unplugged device is kept as a description only: it gets no sockets and no id until
        // plug() is called for it.
        if (!d.plugged) {
            m_known.push_back(d);
            continue;
        }
        // Not announced: the loop has not run yet, so no events client has been accepted who could
        // be told. Clients find these devices through directory().
        if (!plug(d, false, error)) {
            return false;
        }
    }
    // SIGINT and SIGTERM end the loop; the caller has blocked them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    m_signalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd >= 0) {
        m_signalKey = m_reactor.add(m_signalFd, EPOLLIN, [this](uint32_t) {
            // Reads until nothing is left, so that several pending signals are taken together and
            // the descriptor does not stay readable. Which signal it was makes no difference: both
            // stop the loop.
            signalfd_siginfo info;
            while (::read(m_signalFd, &info, sizeof info) > 0) {
            }
            m_reactor.stop();
        });
    }
    return true;
}

void Service::run()
{
    m_reactor.run();
}

// Opens the socket and registers it with the reactor, filling fd and key for the caller. On
// failure fd is below 0, which closeListener() takes as nothing to close, so callers need not tell
// the two cases apart.
bool Service::listenOn(const std::string& name, ConnKind kind, uint32_t device, int& fd, uint64_t& key,
                       std::string& error)
{
    fd = m_dir.listen(name, error);
    if (fd < 0) {
        return false;
    }
    // The callback captures this copy, not the reference. In plug() fd belongs to a local Plugged
    // that is moved into m_devices later, so a captured reference would dangle.
    const int listenFd = fd;
    key = m_reactor.add(fd, EPOLLIN, [this, listenFd, kind, device](uint32_t) { acceptOn(listenFd, kind, device); });
    if (m_acceptPaused) {
        m_reactor.modify(key, 0); // joins the others' rest
    }
    return true;
}

// The reactor lets go of the descriptor before it is closed; the system may give the same number
// to the next socket, and a stale registration would then meet the wrong one. Resetting fd and key
// makes a second call do nothing and keeps the key out of listenerKeys().
void Service::closeListener(int& fd, uint64_t& key, const std::string& name)
{
    if (fd < 0) {
        return;
    }
    m_reactor.remove(key);
    ::close(fd);
    m_dir.remove(name);
    fd = -1;
    key = 0;
}

// ---------------------------------------------------------------- connections

void Service::acceptOn(int listenFd, ConnKind kind, uint32_t device)
{
    // Takes the waiting connections until accept4() has no more. pauseListeners() sets the flag
    // tested here, which also stops a listener whose event was already on its way when the rest
    // began.
    while (!m_acceptPaused) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays waiting in the backlog, and the
                // listener stays readable: without a rest the loop would
                // spin until a descriptor is free.
                ++m_counters.acceptFailures;
                pauseListeners();
            }
            return; // EAGAIN, or an aborted connection
        }
        if (!peerAllowed(fd)) {
            ++m_counters.connectionsRefused;
            ::close(fd);
            continue;
        }
        ++m_counters.connectionsAccepted;
        Connection& c = m_connections.add(fd, connectionState(kind, device),
                                          [this](uint64_t id, uint32_t events) { onConnectionEvent(id, events); });
        // cardEvent(), pumpFlood() and unplug() find a device's clients through this set. at()
        // finds the device because unplug() closes its listeners before it erases the entry, and
        // plug() does not return to the loop before it has added one.
        if (kind == ConnKind::CardCommand || kind == ConnKind::CardEvents) {
            m_devices.at(device).connections.insert(c.id);
        }
    }
}

// The state chosen here has to be the one that process() asks for with as<>() for the same kind. A
// card state carries the device id rather than a pointer, so a connection can outlive its device
// and merely fail the lookup.
ConnState Service::connectionState(ConnKind kind, uint32_t device) const
{
    switch (kind) {
    case ConnKind::MasterCommand: return MasterCommandState{MasterSession(m_config.lowestVersion, m_config.highestVersion)};
    case ConnKind::MasterEvents: return MasterEventsState{};
    case ConnKind::CardCommand: return CardCommandState{device};
    case ConnKind::CardEvents: return CardEventsState{device};
    case ConnKind::Control: break;
    }
    return ControlState{};
}

std::vector<uint64_t> Service::listenerKeys() const
{
    std::vector<uint64_t> keys{m_masterKey, m_masterEventsKey, m_controlKey};
    for (const auto& [id, d] : m_devices) {
        keys.push_back(d.commandKey);
        keys.push_back(d.eventsKey);
    }
    // A key of 0 stands for a listener that is not open, as closeListener() leaves it, and must
    // not reach m_reactor.modify().
    std::erase(keys, uint64_t{0});
    return keys;
}

void Service::pauseListeners()
{
    m_acceptPaused = true;
    m_acceptResume = m_clock.nowMicros() + kAcceptPauseMicros;
    // The listeners rest together, since the shortage is one of the process or the system and
    // would hit the next socket just the same. Their interest is set to 0 but they stay
    // registered, so clients can still queue in the backlog.
    for (uint64_t key : listenerKeys()) {
        m_reactor.modify(key, 0);
    }
    if (m_verbose) {
        std::fprintf(stderr, "velmorad: out of descriptors: not accepting for %llu ms\n",
                     static_cast<unsigned long long>(kAcceptPauseMicros / 1000));
    }
}

void Service::resumeListeners()
{
    // Runs on each timer call, so it has to return early until the rest is over. rearm() includes
    // m_acceptResume, otherwise nothing would wake an idle loop to accept again.
    if (!m_acceptPaused || m_clock.nowMicros() < m_acceptResume) {
        return;
    }
    m_acceptPaused = false;
    for (uint64_t key : listenerKeys()) {
        m_reactor.modify(key, EPOLLIN);
    }
}

bool Service::holdsPartialRequest(const Connection& c) const
{
    if (c.dead || c.kind() == ConnKind::CardEvents) {
        return false;
    }
    // The buffer may be empty here although the client still owes bytes: those of a refused data
    // block are dropped as they come, and only skip tells how many are missing.
    if (const auto* card = std::get_if<CardCommandState>(&c.state); card != nullptr && card->skip > 0) {
        return true;
    }
    // Lines behind a control command whose reply is outstanding wait for it,
    // not for the client.
    const auto* control = std::get_if<ControlState>(&c.state);
    return !c.in.empty() && !(control != nullptr && control->busy);
}

void Service::expirePartialRequests()
{
    const uint64_t now = m_clock.nowMicros();
    // Ids are collected first because readFrom() runs whole requests, which may change the set of
    // connections under the loop. For the same reason each id is looked up again before use.
    std::vector<uint64_t> expired;
    for (auto& [id, c] : m_connections.all()) {
        if (!c->dead && c->partialSince && now - *c->partialSince >= m_limits.partialRequestMicros) {
            expired.push_back(id);
        }
    }
    for (uint64_t id : expired) {
        Connection* c = m_connections.find(id);
        if (c == nullptr) {
            continue;
        }
        // The rest may be waiting in the socket (after the service itself
        // was held up): read it before giving up on the request.
        readFrom(*c);
        if (c->dead) {
            continue;
        }
        if (!holdsPartialRequest(*c)) {
            c->partialSince.reset();
            continue;
        }
        ++m_counters.partialRequestDisconnects;
        if (m_verbose) {
            std::fprintf(stderr, "velmorad: %s: part of a request held too long, disconnected\n",
                         pipeName(*c).c_str());
        }
        m_connections.markDead(*c);
    }
}

void Service::onConnectionEvent(uint64_t id, uint32_t events)
{
    // Events carry an id, not a pointer, so one that arrives after its connection has gone is
    // simply ignored.
    Connection* c = m_connections.find(id);
    if (c == nullptr) {
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        m_connections.flush(*c);
    }
    // The flush above may have found the connection broken, hence the test of dead. Hang-ups and
    // errors go to readFrom() too: recv() first delivers what the client sent before it left and
    // then reports the end.
    if (!c->dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        readFrom(*c);
    }
}

void Service::readFrom(Connection& c)
{
    uint8_t buf[65536];
    size_t total = 0;
    // Each call takes about 1 MiB at most, sixteen full buffers of 64 KiB, so that a client which
    // sends without pause cannot keep the loop from the others. What is left stays in the socket.
    while (!c.dead && total < (1u << 20)) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<size_t>(n);
            // The bytes are thrown away but still have to be read: only recv() returning 0 shows
            // that the reader has closed its end.
            if (c.kind() == ConnKind::CardEvents) {
                continue; // nothing is expected from an events reader
            }
            if (!m_connections.appendInput(c, std::span<const uint8_t>(buf, static_cast<size_t>(n)))) {
                break;
            }
            process(c);
            continue;
        }
        // A return of 0 is the end of the stream. EAGAIN and EINTR are no failures: the first
        // means that nothing more is waiting, the second is tried again below.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_connections.markDead(c);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
}

void Service::process(Connection& c)
{
    switch (c.kind()) {
    case ConnKind::MasterCommand: {
        std::vector<MasterSession::Output> outputs;
        const auto result = c.as<MasterCommandState>().session.feed(c.in, directory(), outputs);
        if (!outputs.empty()) {
            c.partialSince.reset(); // a whole request (or handshake step) came
        }
        for (auto& o : outputs) {
            // Only answers go through the injected faults and count as requests. Handshake steps
            // are queued directly, so a fault set for the master pipe cannot keep a client from
            // connecting.
            if (o.isAnswer) {
                ++m_counters.masterRequests;
                if (m_verbose) {
                    Bytes request = encodeMasterMessage(o.request.version, o.request.command, o.request.payload);
                    m_trace("<=", kMasterPipe, request, describeMasterMessage(request));
                }
                sendAnswer(c, std::move(o.bytes), m_masterFaults, true);
            } else {
                if (m_verbose) {
                    m_trace("=>", kMasterPipe, o.bytes, "handshake");
                }
                m_connections.queue(c, o.bytes);
            }
        }
        // Close drops the connection at once and counts as malformed input. CloseAfterWrite first
        // lets the queued bytes go out; if none are pending, no later flush would end the
        // connection, so it is marked here.
        if (result == MasterSession::Result::Close) {
            ++m_counters.malformed;
            m_connections.markDead(c);
        } else if (result == MasterSession::Result::CloseAfterWrite) {
            c.closeAfterFlush = true;
            if (c.pending() == 0) {
                m_connections.markDead(c);
            }
        }
        break;
    }
    case ConnKind::MasterEvents:
        if (!c.as<MasterEventsState>().session.feed(c.in)) {
            ++m_counters.malformed;
            m_connections.markDead(c);
        }
        break;
    case ConnKind::CardCommand:
        processCard(c);
        break;
    case ConnKind::CardEvents:
        c.in.clear();
        break;
    case ConnKind::Control:
        processControl(c);
        break;
    }
    // The cases above have taken whole requests out of c.in, so what the connection holds is
    // accounted again after them.
    m_connections.account(c);
}

void Service::processCard(Connection& c)
{
    CardCommandState& state = c.as<CardCommandState>();
    auto it = m_devices.find(state.device);
    if (it == m_devices.end()) {
        m_connections.markDead(c);
        return;
    }
    Plugged& dev = it->second;
    const std::string pipe = kPipePrefix + dev.state->config.cardName();
    // Counts the bytes dealt with so far. c.in is erased once after the loop, so many small
    // requests from one read do not move the buffer each time, and the spans into it stay valid
    // while a request is handled.
    size_t used = 0;
    while (!c.dead) {
        // Drops the rest of a refused data block. With skip at 1000 and 300 bytes buffered, the
        // 300 go and skip becomes 700; when 800 more arrive, 700 are dropped and the next request
        // starts at offset 700.
        if (state.skip > 0) {
            const size_t dropped = static_cast<size_t>(std::min<uint64_t>(state.skip, c.in.size() - used));
            used += dropped;
            state.skip -= dropped;
            if (state.skip > 0) {
                break;
            }
            c.partialSince.reset();
        }
        std::span<const uint8_t> rest(c.in.data() + used, c.in.size() - used);
        size_t length = 0;
        const Cut cut = cutCardRequest(rest, length);
        if (cut == Cut::Incomplete) {
            // An unfinished request may wait for more bytes, but not without end: beyond kMaxInput
            // the client is disconnected, so the buffer cannot grow with a request that never
            // becomes whole.
            if (rest.size() > kMaxInput) {
                ++m_counters.malformed;
                m_connections.markDead(c);
            }
            break;
        }
        ++m_counters.cardRequests;
        if (cut == Cut::Complete) {
            auto request = rest.first(length);
            if (m_verbose) {
                m_trace("<=", pipe, request, CardHandler::describeRequest(request));
            }
            Bytes answer = m_card.handle(*dev.state, request);
            used += length;
            c.partialSince.reset();
            sendAnswer(c, std::move(answer), dev.faults, false);
            continue;
        }
        ++m_counters.malformed;
        if (cut == Cut::TooLarge) {
            // A data block beyond the limit is refused; its bytes, which may
            // still be arriving, are dropped as they come, and the requests
            // behind it are served as usual.
            if (m_verbose) {
                m_trace("<=", pipe, rest.first(std::min<size_t>(rest.size(), 16)), "data block too large");
            }
            sendAnswer(c, encodeCardAnswer(rest[0], rest[1], Status::InvalidParameter), dev.faults, false);
            // used is not moved here, so the top of the loop drops the block from its first byte
            // on, header included. length therefore counts from the start of the request, not from
            // the end of its header.
            state.skip = length;
            continue;
        }
        // The stream cannot be framed past this request: answer it and drop
        // what is buffered.
        if (m_verbose) {
            m_trace("<=", pipe, rest, "unknown family or command");
        }
        sendAnswer(c, encodeCardAnswer(rest[0], rest[1], Status::NotSupported), dev.faults, false);
        // The length of an unknown command is not known, so there is no telling where the next
        // request begins. The connection itself stays open, and bytes that arrive later are read
        // as a new request.
        used = c.in.size();
        break;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(std::min(used, c.in.size())));
}

void Service::processControl(Connection& c)
{
    ControlState& state = c.as<ControlState>();
    // One command at a time: while busy is set, further lines stay in c.in. finishControl() clears
    // the flag and calls this method again, since the waiting lines may already be read and no new
    // input would start them.
    while (!state.busy && !c.dead) {
        auto nl = std::find(c.in.begin(), c.in.end(), '\n');
        if (nl == c.in.end()) {
            // No newline within 64 KiB ends the connection, which bounds what a client can make
            // the service buffer for a single line.
            if (c.in.size() > 65536) {
                m_connections.markDead(c);
            }
            return;
        }
        std::string line(c.in.begin(), nl);
        c.in.erase(c.in.begin(), nl + 1);
        c.partialSince.reset();
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (m_verbose) {
            std::fprintf(stderr, "velmorad: control: %s\n", line.c_str());
        }
        auto answer = m_control.handle(c.id, line);
        if (!answer) {
            state.busy = true; // the reply follows later; hold further lines
            return;
        }
        reply(c.id, *answer);
    }
    m_connections.account(c);
}

void Service::reply(uint64_t id, const std::string& line)
{
    // Looked up by id because a reply may come long after its command, for instance at the end of
    // a flood, when the client may have gone.
    Connection* c = m_connections.find(id);
    if (c == nullptr) {
        return;
    }
    // One reply, one line: whatever it echoes, a control character (a
    // newline above all) is escaped, never passed on raw.
    std::string text = printable(line, kMaxControlReply) + "\n";
    m_connections.queue(*c, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------- answers

void Service::sendAnswer(Connection& c, Bytes answer, Faults& f, bool master)
{
    ++m_counters.answers;
    const std::string pipe = pipeName(c);
    uint64_t due = 0;
    // A dropped answer ends here and the client gets nothing for its request. due stays 0 unless
    // the fault sets a time at which the answer may leave.
    if (!f.apply(answer, master, m_clock.nowMicros(), due)) {
        ++m_counters.answersDropped;
        if (m_verbose) {
            m_trace("xx", pipe, answer, "answer dropped (fault)");
        }
        return;
    }
    if (m_verbose) {
        m_trace(due ? "=>(delayed)" : "=>", pipe, answer,
                master ? describeMasterMessage(answer) : CardHandler::describeAnswer(answer));
    }
    // If answer A is due in 100 ms and B follows without a delay, B has due = 0 but still joins
    // the list behind A. Queued directly, it would overtake A.
    if (due != 0 || !c.delayed.empty()) {
        // Later answers wait behind a delayed one, so the order stays.
        m_connections.delay(c, due, std::move(answer));
        return;
    }
    // Events that the request caused go out before its answer, as a device
    // reports them while it works on the request.
    if (m_connections.anyHeld()) {
        m_connections.flushHeld();
    }
    m_connections.queue(c, answer);
}

bool Service::runWires()
{
    bool ended = m_wire.runWire();
    // A finished frame can make an ECU or a DoCAN transfer send the next one, so these run again
    // until no wire reports an end. The limit of 256 passes lets clients be served during a long
    // exchange; the result true then asks for another round.
    for (int i = 0; ended && i < 256; ++i) {
        m_ecus.runDue();
        m_isotp.runDue();
        m_wire.runDue();
        ended = m_wire.runWire();
    }
    return ended;
}

void Service::rearm()
{
    // Looks for the earliest time at which something has to happen. If nothing is due, next stays
    // empty and the loop waits for its descriptors alone.
    std::optional<uint64_t> next = m_wire.nextDeadline();
    if (auto engine = m_isotp.nextDeadline(); engine && (!next || *engine < *next)) {
        next = engine;
    }
    if (auto ecu = m_ecus.nextDeadline(); ecu && (!next || *ecu < *next)) {
        next = ecu;
    }
    auto earliest = [&next](uint64_t at) {
        if (!next || at < *next) {
            next = at;
        }
    };
    const uint64_t now = m_clock.nowMicros();
    for (auto& [id, c] : m_connections.all()) {
        if (c->dead) {
            continue;
        }
        if (!c->delayed.empty()) {
            // The first entry is enough, since later answers may not leave before it even if their
            // own time is earlier.
            earliest(c->delayed.front().first);
        }
        // The clock starts when a connection is left holding part of a
        // request, and starts again with each whole request it completes.
        if (!holdsPartialRequest(*c)) {
            c->partialSince.reset();
        } else {
            if (!c->partialSince) {
                c->partialSince = now;
            }
            // With the default of 5000 ms, a client left with half a request at 2000000 µs is due
            // for expirePartialRequests() at 7000000 µs. Keeping an existing partialSince stops a
            // client from gaining time by sending single bytes.
            earliest(*c->partialSince + m_limits.partialRequestMicros);
        }
    }
    if (m_acceptPaused) {
        earliest(m_acceptResume);
    }
    if (auto due = m_replays.nextDue(); due && (!next || *due < *next)) {
        next = due;
    }
    if (m_anySocketCan && (!next || m_nextInterfaceCheck < *next)) {
        next = m_nextInterfaceCheck;
    }
    if (auto due = m_flood.nextDue(); due && (!next || *due < *next)) {
        next = due;
    }
    m_reactor.setDeadline(next);
}

bool Service::afterRound()
{
    bool more = pumpFlood();
    m_ecus.runDue();
    // The call stands to the left of || here and below. With more on the left, a true value would
    // skip the call and leave that part without its turn in this round.
    more = m_isotp.runDue() || more;
    std::vector<Replays::Finished> loaded;
    more = m_replays.pumpLoads(loaded) || more;
    // Finished loads are gathered first and answered afterwards, because finishControl() goes on
    // with the client's next lines, and those may start or cancel replays.
    for (const Replays::Finished& f : loaded) {
        finishControl(f.control, f.reply);
    }
    more = m_replays.pump() || more;
    // After ECUs, DoCAN and replays, so that frames they have just handed over go onto the wire in
    // this round instead of the next.
    more = runWires() || more;
    m_records.flush();
    if (m_anySocketCan && m_clock.nowMicros() >= m_nextInterfaceCheck) {
        checkInterfaces();
    }
    // The order matters: the wires above have produced events, which are sent now, and connections
    // that fail while sending are swept right after. rearm() comes last because the steps before
    // it can move deadlines.
    m_connections.flushHeld();
    m_connections.sweep();
    rearm();
    return more;
}

// ---------------------------------------------------------------- events

void Service::canEvent(const CanEvent& e)
{
    // The DoCAN engine is asked first. A frame it claims must not be reported as a plain CAN frame
    // as well, or the client would see the same transfer twice.
    if (m_isotp.canEvent(e)) {
        return; // a frame of a DoCAN transfer: reported as a DoCAN event
    }
    auto it = m_devices.find(e.device);
    if (it == m_devices.end()) {
        return;
    }
    Plugged& dev = it->second;
    const uint8_t protocol = dev.state->config.cardProtocol();
    Bytes bytes;
    switch (e.type) {
    case CanEventType::Confirm:
    case CanEventType::Receive:
        bytes = encodeCanFrameEvent(protocol, e.type, e.timestamp, e.bus, e.frame);
        break;
    case CanEventType::BusError:
        bytes = encodeCanBusError(protocol, e.timestamp, e.bus, e.busError);
        break;
    case CanEventType::ChipState:
        bytes = encodeCanChipState(protocol, e.timestamp, e.bus, e.chipState);
        break;
    case CanEventType::BusState:
        bytes = encodeCanBusState(protocol, e.timestamp, e.bus, e.chipState, e.busLoad, e.busError);
        break;
    // Other event types have no message to the client and are dropped before they are counted.
    default:
        return;
    }
    cardEvent(dev, bytes);
}

void Service::docanEvent(const DoCanEvent& e)
{
    if (m_ecus.owns(e.device)) {
        m_ecus.docanEvent(e); // a simulated ECU's transfer: no client sees it
        return;
    }
    auto it = m_devices.find(e.device);
    if (it == m_devices.end()) {
        return;
    }
    const Bytes bytes = encodeDoCanEvent(it->second.state->config.cardProtocol(), e);
    // An event without an encoded form is not sent, nor is it counted.
    if (!bytes.empty()) {
        cardEvent(it->second, bytes);
    }
}

void Service::cardEvent(Plugged& dev, const Bytes& bytes)
{
    ++m_counters.events;
    if (m_verbose) {
        m_trace("=>", kPipePrefix + dev.state->config.cardName() + ".events", bytes,
                CardHandler::describeEvent(bytes, dev.state->config.cardProtocol()));
    }
    // One encoding serves the device's events readers, and the event counts once however many
    // there are. It is held, not queued: sendAnswer() or afterRound() sends it later, which puts
    // it ahead of the answer to the request that caused it.
    for (uint64_t id : dev.connections) {
        Connection* c = m_connections.find(id);
        if (c != nullptr && c->kind() == ConnKind::CardEvents) {
            m_connections.hold(*c, bytes);
        }
    }
}

void Service::masterEvent(uint16_t command, const DeviceRecord& record)
{
    for (auto& [id, c] : m_connections.all()) {
        if (c->dead || c->kind() != ConnKind::MasterEvents) {
            continue;
        }
        // A session that reports version 0 has none to encode for, so its client is passed over.
        // The others may differ in version, which is why the message is built anew for each
        // connection and, unlike a card event, counted for each.
        const uint16_t version = c->as<MasterEventsState>().session.version();
        if (version == 0) {
            continue;
        }
        Bytes bytes = encodeMasterDeviceEvent(command, version, record);
        ++m_counters.events;
        if (m_verbose) {
            m_trace("=>", kMasterEventsPipe, bytes, describeMasterMessage(bytes));
        }
        m_connections.queue(*c, bytes);
    }
}

// ---------------------------------------------------------------- devices

MasterDirectory Service::directory() const
{
    // Holds pointers to the configs inside m_devices, so it is good for immediate use only:
    // unplugging a device leaves its pointer dangling. Unplugged devices are not listed.
    MasterDirectory dir;
    dir.serviceVersion = m_config.serviceVersion;
    for (const auto& [id, d] : m_devices) {
        dir.devices.push_back(&d.state->config);
    }
    return dir;
}

Service::Plugged* Service::findDevice(const std::string& product, const std::string& serial)
{
    for (auto& [id, d] : m_devices) {
        if (d.state->config.product() == product && d.state->config.serial() == serial) {
            return &d;
        }
    }
    return nullptr;
}

std::vector<const DeviceState*> Service::pluggedDevices() const
{
    std::vector<const DeviceState*> devices;
    for (const auto& [id, d] : m_devices) {
        devices.push_back(d.state.get());
    }
    return devices;
}

DeviceState* Service::pluggedDevice(const std::string& product, const std::string& serial)
{
    Plugged* d = findDevice(product, serial);
    return d == nullptr ? nullptr : d->state.get();
}

// The result points into a vector that unplug() and checkInterfaces() change, so it has to be used
// or copied before either runs.
const DeviceConfig* Service::knownDevice(const std::string& product, const std::string& serial) const
{
    auto known = std::find_if(m_known.begin(), m_known.end(), [&](const DeviceConfig& k) {
        return k.product() == product && k.serial() == serial;
    });
    return known == m_known.end() ? nullptr : &*known;
}

Faults& Service::faults(const DeviceState* device)
{
    // No device means the master pipe. For a device that is no longer plugged at() throws, so
    // callers have to pass a state that is still in m_devices.
    return device == nullptr ? m_masterFaults : m_devices.at(device->id).faults;
}

bool Service::plug(DeviceConfig config, std::string& error)
{
    return plug(std::move(config), true, error);
}

bool Service::plug(DeviceConfig config, bool announce, std::string& error)
{
    const std::string card = config.cardName();
    if (card == "muxdll.service" || card == "muxdll.service.events") {
        error = "device pipe names clash with the master pipes";
        return false;
    }
    for (const auto& [id, d] : m_devices) {
        // The events pipe is the card name with ".events" added, so a card "A" and another one
        // called "A.events" would want the same socket. Both directions are compared, as either
        // may have been plugged first.
        const std::string other = d.state->config.cardName();
        if (other == card || other == card + ".events" || other + ".events" == card) {
            error = "device " + config.product() + " " + config.serial() + " clashes with a plugged device";
            return false;
        }
    }
    // A new plug gets a new id, even for the same device, so connections left from before cannot
    // reach the new one. An attempt that fails further down uses up its id too.
    const uint32_t id = m_nextDevice++;
    Plugged p;
    if (!listenOn(kPipePrefix + card, ConnKind::CardCommand, id, p.commandFd, p.commandKey, error)) {
        return false;
    }
    if (!listenOn(kPipePrefix + card + ".events", ConnKind::CardEvents, id, p.eventsFd, p.eventsKey, error)) {
        closeListener(p.commandFd, p.commandKey, kPipePrefix + card);
        return false;
    }
    for (const std::string& name : config.socketcan) {
        // An interface belongs to one plugged device at a time. This is tested before anything is
        // added to the wire, so a failure has only the two listeners to undo.
        const bool taken = m_ports.count("socketcan:" + name) != 0;
        if (taken || interfaceKind(name) == InterfaceKind::NotCan) {
            closeListener(p.eventsFd, p.eventsKey, kPipePrefix + card + ".events");
            closeListener(p.commandFd, p.commandKey, kPipePrefix + card);
            error = "interface " + name + (taken ? " belongs to a plugged device" : " is not a CAN interface");
            return false;
        }
    }
    // Each bus needs a network. If the list does not match, it is replaced as a whole: two buses
    // with one name given both end up on the device's own local network.
    if (config.networks.size() != config.canBuses) {
        config.networks.assign(config.canBuses, localNetworkName(config));
    }
    m_wire.addDevice(id, config.networks);
    for (const std::string& name : config.socketcan) {
        auto port = std::make_unique<SocketCanPort>(name, m_reactor, m_wire, m_clock);
        // attachPort() gets the plain pointer while m_ports takes ownership in the next line.
        // Moving the unique_ptr does not move the port, so the pointer stays valid until unplug()
        // detaches it.
        m_wire.attachPort(port->networkName(), port.get());
        m_ports[port->networkName()] = std::move(port);
        m_anySocketCan = true;
    }
    config.plugged = true;
    // The state lives on the heap, so references handed out from here on stay good when p is moved
    // into m_devices below. config has been moved from after this line; what follows reads
    // p.state->config.
    p.state = std::make_unique<DeviceState>(id, std::move(config));
    m_isotp.addDevice(*p.state);
    plugEcus(id, p.state->config);
    const DeviceRecord record = p.state->config.record;
    m_devices.emplace(id, std::move(p));
    // Announced only once the device is in m_devices, so a client that asks for the device list on
    // hearing of the arrival finds it there.
    if (announce) {
        masterEvent(MasterCommand::Arrival, record);
    }
    return true;
}

bool Service::unplug(const std::string& product, const std::string& serial, std::string& error)
{
    Plugged* d = findDevice(product, serial);
    if (d == nullptr) {
        error = "no plugged device " + product + " " + serial;
        return false;
    }
    const uint32_t id = d->state->id;
    // The control client that started the flood is still waiting for its reply and gets it here,
    // before the device it asked for is gone.
    if (m_flood.running() && m_flood.current().device == id) {
        finishFlood("error device unplugged");
    }
    for (uint64_t cid : d->connections) {
        if (Connection* c = m_connections.find(cid)) {
            m_connections.markDead(*c);
        }
    }
    const std::string card = d->state->config.cardName();
    closeListener(d->commandFd, d->commandKey, kPipePrefix + card);
    closeListener(d->eventsFd, d->eventsKey, kPipePrefix + card + ".events");
    // Taken apart in the reverse order of plug(): first the ECUs that use DoCAN and the wire, then
    // DoCAN, then the wire itself.
    m_ecus.removeAll(id);
    m_isotp.removeDevice(id);
    m_wire.removeDevice(id);
    for (const std::string& name : d->state->config.socketcan) {
        // The wire drops its pointer before the next line destroys the port; the other way round
        // it would hold a dangling one.
        m_wire.attachPort("socketcan:" + name, nullptr);
        m_ports.erase("socketcan:" + name);
    }
    // A copy, because the erase below destroys the state and leaves d dangling, while the removal
    // event and m_known still need the description.
    DeviceConfig config = d->state->config;
    m_devices.erase(id);
    masterEvent(MasterCommand::Removal, config.record);
    // Keep the description so that a later plug brings the same device back.
    std::erase_if(m_known, [&](const DeviceConfig& k) { return k.product() == product && k.serial() == serial; });
    m_known.push_back(std::move(config));
    return true;
}

std::string Service::pipeName(const Connection& c) const
{
    switch (c.kind()) {
    case ConnKind::MasterCommand: return kMasterPipe;
    case ConnKind::MasterEvents: return kMasterEventsPipe;
    case ConnKind::Control: return kControlPipe;
    default: break;
    }
    auto it = m_devices.find(c.device());
    // A connection can outlive its device for a while, as unplug() only marks it dead; "?" then
    // stands in for the name in the trace.
    const std::string card = it == m_devices.end() ? "?" : it->second.state->config.cardName();
    return kPipePrefix + card + (c.kind() == ConnKind::CardEvents ? ".events" : "");
}

// ---------------------------------------------------------------- flood

bool Service::pumpFlood()
{
    if (!m_flood.running()) {
        return false;
    }
    auto it = m_devices.find(m_flood.current().device);
    if (it == m_devices.end()) {
        finishFlood("error device unplugged");
        return m_flood.running();
    }
    std::vector<Connection*> targets;
    for (uint64_t id : it->second.connections) {
        Connection* c = m_connections.find(id);
        if (c != nullptr && c->kind() == ConnKind::CardEvents) {
            targets.push_back(c);
        }
    }
    switch (m_flood.pump(it->second.state->config.cardProtocol(), targets)) {
    case Flood::Pumped::Done:
        // The text is built before finishFlood() stops the flood, so the total is read while the
        // flood is still the current one.
        finishFlood("ok flood " + std::to_string(m_flood.current().total));
        return m_flood.running(); // the control client may have started the next one
    case Flood::Pumped::More: return true;
    // Nothing to send at this moment. rearm() takes m_flood.nextDue() into account, so the loop
    // may sleep until then instead of coming round at once.
    case Flood::Pumped::Idle: break;
    }
    return false;
}

void Service::finishFlood(const std::string& text)
{
    if (!m_flood.running()) {
        return;
    }
    // stop() returns the id of the control connection that started the flood, so its delayed reply
    // finds the right client.
    finishControl(m_flood.stop(), text);
}

void Service::finishControl(uint64_t control, const std::string& text)
{
    // The reply is queued before busy is cleared. processControl() may answer further lines at
    // once, and their replies have to come after this one.
    reply(control, text);
    if (Connection* c = m_connections.find(control)) {
        c->as<ControlState>().busy = false;
        processControl(*c);
    }
}

} // namespace velmora

namespace velmora {

// ---------------------------------------------------------------- replay and record

void Service::frameOnWire(const std::string& network, const CanController* sender, const std::string& source,
                          const CanFrame& frame, uint64_t timestamp)
{
    // Runs for frames on the wire whether or not anyone records, so it leaves before the name is
    // put together.
    if (!m_records.active(network)) {
        return;
    }
    std::string name = source;
    if (sender != nullptr) {
        auto d = m_devices.find(sender->device);
        // Builds the name for the recording. A frame from controller 0 of product "P" with serial
        // "7" gets "P.7.0", one from an ECU "ecu." and its node name, and one from a device no
        // longer plugged "gone". Without a sender the given source is used.
        name = m_ecus.owns(sender->device) ? "ecu." + m_ecus.nodeName(sender->device)
            : d == m_devices.end()         ? std::string("gone")
                                           : d->second.state->config.product() + "." + d->second.state->config.serial() +
                "." + std::to_string(sender->index);
    }
    m_records.add(network, name, frame, timestamp);
}

} // namespace velmora

namespace velmora {

// ---------------------------------------------------------------- SocketCAN devices

bool Service::interfacesPresent(const DeviceConfig& config) const
{
    // An interface that is not CAN is never taken for one (start() says so
    // on stderr).
    for (const std::string& name : config.socketcan) {
        // One missing interface is enough to count the device as absent. An empty list would give
        // true, which is why callers look at socketcan first.
        if (interfaceKind(name) != InterfaceKind::Can) {
            return false;
        }
    }
    return true;
}

void Service::checkInterfaces()
{
    m_nextInterfaceCheck = m_clock.nowMicros() + kInterfaceCheckMicros;
    // Only a change plugs or unplugs: `ctl unplug` and `ctl plug` of such a
    // device hold until its interfaces come or go.
    std::vector<DeviceConfig> arrived;
    // Only collects here, as plug() and unplug() change m_known and m_devices and would break the
    // loops over them. The device names are copied for the same reason.
    for (const DeviceConfig& k : m_known) {
        if (k.socketcan.empty()) {
            continue;
        }
        const bool present = interfacesPresent(k);
        // A card without an entry starts as false, so a device checked for the first time whose
        // interfaces are present counts as arrived.
        bool& seen = m_interfacesSeen[k.cardName()];
        if (present && !seen) {
            arrived.push_back(k);
        }
        seen = present;
    }
    std::vector<std::pair<std::string, std::string>> gone;
    for (const auto& [id, d] : m_devices) {
        const DeviceConfig& c = d.state->config;
        if (c.socketcan.empty()) {
            continue;
        }
        const bool present = interfacesPresent(c);
        bool& seen = m_interfacesSeen[c.cardName()];
        // If an interface vanishes, present is false and seen true: the device is unplugged and
        // seen turns false. When it returns, the device is in m_known, present is true and seen
        // false, so it is plugged again.
        if (!present && seen) {
            gone.emplace_back(c.product(), c.serial());
        }
        seen = present;
    }
    std::string error;
    // Departures go first, so an interface they give up is free for a device that arrives in the
    // same check.
    for (const auto& [product, serial] : gone) {
        unplug(product, serial, error);
    }
    for (DeviceConfig& d : arrived) {
        // Taken out of m_known before plugging, so that a device is not listed as plugged and
        // unplugged at once. If plug() fails, the description goes back and is not lost.
        std::erase_if(m_known, [&](const DeviceConfig& k) { return k.cardName() == d.cardName(); });
        if (!plug(d, true, error)) {
            std::fprintf(stderr, "velmorad: %s %s: %s\n", d.product().c_str(), d.serial().c_str(), error.c_str());
            m_known.push_back(d);
        }
    }
}

void Service::plugEcus(uint32_t device, const DeviceConfig& config)
{
    for (const std::string& text : config.ecus) {
        EcuConfig ecu;
        std::string error;
        // add() runs only if the text could be parsed. A bad ECU is reported and passed over; the
        // device stays plugged and the remaining ECUs still get their turn.
        if (!parseEcuJson(text, ecu, error) || !m_ecus.add(device, config, ecu, error)) {
            std::cerr << "velmorad: ECU of " << config.product() << " " << config.serial() << ": " << error << "\n";
        }
    }
}

} // namespace velmora
