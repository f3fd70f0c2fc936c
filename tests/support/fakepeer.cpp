/*
 * Plays the service end of a Unix socket protocol for tests. A FakePipe listens on one path; its
 * accept thread wraps each client in a PeerConnection and, if a server function was given, runs it
 * on a thread of its own. FakeService builds on this with a command pipe, an events pipe and a
 * pair of pipes for each card, answering from a device list that m_lock guards. MasterWriter
 * builds the length-prefixed messages, which le16 and masterStrings take apart. Teardown shuts
 * sockets down first, so that the serving threads see the end of their input and can be joined.
 */
#include "fakepeer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zirvotest {

namespace {

// An empty variable counts as unset: both throw, so sockets are not created in an unintended
// place.
std::string pipeDirectory()
{
    const char* dir = std::getenv("ZIRVO_PIPE_DIR");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("fake peers need ZIRVO_PIPE_DIR (use TempPipeDir)");
    }
    return dir;
}

} // namespace

// ---------------------------------------------------------------- PeerConnection

PeerConnection::PeerConnection(int fd)
    : m_fd(fd) { }

// The descriptor is released only here, so no thread may still be using the connection.
PeerConnection::~PeerConnection()
{
    close();
    ::close(m_fd);
}

// Loops because a stream socket may accept only part of the data. MSG_NOSIGNAL turns a write to a
// closed peer into a false return instead of a SIGPIPE that would end the test process.
bool PeerConnection::send(const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns at most one chunk of up to 4096 bytes. An empty result means either that nothing came in
// time or that the connection ended; only the latter sets m_peerClosed.
Bytes PeerConnection::readSome(std::chrono::milliseconds timeout)
{
    pollfd descriptor{m_fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return {};
    }
    uint8_t buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    // A shutdown by our own close() also makes recv return 0, which is how another thread ends a
    // serving loop.
    if (n <= 0) {
        m_peerClosed.store(true);
        return {};
    }
    return Bytes(buffer, buffer + n);
}

// May return fewer than n bytes, on timeout or a closed connection, so callers check the size. The
// deadline covers the whole read and does not restart with each piece.
Bytes PeerConnection::readExactly(size_t n, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes result;
    while (result.size() < n && !m_peerClosed.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd descriptor{m_fd, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        uint8_t buffer[4096];
        // Never takes more than is still missing: bytes after the n wanted stay in the socket for
        // the next read.
        const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - result.size()), 0);
        if (got <= 0) {
            m_peerClosed.store(true);
            break;
        }
        result.insert(result.end(), buffer, buffer + got);
    }
    return result;
}

void PeerConnection::close()
{
    // Shut down only: the descriptor stays valid (and unreused) until the
    // object goes away, whatever thread is polling it.
    std::lock_guard<std::mutex> guard(m_lock);
    ::shutdown(m_fd, SHUT_RDWR);
}

// ---------------------------------------------------------------- FakePipe

FakePipe::FakePipe(const std::string& path, Server server)
    : m_path(path),
      m_server(std::move(server))
{
    ::unlink(m_path.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since the copy below includes the
    // terminating NUL.
    if (m_path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("pipe path too long: " + m_path);
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 16) != 0) {
        throw std::runtime_error("cannot listen on " + m_path + ": " + std::strerror(errno));
    }
    // Started last, when the socket is already listening and the members the loop uses are set.
    m_acceptThread = std::thread(&FakePipe::acceptLoop, this);
}

// The order matters. Joining the accept thread first means no connection or server thread can be
// added afterwards; shutting the connections down then wakes the servers so that they can be
// joined. The PeerConnection objects outlive those threads, which hold plain pointers to them.
FakePipe::~FakePipe()
{
    m_stopping.store(true);
    m_acceptThread.join();
    ::close(m_listenFd);
    ::unlink(m_path.c_str());
    closeConnections();
    std::vector<std::thread> servers;
    {
        // The threads are moved out so that the joins run without m_lock; a server function that
        // calls into this pipe could otherwise never finish.
        std::lock_guard<std::mutex> guard(m_lock);
        servers.swap(m_servers);
    }
    for (std::thread& server : servers) {
        server.join();
    }
}

void FakePipe::acceptLoop()
{
    while (!m_stopping.load()) {
        pollfd descriptor{m_listenFd, POLLIN, 0};
        // The short timeout lets the loop notice m_stopping within about 20 ms when no client
        // connects.
        if (::poll(&descriptor, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Held by unique_ptr so that the address stays the same as the container grows; server
        // threads and callers of connection() keep it. Entries are not removed while the pipe
        // lives.
        m_connections.push_back(std::make_unique<PeerConnection>(fd));
        PeerConnection* connection = m_connections.back().get();
        if (m_server) {
            m_servers.emplace_back([this, connection] { m_server(*connection); });
        }
    }
}

// Waits for the connection with this zero-based index, in order of acceptance. The list is checked
// before the deadline, so a zero timeout still looks once; null means it did not arrive.
PeerConnection* FakePipe::connection(size_t index, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_connections.size() > index) {
                return m_connections[index].get();
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Counts connections accepted so far, including those that have since ended.
size_t FakePipe::connectionCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections.size();
}

void FakePipe::closeConnections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& connection : m_connections) {
        connection->close();
    }
}

// A failed send is ignored, so one lost client does not keep the bytes from the others.
void FakePipe::broadcast(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& connection : m_connections) {
        if (!connection->closedByPeer()) {
            connection->send(bytes);
        }
    }
}

// ---------------------------------------------------------------- master messages

MasterWriter::MasterWriter(uint16_t version, uint16_t command)
{
    // The header is six bytes: length, version, command. The length is 0 until finish() fills it
    // in.
    u16(0).u16(version).u16(command);
}

MasterWriter& MasterWriter::u8(uint8_t value)
{
    bytes.push_back(value);
    return *this;
}

// Low byte first: 0x1234 is stored as 34 12.
MasterWriter& MasterWriter::u16(uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    return *this;
}

// Low half first, so 0x01020304 becomes 04 03 02 01.
MasterWriter& MasterWriter::u32(uint32_t value)
{
    return u16(static_cast<uint16_t>(value & 0xFFFF)).u16(static_cast<uint16_t>(value >> 16));
}

// The length prefix counts the terminating NUL: "abc" becomes 04 00 61 62 63 00. An empty text is
// just 00 00, with no NUL.
MasterWriter& MasterWriter::str(const std::string& text)
{
    if (text.empty()) {
        return u16(0);
    }
    u16(static_cast<uint16_t>(text.size() + 1));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
}

// Writes the total size, header included, over the placeholder. Version 2, command 1 and one u16
// of 3 give 08 00 02 00 01 00 03 00. The size must fit in 16 bits.
Bytes MasterWriter::finish()
{
    bytes[0] = static_cast<uint8_t>(bytes.size() & 0xFF);
    bytes[1] = static_cast<uint8_t>(bytes.size() >> 8);
    return bytes;
}

// Gives 0 when the two bytes are not both there, which looks the same as a stored 0.
uint16_t le16(const Bytes& bytes, size_t offset)
{
    if (offset + 2 > bytes.size()) {
        return 0;
    }
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Reads up to `count` strings after the six-byte header and stops at the first one cut short, so
// callers compare the result's size. For "abc" the length 4 is read at offset 6, three characters
// are taken from offset 8, and the next string starts at 12.
std::vector<std::string> masterStrings(const Bytes& message, size_t count)
{
    std::vector<std::string> strings;
    size_t offset = 6;
    for (size_t i = 0; i < count && offset + 2 <= message.size(); ++i) {
        const uint16_t length = le16(message, offset);
        offset += 2;
        if (offset + length > message.size()) {
            break;
        }
        // Without the NUL.
        strings.emplace_back(reinterpret_cast<const char*>(message.data() + offset), length > 0 ? length - 1 : 0);
        offset += length;
    }
    return strings;
}

// ---------------------------------------------------------------- FakeService

FakeService::FakeService(uint16_t version, uint16_t lowest)
    : m_version(version),
      m_lowest(lowest)
{
    const std::string dir = pipeDirectory();
    // Clients can be served as soon as each pipe exists, even before this constructor returns.
    m_master = std::make_unique<FakePipe>(dir + "/" + pipeName("muxdll.service"),
                                          [this](PeerConnection& c) { serveMaster(c); });
    m_masterEvents = std::make_unique<FakePipe>(dir + "/" + pipeName("muxdll.service.events"),
                                                [this](PeerConnection& c) { serveMasterEvents(c); });
}

// Pipes go first, because their threads call into this object. The card pipes are moved out and
// destroyed without m_lock: serveCard takes that lock, and a pipe's destructor waits for serveCard
// to return.
FakeService::~FakeService()
{
    m_master.reset();
    m_masterEvents.reset();
    std::map<std::string, std::unique_ptr<FakePipe>> cards;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        cards.swap(m_cards);
    }
    cards.clear();
}

void FakeService::addDevice(const FakeDevice& device)
{
    const std::string card = device.productNumber + device.serialNumber;
    const std::string dir = pipeDirectory();
    std::lock_guard<std::mutex> guard(m_lock);
    m_devices.push_back(device);
    // Pipes outlive removeDevice, so adding a device again finds its old pair and keeps it.
    if (m_cards.count(card) == 0) {
        m_cards[card] = std::make_unique<FakePipe>(dir + "/" + pipeName(card),
                                                   [this, card](PeerConnection& c) { serveCard(card, c); });
        // This pipe has no server function; tests drive its connections through cardEvents().
        m_cards[card + ".events"] = std::make_unique<FakePipe>(dir + "/" + pipeName(card + ".events"));
    }
}

// Takes the device off the list only. Its pipes and open connections remain, and serveCard then
// finds no device for them.
void FakeService::removeDevice(const std::string& productNumber, const std::string& serialNumber)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [&](const FakeDevice& d) {
                                       return d.productNumber == productNumber && d.serialNumber == serialNumber;
                                   }),
                    m_devices.end());
}

// Without text5 the field is left out entirely, whereas an empty text5 still adds a zero length.
void FakeService::sendMasterEvent(uint16_t command, const std::string& productNumber, const std::string& serialNumber,
                                  const std::optional<std::string>& text5)
{
    MasterWriter writer(m_version, command);
    writer.str(productNumber).str(serialNumber);
    if (text5) {
        writer.str(*text5);
    }
    m_masterEvents->broadcast(writer.finish());
}

void FakeService::sendRawMasterEvent(const Bytes& bytes)
{
    m_masterEvents->broadcast(bytes);
}

// The pipes go on listening, so clients can connect again at once.
void FakeService::dropConnections()
{
    m_master->closeConnections();
    m_masterEvents->closeConnections();
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [name, pipe] : m_cards) {
        pipe->closeConnections();
    }
}

void FakeService::setFriendlyName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_friendlyName = name;
}

void FakeService::setCardHandler(CardHandler handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_cardHandler = std::move(handler);
}

size_t FakeService::requests(uint16_t command) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_requests.find(command);
    return it == m_requests.end() ? 0 : it->second;
}

// The pointer stays valid until the service is destroyed, since entries leave m_cards only there.
FakePipe* FakeService::cardEvents(const std::string& card)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_cards.find(card + ".events");
    return it == m_cards.end() ? nullptr : it->second.get();
}

FakePipe* FakeService::cardCommands(const std::string& card)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_cards.find(card);
    return it == m_cards.end() ? nullptr : it->second.get();
}

// The handshake comes first: the client sends 57 19, gets m_lowest and m_version back, sends four
// bytes, and has the last two of them echoed. After that, requests are answered in the order they
// arrive.
void FakeService::serveMaster(PeerConnection& connection)
{
    using namespace std::chrono_literals;
    const Bytes hello = connection.readExactly(2, 10s);
    if (hello != Bytes{0x57, 0x19}) {
        return;
    }
    connection.send({0x57, 0x19, static_cast<uint8_t>(m_lowest), static_cast<uint8_t>(m_lowest >> 8),
                     static_cast<uint8_t>(m_version), static_cast<uint8_t>(m_version >> 8)});
    const Bytes choice = connection.readExactly(4, 10s);
    if (choice.size() != 4) {
        return;
    }
    connection.send({0x57, 0x19, choice[2], choice[3]});
    Bytes pending;
    while (!connection.closedByPeer()) {
        const Bytes chunk = connection.readSome(100ms);
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        // One read may hold part of a request or several, so whole ones are cut off the front:
        // with 14 bytes pending and a length of 8, one is answered and 6 bytes remain. The minimum
        // of 6 matters, as a length of 0 would erase nothing and loop forever.
        while (pending.size() >= 6 && le16(pending, 0) >= 6 && pending.size() >= le16(pending, 0)) {
            const Bytes request(pending.begin(), pending.begin() + le16(pending, 0));
            pending.erase(pending.begin(), pending.begin() + le16(pending, 0));
            if (auto reply = answer(request)) {
                connection.send(*reply);
            }
        }
    }
}

void FakeService::serveMasterEvents(PeerConnection& connection)
{
    using namespace std::chrono_literals;
    // Any four bytes count as a registration; their content is not examined.
    if (connection.readExactly(4, 10s).size() == 4) {
        m_registrations.fetch_add(1);
    }
    // Input is discarded, but reading goes on so that a closed connection is noticed and
    // broadcast() skips it.
    while (!connection.closedByPeer()) {
        connection.readSome(100ms);
    }
}

// Treats what one read returns as one request, without reassembly. Timeouts and chunks under four
// bytes are passed over.
void FakeService::serveCard(const std::string& card, PeerConnection& connection)
{
    using namespace std::chrono_literals;
    while (!connection.closedByPeer()) {
        const Bytes request = connection.readSome(100ms);
        if (request.size() < 4) {
            continue;
        }
        m_cardRequests.fetch_add(1);
        CardHandler handler;
        std::optional<FakeDevice> device;
        {
            // Handler and device are copied so that the handler runs without m_lock and may itself
            // call the service.
            std::lock_guard<std::mutex> guard(m_lock);
            handler = m_cardHandler;
            for (const FakeDevice& d : m_devices) {
                if (d.productNumber + d.serialNumber == card) {
                    device = d;
                }
            }
        }
        if (handler) {
            // No value from the handler falls through to the default reply, an empty one sends
            // nothing, and other bytes are sent as they are.
            if (auto reply = handler(card, request)) {
                if (!reply->empty()) {
                    connection.send(*reply);
                }
                continue;
            }
        }
        // The default reply echoes two bytes and adds two zeros. For a listed device with two CAN
        // buses, a request starting 04 00 gets 04 00 00 00 02.
        Bytes reply{request[0], request[1], 0, 0};
        if (request[1] == 0 && device) {
            // Bus counts: CAN (4), DoCAN logical channels (6), PROP (14).
            const uint8_t count = request[0] == 4 ? device->canBuses
                : request[0] == 6                 ? device->logicalChannels
                : request[0] == 14                ? device->propBuses
                                                  : 0;
            reply.push_back(count);
        }
        connection.send(reply);
    }
}

// Encodes through a MasterWriter and drops its six header bytes, so that records can be joined
// inside one reply. text5 is present only from version 2 on.
Bytes FakeService::record(const FakeDevice& d) const
{
    MasterWriter writer(m_version, 0);
    writer.str(d.text1).str(d.productNumber).str(d.serialNumber).str(d.text4);
    writer.u8(d.byte1).u8(d.cardProtocolVersion).u16(d.word1).u32(d.number1).u32(d.number2);
    if (m_version >= 2) {
        writer.str(d.text5);
    }
    return Bytes(writer.bytes.begin() + 6, writer.bytes.end());
}

// Takes m_lock itself, so it must not be called with the lock held. The result is a copy that
// stays usable after the device is removed.
std::optional<FakeDevice> FakeService::find(const std::string& productNumber, const std::string& serialNumber) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const FakeDevice& d : m_devices) {
        if (d.productNumber == productNumber && d.serialNumber == serialNumber) {
            return d;
        }
    }
    return std::nullopt;
}

// Works on a snapshot, so that building the reply needs no lock and the call to find() cannot
// deadlock. Requests are counted before the command is looked at, unknown ones included.
std::optional<Bytes> FakeService::answer(const Bytes& request)
{
    const uint16_t command = le16(request, 4);
    std::vector<FakeDevice> devices;
    std::string friendlyName;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_requests[command];
        devices = m_devices;
        friendlyName = m_friendlyName;
    }
    MasterWriter writer(m_version, command);
    switch (command) {
    case 1:
        writer.u16(static_cast<uint16_t>(devices.size()));
        break;
    case 2:
    // Command 2 looks up by product and serial number, command 12 by text4. If several devices
    // share a text4, the last one wins. Without a match the reply is only the header.
    case 12: {
        std::optional<FakeDevice> device;
        const auto strings = masterStrings(request, command == 2 ? 2 : 1);
        if (command == 2 && strings.size() == 2) {
            device = find(strings[0], strings[1]);
        } else if (command == 12 && strings.size() == 1) {
            for (const FakeDevice& d : devices) {
                if (d.text4 == strings[0]) {
                    device = d;
                }
            }
        }
        if (device) {
            const Bytes body = record(*device);
            writer.bytes.insert(writer.bytes.end(), body.begin(), body.end());
        }
        break;
    }
    case 4:
        writer.u16(static_cast<uint16_t>(devices.size()));
        for (const FakeDevice& d : devices) {
            const Bytes body = record(d);
            writer.bytes.insert(writer.bytes.end(), body.begin(), body.end());
        }
        break;
    case 5:
        writer.u16(0x0101).u16(0x0202).u16(0x0303);
        break;
    case 8:
        writer.u32(m_serviceVersion.load());
        break;
    // The bare header is the whole reply: 06 00 02 00 09 00 at version 2.
    case 9:
        break;
    case 11:
        writer.str(friendlyName);
        break;
    // An unknown command gets no reply at all, not an empty one.
    default:
        return std::nullopt;
    }
    return writer.finish();
}

} // namespace zirvotest
