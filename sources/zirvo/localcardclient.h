#pragma once

#include <atomic>
#include <condition_variable>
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
    int32_t writeRequest(const Kalvento::ByteArray& request) override;
    // Up to two 500 ms tries; bytes already received end the wait at once.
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

private:
    static void onCommandData(void* self);
    static void onEventsData(void* self);
    // Waits until the command pipe holds unread bytes; true when it does.
    // Bytes already received end the wait at once.
    bool waitForResponse(int32_t timeoutMs);

    std::unique_ptr<Kalvento::LocalSocket> m_command;
    std::unique_ptr<Kalvento::LocalSocket> m_eventsSocket;
    std::string m_cardName;
    uint16_t m_version;
    std::mutex m_connectLock; // serialises connect and close
    // Signalled by the command pipe's reader after each chunk.
    std::mutex m_dataLock;
    std::condition_variable m_dataArrived;
    // Bumped each time the events pipe is connected anew; the events thread
    // resets its decoder when it sees a new value.
    std::atomic<uint32_t> m_eventsGeneration{0};
    uint32_t m_seenGeneration = 0; // events thread only
};

} // namespace zirvo
