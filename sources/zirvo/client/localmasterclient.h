#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "masterclient.h"
#include "mastereventsink.h"

namespace Kalvento {
class LocalSocket;
}

namespace zirvo {

class LocalCardClient;

// Master client over two local pipes: prefix + "muxdll.service" (handshake,
// then requests) and the same + ".events" (device events).
//
// Threads: connect and the exchanges run on application threads, which read
// their answers themselves (a claim of the command pipe from the request
// until its answer); a successful connect reports serviceConnected to the
// sink on that thread.
// The events pipe is read on its own reader thread, which decodes each
// device event and hands it to the sink's deviceEvent.
class LocalMasterClient : public MasterClient {
public:
    static constexpr uint16_t magic = 0x1957;
    static constexpr int32_t handshakeWaitMs = 1000;
    static constexpr int32_t responseWaitMs = 2000;
    // Largest piece an answer is read in.
    static constexpr int32_t readPieceSize = 4096;

    // `sink` learns of each connection and receives the device events;
    // without one (tests of the channel alone) events are decoded and
    // dropped and nothing is rebuilt.
    explicit LocalMasterClient(MasterEventSink* sink = nullptr);
    ~LocalMasterClient() override;

    bool connect() override;
    bool isConnected() const override;
    bool ensureConnected() override;
    int32_t writeRequest(const Kalvento::ByteArray& request) override;
    Kalvento::ByteArray readResponse() override;

    // A new, unconnected card client for a device.
    std::unique_ptr<LocalCardClient> createCardClient(const std::string& productNumber,
                                                      const std::string& serialNumber, int32_t version);

    bool eventsConnected() const;
    // Joins reader threads of pipes the service closed; live ones stay.
    void releaseFinishedReaders();

private:
    bool handshake();
    // Reads on this thread until `count` bytes are here or the time is up;
    // returns what came by then, with every further byte already there.
    Kalvento::ByteArray readAtLeast(int32_t count, int32_t timeoutMs);
    // Under the claim: appends to `bytes` until it holds `count` bytes
    // (never more); false when the pipe closed or no byte came for
    // `timeoutMs`.
    bool readUpTo(Kalvento::ByteArray& bytes, int32_t count, int32_t timeoutMs);
    // Under the claim: one whole answer, as its length field says.
    Kalvento::ByteArray readAnswer();
    // Writes on the command pipe, giving up when the service takes nothing
    // within the answer time (see LocalSocket::write).
    int64_t writeBounded(const Kalvento::ByteArray& bytes);
    static void onEventsData(void* self);
    void readEvents();
    void handleEvent(const Kalvento::ByteArray& message);

    MasterEventSink* m_sink; // not owned; outlives this client
    std::unique_ptr<Kalvento::LocalSocket> m_command;
    std::unique_ptr<Kalvento::LocalSocket> m_events;
    // Bumped at each events connection; the events thread drops a partial
    // message left from the previous one when it sees a new value.
    std::atomic<uint32_t> m_eventsGeneration{0};
    uint32_t m_seenGeneration = 0;     // events thread only
    Kalvento::ByteArray m_eventBuffer; // events thread only
};

} // namespace zirvo
