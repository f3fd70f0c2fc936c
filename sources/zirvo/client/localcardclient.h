#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cardclient.h"

namespace Kalvento {
class LocalSocket;
}

namespace zirvo {

// Card client over two local pipes: prefix + product + serial (commands)
// and the same + ".events" (events).
//
// Threads: requests run on application threads, one exchange at a time
// under the request lock. The exchange's own thread reads its answer from
// the command pipe: writeRequest claims the pipe from its reader thread and
// readResponse releases it, so the answer needs no hand-over between
// threads. Between exchanges the command pipe's reader thread takes what
// comes (the rest of an answer a request gave up on, kept for the next
// request to drop) and notices the service leaving. The events pipe's
// reader thread decodes and delivers events (readEvents).
class LocalCardClient : public CardClient {
public:
    LocalCardClient(const std::string& productNumber, const std::string& serialNumber, int32_t version);
    ~LocalCardClient() override;

    // Connects whichever of the two pipes is not connected (the events
    // handler is registered once, at construction). False when a pipe fails
    // or the client is retired.
    bool connect() override;
    bool isConnected() const override;
    // Also reconnects when only the events pipe was lost.
    bool ensureConnected() override;
    // Claims the command pipe for this thread (until readResponse) and puts
    // it back in step (see resynchronise), then writes within the exchange's
    // limits; a request written in part closes
    // the command pipe, since the service would read its tail as the start
    // of the next request.
    int32_t writeRequest(const Kalvento::ByteArray& request) override;
    // Reads one answer whole, to the end its own layout gives, however many
    // reads it takes. The first byte must come within two 500 ms tries and
    // every further piece within the same time after the one before, all of
    // it within exchangeLimitMs. On giving up, returns what arrived (maybe
    // nothing) and leaves the rest to be dropped before the next request.
    // Reads on the calling thread, then gives the pipe back to its reader
    // thread.
    Kalvento::ByteArray readResponse() override;
    void close() override;
    void releaseFinishedReaders() override;

    // Events-thread handler: reads what is buffered and cuts it.
    void readEvents();

    const std::string& cardName() const { return m_cardName; }
    uint16_t version() const { return m_version; }
    bool eventsConnected() const;
    // Unread bytes on the command pipe (a late answer, for instance).
    int64_t bufferedResponseBytes() const;

    // True on the events thread of `client` while it is delivering events.
    static bool onEventsThreadOf(const CardClient* client);
    // True on the events thread of any card client.
    static bool onAnyEventsThread();

    // Time-outs of readResponse: tries x wait (ms).
    static constexpr int responseTries = 2;
    static constexpr int responseWaitMs = 500;
    // The longest the service may make no progress (take request bytes,
    // deliver answer bytes) before an exchange gives up.
    static constexpr int progressWaitMs = responseTries * responseWaitMs;
    // The longest one exchange (writing the request and reading its answer)
    // may take in all, however steadily a peer trickles.
    static constexpr int exchangeLimitMs = 30000;

private:
    static void onEventsData(void* self);
    // readResponse's work, under the claim.
    Kalvento::ByteArray readAnswer();
    // Before a request is written: drops the rest of an answer whose request
    // gave up, when its end can be found among the bytes received; otherwise
    // closes and reconnects the command pipe, so that no byte of it can be
    // taken for a later answer. Bytes that belong to no answer are dropped.
    void resynchronise();
    // Closes the command pipe, drops what it had buffered and connects it
    // again. Under the request lock.
    bool reconnectCommand();
    // Drops what is buffered on the command pipe (debug line when any).
    void dropStaleBytes();

    std::unique_ptr<Kalvento::LocalSocket> m_command;
    std::unique_ptr<Kalvento::LocalSocket> m_eventsSocket;
    std::string m_cardName;
    uint16_t m_version;
    std::mutex m_connectLock; // serialises connect and close
    // Bumped each time the events pipe is connected anew; the events thread
    // resets its decoder when it sees a new value.
    std::atomic<uint32_t> m_eventsGeneration{0};
    // The events pipe was connected before (under m_connectLock): a new
    // connection of it is a reconnection, reported to the observer.
    bool m_eventsConnectedOnce = false;
    uint32_t m_seenGeneration = 0; // events thread only
    // Bumped each time the command pipe is connected anew (under
    // m_connectLock); an owed answer belongs to one connection.
    std::atomic<uint32_t> m_commandGeneration{0};

    // Exchange state, touched only inside sendRequest (under m_requestLock):
    // whether the last request went out whole, when its exchange began, and
    // the answer owed by a request that gave up before its answer was whole
    // (the bytes of it already read, and the connection it belongs to).
    bool m_requestWritten = false;
    std::chrono::steady_clock::time_point m_exchangeStart{};
    bool m_answerOwed = false;
    Kalvento::ByteArray m_lateAnswer;
    uint32_t m_owedGeneration = 0;
};

} // namespace zirvo
