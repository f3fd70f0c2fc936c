#include "localcardclient.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "cardanswer.h"
#include "globalclientname.h"
#include "kalvento/localsocket.h"
#include "kalvento/zxmessagelogger.h"

namespace zirvo {

namespace {
// The card client whose events the current thread is delivering.
thread_local const CardClient* t_deliveringClient = nullptr;

// The most one read of an answer takes from the command pipe.
constexpr size_t readPieceSize = 256 * 1024;

uint16_t toVersion(int32_t version)
{
    return (version >= 0 && version <= 0xFFFF) ? static_cast<uint16_t>(version) : 0;
}
} // namespace

LocalCardClient::LocalCardClient(const std::string& productNumber, const std::string& serialNumber, int32_t version)
    : m_command(std::make_unique<Kalvento::LocalSocket>()),
      m_eventsSocket(std::make_unique<Kalvento::LocalSocket>()),
      m_cardName(productNumber + serialNumber),
      m_version(toVersion(version))
{
    createProtocols(m_version);
    const std::string prefix = globalClientName::instance()->clientName();
    // The socket refuses names that are not a single plain path component.
    m_command->setServerName(prefix + m_cardName);
    m_eventsSocket->setServerName(prefix + m_cardName + ".events");
    // Set once, before any reader thread exists; the sockets keep them
    // across reconnections. The events handler decodes on the events
    // thread; each exchange reads its answer on its own thread (see
    // writeRequest), so the command pipe needs no handler.
    m_eventsSocket->registerReadyReadCallback(&LocalCardClient::onEventsData, this);
    m_command->allowDirectReads();
}

LocalCardClient::~LocalCardClient()
{
    m_eventsSocket.reset();
    m_command.reset();
}

bool LocalCardClient::connect()
{
    if (retired()) {
        return false;
    }
    bool reconnected = false;
    {
        std::lock_guard<std::mutex> guard(m_connectLock);
        if (m_command->state() != Kalvento::LocalSocket::Connected) {
            // Whatever the lost connection left buffered belongs to no request
            // of the new one.
            m_command->read();
            m_commandGeneration.fetch_add(1);
            if (!m_command->connect()) {
                return false;
            }
        }
        if (m_eventsSocket->state() != Kalvento::LocalSocket::Connected) {
            m_eventsGeneration.fetch_add(1);
            if (!m_eventsSocket->connect()) {
                return false;
            }
            reconnected = m_eventsConnectedOnce;
            m_eventsConnectedOnce = true;
        }
    }
    // Outside the connect lock: the observer may look at the pipes' states.
    if (reconnected) {
        reportReconnected();
    }
    return true;
}

bool LocalCardClient::isConnected() const
{
    return m_command->state() == Kalvento::LocalSocket::Connected;
}

bool LocalCardClient::eventsConnected() const
{
    return m_eventsSocket->state() == Kalvento::LocalSocket::Connected;
}

int64_t LocalCardClient::bufferedResponseBytes() const
{
    return m_command->bytesAvailable();
}

bool LocalCardClient::ensureConnected()
{
    if (isConnected() && eventsConnected()) {
        return true;
    }
    return connect();
}

void LocalCardClient::dropStaleBytes()
{
    const Kalvento::ByteArray stale = m_command->readAllDirect();
    if (!stale.isEmpty()) {
        ZX_DEBUG("localcardclient", __LINE__, "zirvo::LocalCardClient::writeRequest")
            << "dropping" << stale.size() << "late bytes on" << m_cardName;
    }
}

bool LocalCardClient::reconnectCommand()
{
    std::lock_guard<std::mutex> guard(m_connectLock);
    m_command->disconnect();
    m_command->read(); // the reader has ended: this is all the old connection left
    m_commandGeneration.fetch_add(1);
    return m_command->connect();
}

void LocalCardClient::resynchronise()
{
    const bool owed = m_answerOwed && m_owedGeneration == m_commandGeneration.load();
    m_answerOwed = false;
    Kalvento::ByteArray late = std::move(m_lateAnswer);
    m_lateAnswer = Kalvento::ByteArray();
    if (!owed) {
        // Requests and answers alternate strictly: bytes still buffered here
        // belong to no answer and must not be taken for the next one.
        dropStaleBytes();
        return;
    }
    const Kalvento::ByteArray more = m_command->readAllDirect();
    late.append(more.constData(), more.size());
    const CardAnswerFrame frame =
        frameCardAnswer(reinterpret_cast<const uint8_t*>(late.constData()), static_cast<size_t>(late.size()));
    // A fixed-size answer is small and written in one piece: one that
    // stopped short of its layout is truncated, and nothing more of it is
    // coming. An answer with a count or length field may still be arriving,
    // and of an answer not begun or of unknown layout nobody knows the end.
    const bool ended = frame.kind == CardAnswerFrame::Complete ||
        (frame.kind == CardAnswerFrame::NeedMore && !frame.variable &&
         late.size() >= static_cast<int32_t>(cardHeaderSize));
    if (ended) {
        if (!late.isEmpty()) {
            ZX_DEBUG("localcardclient", __LINE__, "zirvo::LocalCardClient::writeRequest")
                << "dropping" << late.size() << "late bytes on" << m_cardName;
        }
        return;
    }
    ZX_DEBUG("localcardclient", __LINE__, "zirvo::LocalCardClient::writeRequest")
        << "an earlier answer is not whole on" << m_cardName << "(" << late.size()
        << "bytes); reconnecting the command pipe";
    reconnectCommand();
}

int32_t LocalCardClient::writeRequest(const Kalvento::ByteArray& request)
{
    // From here until readResponse has its answer the command pipe is this
    // thread's to read: the reader thread receives nothing meanwhile.
    m_command->claimReading();
    m_requestWritten = false;
    m_exchangeStart = std::chrono::steady_clock::now();
    resynchronise();
    const int64_t size = request.size();
    int64_t written = m_command->write(request.constData(), size, progressWaitMs, exchangeLimitMs);
    if (written < 0 && !retired()) {
        // The pipe broke under us (service gone or restarted before the
        // reader noticed): open it again and write once more.
        if (reconnectCommand()) {
            written = m_command->write(request.constData(), size, progressWaitMs, exchangeLimitMs);
        }
    }
    if (written == size) {
        m_requestWritten = true;
    } else if (written > 0) {
        // The service took part of the request and then stalled: it would
        // read the next request as the rest of this one.
        ZX_DEBUG("localcardclient", __LINE__, "zirvo::LocalCardClient::writeRequest")
            << "request to" << m_cardName << "written in part (" << written << "of" << size
            << "bytes); closing the command pipe";
        std::lock_guard<std::mutex> guard(m_connectLock);
        m_command->disconnect();
    }
    return request.size();
}

Kalvento::ByteArray LocalCardClient::readResponse()
{
    Kalvento::ByteArray response = readAnswer();
    // Between exchanges the reader thread takes what comes (a late answer)
    // and watches for the service leaving.
    m_command->releaseReading();
    return response;
}

Kalvento::ByteArray LocalCardClient::readAnswer()
{
    if (!m_requestWritten) {
        return Kalvento::ByteArray(); // nothing went out, so nothing comes back
    }
    m_requestWritten = false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point limit = m_exchangeStart + std::chrono::milliseconds(exchangeLimitMs);
    Clock::time_point lastProgress = Clock::now();
    std::vector<char> answer;
    CardAnswerFrame frame;
    while (true) {
        frame = frameCardAnswer(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        if (frame.kind != CardAnswerFrame::NeedMore) {
            break;
        }
        // Bytes already here are taken even when the time is up; only
        // waiting is bounded.
        const Clock::time_point now = Clock::now();
        const Clock::time_point until = std::min(lastProgress + std::chrono::milliseconds(progressWaitMs), limit);
        const auto remaining =
            now >= until ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(until - now);
        // Take no byte past the answer: what follows it belongs to no request.
        // (A piece at a time, so that a huge announced length costs nothing
        // before its bytes come.)
        const size_t take = std::min(frame.length - answer.size(), readPieceSize);
        const size_t before = answer.size();
        answer.resize(before + take);
        const int64_t got = m_command->readDirect(answer.data() + before, static_cast<int64_t>(take),
                                                  static_cast<int32_t>(remaining.count()));
        answer.resize(before + static_cast<size_t>(got > 0 ? got : 0));
        if (got > 0) {
            lastProgress = Clock::now();
        } else if (got < 0 || now >= until) {
            break; // the pipe is closed, or nothing came in time
        }
    }

    Kalvento::ByteArray response(answer.data(), static_cast<int64_t>(answer.size()));
    if (frame.kind == CardAnswerFrame::Unknown) {
        // No known layout: its end cannot be found, so what arrived is all
        // this request gets, and the pipe is put back in step before the next.
        const Kalvento::ByteArray rest = m_command->readAllDirect();
        response.append(rest.constData(), rest.size());
    }
    if (frame.kind != CardAnswerFrame::Complete) {
        m_answerOwed = true;
        m_owedGeneration = m_commandGeneration.load();
        m_lateAnswer = response;
    }
    return response;
}

void LocalCardClient::close()
{
    std::lock_guard<std::mutex> guard(m_connectLock);
    m_eventsSocket->disconnect();
    m_command->disconnect();
}

void LocalCardClient::releaseFinishedReaders()
{
    std::lock_guard<std::mutex> guard(m_connectLock);
    for (Kalvento::LocalSocket* socket : {m_eventsSocket.get(), m_command.get()}) {
        if (socket->state() == Kalvento::LocalSocket::Unconnected) {
            socket->disconnect(); // only joins a reader that has already ended
        }
    }
}

void LocalCardClient::onEventsData(void* self)
{
    static_cast<LocalCardClient*>(self)->readEvents();
}

void LocalCardClient::readEvents()
{
    const CardClient* previous = t_deliveringClient;
    t_deliveringClient = this;
    const uint32_t generation = m_eventsGeneration.load();
    if (generation != m_seenGeneration) {
        m_seenGeneration = generation;
        resetEventDecoder();
    }
    const Kalvento::ByteArray chunk = m_eventsSocket->read();
    if (m_version == 1 || m_version == 2) {
        decodeEvents(chunk);
    } else if (m_version == 3) {
        decodeEventsV3(chunk);
    }
    t_deliveringClient = previous;
}

bool LocalCardClient::onEventsThreadOf(const CardClient* client)
{
    return client != nullptr && t_deliveringClient == client;
}

bool LocalCardClient::onAnyEventsThread()
{
    return t_deliveringClient != nullptr;
}

} // namespace zirvo
