// zirvo serve — the CAN buses of the service over the socketcand protocol
// (ASCII messages over TCP), for clients on another machine or in a
// container.
//
// One thread runs everything: a poll loop over the listening socket, the
// clients' non-blocking sockets and the followed queues of the served buses.
// Nothing in it blocks on a client: each client has an output buffer of a
// fixed size, and what does not fit is dropped and counted, so a slow or
// stuck client never holds up the buses or the other clients.
#include "core.h"
#include "optioncheck.h"
#include "serveproto.h"

#include <CLI/CLI.hpp>
#include <zirvo.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace zirvo::tool {
namespace {

using serve::WireFrame;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::uint16_t kDefaultPort = 29536;
// Linux doubles the value asked for with SO_SNDBUF for its own bookkeeping and caps the request at
// a system limit, so the real buffer can differ from this number.
constexpr int kSocketSendBuffer = 128 * 1024;

struct ServeOptions {
    std::vector<std::string> targets;
    std::string listen = "127.0.0.1:" + std::to_string(kDefaultPort);
    std::vector<std::string> allow;
    unsigned maxClients = 32;
    std::size_t queueBytes = 1u << 20;
    bool noActivate = false;
    bool beacon = false;
};

struct Cidr {
    std::uint32_t network = 0; // host order
    std::uint32_t mask = 0;
    bool contains(std::uint32_t address) const { return (address & mask) == network; }
};

// Accepts ADDR or ADDR/BITS. Without a slash, find gives npos, substr then takes the whole text,
// and the 32 bits preset below make it a single address.
std::optional<Cidr> parseCidr(const std::string& text)
{
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    in_addr value{};
    if (inet_pton(AF_INET, address.c_str(), &value) != 1)
        return std::nullopt;
    std::uint64_t bits = 32;
    if (slash != std::string::npos && !serve::parseNumber(std::string_view(text).substr(slash + 1), 32, bits))
        return std::nullopt;
    Cidr cidr;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask of 0 separately. For /24 the
    // shift is 8 and gives 0xFFFFFF00.
    cidr.mask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
    cidr.network = ntohl(value.s_addr) & cidr.mask;
    return cidr;
}

// Splits at the last colon and takes a numeric IPv4 address; inet_pton resolves no host names and
// refuses an empty address. Port 0 is accepted, and runServe then asks the socket which port the
// kernel picked.
std::optional<sockaddr_in> parseListen(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::uint64_t port = 0;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
        !serve::parseNumber(std::string_view(text).substr(colon + 1), 65535, port))
        return std::nullopt;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

bool isLoopback(const sockaddr_in& address)
{
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

std::string addressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Device periodic slots the server may take on a bus, from the top down
// so that programs numbering their own slots from 0 keep theirs.
constexpr int kDeviceSlots = 16;

// A served bus: its followed queue and what the server counts of it.
struct ServedBus {
    OpenBus bus;
    std::vector<std::string> names; // "zirvoD.B" and "PRODUCT/SERIAL:B"
    // Also the way to the bus handle: the send and periodic code asks ZIRVOX_CAN_Follow_bus for it
    // at each use instead of storing it, and handles a null answer.
    FollowedQueue queue;
    // Counted in deliver() from the records of the queue. The tx pair therefore grows with
    // transmit records, not at the moment a client's send is accepted.
    std::uint64_t rxBytes = 0, rxPackets = 0, txBytes = 0, txPackets = 0;
    // Frames a client sent with `send`, oldest first, so that their
    // confirmation is not echoed to the sender (as a raw CAN socket does not
    // receive its own frames).
    std::deque<std::pair<std::uint64_t, WireFrame>> pendingEcho;
    // Indexed by slot number. Client ids start at 1, which leaves 0 to mark a free slot. The
    // non-zero entries are the server's own share of the running slots in addCyclic.
    std::array<std::uint64_t, kDeviceSlots> slotOwner{}; // client id, 0 free
    // Keeps the lost and back messages to one per outage, even if the record is repeated.
    bool lost = false;
};

// A client starts in NoBus and leaves it with a successful open; no command leads back. Raw
// clients get the frames of the bus, Bcm clients those they subscribed to, Control clients
// statistics, and IsoTp clients can configure a channel and send PDUs.
enum class Mode { NoBus,
                  Bcm,
                  Raw,
                  Control,
                  IsoTp };

// A frame a client wants repeated. With a slot from 0 up the device does the repeating and next is
// unused; with -1 timers() sends the frame whenever next has passed.
struct Cyclic {
    WireFrame frame;
    microseconds period{0};
    int slot = -1; // device slot, or -1 for the server's timer
    Clock::time_point next;
};

// A filter or subscription: frames of one identifier, at most one per interval.
struct Watch {
    // An interval of 0 means no throttling: sendWatched then passes frames straight on.
    microseconds interval{0};
    std::vector<std::uint8_t> mask; // empty: every frame; else only changes of data & mask
    std::optional<WireFrame> last;  // the last frame seen (for content changes)
    Clock::time_point lastSent{};
    std::optional<std::pair<WireFrame, serve::Stamp>> held; // throttled, sent at the interval's end
};

using IdKey = std::pair<std::uint32_t, bool>;

// State of one connection. Code that finds the connection unusable sets closing and leaves the
// object in place, because callers up the stack still hold references to it; run() does the
// removal at the end of its pass.
struct Client {
    std::uint64_t id = 0;
    int fd = -1;
    std::string peer;
    serve::MessageSplitter splitter;
    // Filled by queue() and emptied by flush(). Its size is bounded by --queue-bytes, and it holds
    // whole messages except for the front one, which may be partly sent.
    std::string out;
    std::uint64_t dropped = 0;
    bool closing = false; // flush what is queued, then close
    // The default time point means not set yet; run() fills it in once, when it first sees
    // closing.
    Clock::time_point closeBy{};
    // Until this time run() neither flushes the client nor asks poll for POLLOUT, while messages
    // go on collecting in out.
    Clock::time_point holdUntil{};
    Mode mode = Mode::NoBus;
    ServedBus* bus = nullptr;
    // Keyed by identifier and the extended flag, so standard 123 and extended 123 are separate
    // entries. A client has at most one cyclic frame per key, and adding a second replaces the
    // first.
    std::map<IdKey, Cyclic> cyclics;
    std::map<IdKey, Watch> watches;
    milliseconds statEvery{0};
    Clock::time_point nextStat{};
    // ISO-TP mode: a DoCAN channel of the bus, set up by isotpconf.
    std::optional<zirvo::DoCanChannel> channel;
    // Declared after channel and therefore destroyed before it, the same order in which
    // handleIsoTp takes the two down.
    zirvo::DoCanQueue channelQueue;
};

// At most 64 bytes are copied, whatever length the record states. Of the flags just the extended
// one is carried over.
WireFrame wireFrame(const ZIRVOX_CanRecord& record)
{
    WireFrame frame;
    frame.id = record.id;
    frame.extended = (record.flags & ZIRVOX_FLAG_EXTENDED) != 0;
    frame.data.assign(record.data, record.data + std::min<std::size_t>(record.length, 64));
    return frame;
}

// The library frame is built with the extended flag as its sole option. Callers wrap this in a try
// block for zirvo::Error, so that a frame the library refuses ends in a reply and not in the end
// of the server.
zirvo::Frame libraryFrame(const WireFrame& frame)
{
    zirvo::FrameOptions options;
    options.extended = frame.extended;
    return zirvo::Frame(frame.id, zirvo::Span<const std::uint8_t>(frame.data.data(), frame.data.size()), options);
}

constexpr std::uint16_t kBeaconPort = 42000;
constexpr std::chrono::seconds kBeaconInterval{2};

// Where the beacon goes: the broadcast address of the served address's
// subnet; the loopback address itself when serving on loopback; the
// broadcast address of every subnet for 0.0.0.0 (255.255.255.255).
std::optional<in_addr> beaconTarget(const sockaddr_in& served)
{
    if (isLoopback(served))
        return served.sin_addr;
    if (served.sin_addr.s_addr == htonl(INADDR_ANY))
        return in_addr{htonl(INADDR_BROADCAST)};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    // Stays empty when no interface carries the served address; runServe reports that as an error.
    std::optional<in_addr> target;
    for (ifaddrs* i = list; i != nullptr && !target; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr, so the pointer
        // is tested before the family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        if (address->sin_addr.s_addr == served.sin_addr.s_addr)
            target = in_addr{address->sin_addr.s_addr | ~mask->sin_addr.s_addr};
    }
    ::freeifaddrs(list);
    return target;
}

// Works character by character on the input, so the ampersands it inserts are not escaped again.
// Apostrophes stay as they are, which is valid inside the double-quoted attributes runServe
// builds.
std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Runs the whole protocol on the thread that calls run(), so its state needs no locks. Input goes
// from readClient through handle to the handler of the client's mode; bus records go from drainBus
// through deliver to the clients. Both ends put text into a client's buffer with queue(), and
// flush() sends it. Handlers mark a client as closing but do not remove it, which keeps references
// and poll indices valid until the end of a pass.
class Server {
public:
    Server(const ServeOptions& options, std::vector<std::unique_ptr<ServedBus>> buses, int listenFd,
           std::vector<Cidr> allow)
        : m_options(options),
          m_buses(std::move(buses)),
          m_listen(listenFd),
          m_allow(std::move(allow)) { }

    // The body runs before the members are destroyed, so the buses that stopCyclic needs still
    // exist here. The server owns the listening and beacon descriptors it was given and closes
    // both.
    ~Server()
    {
        // Cyclic frames on device slots would outlive the server.
        for (auto& client : m_clients) {
            for (auto& [key, cyclic] : client->cyclics)
                stopCyclic(*client, cyclic);
            ::close(client->fd);
        }
        ::close(m_listen);
        if (m_beaconFd >= 0)
            ::close(m_beaconFd);
    }

    void run();
    void setOptions(bool activate) { m_activate = activate; }
    // Sends the beacon to `target` every kBeaconInterval.
    void enableBeacon(int fd, sockaddr_in target, std::string text)
    {
        // The server takes over the descriptor. Since m_nextBeacon starts at the clock's epoch,
        // the first beacon goes out in the first pass of run().
        m_beaconFd = fd;
        m_beaconTarget = target;
        m_beaconText = std::move(text);
    }

private:
    void beacon(Clock::time_point now)
    {
        if (m_beaconFd < 0 || now < m_nextBeacon)
            return;
        // Counted from now and not from the previous due time, so a stall is not followed by a
        // burst of beacons. The result of sendto is ignored because the next beacon makes up for a
        // lost one.
        m_nextBeacon = now + kBeaconInterval;
        (void)!::sendto(m_beaconFd, m_beaconText.data(), m_beaconText.size(), MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&m_beaconTarget), sizeof m_beaconTarget);
    }

    void accept();
    void readClient(Client& client);
    void handle(Client& client, const std::string& message);
    void handleBcm(Client& client, const serve::Command& command);
    void handleIsoTp(Client& client, const serve::Command& command);
    void drainChannel(Client& client);
    void closeClient(std::size_t index);
    void queue(Client& client, const std::string& message);
    void flush(Client& client);
    void error(Client& client, const std::string& text) { queue(client, serve::formatError(text)); }
    void drainBus(ServedBus& bus);
    void deliver(ServedBus& bus, const ZIRVOX_CanRecord& record);
    void timers(Clock::time_point now);
    Clock::time_point nextTimer() const;
    bool send(Client& client, const WireFrame& frame, bool echoToSender);
    void addCyclic(Client& client, const serve::Command& command);
    void stopCyclic(Client& client, Cyclic& cyclic);
    bool startSlot(ServedBus& bus, const Cyclic& cyclic);
    void restartSlots(ServedBus& bus);
    void sendWatched(Client& client, Watch& watch, const WireFrame& frame, serve::Stamp stamp, Clock::time_point now);

    // A reference, so the options must outlive the server; the action set in addServeCommand holds
    // them through its shared pointer.
    const ServeOptions& m_options;
    // Held by pointer so that a ServedBus keeps its address: Client::bus points at these objects.
    // The set of buses does not change after construction.
    std::vector<std::unique_ptr<ServedBus>> m_buses;
    int m_listen;
    std::vector<Cidr> m_allow;
    // Held by pointer so that growth of the vector in accept() does not move a Client.
    std::vector<std::unique_ptr<Client>> m_clients;
    // Ids are not reused, and 0 is left out because it means a free slot in slotOwner and no
    // sender in deliver().
    std::uint64_t m_nextId = 1;
    bool m_activate = true;
    int m_beaconFd = -1;
    sockaddr_in m_beaconTarget{};
    std::string m_beaconText;
    Clock::time_point m_nextBeacon{};
};

// Appends a whole message or drops it whole, so the client does not see a message with a piece
// missing. Nothing is sent from here; that is left to flush().
void Server::queue(Client& client, const std::string& message)
{
    // Each message but the first two replies starts with a blank, so that
    // clients which cut the stream after each '>' see a separator.
    const bool bare = message == "< hi >" || message == "< ok >";
    // The 1 stands for the leading blank and is counted for bare messages too. With a limit of
    // 1024 and 1000 bytes waiting, a message of 23 bytes still fits and one of 24 is dropped.
    if (client.out.size() + message.size() + 1 > m_options.queueBytes) {
        ++client.dropped;
        return;
    }
    if (!bare)
        client.out += ' ';
    client.out += message;
}

// Sends until the buffer is empty or the kernel takes no more; after a partial send the rest stays
// at the front. MSG_NOSIGNAL matters here: without it, writing to a connection the peer has closed
// would raise SIGPIPE, which ends the process by default.
void Server::flush(Client& client)
{
    while (!client.out.empty()) {
        const ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            client.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The kernel's buffer is full. What is left waits for POLLOUT, which run() asks for as
        // long as out is not empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer is gone: nothing more goes out.
        client.out.clear();
        // Marks the client and leaves the removal to run(). With out empty it is closed without
        // the two seconds of grace.
        client.closing = true;
        return;
    }
}

// Takes connections until accept4 fails, so the listening socket must be non-blocking or this loop
// would stall the server. The address test comes before the limit test, so a refused address is
// closed without a reply.
void Server::accept()
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN, or a connection that went away before it was taken
        const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
        // An empty list admits everyone. runServe lets it stay empty only when the listening
        // address is loopback.
        if (!m_allow.empty() &&
            std::none_of(m_allow.begin(), m_allow.end(), [&](const Cidr& c) { return c.contains(address); })) {
            std::fprintf(stderr, "zirvo: refused %s: not in --allow\n", addressText(peer).c_str());
            ::close(fd);
            continue;
        }
        // No Client exists at this point, so the text goes straight to the socket as a single
        // attempt; sizeof minus 1 leaves out the terminating zero.
        if (m_clients.size() >= m_options.maxClients) {
            static const char full[] = "< error too many clients >";
            (void)!::send(fd, full, sizeof full - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        // TCP_NODELAY turns off Nagle's algorithm, so that short messages are not held back
        // waiting for earlier data to be acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The kernel's buffer counts as part of what a client may hold up.
        const int sendBuffer = kSocketSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        auto client = std::make_unique<Client>();
        client->id = m_nextId++;
        client->fd = fd;
        client->peer = addressText(peer);
        queue(*client, "< hi >");
        flush(*client);
        m_clients.push_back(std::move(client));
    }
}

// Gives the client's device slots back, then destroys it together with its ISO-TP channel. Later
// clients move down by one index, so a caller that loops has to go from the end. Entries in
// pendingEcho may stay behind: their id is not given out again.
void Server::closeClient(std::size_t index)
{
    Client& client = *m_clients[index];
    for (auto& [key, cyclic] : client.cyclics)
        stopCyclic(client, cyclic);
    if (client.dropped != 0)
        std::fprintf(stderr, "zirvo: client %s: %" PRIu64 " messages dropped (it did not read fast enough)\n",
                     client.peer.c_str(), client.dropped);
    ::close(client.fd);
    m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(index));
}

void Server::readClient(Client& client)
{
    char buffer[16384];
    // At most 4 reads of 16384 bytes, 64 KiB per pass, so one busy client cannot keep the loop
    // from the others. Poll reports what is left in the socket again in the next pass.
    for (int rounds = 0; rounds < 4 && !client.closing; ++rounds) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A result of 0 is the peer's orderly end of the connection. Output still waiting is
        // thrown away, which lets run() close the client in the same pass.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            client.out.clear();
            client.closing = true;
            return;
        }
        if (n < 0)
            return;
        // TCP keeps no message boundaries: one read may hold several messages or part of one. The
        // splitter carries an unfinished piece over to the next read.
        client.splitter.append(buffer, static_cast<std::size_t>(n));
        std::string message;
        for (;;) {
            const auto result = client.splitter.next(message);
            if (result == serve::MessageSplitter::Result::NeedMore)
                break;
            if (result == serve::MessageSplitter::Result::TooLong) {
                // The error is queued before closing is set, and run() tries to deliver it before
                // it closes the connection. Garbage, in contrast, is reported and reading goes on.
                error(client, "message too long");
                client.closing = true;
                return;
            }
            if (result == serve::MessageSplitter::Result::Garbage) {
                error(client, "garbage between messages");
                continue;
            }
            handle(client, message);
            if (client.closing)
                return;
        }
    }
}

// Matches either of a bus's two names exactly and returns null if there is none. The pointer stays
// valid as long as the server, which is why a client can keep it.
ServedBus* findBus(const std::vector<std::unique_ptr<ServedBus>>& buses, const std::string& name)
{
    for (const auto& bus : buses)
        if (std::find(bus->names.begin(), bus->names.end(), name) != bus->names.end())
            return bus.get();
    return nullptr;
}

// Tests the command in stages: before a bus is open, nothing but open is taken; then come echo and
// the mode switches, which work from each later mode; what remains goes to the current mode. A new
// command shared by the modes has to stand before the switch.
void Server::handle(Client& client, const std::string& message)
{
    const serve::Command command = serve::splitCommand(message);
    if (command.verb.empty()) {
        error(client, "empty command");
        return;
    }
    if (client.mode == Mode::NoBus) {
        if (command.verb != "open" || command.args.size() != 1) {
            error(client, "open a bus first: < open BUS >");
            return;
        }
        ServedBus* bus = findBus(m_buses, command.args[0]);
        if (bus == nullptr) {
            std::string names;
            for (const auto& b : m_buses)
                names += (names.empty() ? "" : " ") + b->names[0];
            // The name is cut to 64 characters, so a client cannot blow up the reply with its own
            // input. The connection is closed once this error is out.
            error(client, "could not open bus '" + command.args[0].substr(0, 64) + "' (buses: " + names + ")");
            client.closing = true;
            return;
        }
        client.bus = bus;
        client.mode = Mode::Bcm;
        queue(client, "< ok >");
        return;
    }
    if (command.verb == "echo" && command.args.empty() && client.mode != Mode::Control) {
        queue(client, "< echo >");
        return;
    }
    // Changes the mode and nothing else: cyclic frames keep running, an ISO-TP channel stays open,
    // and subscriptions are kept for a return to Bcm mode.
    const auto switchTo = [&](Mode mode) {
        client.mode = mode;
        queue(client, "< ok >");
        // The reply goes out alone: clients read it with one receive and
        // compare it whole, so the first frames wait a moment.
        flush(client);
        client.holdUntil = Clock::now() + milliseconds(100);
    };
    if (command.args.empty() && command.verb == "rawmode") {
        switchTo(Mode::Raw);
        return;
    }
    if (command.args.empty() && command.verb == "bcmmode") {
        switchTo(Mode::Bcm);
        return;
    }
    if (command.args.empty() && command.verb == "controlmode") {
        switchTo(Mode::Control);
        return;
    }
    if (command.args.empty() && command.verb == "isotpmode") {
        switchTo(Mode::IsoTp);
        return;
    }
    if (command.verb == "open") {
        error(client, "a bus is open already");
        return;
    }
    switch (client.mode) {
    case Mode::Raw:
        if (command.verb == "send") {
            std::string why;
            const auto frame = serve::parseFrameWords(command.args, 0, why);
            if (!frame)
                error(client, "send: " + why);
            else
                send(client, *frame, false);
        } else {
            error(client, "unknown command '" + command.verb.substr(0, 32) + "' in raw mode");
        }
        return;
    case Mode::Control:
        if (command.verb == "statistics" && command.args.size() == 1) {
            std::uint64_t ms = 0;
            if (!serve::parseNumber(command.args[0], 3600000, ms)) {
                error(client, "statistics: invalid interval (milliseconds, 0 stops)");
                return;
            }
            // An interval of 0 switches the reports off, as timers() tests for it. Otherwise the
            // first report comes one full interval from now.
            client.statEvery = milliseconds(ms);
            client.nextStat = Clock::now() + client.statEvery;
        } else {
            error(client, "unknown command '" + command.verb.substr(0, 32) + "' in control mode");
        }
        return;
    case Mode::Bcm:
        handleBcm(client, command);
        return;
    case Mode::IsoTp:
        handleIsoTp(client, command);
        return;
    // Handled at the top of the function; the case is listed so that the switch covers the whole
    // enum.
    case Mode::NoBus:
        return;
    }
}

// Reads the first two arguments as seconds and microseconds. USECS may exceed one second, so 0
// 2500000 is 2.5 s just as 2 500000 is. The largest SECS, 31622400, times 1000000 is about 3.2e13,
// which the 64-bit arithmetic holds easily.
bool parseInterval(const serve::Command& command, microseconds& interval, std::string& why)
{
    std::uint64_t secs = 0, usecs = 0;
    if (command.args.size() < 2 || !serve::parseNumber(command.args[0], 86400u * 366u, secs) ||
        !serve::parseNumber(command.args[1], 999999999u, usecs)) {
        why = "invalid interval (SECS USECS)";
        return false;
    }
    interval = microseconds(secs * 1000000u + usecs);
    return true;
}

void Server::handleBcm(Client& client, const serve::Command& command)
{
    std::string why;
    const std::string& verb = command.verb;
    if (verb == "send") {
        const auto frame = serve::parseFrameWords(command.args, 0, why);
        // Sent with the echo on: no pendingEcho entry is made, and a client subscribed to the
        // identifier sees its own frame come back.
        if (!frame)
            error(client, "send: " + why);
        else
            send(client, *frame, true);
    } else if (verb == "add") {
        addCyclic(client, command);
    } else if (verb == "update") {
        const auto frame = serve::parseFrameWords(command.args, 0, why);
        if (!frame) {
            error(client, "update: " + why);
            return;
        }
        const auto found = client.cyclics.find({frame->id, frame->extended});
        if (found == client.cyclics.end()) {
            error(client, "update: no cyclic frame with this identifier (< add ... > first)");
            return;
        }
        // The stored frame is replaced first because startSlot reads it from there. A frame on the
        // server's timer needs no more than this and goes out with the new data when next due; a
        // device slot has to be started again.
        found->second.frame = *frame;
        if (found->second.slot >= 0 && !startSlot(*client.bus, found->second))
            error(client, "update: the device did not take the frame");
    } else if (verb == "delete" || verb == "unsubscribe") {
        std::uint32_t id = 0;
        bool extended = false;
        if (command.args.size() != 1 || !serve::parseId(command.args[0], id, extended, why)) {
            error(client, verb + ": " + (why.empty() ? "< " + verb + " ID >" : why));
            return;
        }
        if (verb == "delete") {
            const auto found = client.cyclics.find({id, extended});
            if (found == client.cyclics.end()) {
                error(client, "delete: no cyclic frame with this identifier");
                return;
            }
            // Must come before the erase, since it needs the entry's frame and slot to stop the
            // device.
            stopCyclic(client, found->second);
            client.cyclics.erase(found);
        } else if (client.watches.erase({id, extended}) == 0) {
            error(client, "unsubscribe: no subscription with this identifier");
        }
    } else if (verb == "subscribe" || verb == "filter") {
        microseconds interval{};
        if (!parseInterval(command, interval, why)) {
            error(client, verb + ": " + why);
            return;
        }
        std::uint32_t id = 0;
        bool extended = false;
        Watch watch;
        watch.interval = interval;
        if (verb == "subscribe") {
            if (command.args.size() != 3 || !serve::parseId(command.args[2], id, extended, why)) {
                error(client, "subscribe: " + (why.empty() ? std::string("< subscribe SECS USECS ID >") : why));
                return;
            }
        } else {
            // parseInterval has made sure of at least two arguments, so the iterator stays within
            // range. What follows is read as a frame whose identifier picks the frames and whose
            // data becomes the mask; without data bytes the filter acts like a subscription.
            std::vector<std::string> rest(command.args.begin() + 2, command.args.end());
            const auto mask = serve::parseFrameWords(rest, 0, why);
            if (!mask) {
                error(client, "filter: " + why);
                return;
            }
            id = mask->id;
            extended = mask->extended;
            watch.mask = mask->data;
        }
        // A second subscription or filter for the same identifier replaces the first, along with
        // its held frame and the frame it compared against.
        client.watches[{id, extended}] = std::move(watch);
    } else {
        error(client, "unknown command '" + verb.substr(0, 32) + "'");
    }
}

// isotpconf's flags, as Linux's ISO-TP sockets take them.
constexpr std::uint64_t kIsoTpExtendAddr = 0x002;
constexpr std::uint64_t kIsoTpTxPadding = 0x004;
constexpr std::uint64_t kIsoTpRxExtAddr = 0x200;

// Serves isotpconf and sendpdu. An isotpconf may be repeated: once its arguments are valid, the
// old channel goes and a new one is opened, and a failure to open leaves the client without a
// channel. Bad arguments return earlier and leave a working channel alone.
void Server::handleIsoTp(Client& client, const serve::Command& command)
{
    std::string why;
    const auto& a = command.args;
    if (command.verb == "isotpconf") {
        // TX RX FLAGS BS STMIN [WFTMAX TXPAD RXPAD EXT RXEXT]: BS and WFTMAX
        // decimal, the rest hex.
        ZIRVOX_DoCanSettings settings{};
        std::uint32_t tx = 0, rx = 0;
        bool txExtended = false, rxExtended = false;
        std::uint64_t flags = 0, bs = 0, stMin = 0, wftMax = 0, txPad = 0xCC, rxPad = 0, ext = 0, rxExt = 0;
        // The chain stops at the first argument that does not parse. Just parseId fills in why, so
        // an empty why makes the reply below fall back to the usage text.
        const bool ok = (a.size() == 5 || a.size() == 10) && serve::parseId(a[0], tx, txExtended, why) &&
            serve::parseId(a[1], rx, rxExtended, why) && serve::parseHex(a[2], 0xFFFF, flags) &&
            serve::parseNumber(a[3], 255, bs) && serve::parseHex(a[4], 0xFF, stMin) &&
            (a.size() == 5 ||
             (serve::parseNumber(a[5], 255, wftMax) && serve::parseHex(a[6], 0xFF, txPad) &&
              serve::parseHex(a[7], 0xFF, rxPad) && serve::parseHex(a[8], 0xFF, ext) && serve::parseHex(a[9], 0xFF, rxExt)));
        if (!ok) {
            error(client, "isotpconf: " + (why.empty() ? std::string("< isotpconf TX RX FLAGS BS STMIN [WFTMAX TXPAD RXPAD EXT RXEXT] >") : why));
            return;
        }
        settings.source = tx;
        settings.sourceExtended = txExtended ? 1 : 0;
        settings.destination = rx;
        settings.destinationExtended = rxExtended ? 1 : 0;
        // With flags 0x002, EXT serves both directions. With 0x202, EXT 10 and RXEXT 20, frames go
        // out with 10 and are expected with 20. The short form has no EXT, so the extension stays
        // 0 there.
        if ((flags & kIsoTpExtendAddr) != 0) {
            settings.extendedAddressing = 1;
            settings.txExtension = static_cast<std::uint8_t>(ext);
            settings.rxExtension = static_cast<std::uint8_t>((flags & kIsoTpRxExtAddr) != 0 ? rxExt : ext);
        }
        // The device always pads its frames; without TX padding asked for,
        // with its default byte.
        settings.padding = static_cast<std::uint8_t>((flags & kIsoTpTxPadding) != 0 ? txPad : 0xCC);
        settings.blockSize = static_cast<std::uint8_t>(bs);
        settings.stMin = static_cast<std::uint8_t>(stMin);
        settings.direction = ZIRVOX_DOCAN_BOTH;
        // The queue is closed before the channel it belongs to, and both before the new channel is
        // opened on the same bus.
        client.channelQueue.close();
        client.channel.reset();
        void* handle = ZIRVOX_CAN_Follow_bus(client.bus->queue.handle());
        void* docan = handle == nullptr ? nullptr
                                        : ZIRVO_DOCAN_getBusByHardwareId(client.bus->bus.device.handle,
                                                                         static_cast<std::int32_t>(client.bus->bus.bus));
        try {
            // Thrown so that a missing transport takes the same way out as a failed open, through
            // the handler below.
            if (docan == nullptr)
                throw zirvo::Error(ZIRVO_ERR_BUS_NULL, "isotpconf", "the bus has no DoCAN transport");
            client.channel.emplace(zirvo::DoCanBus(docan).open(settings));
            client.channelQueue = client.channel->openQueue(0, 0);
        } catch (const zirvo::Error& e) {
            // The channel may be open already when openQueue throws, so both are cleared: a
            // channel without its queue would accept sendpdu but show no answers.
            client.channelQueue.close();
            client.channel.reset();
            error(client, std::string("isotpconf: ") + e.what());
            return;
        }
        queue(client, "< ok >");
    } else if (command.verb == "sendpdu") {
        std::vector<std::uint8_t> bytes;
        // 4095 is the largest length that fits the 12-bit field of a classic ISO-TP first frame.
        if (a.size() != 1 || !serve::parseHexString(a[0], bytes) || bytes.empty() || bytes.size() > 4095) {
            error(client, "sendpdu: < sendpdu HEX > with 1 to 4095 bytes");
            return;
        }
        if (!client.channel) {
            error(client, "sendpdu: no channel (< isotpconf ... > first)");
            return;
        }
        try {
            // Success gets no reply. A transfer that fails later arrives as a record on the
            // channel's queue, and drainChannel reports it.
            client.channel->send(zirvo::Span<const std::uint8_t>(bytes.data(), bytes.size()));
        } catch (const zirvo::Error& e) {
            error(client, std::string("sendpdu: ") + e.what());
        }
    } else {
        error(client, "unknown command '" + command.verb.substr(0, 32) + "' in ISO-TP mode");
    }
}

void Server::drainChannel(Client& client)
{
    // One buffer serves all clients, which works because everything runs on one thread and the
    // data is copied out before the next read. It is one byte larger than the longest PDU that
    // sendpdu accepts.
    static std::vector<std::uint8_t> buffer(4096);
    for (int rounds = 0; rounds < 16; ++rounds) {
        ZIRVOX_DoCanRecord record{};
        // The zero timeout keeps the loop from waiting. A result other than 1, whether nothing is
        // there or the read failed, ends the round; 16 records per pass is the limit for one
        // client.
        if (client.channelQueue.read(record, zirvo::Span<std::uint8_t>(buffer.data(), buffer.size()), milliseconds(0)) != 1)
            return;
        if (record.kind == ZIRVOX_DOCAN_RECEIVED) {
            const std::vector<std::uint8_t> data(buffer.begin(),
                                                 buffer.begin() + std::min<std::size_t>(record.size, buffer.size()));
            queue(client, serve::formatPduMessage(data, serve::stampOfNs(record.hostTimeNs)));
        } else if (record.kind == ZIRVOX_DOCAN_FAILED) {
            error(client, "isotp transfer failed (" + std::to_string(record.error) + ")");
        }
    }
}

// Sends on the client's bus. On failure it queues the error for the client itself and returns
// false, so callers need not report anything.
bool Server::send(Client& client, const WireFrame& frame, bool echoToSender)
{
    ServedBus& bus = *client.bus;
    void* handle = ZIRVOX_CAN_Follow_bus(bus.queue.handle());
    try {
        const zirvo::Frame library = libraryFrame(frame);
        const int32_t code = handle == nullptr ? ZIRVO_ERR_BUS_NULL : ZIRVOX_CAN_sendWaiting(handle, library.handle(), 0);
        if (code != ZIRVO_OK) {
            error(client, std::string("send failed: ") + ZIRVOX_errorText(code));
            return false;
        }
    } catch (const zirvo::Error& e) {
        error(client, std::string("send failed: ") + e.what());
        return false;
    }
    // Noted only after the bus has taken the frame. The transmit record is read later on this same
    // thread, in drainBus, so the entry is in place before deliver looks for it. The cap of 4096
    // stops the list from growing when confirmations stay away.
    if (!echoToSender) {
        if (bus.pendingEcho.size() >= 4096)
            bus.pendingEcho.pop_front();
        bus.pendingEcho.emplace_back(client.id, frame);
    }
    return true;
}

// Starts a slot or overwrites its running frame; addCyclic, update and restartSlots all use it.
// The slot must be 0 or higher and the period a whole number of milliseconds that fits an int32_t,
// which addCyclic checks before it assigns a slot: 250000 microseconds become 250.
bool Server::startSlot(ServedBus& bus, const Cyclic& cyclic)
{
    void* handle = ZIRVOX_CAN_Follow_bus(bus.queue.handle());
    if (handle == nullptr)
        return false;
    try {
        const zirvo::Frame library = libraryFrame(cyclic.frame);
        const auto ms = std::chrono::duration_cast<milliseconds>(cyclic.period).count();
        return ZIRVO_CAN_Bus_sendPeriodic(handle, library.handle(), cyclic.slot, 1, static_cast<int32_t>(ms)) ==
            ZIRVO_OK;
    } catch (const zirvo::Error&) {
        return false;
    }
}

// Called when a bus has recovered. Slot numbers and owners stay as they were; frames on the
// server's timer need nothing, as timers() keeps sending them.
void Server::restartSlots(ServedBus& bus)
{
    for (auto& client : m_clients)
        if (client->bus == &bus)
            for (auto& [key, cyclic] : client->cyclics)
                if (cyclic.slot >= 0)
                    startSlot(bus, cyclic);
}

void Server::addCyclic(Client& client, const serve::Command& command)
{
    std::string why;
    microseconds period{};
    if (!parseInterval(command, period, why)) {
        error(client, "add: " + why);
        return;
    }
    const auto frame = serve::parseFrameWords(command.args, 2, why);
    if (!frame) {
        error(client, "add: " + why);
        return;
    }
    // A period of 0 would leave a timer frame due all the time, as its next time would not
    // advance.
    if (period.count() == 0) {
        error(client, "add: the interval must be above 0");
        return;
    }
    const IdKey key{frame->id, frame->extended};
    // The old entry is stopped before a slot is looked for, so the one it held counts as free
    // below. This happens after all checks, so a faulty command leaves the running frame alone.
    if (auto found = client.cyclics.find(key); found != client.cyclics.end()) {
        stopCyclic(client, found->second);
        client.cyclics.erase(found);
    }
    Cyclic cyclic;
    cyclic.frame = *frame;
    cyclic.period = period;
    ServedBus& bus = *client.bus;
    // A device slot runs a whole number of milliseconds; other periods, and
    // frames beyond the free slots, run on the server's timer.
    if (period.count() % 1000 == 0 && period <= milliseconds(0x7FFFFFFF)) {
        void* handle = ZIRVOX_CAN_Follow_bus(bus.queue.handle());
        // Without a handle all 16 slots count as running; the test below then fails and the frame
        // goes to the server's timer.
        const int32_t running = handle ? ZIRVO_CAN_Bus_getPeriodicCount(handle) : kDeviceSlots;
        const auto mine = std::count_if(bus.slotOwner.begin(), bus.slotOwner.end(), [](auto o) { return o != 0; });
        // Slots other programs run are counted too; they are assumed to be the low ones.
        if (running - mine < kDeviceSlots - mine) {
            // With 5 slots running, 2 of them ours at 15 and 14, the other 3 are taken to be 0 to
            // 2. The search goes from 15 down to 3 and takes 13. With 16 running, 2 of them ours,
            // 14 is not below 14 and the timer is used.
            for (int slot = kDeviceSlots - 1; slot >= running - mine && slot >= 0; --slot) {
                if (bus.slotOwner[static_cast<std::size_t>(slot)] != 0)
                    continue;
                cyclic.slot = slot;
                // Just the first free slot is tried. If the device does not take it, -1 is put
                // back and the frame falls through to the timer.
                if (startSlot(bus, cyclic)) {
                    bus.slotOwner[static_cast<std::size_t>(slot)] = client.id;
                } else {
                    cyclic.slot = -1;
                }
                break;
            }
        }
    }
    if (cyclic.slot < 0) {
        // Due at once, and the call to timers() below sends the first frame now instead of in a
        // later pass. That call also serves whatever else is due; it removes no clients, so the
        // reference stays good.
        cyclic.next = Clock::now();
        client.cyclics.emplace(key, std::move(cyclic));
        timers(Clock::now());
        return;
    }
    client.cyclics.emplace(key, std::move(cyclic));
}

// Ends the repetition on the device; a timer frame has nothing running there. Callers must drop
// the entry or the whole client afterwards, because an entry left in the map with slot -1 would be
// sent by timers().
void Server::stopCyclic(Client& client, Cyclic& cyclic)
{
    if (cyclic.slot < 0)
        return;
    ServedBus& bus = *client.bus;
    if (void* handle = ZIRVOX_CAN_Follow_bus(bus.queue.handle())) {
        try {
            const zirvo::Frame library = libraryFrame(cyclic.frame);
            ZIRVO_CAN_Bus_sendPeriodic(handle, library.handle(), cyclic.slot, 0, 0);
        } catch (const zirvo::Error&) {
        }
    }
    // The slot is released even if there was no handle or the library threw, so that the server's
    // own list does not fill up with slots nobody uses.
    bus.slotOwner[static_cast<std::size_t>(cyclic.slot)] = 0;
    cyclic.slot = -1;
}

void Server::sendWatched(Client& client, Watch& watch, const WireFrame& frame, serve::Stamp stamp,
                         Clock::time_point now)
{
    // With an interval of 100 ms and frames at 0, 30 and 60 ms, the first goes out, the second is
    // held and the third takes its place; timers() sends the third at 100 ms. Just the newest held
    // frame survives.
    if (watch.interval.count() != 0 && now < watch.lastSent + watch.interval) {
        watch.held = std::make_pair(frame, stamp);
        return;
    }
    watch.lastSent = now;
    // A frame still held is older than the one going out now, and sending it later would put the
    // two in the wrong order.
    watch.held.reset();
    queue(client, serve::formatFrameMessage(frame, stamp));
}

// Sorts one record from the queue: state changes of the bus first, then bus errors, then frames.
// Frames are counted once per bus and then offered to the clients by mode; Control and IsoTp
// clients get none.
void Server::deliver(ServedBus& bus, const ZIRVOX_CanRecord& record)
{
    if (record.kind == ZIRVOX_KIND_DEVICE_LOST) {
        if (!bus.lost)
            std::fprintf(stderr, "zirvo: %s lost; serving it again once it is back\n", bus.names[0].c_str());
        bus.lost = true;
        return;
    }
    if (record.kind == ZIRVOX_KIND_RECOVERED) {
        if (bus.lost)
            std::fprintf(stderr, "zirvo: %s is back\n", bus.names[0].c_str());
        bus.lost = false;
        restartSlots(bus);
        return;
    }
    const auto stamp = serve::stampOfNs(record.hostTimeNs);
    if (record.kind == ZIRVOX_KIND_BUS_ERROR) {
        char text[8];
        std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(record.busError & 0xFF));
        for (auto& client : m_clients)
            if (client->bus == &bus && (client->mode == Mode::Raw || client->mode == Mode::Bcm))
                queue(*client, serve::formatError(text));
        return;
    }
    if (record.kind != ZIRVOX_KIND_RX && record.kind != ZIRVOX_KIND_TX)
        return;
    // Returns before the counters, so longer FD frames do not show up in the statistics either. An
    // FD frame with up to 8 bytes goes on like a classic one.
    if ((record.flags & ZIRVOX_FLAG_FD) != 0 && record.length > 8)
        return; // the protocol carries classic frames only
    const WireFrame frame = wireFrame(record);
    std::uint64_t sender = 0;
    if (record.kind == ZIRVOX_KIND_TX) {
        bus.txBytes += frame.data.size();
        ++bus.txPackets;
        // Takes the oldest entry with equal content, so the same frame sent by two clients is
        // matched in sending order. One entry is removed per record: a frame sent twice needs two
        // confirmations.
        const auto found = std::find_if(bus.pendingEcho.begin(), bus.pendingEcho.end(),
                                        [&](const auto& entry) { return entry.second == frame; });
        if (found != bus.pendingEcho.end()) {
            sender = found->first;
            bus.pendingEcho.erase(found);
        }
    } else {
        bus.rxBytes += frame.data.size();
        ++bus.rxPackets;
    }
    // Formatted for the first raw client that needs it and reused for the rest, since the text is
    // the same for all of them.
    std::string raw;
    const auto now = Clock::now();
    for (auto& client : m_clients) {
        if (client->bus != &bus || client->closing)
            continue;
        if (client->mode == Mode::Raw) {
            if (client->id == sender)
                continue;
            if (raw.empty())
                raw = serve::formatFrameMessage(frame, stamp);
            queue(*client, raw);
        } else if (client->mode == Mode::Bcm) {
            const auto found = client->watches.find({frame.id, frame.extended});
            if (found == client->watches.end())
                continue;
            Watch& watch = found->second;
            // With mask FF 00 and last data 11 22, a frame 11 33 is dropped, because 22 and 33
            // differ only where the mask is 00; 12 22 is passed on. The first frame counts as a
            // change, and bytes beyond the mask are ignored.
            if (!watch.mask.empty()) {
                // Only a change of the masked bytes (or of the length) is news.
                bool changed = !watch.last || watch.last->data.size() != frame.data.size();
                // The test for equal length above has to come first: it keeps the index within the
                // last frame's data.
                for (std::size_t i = 0; !changed && i < frame.data.size(); ++i) {
                    const std::uint8_t mask = i < watch.mask.size() ? watch.mask[i] : 0;
                    changed = ((frame.data[i] ^ watch.last->data[i]) & mask) != 0;
                }
                // Stored even if nothing relevant changed, so the comparison runs against the
                // frame just before and not against the one last sent.
                watch.last = frame;
                if (!changed)
                    continue;
            }
            sendWatched(*client, watch, frame, stamp, now);
        }
    }
}

// Reads up to 16 batches of 256, 4096 records per pass, so a loaded bus cannot shut out clients
// and timers. A batch that is not full means the queue is empty for now; a negative result
// delivers nothing and ends the loop the same way.
void Server::drainBus(ServedBus& bus)
{
    ZIRVOX_CanRecord records[256];
    for (int rounds = 0; rounds < 16; ++rounds) {
        const int32_t n = bus.queue.read(zirvo::Span<ZIRVOX_CanRecord>(records, 256), milliseconds(0));
        for (int32_t i = 0; i < n; ++i)
            deliver(bus, records[i]);
        if (n < 256)
            return;
    }
}

// Does what is due at the given time: cyclic frames without a device slot, held frames whose
// interval is over, and statistics. Whatever is given a due time here must also be known to
// nextTimer(), or poll may sleep past it.
void Server::timers(Clock::time_point now)
{
    for (auto& client : m_clients) {
        if (client->closing)
            continue;
        for (auto& [key, cyclic] : client->cyclics) {
            if (cyclic.slot >= 0 || now < cyclic.next)
                continue;
            // Sent late after a stall, a cyclic frame goes out once, not in a burst.
            send(*client, cyclic.frame, true);
            // Adding to the due time instead of to now keeps the rhythm free of drift. With a
            // period of 100 ms, a frame due at 1000 and sent at 1003 is next due at 1100. After a
            // stall until 1350, 1100 is already past and 1450 is used.
            cyclic.next += cyclic.period;
            if (cyclic.next < now)
                cyclic.next = now + cyclic.period;
        }
        for (auto& [key, watch] : client->watches) {
            if (watch.held && now >= watch.lastSent + watch.interval) {
                // Moved out before the reset, which would destroy it. Setting lastSent starts a
                // new interval, so this late frame counts against the rate like any other.
                const auto held = std::move(*watch.held);
                watch.held.reset();
                watch.lastSent = now;
                queue(*client, serve::formatFrameMessage(held.first, held.second));
            }
        }
        if (client->mode == Mode::Control && client->statEvery.count() != 0 && now >= client->nextStat) {
            const ServedBus& bus = *client->bus;
            char text[160];
            std::snprintf(text, sizeof text, "< stat %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " >", bus.rxBytes,
                          bus.rxPackets, bus.txBytes, bus.txPackets);
            queue(*client, text);
            client->nextStat += client->statEvery;
            if (client->nextStat < now)
                client->nextStat = now + client->statEvery;
        }
    }
}

// Finds the earliest time at which the loop has work. The 200 ms start value caps the sleep. The
// result may lie in the past, which run() turns into a poll without waiting.
Clock::time_point Server::nextTimer() const
{
    auto next = m_beaconFd >= 0 ? std::min(m_nextBeacon, Clock::now() + milliseconds(200)) : Clock::now() + milliseconds(200);
    for (const auto& client : m_clients) {
        for (const auto& [key, cyclic] : client->cyclics)
            if (cyclic.slot < 0)
                next = std::min(next, cyclic.next);
        for (const auto& [key, watch] : client->watches)
            if (watch.held)
                next = std::min(next, watch.lastSent + watch.interval);
        if (client->mode == Mode::Control && client->statEvery.count() != 0)
            next = std::min(next, client->nextStat);
        // Output on hold is left out of POLLOUT, so no socket event would wake the loop when the
        // hold ends; it needs a timer of its own.
        if (!client->out.empty() && client->holdUntil > Clock::now())
            next = std::min(next, client->holdUntil);
    }
    return next;
}

void Server::run()
{
    std::vector<pollfd> fds;
    while (!stopRequested()) {
        // The order is the listener, the buses, the clients, then one channel entry per client.
        // With 2 buses and 3 clients there are 9 entries: clients at 3 to 5 and channels at 6 to
        // 8, so the second client has 4 and 7. The index arithmetic below depends on it.
        fds.clear();
        fds.push_back(pollfd{m_listen, POLLIN, 0});
        for (const auto& bus : m_buses)
            fds.push_back(pollfd{bus->queue.fd(), POLLIN, 0});
        const auto now = Clock::now();
        for (const auto& client : m_clients) {
            // Nothing more is read from a closing client. Poll reports POLLHUP and POLLERR even if
            // no events are asked for.
            short events = client->closing ? 0 : POLLIN;
            if (!client->out.empty() && client->holdUntil <= now)
                events |= POLLOUT;
            fds.push_back(pollfd{client->fd, events, 0});
        }
        // Poll skips negative descriptors, so a client without an open channel still takes up an
        // entry and the indices stay aligned.
        for (const auto& client : m_clients)
            fds.push_back(pollfd{client->channelQueue.isOpen() ? client->channelQueue.fd() : -1, POLLIN, 0});
        const auto wait = std::chrono::duration_cast<milliseconds>(nextTimer() - now).count();
        // The cast to milliseconds cuts off the fraction: with 0.7 ms to go, wait is 0, and
        // without the 1 added the loop would spin until the timer is due.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 200)));
        // An interrupted poll is no error. The entries still have revents of 0, so the pass does
        // just the timers and the flushing, and the loop condition then sees a stop request.
        if (ready < 0 && errno != EINTR)
            runtimeError(std::string("poll: ") + std::strerror(errno));
        const std::size_t clientBase = 1 + m_buses.size();
        // Clients first (their sends), then the buses, then the timers.
        const std::size_t polled = (fds.size() - clientBase) / 2;
        for (std::size_t i = 0; i < polled && i < m_clients.size(); ++i) {
            const short revents = fds[clientBase + i].revents;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                readClient(*m_clients[i]);
            // Asked again because readClient may just have run an isotpconf that closed the queue.
            if ((fds[clientBase + polled + i].revents & POLLIN) != 0 && m_clients[i]->channelQueue.isOpen())
                drainChannel(*m_clients[i]);
        }
        for (std::size_t b = 0; b < m_buses.size(); ++b)
            if ((fds[1 + b].revents & POLLIN) != 0)
                drainBus(*m_buses[b]);
        timers(Clock::now());
        beacon(Clock::now());
        const auto after = Clock::now();
        // Goes backwards because closeClient erases from the vector; the clients still to be
        // visited keep their index.
        for (std::size_t i = m_clients.size(); i-- > 0;) {
            Client& client = *m_clients[i];
            if (client.holdUntil <= after)
                flush(client);
            if (client.closing && client.closeBy == Clock::time_point{})
                client.closeBy = after + std::chrono::seconds(2);
            // A closing client gets what is queued for it (an error saying
            // why), unless it does not read it within two seconds.
            if (client.closing && (client.out.empty() || after >= client.closeBy))
                closeClient(i);
        }
        // Done last, so that the client list still matches the poll entries above and places freed
        // in this pass can be taken at once.
        if ((fds[0].revents & POLLIN) != 0)
            accept();
    }
}

// Checks the options first, then follows the buses, and opens the port after that, so a client
// cannot connect before there is something to serve.
int runServe(const ServeOptions& options)
{
    const auto address = parseListen(options.listen);
    if (!address)
        usageError("--listen: '" + options.listen + "' is not ADDR:PORT (an IPv4 address)");
    std::vector<Cidr> allow;
    for (const auto& text : options.allow) {
        const auto cidr = parseCidr(text);
        if (!cidr)
            usageError("--allow: '" + text + "' is not an IPv4 address or ADDR/BITS");
        allow.push_back(*cidr);
    }
    if (!isLoopback(*address) && allow.empty())
        usageError("--listen " + options.listen +
                   " is reachable from other machines: name who may connect with --allow CIDR (or use an SSH tunnel)");

    requireService();
    const std::vector<OpenBus> buses = openTargetBuses(options.targets);

    installStopSignals();
    std::vector<std::unique_ptr<ServedBus>> served;
    for (const auto& bus : buses) {
        auto entry = std::make_unique<ServedBus>();
        entry->bus = bus;
        // Order matters: the first name is the one used in messages, in the list of buses sent to
        // clients and in the beacon.
        entry->names = {bus.name(), deviceName(bus.device.info) + ":" + std::to_string(bus.bus)};
        try {
            // deliver() depends on more than received frames: transmit records feed the tx
            // counters and the echo check, and bus events become error messages, hence the two
            // flags.
            entry->queue = zirvo::followBus(bus.device.info, static_cast<std::int32_t>(bus.bus), !options.noActivate, 0,
                                            ZIRVOX_QUEUE_TX | ZIRVOX_QUEUE_BUS_EVENTS);
        } catch (const zirvo::Error& error) {
            runtimeError(bus.name() + ": " + error.lastError());
        }
        served.push_back(std::move(entry));
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        runtimeError(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a restarted server bind while connections of the previous run are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 128) != 0) {
        // Saved because close may overwrite errno before the message is built.
        const int saved = errno;
        ::close(fd);
        runtimeError("cannot listen on " + options.listen + ": " + std::strerror(saved));
    }
    // Asks for the address actually bound, so that the message and the beacon show the real port
    // when port 0 was given.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string names;
    for (const auto& bus : served)
        names += (names.empty() ? "" : ", ") + bus->names[0] + " (" + bus->names[1] + ")";
    std::fprintf(stderr, "zirvo: serving %s on %s (Ctrl-C to stop)\n", names.c_str(), addressText(bound).c_str());
    std::fflush(stderr);

    std::string beaconText;
    if (options.beacon) {
        // gethostname need not terminate a name it cuts short; the zeroed array and the size less
        // 1 keep a zero at the end.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        beaconText = "<CANBeacon name=\"" + xmlEscaped(host) + "\" type=\"adapter\" description=\"zirvo serve\"><URL>can://" +
            addressText(bound) + "</URL>";
        for (const auto& bus : served)
            beaconText += "<Bus name=\"" + xmlEscaped(bus->names[0]) + "\"/>";
        beaconText += "</CANBeacon>";
    }
    // The list of buses is moved away here, so the names for the message and the beacon text have
    // to be put together before this line.
    Server server(options, std::move(served), fd, std::move(allow));
    server.setOptions(!options.noActivate);
    if (options.beacon) {
        const auto target = beaconTarget(*address);
        // The socket needs SO_BROADCAST, set below, since the kernel otherwise refuses to send to
        // a broadcast address. enableBeacon then hands the descriptor to the server.
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (!target || udp < 0)
            runtimeError("--beacon: no subnet found for " + options.listen);
        ::setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = *target;
        to.sin_port = htons(kBeaconPort);
        server.enableBeacon(udp, to, beaconText);
        std::fprintf(stderr, "zirvo: beacon every 2 s to %s\n", addressText(to).c_str());
        std::fflush(stderr);
    }
    server.run();
    return kExitOk;
}

} // namespace

// Binds the options and stores the run as an action. The action holds the options by shared
// pointer, which also keeps them valid for the reference inside Server.
void addServeCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<ServeOptions>();
    auto* command = app.add_subcommand(
        "serve", "Serve CAN buses over the socketcand protocol (TCP, 127.0.0.1:29536 by default)");
    command->add_option("targets", options->targets, "DEVICE:BUS, or DEVICE for all its buses (default: every bus)");
    command->add_option("--listen", options->listen, "ADDR:PORT to listen on (default 127.0.0.1:29536; port 0 picks one)");
    command->add_option("--allow", options->allow,
                        "Only clients from these addresses (ADDR or ADDR/BITS); needed for a non-loopback --listen");
    command->add_option("--max-clients", options->maxClients, "Most clients at once (default 32)")
        ->check(wholeNumber(1, 4096));
    command->add_option("--queue-bytes", options->queueBytes,
                        "Output bytes held per client; what does not fit is dropped and counted (default 1 MiB)")
        ->check(wholeNumber(1024, 1u << 30));
    command->add_flag("--no-activate", options->noActivate, "Leave inactive buses inactive");
    command->add_flag("--beacon", options->beacon,
                      "Announce the server with a UDP beacon every 2 s to port 42000 of the served subnet");
    command->callback([options, &action] { action = [options] { return runServe(*options); }; });
}

} // namespace zirvo::tool
