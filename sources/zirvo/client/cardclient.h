#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cardeventsink.h"
#include "kalvento/bytearray.h"
#include "protocolclient.h"

namespace zirvo {

class protocolClientCan;
class protocolClientDoCan;
class ProtocolClientEth;
class protocolClientProp;

// The library's connection to one device through the service: carries every
// request of the device's buses (one exchange at a time) and cuts the event
// stream into messages for the CAN and DoCAN decoders, whose events it hands
// to its event sink.
//
// Threads: sendRequest runs on any thread, one exchange at a time under
// m_requestLock. The events side (decodeEvents, decodeEventsV3 and the sink
// calls) runs on the events thread only. The sink is installed before the
// events thread starts (the Device does so before connecting) and must
// outlive it; without one, decoded events are dropped.
class CardClient {
public:
    CardClient();
    virtual ~CardClient();

    CardClient(const CardClient&) = delete;
    CardClient& operator=(const CardClient&) = delete;

    // True when both pipes are connected.
    virtual bool connect() = 0;
    // True when the command pipe is connected.
    virtual bool isConnected() const = 0;
    // isConnected, or else connect.
    virtual bool ensureConnected();
    // Writes the request; returns its size whatever the write did.
    virtual int32_t writeRequest(const Kalvento::ByteArray& request) = 0;
    virtual Kalvento::ByteArray readResponse() = 0;

    // One whole exchange under the request lock. An empty request gives an
    // empty response at once; otherwise ensureConnected, writeRequest,
    // readResponse. May return an empty response (no answer).
    Kalvento::ByteArray sendRequest(const Kalvento::ByteArray& request);

    // Closes both pipes and waits for their reader threads. Must not be
    // called from this client's own events thread.
    virtual void close() { }
    // Joins reader threads that ended because the service closed a pipe;
    // leaves live connections alone, so it never waits on a callback.
    virtual void releaseFinishedReaders() { }

    // A retired client refuses to connect (its Device was dropped from the
    // directory); `setRetired(false)` allows connecting again.
    void setRetired(bool retired) { m_retired.store(retired); }
    bool retired() const { return m_retired.load(); }

    // The process's observer of reconnections (null: none). It is called
    // when a client whose pipes were up once has its events pipe connected
    // anew: the service went away or restarted, so events may have been
    // missed, whichever caller (a request, the directory, a watch) found the
    // pipes down. Called on the thread that reconnected, maybe inside a
    // request (the request lock held): it must make no request.
    using ReconnectObserver = void (*)(CardClient* client);
    static void setReconnectObserver(ReconnectObserver observer);

    ProtocolClient* protocol() const { return m_protocol.get(); }
    protocolClientCan* canProtocol() const { return m_canProtocol.get(); }
    protocolClientDoCan* doCanProtocol() const { return m_doCanProtocol.get(); }
    ProtocolClientEth* ethProtocol() const { return m_ethProtocol.get(); }
    protocolClientProp* propProtocol() const { return m_propProtocol.get(); }

    // The receiver of the decoded events, not owned (null: none).
    void setEventSink(CardEventSink* sink) { m_sink.store(sink, std::memory_order_release); }
    CardEventSink* eventSink() const { return m_sink.load(std::memory_order_acquire); }

    // Event cutting for versions 1/2 (8-byte header) and 3 (12-byte header).
    // Run only on the events thread (or a test's single thread).
    void decodeEvents(const Kalvento::ByteArray& chunk);
    void decodeEventsV3(const Kalvento::ByteArray& chunk);

    // Live bytes kept in the events buffer (for tests and diagnostics;
    // events thread only).
    int32_t bufferedEventBytes() const { return m_events.size(); }

protected:
    // Creates the protocol objects for `version` (null for unknown ones).
    void createProtocols(uint16_t version);
    // Tells the reconnect observer, if any, that this client reconnected.
    void reportReconnected();
    // Forgets buffered event bytes and any half-read message: the events
    // pipe was connected anew. Events thread only.
    void resetEventDecoder();

    std::unique_ptr<ProtocolClient> m_protocol;
    std::mutex m_requestLock; // one write-then-read exchange at a time
    std::unique_ptr<protocolClientCan> m_canProtocol;
    std::unique_ptr<protocolClientDoCan> m_doCanProtocol;
    std::unique_ptr<ProtocolClientEth> m_ethProtocol;
    std::unique_ptr<protocolClientProp> m_propProtocol;

private:
    void decodeLoop(const Kalvento::ByteArray& chunk, bool v3);

    // Events-thread state: touched only by decodeEvents / decodeEventsV3.
    Kalvento::ByteArray m_events;
    int32_t m_state = 1; // 1 header expected, 2 body of m_header expected
    CardEventHeader m_header;

    std::atomic<bool> m_retired{false};
    std::atomic<CardEventSink*> m_sink{nullptr};
};

} // namespace zirvo
