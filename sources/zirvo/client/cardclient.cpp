#include "cardclient.h"

#include "canframeevent.h"
#include "docanframeevent.h"
#include "kalvento/zxmessagelogger.h"
#include "protocolclientcan.h"
#include "protocolclientdocan.h"
#include "protocolclienteth.h"
#include "protocolclientprop.h"

namespace zirvo {

CardEventSink::~CardEventSink() = default;

namespace {
// Set once by the layer that watches connections; read by every reconnect.
std::atomic<CardClient::ReconnectObserver> g_reconnectObserver{nullptr};
} // namespace

void CardClient::setReconnectObserver(ReconnectObserver observer)
{
    g_reconnectObserver.store(observer, std::memory_order_release);
}

void CardClient::reportReconnected()
{
    if (const ReconnectObserver observer = g_reconnectObserver.load(std::memory_order_acquire)) {
        observer(this);
    }
}

CardClient::CardClient() = default;

CardClient::~CardClient() = default;

bool CardClient::ensureConnected()
{
    return isConnected() || connect();
}

Kalvento::ByteArray CardClient::sendRequest(const Kalvento::ByteArray& request)
{
    if (request.isEmpty()) {
        return Kalvento::ByteArray();
    }
    std::lock_guard<std::mutex> guard(m_requestLock);
    ensureConnected();
    writeRequest(request);
    return readResponse();
}

void CardClient::createProtocols(uint16_t version)
{
    m_protocol = createProtocolClient(version);
    m_canProtocol = createCanProtocol(version);
    m_doCanProtocol = createDoCanProtocol(version);
    m_ethProtocol = createEthProtocol(version);
    m_propProtocol = createPropProtocol(version);
}

void CardClient::resetEventDecoder()
{
    m_events = Kalvento::ByteArray();
    m_state = 1;
    m_header = CardEventHeader();
}

void CardClient::decodeEvents(const Kalvento::ByteArray& chunk)
{
    decodeLoop(chunk, false);
}

void CardClient::decodeEventsV3(const Kalvento::ByteArray& chunk)
{
    decodeLoop(chunk, true);
}

void CardClient::decodeLoop(const Kalvento::ByteArray& chunk, bool v3)
{
    // Only the live bytes of the chunk: append(ByteArray) would also copy
    // bytes the chunk has consumed.
    m_events.append(chunk.constData(), chunk.size());
    // The events of this chunk form one batch for the sink (the device
    // lets the extension's queues wake their readers once, when it ends).
    CardEventSink* const sink = eventSink();
    struct Batch {
        explicit Batch(CardEventSink* sink)
            : sink(sink)
        {
            if (sink != nullptr) {
                sink->beginBatch();
            }
        }
        ~Batch()
        {
            if (sink != nullptr) {
                sink->endBatch();
            }
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        CardEventSink* sink;
    } batch(sink);
    const int32_t bufferedBefore = m_events.size();
    const uint32_t headerSize = v3 ? ProtocolClient::eventHeaderSizeV3() : ProtocolClient::eventHeaderSize();
    const ProtocolClient reader(v3 ? 3 : 1);

    bool goOn = true;
    // A message without body is complete once its header is read, even
    // when nothing follows it in the buffer.
    while (goOn && (!m_events.isEmpty() || (m_state == 2 && m_header.totalLength == headerSize))) {
        if (m_state == 1) {
            if (m_events.size() < static_cast<int32_t>(headerSize)) {
                break; // wait for the rest of the header
            }
            m_header = v3 ? reader.decodeEventHeaderV3(m_events) : reader.decodeEventHeader(m_events);
            if (m_header.totalLength < headerSize) {
                // A message shorter than its own header: the stream cannot
                // be cut any further. Drop what is buffered and start over
                // with the next chunk.
                ZX_DEBUG("cardclient", __LINE__, "zirvo::CardClient::decodeEvents")
                    << "corrupt event length" << static_cast<int>(m_header.totalLength) << "dropping"
                    << m_events.size() << "bytes";
                resetEventDecoder();
                return;
            }
            m_events.consume(headerSize);
            m_state = 2;
            continue;
        }

        const int64_t bodySize = static_cast<int64_t>(m_header.totalLength) - headerSize;
        bool handled = false;
        if (m_header.family == CardFamily::CanEvent && m_canProtocol && (m_canProtocol->version() >= 3) == v3) {
            // The protocol object's own decoder, which expects the header
            // size of its generation: the one this loop cut.
            CanFrameEvent decoded;
            const EventDecoding result = m_canProtocol->decodeOwnEvent(m_header, m_events, m_state, decoded);
            goOn = result != EventDecoding::Incomplete;
            if (result == EventDecoding::Decoded && sink != nullptr) {
                CardEvent event = CardEvent::ofCan(decoded);
                sink->cardEvent(event);
            }
            handled = true;
        } else if (m_header.family == CardFamily::DoCanEvent && m_doCanProtocol) {
            CardEvent event;
            std::unique_ptr<DoCanFrameEvent> decoded;
            EventDecoding result = EventDecoding::Skipped;
            if (!v3) {
                result = m_doCanProtocol->protocolClientDoCan::decodeEvent(m_header, m_events, m_state, event,
                                                                           decoded);
                handled = true;
            } else if (const auto* docan = dynamic_cast<const ProtocolClientDoCanV3*>(m_doCanProtocol.get())) {
                result = docan->decodeEvent(m_header, m_events, m_state, event, decoded);
                handled = true;
            }
            if (handled) {
                goOn = result != EventDecoding::Incomplete;
                if (result == EventDecoding::Decoded && sink != nullptr) {
                    sink->cardEvent(event);
                }
            }
        }
        if (!handled) {
            // Family 1, unknown families and families without a decoder are
            // skipped whole, once the whole body is here (skipping a partial
            // body would read its tail as the next header).
            if (m_events.size() < bodySize) {
                break;
            }
            m_events.consume(bodySize);
            m_state = 1;
        }
    }

    // Release consumed bytes: keep only the unread tail, so the buffer never
    // grows with the stream.
    if (!m_events.isEmpty() && m_events.size() < bufferedBefore) {
        m_events = Kalvento::ByteArray(m_events.constData(), m_events.size());
    }
}

} // namespace zirvo
