#include "kalvento/pipereader.h"

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "kalvento/synchandler.h"
#include "kalvento/zxmessagelogger.h"

namespace Kalvento {

// One connection's reader loop: its descriptor and its own stop flag, so a
// loop that is still finishing never acts on a later connection.
struct PipeReader::Run {
    explicit Run(Handle h)
        : handle(h) { }
    ~Run()
    {
        if (epoll >= 0) {
            ::close(epoll);
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    const Handle handle;
    std::atomic<bool> stop{false};
    // The claimable loop's epoll set, holding `handle` alone (-1 otherwise).
    int epoll = -1;

    // Set by the thread as its very last use of the reader, so that whoever
    // must outlive it (the destructor, the next connection) can wait for it
    // also when the thread detached itself.
    void finish()
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    }
    void waitFinished()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return finished; });
    }

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false; // guarded by mutex
};

namespace {

// The reader whose thread is running on this thread, if any.
thread_local const PipeReader* t_currentReader = nullptr;

using List = CallbackList<void(void*)>;

// The ready signal together with the claim state. PipeReader keeps the
// layout of its first 1.6.11 release, so the claim state added since lives
// in the object its m_readySignal already pointed to.
class ReaderState final : public SyncHandler {
public:
    // Claims: set before any thread runs, then read-only.
    bool claimable = false;
    // Guards `claimed` and, in the claimable loop, each receive together
    // with the storing of its bytes, so that a claim never overtakes a chunk.
    std::mutex mutex;
    std::condition_variable released;
    bool claimed = false;           // guarded by mutex
    std::atomic<int> ownerError{0}; // an error the owner met, for the thread to report
};

ReaderState& claims(const std::unique_ptr<SyncObject>& signal)
{
    return static_cast<ReaderState&>(*signal);
}

void callSafely(const std::shared_ptr<const List>& list)
{
    if (!list) {
        return;
    }
    // An exception must not end the reader thread (and with it the process).
    try {
        list->call();
    } catch (...) {
    }
}

} // namespace

PipeReader::PipeReader(int64_t bufferCapacity)
    : m_readySignal(std::make_unique<ReaderState>()),
      m_buffer(std::make_unique<ReceiveBuffer>(bufferCapacity)),
      m_readyReadCallbacks(std::make_shared<const List>()),
      m_pipeClosedCallbacks(std::make_shared<const List>())
{
}

PipeReader::~PipeReader()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readyReadCallbacks = std::make_shared<const List>();
        m_pipeClosedCallbacks = std::make_shared<const List>();
    }
    stop();
    join();
    m_buffer->clear();
}

void PipeReader::setHandle(Handle handle)
{
    ReaderState& state = claims(m_readySignal);
    if (isReaderThread()) {
        // Reconnected from a callback on the old reader thread: that loop
        // ends by its own stop flag once the callback returns.
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (m_thread) {
            m_thread->detach();
            m_thread.reset();
        }
    } else {
        join();
    }
    m_handle.store(handle);
    m_readySignal->reset();
    m_buffer->resume();
    state.ownerError.store(0);
    auto run = std::make_shared<Run>(handle);
    std::unique_lock<std::mutex> claimLock(state.mutex, std::defer_lock);
    if (state.claimable) {
        // Registered with the interest the claim state asks for, under the
        // claim lock, so that a claim made meanwhile is not missed.
        claimLock.lock();
        run->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (run->epoll >= 0) {
            watch(*run, EPOLL_CTL_ADD);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_run = run;
    }
    if (claimLock.owns_lock()) {
        claimLock.unlock();
    }
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_thread = std::make_unique<std::thread>(&PipeReader::execute, this, run);
}

PipeReader::Handle PipeReader::handle() const
{
    return m_handle.load();
}

void PipeReader::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_run) {
            m_run->stop.store(true);
        }
    }
    m_buffer->interrupt();
    {
        // Ends a wait for the end of a claim (after its check, not before).
        std::lock_guard<std::mutex> lock(claims(m_readySignal).mutex);
    }
    claims(m_readySignal).released.notify_all();
}

void PipeReader::join()
{
    if (isReaderThread()) {
        return;
    }
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        thread = std::move(m_thread);
    }
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        run = m_run;
    }
    if (thread && thread->joinable()) {
        thread->join();
    }
    // A thread that ended on its own has detached itself: wait until it no
    // longer uses this reader.
    if (run) {
        run->waitFinished();
    }
}

bool PipeReader::isReaderThread() const
{
    return t_currentReader == this;
}

bool PipeReader::isRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_run && !m_run->stop.load();
}

ByteArray PipeReader::read()
{
    const int64_t count = m_buffer->available();
    if (count <= 0) {
        return ByteArray();
    }
    ByteArray bytes;
    bytes.resize(count);
    const int64_t got = m_buffer->read(bytes.data(), count);
    bytes.resize(got);
    return bytes;
}

int64_t PipeReader::read(char* destination, int64_t maxCount)
{
    return m_buffer->read(destination, maxCount);
}

int64_t PipeReader::bytesAvailable() const
{
    return m_buffer->available();
}

bool PipeReader::waitForReadyRead(int32_t timeoutMs)
{
    m_readySignal->reset();
    return m_readySignal->wait(timeoutMs);
}

void PipeReader::allowClaims()
{
    claims(m_readySignal).claimable = true;
}

void PipeReader::watch(const Run& run, int operation) const
{
    // Hang-ups and errors are reported whatever the interest.
    epoll_event event{};
    event.events = claims(m_readySignal).claimed ? EPOLLRDHUP : (EPOLLIN | EPOLLRDHUP);
    event.data.fd = run.handle;
    // Fails harmlessly for a run whose descriptor is already closed.
    ::epoll_ctl(run.epoll, operation, run.handle, &event);
}

void PipeReader::claim()
{
    ReaderState& state = claims(m_readySignal);
    std::lock_guard<std::mutex> claimLock(state.mutex);
    if (state.claimed || !state.claimable) {
        return;
    }
    state.claimed = true;
    // Taking the lock also waits out a receive in progress: from here on
    // every byte still to come is the owner's to read. The interest is
    // dropped so that the thread does not even wake for the owner's bytes.
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        run = m_run;
    }
    if (run && run->epoll >= 0) {
        watch(*run, EPOLL_CTL_MOD);
    }
}

void PipeReader::release()
{
    ReaderState& state = claims(m_readySignal);
    {
        std::lock_guard<std::mutex> claimLock(state.mutex);
        if (!state.claimed) {
            return;
        }
        state.claimed = false;
        std::shared_ptr<Run> run;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            run = m_run;
        }
        if (run && run->epoll >= 0) {
            watch(*run, EPOLL_CTL_MOD); // bytes already waiting wake the thread at once
        }
    }
    state.released.notify_all();
}

bool PipeReader::claimed() const
{
    std::lock_guard<std::mutex> claimLock(claims(m_readySignal).mutex);
    return claims(m_readySignal).claimed;
}

void PipeReader::setOwnerError(int errorCode)
{
    claims(m_readySignal).ownerError.store(errorCode);
}

void PipeReader::registerReadyReadCallback(const std::function<void(void*)>& callback, void* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto list = std::make_shared<List>(*m_readyReadCallbacks);
    list->append(callback, context);
    m_readyReadCallbacks = std::move(list);
}

void PipeReader::registerPipeClosedCallback(const std::function<void(void*)>& callback, void* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto list = std::make_shared<List>(*m_pipeClosedCallbacks);
    list->append(callback, context);
    m_pipeClosedCallbacks = std::move(list);
}

std::shared_ptr<const List> PipeReader::snapshot(const std::shared_ptr<const List>& list) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return list;
}

void PipeReader::execute(std::shared_ptr<Run> run)
{
    ReaderState& state = claims(m_readySignal);
    t_currentReader = this;
    char chunk[ChunkSize];
    if (state.claimable) {
        executeClaimable(run);
    }
    while (!state.claimable && !run->stop.load()) {
        ssize_t n = ::recv(run->handle, chunk, sizeof chunk, 0);
        if (n > 0) {
            // A full chunk means the peer may have written more: take the
            // chunks the pipe already holds (GatherChunks in all at most)
            // before calling the ready-read callbacks, so that a burst costs
            // the owner one call, and its readers one wake-up, instead of
            // one per chunk. A short chunk, an empty pipe or a full buffer
            // ends the gathering; an error or the end of the pipe is left
            // for the next blocking receive to report.
            for (int gathered = 1; n == ChunkSize && gathered < GatherChunks; ++gathered) {
                if (m_buffer->room() < n || m_buffer->write(chunk, n) != n) {
                    break;
                }
                n = ::recv(run->handle, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n <= 0) {
                    n = 0;
                    break;
                }
            }
            if (n > 0) {
                readSuccess(chunk, n, *run);
            } else {
                m_readySignal->set();
                callSafely(snapshot(m_readyReadCallbacks));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The owner's close sequence shuts the descriptor down after asking
        // for a stop: that wake-up is not an error.
        if (run->stop.load()) {
            break;
        }
        // 0 bytes: the peer closed the pipe.
        readError(n == 0 ? EPIPE : errno, *run);
        break;
    }
    t_currentReader = nullptr;
    {
        // Nobody may be left to join a thread that ended because the pipe
        // closed (its socket can live on unused), so such a thread detaches
        // itself; an owner already joining it keeps the thread object.
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (m_thread && m_thread->get_id() == std::this_thread::get_id()) {
            m_thread->detach();
            m_thread.reset();
        }
    }
    run->finish(); // the last use of this reader
}

void PipeReader::executeClaimable(const std::shared_ptr<Run>& run)
{
    ReaderState& state = claims(m_readySignal);
    char chunk[ChunkSize];
    if (run->epoll < 0) {
        readError(errno != 0 ? errno : EMFILE, *run);
        return;
    }
    while (!run->stop.load()) {
        // Full: wait until the owner has read some (the peer waits meanwhile).
        if (m_buffer->room() <= 0) {
            m_buffer->waitForRoom(); // false only once stopped
            continue;
        }
        epoll_event event{};
        const int ready = ::epoll_wait(run->epoll, &event, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (run->stop.load()) {
            break;
        }
        if (ready < 0) {
            readError(errno, *run);
            break;
        }
        ssize_t n = 0;
        int error = 0;
        {
            std::unique_lock<std::mutex> claimLock(state.mutex);
            if (state.claimed) {
                // Woken by a hang-up, or by bytes that came just before the
                // claim: they are the owner's. Look again once it lets go.
                state.released.wait(claimLock, [&] { return !state.claimed || run->stop.load(); });
                continue;
            }
            // Only this thread stores, so the room can only grow: the chunk
            // fits whole, and is stored before a claim can begin.
            const int64_t room = std::min<int64_t>(m_buffer->room(), ChunkSize);
            n = ::recv(run->handle, chunk, static_cast<size_t>(room), MSG_DONTWAIT);
            error = errno;
            if (n > 0) {
                m_buffer->write(chunk, n);
            }
        }
        if (n > 0) {
            m_readySignal->set();
            callSafely(snapshot(m_readyReadCallbacks));
            continue;
        }
        if (n < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) {
            continue;
        }
        if (run->stop.load()) {
            break;
        }
        // 0 bytes: the peer closed the pipe (maybe seen first by an owner,
        // who then took the error code with it).
        const int ownerError = state.ownerError.exchange(0);
        readError(n == 0 ? (ownerError != 0 ? ownerError : EPIPE) : error, *run);
        break;
    }
}

void PipeReader::readSuccess(const char* data, int64_t count, const Run& run)
{
    while (count > 0) {
        const int64_t stored = m_buffer->write(data, count);
        if (stored > 0) {
            data += stored;
            count -= stored;
            m_readySignal->set();
            callSafely(snapshot(m_readyReadCallbacks));
        }
        // Full: wait until the owner has read some (the peer waits meanwhile).
        if (count > 0 && (run.stop.load() || !m_buffer->waitForRoom())) {
            return;
        }
    }
}

void PipeReader::readError(int errorCode, Run& run)
{
    ZX_DEBUG("pipereader", 219, "Kalvento::PipeReader::readError") << "read error" << errorCode;
    if (errorCode != 0) {
        run.stop.store(true);
        callSafely(snapshot(m_pipeClosedCallbacks));
    }
}

} // namespace Kalvento
