/*
 * A blocking TCP client whose copies share one descriptor and one ready signal. connect() resolves
 * the address, opens a socket and swaps its descriptor into the shared state, from which the read
 * and write calls load it each time. A receive that does not fail sets the ready signal, which
 * waitForReadyRead() waits for.
 */
#include "kalvento/tcpsocket.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "kalvento/synchandler.h"

namespace Kalvento {

// What the copies of one TcpSocket share. Released with the last copy, so
// the descriptor is closed and the ready signal destroyed exactly once.
struct TcpSocket::Shared {
    Shared()
        : readySignal(createSyncObject()) { }
    ~Shared()
    {
        const int fd = descriptor.exchange(-1);
        if (fd >= 0) {
            ::close(fd);
        }
        destroySyncObject(readySignal);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    SyncObject* const readySignal; // thread-safe itself
    // -1 when there is no socket (never 0: that is standard input).
    std::atomic<int> descriptor{-1};
};

TcpSocket::TcpSocket()
    : m_shared(std::make_shared<Shared>())
{
}

// Copies share the connection: after connect() on one of them, the others use the new descriptor
// too.
TcpSocket::TcpSocket(const TcpSocket& other) = default;

TcpSocket& TcpSocket::operator=(const TcpSocket& other) = default;

TcpSocket::~TcpSocket() = default;

void TcpSocket::setServerAddress(const std::string& address)
{
    if (&address != &m_serverAddress) {
        m_serverAddress = address;
    }
}

std::string TcpSocket::serverAddress() const
{
    return m_serverAddress;
}

bool TcpSocket::connect()
{
    if (m_serverAddress.empty()) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = 0;

    addrinfo* results = nullptr;
    const std::string port = std::to_string(m_port);
    if (::getaddrinfo(m_serverAddress.c_str(), port.c_str(), &hints, &results) != 0 || results == nullptr) {
        // Failing here or at socket() leaves an existing connection in place.
        return false;
    }
    int fd = ::socket(results->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ::freeaddrinfo(results);
        return false;
    }
    // Only the first address is tried.
    int rc;
    do {
        rc = ::connect(fd, results->ai_addr, results->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        // The exchange below still runs with -1, so a refused connect also ends the previous
        // connection.
        fd = -1;
    }
    ::freeaddrinfo(results);
    // A previous connection of this socket is closed, not leaked.
    const int previous = m_shared->descriptor.exchange(fd);
    if (previous >= 0) {
        ::close(previous);
    }
    return fd >= 0;
}

int64_t TcpSocket::write(const ByteArray& data)
{
    return writeData(data.constData(), data.size());
}

int64_t TcpSocket::write(const char* data, int64_t count)
{
    return writeData(data, count);
}

int64_t TcpSocket::writeData(const char* data, int64_t count)
{
    if (count < 0) {
        return -1;
    }
    // One send; the length is a 32-bit value.
    const size_t length = static_cast<size_t>(count > INT_MAX ? INT_MAX : count);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. Fewer
    // bytes than asked may be sent, so the caller has to compare the result with count.
    const ssize_t sent = ::send(descriptor(), data, length, MSG_NOSIGNAL);
    return sent < 0 ? -1 : sent;
}

int64_t TcpSocket::read(char* data, int64_t count)
{
    return readData(data, count);
}

int64_t TcpSocket::readData(char* data, int64_t count)
{
    if (count < 0) {
        return -1;
    }
    const size_t length = static_cast<size_t>(count > INT_MAX ? INT_MAX : count);
    ssize_t received;
    do {
        received = ::recv(descriptor(), data, length, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return -1;
    }
    // An orderly close by the peer, where recv returns 0, sets the signal as well.
    m_shared->readySignal->set();
    return received;
}

ByteArray TcpSocket::read()
{
    ByteArray bytes;
    int64_t total = 0;
    while (true) {
        // Reads until the peer closes or a receive fails. If 1024 and then 476 bytes arrive, the
        // buffer grows to 1024, 2048 and 2524, and is cut to 1500 once a receive gives 0.
        bytes.resize(total + 1024);
        const int64_t received = readData(bytes.data() + total, 1024);
        if (received <= 0) {
            break;
        }
        total += received;
    }
    bytes.resize(total);
    return bytes;
}

bool TcpSocket::waitForReadyRead(int32_t timeoutMs)
{
    m_shared->readySignal->reset();
    return m_shared->readySignal->wait(timeoutMs);
}

int TcpSocket::GetErrorNo() const
{
    // errno belongs to the calling thread and later calls may change it, so ask right after the
    // failure, on the same thread.
    return errno;
}

int TcpSocket::descriptor() const
{
    return m_shared->descriptor.load();
}

} // namespace Kalvento
