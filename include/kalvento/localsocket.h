#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kalvento/bytearray.h"
#include "kalvento/callbacklist.h"
#include "kalvento/export.h"

namespace Kalvento {

class PipeReader;

// Client end of one pipe to the service: an AF_UNIX stream socket named
// `serverName` in the pipe directory (see pipepath.h). Writes are
// synchronous on the caller's thread; a PipeReader thread receives.
//
// connect: a missing socket file or nobody listening fails at once; a busy
// listener (full backlog) is retried for up to 1000 ms. The pipe directory
// must be trusted (isTrustedPipeDirectory) and the peer must run as the
// same user or as root (SO_PEERCRED); otherwise the pipe counts as missing
// and connectError() tells why. Close sequence: shut the descriptor down (wakes the reader),
// join the reader thread, close the descriptor.
class KALVENTO_EXPORT LocalSocket {
public:
    enum State : int32_t {
        UnconnectedState = 0,
        ConnectingState = 1,
        ConnectedState = 2,
        ClosingState = 3,
        Unconnected = UnconnectedState,
        Connecting = ConnectingState,
        Connected = ConnectedState,
        Closing = ClosingState,
    };

    // Why the last connect failed.
    enum ConnectError : int32_t {
        NoConnectError = 0,
        PipeMissing = 1,        // no socket file, nobody listening, or a refused name
        PipeBusy = 2,           // the backlog stayed full for BusyWaitMs
        ServiceOfOtherUser = 3, // the peer runs as another user (not root)
        UntrustedDirectory = 4, // the pipe directory or a link to it is not ours
    };

    // Time a busy pipe is waited for before connect gives up.
    static constexpr int BusyWaitMs = 1000;

    LocalSocket();
    ~LocalSocket();

    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    void setServerName(const std::string& name);
    std::string serverName() const;
    // Full socket path used by the last connect (empty after a failure).
    std::string path() const;

    bool connect(const std::string& name);
    // False when already connecting or connected, or when the pipe cannot
    // be opened.
    bool connect();
    // The reason of the last failed connect (NoConnectError after a success).
    ConnectError connectError() const;
    // The close sequence; safe from any thread, including the reader's.
    void disconnect();
    State state() const;

    // Write synchronously; the count written, or -1 on failure or when the
    // socket is not open.
    int64_t write(const ByteArray& data);
    int64_t write(const char* data, int64_t count);
    // Writes like the above, but gives up once the peer has taken no byte
    // for `stallMs` (a frozen or stuck service) or `limitMs` have passed in
    // all. Returns the count written, less than `count` when it gave up; -1
    // when the socket is not open or fails before the first byte.
    int64_t write(const char* data, int64_t count, int32_t stallMs, int32_t limitMs);

    // Every byte received and not yet read (maybe none).
    ByteArray read();
    // Up to `maxCount` received bytes; returns how many.
    int64_t read(char* destination, int64_t maxCount);
    int64_t bytesAvailable() const;
    bool waitForReadyRead(int32_t timeoutMs);

    // Reading on the caller's thread, for a pipe whose answers a caller
    // waits for: allowDirectReads once, before the first connect; then
    // between claimReading and releaseReading the reader thread receives
    // nothing and the claiming thread reads with readDirect /
    // readAllDirect, without a hand-over from the reader thread. The reader
    // still notices the peer leaving, and closes the socket once the claim
    // is released. Claims span reconnections.
    void allowDirectReads();
    void claimReading();
    void releaseReading();
    // Up to `maxCount` bytes: those already received first, else what the
    // pipe delivers within `timeoutMs`. Returns how many; 0 when nothing came
    // in time; -1 when the pipe is closed (by the peer or a disconnect),
    // failed or not open.
    int64_t readDirect(char* destination, int64_t maxCount, int32_t timeoutMs);
    // Every byte received and every byte the pipe holds now, without
    // waiting.
    ByteArray readAllDirect();

    // Called on the reader thread each time data has arrived. Safe to call
    // at any time: the reader walks a snapshot of the list.
    void registerReadyReadCallback(const std::function<void(void*)>& callback, void* context);

    // The reader behind this socket (for owners that need its callbacks).
    PipeReader* reader() const;

private:
    static void onPipeClosed(void* self);
    static void onReadyRead(void* self);
    void closeSequence();
    int openSocket(const std::string& path, ConnectError& error);
    // The first 1.6.11 signature, kept for the published ABI: the same
    // connect, without the reason of a failure.
    int openSocket(const std::string& path);

    // The layout of the first 1.6.11 release, which applications built
    // against it rely on: state added since lives beside the object (see
    // localsocket.cpp), never here.
    std::string m_serverName; // guarded by m_nameMutex
    std::string m_path;       // guarded by m_nameMutex
    std::atomic<int32_t> m_state{UnconnectedState};
    std::shared_ptr<const CallbackList<void(void*)>> m_readyReadCallbacks; // m_nameMutex
    std::unique_ptr<PipeReader> m_reader;
    int m_fd = -1; // guarded by m_fdMutex
    mutable std::mutex m_nameMutex;
    // Shared for writes and shutdown, exclusive to install or close m_fd, so
    // the descriptor is never closed (and its number reused) under a write.
    mutable std::shared_mutex m_fdMutex;
    // Serialises connect and the close sequence (never held while joining).
    std::mutex m_connectMutex;
    std::condition_variable m_closeDone;
    bool m_closing = false; // guarded by m_connectMutex
};

} // namespace Kalvento
