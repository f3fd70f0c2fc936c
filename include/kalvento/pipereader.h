#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "kalvento/bytearray.h"
#include "kalvento/callbacklist.h"
#include "kalvento/export.h"

namespace Kalvento {

class SyncObject;

// Circular buffer of received bytes, fixed capacity (1 MiB by default).
// It never overwrites unread bytes: `write` stores only what fits and
// `waitForRoom` lets the producer wait until the consumer has read some.
// One mutex guards the positions and the storage.
class KALVENTO_EXPORT ReceiveBuffer {
public:
    static constexpr int64_t DefaultCapacity = 0x100000;

    explicit ReceiveBuffer(int64_t capacity = DefaultCapacity);
    ~ReceiveBuffer();

    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    int64_t capacity() const { return m_capacity; }
    // Number of unread bytes.
    int64_t available() const;
    // Free room for `write`.
    int64_t room() const;
    // Stores up to `count` bytes (as many as there is room for), wrapping at
    // the end of the storage; returns how many were stored. Null or a count
    // of 0 or less store nothing.
    int64_t write(const char* data, int64_t count);
    // Moves up to `maxCount` unread bytes to `destination` in the order they
    // were written; returns how many. Null gives 0.
    int64_t read(char* destination, int64_t maxCount);
    // Blocks until there is room or `interrupt` was called; returns true
    // when there is room.
    bool waitForRoom();
    // Ends every current and future `waitForRoom` until `resume`.
    void interrupt();
    void resume();
    // Drops every unread byte and zeroes the storage.
    void clear();

private:
    const int64_t m_capacity;
    int64_t m_readPosition = 0;  // guarded by m_mutex
    int64_t m_writePosition = 0; // guarded by m_mutex
    int64_t m_count = 0;         // unread bytes; guarded by m_mutex
    bool m_interrupted = false;  // guarded by m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_roomChanged;
    std::unique_ptr<char[]> m_storage; // guarded by m_mutex
};

// The reader thread behind a LocalSocket: blocks in recv on the pipe
// descriptor, stores each chunk (up to 1024 bytes) in its ReceiveBuffer,
// signals waiters and calls the ready-read callbacks. When the peer closes
// the pipe or a read fails (and no stop was asked for), it writes "read
// error" with the error code and calls the pipe-closed callbacks.
// When the buffer is full the thread waits for room (or for stop), so a
// fast peer is slowed down instead of data being lost.
class KALVENTO_EXPORT PipeReader {
public:
    using Handle = int; // the pipe's file descriptor; -1 for none
    static constexpr int64_t ChunkSize = 1024;
    // Chunks taken from a pipe that already holds them before the ready-read
    // callbacks run.
    static constexpr int GatherChunks = 32;

    explicit PipeReader(int64_t bufferCapacity = ReceiveBuffer::DefaultCapacity);
    // Joins a reader thread that is still around (the owner must have
    // stopped it and woken its read first). Not allowed on the reader thread.
    virtual ~PipeReader();

    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Stores the descriptor, resets the ready signal and starts a reader
    // thread on it. A previous thread is joined first.
    void setHandle(Handle handle);
    Handle handle() const;
    // Asks the loop to end; does not interrupt a recv in progress (the owner
    // shuts the descriptor down for that). Also ends a wait for room.
    void stop();
    // Waits for the reader thread to end (not from the reader thread itself).
    void join();
    // True when called on this reader's thread.
    bool isReaderThread() const;
    // True while a reader thread runs its loop.
    bool isRunning() const;

    // Every buffered byte (maybe none).
    ByteArray read();
    // Up to `maxCount` buffered bytes; returns how many.
    int64_t read(char* destination, int64_t maxCount);
    int64_t bytesAvailable() const;
    // Resets the ready signal, then waits for the next chunk.
    bool waitForReadyRead(int32_t timeoutMs);

    // Lets an owner take the pipe over from time to time (call before the
    // first setHandle). The thread then waits for the descriptor to become
    // readable (epoll) and receives without blocking, so that an owner can
    // claim the pipe between two chunks.
    void allowClaims();
    // While claimed, the thread receives nothing: the claiming thread reads
    // the descriptor itself (after the bytes buffered here), with no
    // hand-over to wait for. The peer hanging up is still seen, and reported
    // (pipe-closed callbacks) once the claim is released. Claims span
    // reconnections: a thread started while claimed starts idle.
    void claim();
    void release();
    bool claimed() const;
    // The owner met this error code on the descriptor during a claim: the
    // thread reports it instead of a plain end of the pipe.
    void setOwnerError(int errorCode);

    // Registration is safe at any time: the thread walks a snapshot.
    void registerReadyReadCallback(const std::function<void(void*)>& callback, void* context);
    void registerPipeClosedCallback(const std::function<void(void*)>& callback, void* context);

private:
    struct Run;
    void execute(std::shared_ptr<Run> run);
    void executeClaimable(const std::shared_ptr<Run>& run);
    // epoll interest for the current claim state. Under the claim mutex.
    void watch(const Run& run, int operation) const;
    void readSuccess(const char* data, int64_t count, const Run& run);
    void readError(int errorCode, Run& run);
    std::shared_ptr<const CallbackList<void(void*)>> snapshot(
        const std::shared_ptr<const CallbackList<void(void*)>>& list) const;

    // The layout of the first 1.6.11 release, which applications built
    // against it rely on: state added since lives in the private object
    // behind m_readySignal (see pipereader.cpp), never here.
    std::atomic<Handle> m_handle{-1};
    std::unique_ptr<SyncObject> m_readySignal;                              // thread-safe itself; also holds the claim state
    std::unique_ptr<std::thread> m_thread;                                  // guarded by m_threadMutex
    std::shared_ptr<Run> m_run;                                             // current run; guarded by m_mutex
    mutable std::mutex m_mutex;                                             // guards m_run and the callback lists
    mutable std::mutex m_threadMutex;                                       // guards m_thread
    std::unique_ptr<ReceiveBuffer> m_buffer;                                // thread-safe itself
    std::shared_ptr<const CallbackList<void(void*)>> m_readyReadCallbacks;  // m_mutex
    std::shared_ptr<const CallbackList<void(void*)>> m_pipeClosedCallbacks; // m_mutex
};

} // namespace Kalvento
