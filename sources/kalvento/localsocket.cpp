#include "kalvento/localsocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kalvento/pipepath.h"
#include "kalvento/pipereader.h"
#include "kalvento/zxmessagelogger.h"

namespace Kalvento {

namespace {

using List = CallbackList<void(void*)>;

// The reason of each socket's last failed connect. LocalSocket keeps the
// layout of its first 1.6.11 release, so this state, added since, lives
// beside the object rather than in it; an entry exists only after a failed
// connect and goes with its socket.
class ConnectErrors {
public:
    void set(const LocalSocket* socket, LocalSocket::ConnectError error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (error == LocalSocket::NoConnectError) {
            m_errors.erase(socket);
        } else {
            m_errors[socket] = error;
        }
    }
    LocalSocket::ConnectError get(const LocalSocket* socket) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_errors.find(socket);
        return it != m_errors.end() ? it->second : LocalSocket::NoConnectError;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<const LocalSocket*, LocalSocket::ConnectError> m_errors; // guarded by m_mutex
};

ConnectErrors& connectErrors()
{
    // Never destroyed: sockets of other static objects may outlive it.
    static ConnectErrors* const errors = new ConnectErrors();
    return *errors;
}

// How often a busy listener is asked again within one round.
constexpr auto BusyRetryInterval = std::chrono::milliseconds(5);

// The service must run as the same user as this process, or as root.
bool peerAllowed(int fd, uid_t& peer)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        peer = static_cast<uid_t>(-1);
        return false;
    }
    peer = credentials.uid;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

} // namespace

LocalSocket::LocalSocket()
    : m_readyReadCallbacks(std::make_shared<const List>()),
      m_reader(std::make_unique<PipeReader>())
{
    m_reader->registerPipeClosedCallback(&LocalSocket::onPipeClosed, this);
    m_reader->registerReadyReadCallback(&LocalSocket::onReadyRead, this);
}

LocalSocket::~LocalSocket()
{
    // Also when already closed: the reader thread may still need joining.
    closeSequence();
    connectErrors().set(this, NoConnectError);
    m_reader.reset();
}

void LocalSocket::setServerName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    if (&name != &m_serverName) {
        m_serverName = name;
    }
}

std::string LocalSocket::serverName() const
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_serverName;
}

std::string LocalSocket::path() const
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return m_path;
}

bool LocalSocket::connect(const std::string& name)
{
    setServerName(name);
    return connect();
}

bool LocalSocket::connect()
{
    std::unique_lock<std::mutex> lock(m_connectMutex);
    if (m_closing && m_reader->isReaderThread()) {
        // Another thread is closing this socket and waits for this very
        // thread to end: waiting here for the close would never finish.
        return false;
    }
    m_closeDone.wait(lock, [this] { return !m_closing; });
    const int32_t state = m_state.load();
    if (state == ConnectingState || state == ConnectedState) {
        return false;
    }
    m_state.store(ConnectingState);

    // The name comes from the service: it must be a plain file name that
    // fits sun_path, never a path of its own.
    const std::string directory = pipeDirectory();
    const std::string path = pipePath(directory, serverName());
    ConnectError error = PipeMissing;
    std::string distrust;
    int fd = -1;
    if (path.empty()) {
        error = PipeMissing;
    } else if (!isTrustedPipeDirectory(directory, &distrust)) {
        // Whoever owns the directory could put any listener at this path.
        ZX_DEBUG("localsocket", __LINE__, "Kalvento::LocalSocket::connect")
            << "pipe directory" << directory << "refused:" << distrust;
        error = UntrustedDirectory;
    } else {
        fd = openSocket(path, error);
    }
    connectErrors().set(this, fd < 0 ? error : NoConnectError);
    if (fd < 0) {
        ZX_DEBUG("localsocket", 132, "Kalvento::LocalSocket::connect") << "Invalide handle, faied to open file";
        {
            std::lock_guard<std::mutex> nameLock(m_nameMutex);
            m_path.clear();
        }
        m_state.store(UnconnectedState);
        return false;
    }
    {
        std::lock_guard<std::mutex> nameLock(m_nameMutex);
        m_path = path;
    }
    {
        std::unique_lock<std::shared_mutex> fdLock(m_fdMutex);
        m_fd = fd;
    }
    m_reader->setHandle(fd);
    m_state.store(ConnectedState);
    return true;
}

LocalSocket::ConnectError LocalSocket::connectError() const
{
    return connectErrors().get(this);
}

int LocalSocket::openSocket(const std::string& path)
{
    ConnectError error = NoConnectError;
    return openSocket(path, error);
}

int LocalSocket::openSocket(const std::string& path, ConnectError& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Non-blocking connect, so that a full backlog ("busy") shows as EAGAIN
    // instead of blocking; a missing file or nobody listening fails at once.
    std::chrono::steady_clock::time_point busyDeadline{};
    bool busy = false;
    while (true) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return -1;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            uid_t peer = 0;
            if (!peerAllowed(fd, peer)) {
                // A peer of another user is treated as a pipe that is not
                // there, but the reason is told apart.
                ZX_DEBUG("localsocket", __LINE__, "Kalvento::LocalSocket::connect")
                    << "a service of another user answered at" << path
                    << "(uid " + std::to_string(static_cast<unsigned long>(peer)) + ")";
                error = ServiceOfOtherUser;
                ::close(fd);
                return -1;
            }
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        const int failure = errno;
        ::close(fd);
        if (failure == EINTR) {
            continue;
        }
        if (failure != EAGAIN) {
            error = PipeMissing;
            return -1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!busy) {
            busy = true;
            busyDeadline = now + std::chrono::milliseconds(BusyWaitMs);
        } else if (now >= busyDeadline) {
            error = PipeBusy;
            return -1;
        }
        std::this_thread::sleep_for(BusyRetryInterval);
    }
}

void LocalSocket::disconnect()
{
    closeSequence();
}

void LocalSocket::closeSequence()
{
    const bool onReaderThread = m_reader->isReaderThread();
    std::unique_lock<std::mutex> lock(m_connectMutex);
    if (m_closing) {
        if (onReaderThread) {
            return; // the closing thread joins this reader; nothing more to do here
        }
        m_closeDone.wait(lock, [this] { return !m_closing; });
    }
    bool open;
    {
        std::shared_lock<std::shared_mutex> fdLock(m_fdMutex);
        open = m_fd >= 0;
    }
    if (!open) {
        // Already closed (maybe by the reader after the peer left): release a
        // finished reader thread.
        m_state.store(UnconnectedState);
        lock.unlock();
        m_reader->join();
        return;
    }
    m_closing = true;
    m_state.store(ClosingState);
    m_reader->stop();
    {
        // Wakes the reader's recv and any blocked write.
        std::shared_lock<std::shared_mutex> fdLock(m_fdMutex);
        ::shutdown(m_fd, SHUT_RDWR);
    }
    if (!onReaderThread) {
        lock.unlock();
        m_reader->join();
        lock.lock();
    }
    {
        std::unique_lock<std::shared_mutex> fdLock(m_fdMutex);
        ::close(m_fd);
        m_fd = -1;
    }
    m_state.store(UnconnectedState);
    m_closing = false;
    lock.unlock();
    m_closeDone.notify_all();
}

LocalSocket::State LocalSocket::state() const
{
    return static_cast<State>(m_state.load());
}

int64_t LocalSocket::write(const ByteArray& data)
{
    return write(data.constData(), data.size());
}

int64_t LocalSocket::write(const char* data, int64_t count)
{
    std::shared_lock<std::shared_mutex> fdLock(m_fdMutex);
    if (m_fd < 0 || count < 0 || (data == nullptr && count > 0)) {
        return -1;
    }
    int64_t written = 0;
    while (written < count) {
        const ssize_t n = ::send(m_fd, data + written, static_cast<size_t>(count - written), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        written += n;
    }
    return written;
}

int64_t LocalSocket::write(const char* data, int64_t count, int32_t stallMs, int32_t limitMs)
{
    using Clock = std::chrono::steady_clock;
    std::shared_lock<std::shared_mutex> fdLock(m_fdMutex);
    if (m_fd < 0 || count < 0 || (data == nullptr && count > 0)) {
        return -1;
    }
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
    Clock::time_point lastProgress = Clock::now();
    int64_t written = 0;
    while (written < count) {
        const ssize_t n =
            ::send(m_fd, data + written, static_cast<size_t>(count - written), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += n;
            lastProgress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket buffer is full: wait for room, within the limits.
            const Clock::time_point now = Clock::now();
            const Clock::time_point until =
                std::min(lastProgress + std::chrono::milliseconds(stallMs > 0 ? stallMs : 0), limit);
            if (now >= until) {
                break;
            }
            pollfd entry{m_fd, POLLOUT, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            ::poll(&entry, 1, static_cast<int>(wait.count()));
            continue;
        }
        return written > 0 ? written : -1;
    }
    return written;
}

ByteArray LocalSocket::read()
{
    return m_reader->read();
}

int64_t LocalSocket::read(char* destination, int64_t maxCount)
{
    return m_reader->read(destination, maxCount);
}

int64_t LocalSocket::bytesAvailable() const
{
    return m_reader->bytesAvailable();
}

bool LocalSocket::waitForReadyRead(int32_t timeoutMs)
{
    return m_reader->waitForReadyRead(timeoutMs);
}

void LocalSocket::registerReadyReadCallback(const std::function<void(void*)>& callback, void* context)
{
    std::lock_guard<std::mutex> lock(m_nameMutex);
    auto list = std::make_shared<List>(*m_readyReadCallbacks);
    list->append(callback, context);
    m_readyReadCallbacks = std::move(list);
}

void LocalSocket::allowDirectReads()
{
    m_reader->allowClaims();
}

void LocalSocket::claimReading()
{
    m_reader->claim();
}

void LocalSocket::releaseReading()
{
    m_reader->release();
}

int64_t LocalSocket::readDirect(char* destination, int64_t maxCount, int32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    if (destination == nullptr || maxCount <= 0) {
        return 0;
    }
    const int64_t buffered = m_reader->read(destination, maxCount);
    if (buffered > 0) {
        return buffered;
    }
    // Shared, like a write: the descriptor stays open (a disconnect's
    // shutdown ends the wait below).
    std::shared_lock<std::shared_mutex> fdLock(m_fdMutex);
    if (m_fd < 0) {
        return -1;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    while (true) {
        const ssize_t n = ::recv(m_fd, destination, static_cast<size_t>(maxCount), MSG_DONTWAIT);
        if (n > 0) {
            return n;
        }
        if (n == 0) {
            return -1; // the peer closed the pipe, or it was shut down
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            m_reader->setOwnerError(errno);
            return -1;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return 0;
        }
        pollfd entry{m_fd, POLLIN, 0};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        ::poll(&entry, 1, static_cast<int>(wait.count()));
    }
}

ByteArray LocalSocket::readAllDirect()
{
    ByteArray bytes = m_reader->read();
    std::shared_lock<std::shared_mutex> fdLock(m_fdMutex);
    if (m_fd < 0) {
        return bytes;
    }
    char chunk[PipeReader::ChunkSize * 16];
    while (true) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            m_reader->setOwnerError(errno);
        }
        return bytes;
    }
}

PipeReader* LocalSocket::reader() const
{
    return m_reader.get();
}

void LocalSocket::onPipeClosed(void* self)
{
    static_cast<LocalSocket*>(self)->closeSequence();
}

void LocalSocket::onReadyRead(void* self)
{
    auto* socket = static_cast<LocalSocket*>(self);
    std::shared_ptr<const List> callbacks;
    {
        std::lock_guard<std::mutex> lock(socket->m_nameMutex);
        callbacks = socket->m_readyReadCallbacks;
    }
    callbacks->call();
}

} // namespace Kalvento
