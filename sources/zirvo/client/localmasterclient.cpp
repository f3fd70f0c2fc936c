#include "localmasterclient.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "globalclientname.h"
#include "kalvento/localsocket.h"
#include "kalvento/pipereader.h"
#include "kalvento/zxmessagelogger.h"
#include "localcardclient.h"
#include "mastermessage.h"
#include "zirvocoevent.h"

namespace zirvo {

namespace {

constexpr uint32_t masterHeaderSize = 6;

uint16_t readU16(const Kalvento::ByteArray& bytes, int32_t offset)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

Kalvento::ByteArray magicWith(const uint16_t* extra)
{
    const char bytes[4] = {
        static_cast<char>(LocalMasterClient::magic & 0xFF),
        static_cast<char>(LocalMasterClient::magic >> 8),
        static_cast<char>(extra != nullptr ? (*extra & 0xFF) : 0),
        static_cast<char>(extra != nullptr ? (*extra >> 8) : 0),
    };
    return Kalvento::ByteArray(bytes, extra != nullptr ? 4 : 2);
}

bool startsWithMagic(const Kalvento::ByteArray& bytes)
{
    return bytes.size() >= 2 && readU16(bytes, 0) == LocalMasterClient::magic;
}

// The C-string part of a string read from the wire, into a 64-byte field.
void copyField(char (&field)[64], const std::string& text)
{
    std::memset(field, 0, sizeof field);
    const size_t length = ::strnlen(text.c_str(), sizeof field - 1);
    std::memcpy(field, text.c_str(), length);
}

} // namespace

MasterEventSink::~MasterEventSink() = default;

LocalMasterClient::LocalMasterClient(MasterEventSink* sink)
    : m_sink(sink),
      m_command(std::make_unique<Kalvento::LocalSocket>()),
      m_events(std::make_unique<Kalvento::LocalSocket>())
{
    const std::string prefix = globalClientName::instance()->clientName();
    m_command->setServerName(prefix + "muxdll.service");
    m_events->setServerName(prefix + "muxdll.service" + ".events");
    // Answers are read on the requesting thread (claims), so the command
    // pipe's reader thread only keeps late bytes and watches for the
    // service leaving. The events handler is registered before any reader
    // thread runs; the socket keeps it across reconnections, so no event is
    // handled twice.
    m_command->allowDirectReads();
    m_events->registerReadyReadCallback(&LocalMasterClient::onEventsData, this);
}

LocalMasterClient::~LocalMasterClient()
{
    m_events.reset();
    m_command.reset();
}

bool LocalMasterClient::isConnected() const
{
    return m_command->state() == Kalvento::LocalSocket::Connected;
}

bool LocalMasterClient::eventsConnected() const
{
    return m_events->state() == Kalvento::LocalSocket::Connected;
}

bool LocalMasterClient::ensureConnected()
{
    if (isConnected()) {
        return true;
    }
    // An events pipe left from the lost connection is closed before the
    // lock is taken: its reader may be running a callback that waits for
    // this lock, and closing joins that reader.
    if (!heldByThisThread() && m_events->state() != Kalvento::LocalSocket::Unconnected) {
        m_events->disconnect();
    }
    return MasterClient::ensureConnected();
}

bool LocalMasterClient::connect()
{
    Hold hold(*this);
    bool ok = m_command->connect() && handshake();
    if (ok) {
        m_eventsGeneration.fetch_add(1);
        if (!m_events->connect()) {
            m_events->disconnect();
            ok = false;
        }
    }
    if (ok) {
        const std::shared_ptr<ProtocolMaster> agreed = protocol();
        const uint16_t version = agreed ? agreed->version() : 0;
        if (m_events->state() == Kalvento::LocalSocket::Connected) {
            m_events->write(magicWith(&version));
        } else {
            m_events->disconnect();
            ok = false;
        }
    }
    if (!ok) {
        m_command->disconnect();
        return false;
    }
    if (m_sink != nullptr) {
        m_sink->serviceConnected();
    }
    return true;
}

bool LocalMasterClient::handshake()
{
    if (m_command->state() != Kalvento::LocalSocket::Connected) {
        return false;
    }
    m_command->read(); // nothing may be pending before the first word
    if (writeBounded(magicWith(nullptr)) != 2) {
        return false;
    }
    // Each answer is taken whole, however the pipe splits it.
    const Kalvento::ByteArray offer = readAtLeast(6, handshakeWaitMs);
    if (offer.size() != 6 || !startsWithMagic(offer)) {
        return false;
    }
    const uint16_t lowest = readU16(offer, 2);
    const uint16_t highest = readU16(offer, 4);
    if (lowest > highest) {
        return false;
    }
    const uint16_t choice = highest >= 2 ? 2 : 1;
    if (writeBounded(magicWith(&choice)) != 4) {
        return false;
    }
    const Kalvento::ByteArray agreement = readAtLeast(4, handshakeWaitMs);
    if (agreement.size() < 4 || !startsWithMagic(agreement)) {
        return false;
    }
    std::shared_ptr<ProtocolMaster> agreed = createMasterProtocol(readU16(agreement, 2));
    const bool made = agreed != nullptr;
    setProtocol(std::move(agreed));
    return made;
}

int32_t LocalMasterClient::writeRequest(const Kalvento::ByteArray& request)
{
    // From here until readResponse has its answer the command pipe is this
    // thread's to read: the reader thread receives nothing meanwhile.
    m_command->claimReading();
    // Bytes already here belong to an earlier exchange (a late answer).
    const Kalvento::ByteArray stale = m_command->readAllDirect();
    if (!stale.isEmpty()) {
        ZX_DEBUG("localmasterclient", __LINE__, "zirvo::LocalMasterClient::writeRequest")
            << "dropping" << stale.size() << "late bytes";
    }
    int64_t written = writeBounded(request);
    if (written < 0 && m_command->state() == Kalvento::LocalSocket::Connected) {
        // The pipe broke under us (the service went away or restarted before
        // the reader noticed): connect anew and write once more.
        Hold hold(*this);
        m_command->disconnect();
        if (m_events->state() != Kalvento::LocalSocket::Unconnected) {
            m_events->disconnect();
        }
        if (connect()) {
            written = writeBounded(request);
        }
    }
    if (written >= 0 && written < request.size()) {
        // The service stalled while taking the request: what it took would
        // make it read the next request out of step. No answer can come.
        ZX_DEBUG("localmasterclient", __LINE__, "zirvo::LocalMasterClient::writeRequest")
            << "request written in part (" << written << "of" << request.size()
            << "bytes); closing the command pipe";
        m_command->disconnect();
    }
    return request.size();
}

int64_t LocalMasterClient::writeBounded(const Kalvento::ByteArray& bytes)
{
    return m_command->write(bytes.constData(), bytes.size(), responseWaitMs, responseWaitMs);
}

Kalvento::ByteArray LocalMasterClient::readAtLeast(int32_t count, int32_t timeoutMs)
{
    // Read on this thread: inside an exchange (a reconnection from
    // writeRequest) the claim is already held, else it is taken here.
    const bool claimHere = !m_command->reader()->claimed();
    if (claimHere) {
        m_command->claimReading();
    }
    Kalvento::ByteArray bytes;
    if (readUpTo(bytes, count, timeoutMs)) {
        // And whatever came with them: a handshake word longer than its
        // layout is refused whole.
        const Kalvento::ByteArray more = m_command->readAllDirect();
        bytes.append(more.constData(), more.size());
    }
    if (claimHere) {
        m_command->releaseReading();
    }
    return bytes;
}

bool LocalMasterClient::readUpTo(Kalvento::ByteArray& bytes, int32_t count, int32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The time counts from the last piece that came, so a long answer that
    // keeps coming is waited for whole.
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char piece[readPieceSize];
    while (bytes.size() < count) {
        const auto left = std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count());
        const int64_t want = std::min<int64_t>(count - bytes.size(), sizeof piece);
        const int64_t got = m_command->readDirect(piece, want, static_cast<int32_t>(left));
        if (got <= 0) {
            return false; // closed, or nothing within the time
        }
        bytes.append(piece, got);
        end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return true;
}

Kalvento::ByteArray LocalMasterClient::readResponse()
{
    Kalvento::ByteArray answer = readAnswer();
    // Between exchanges the reader thread takes what comes (a late answer)
    // and watches for the service leaving.
    m_command->releaseReading();
    return answer;
}

Kalvento::ByteArray LocalMasterClient::readAnswer()
{
    // The length field first, then as much as it says, each piece within
    // the answer time: no byte past the answer is taken.
    Kalvento::ByteArray answer;
    if (!readUpTo(answer, 2, responseWaitMs)) {
        // No answer in time (a stuck service) or the pipe closed: the next
        // request starts on a new connection.
        m_command->disconnect();
        return answer;
    }
    const int32_t length = readU16(answer, 0);
    if (length > answer.size() && !readUpTo(answer, length, responseWaitMs)) {
        // The rest may still come and would be taken for the next answer:
        // the next request starts on a new connection instead.
        ZX_DEBUG("localmasterclient", __LINE__, "zirvo::LocalMasterClient::readResponse")
            << "answer not whole (" << answer.size() << "bytes); closing the command pipe";
        m_command->disconnect();
    }
    return answer;
}

std::unique_ptr<LocalCardClient> LocalMasterClient::createCardClient(const std::string& productNumber,
                                                                     const std::string& serialNumber, int32_t version)
{
    return std::make_unique<LocalCardClient>(productNumber, serialNumber, version);
}

void LocalMasterClient::releaseFinishedReaders()
{
    Hold hold(*this);
    for (Kalvento::LocalSocket* socket : {m_events.get(), m_command.get()}) {
        if (socket->state() == Kalvento::LocalSocket::Unconnected) {
            socket->disconnect(); // only joins a reader that has already ended
        }
    }
}

void LocalMasterClient::onEventsData(void* self)
{
    static_cast<LocalMasterClient*>(self)->readEvents();
}

void LocalMasterClient::readEvents()
{
    const uint32_t generation = m_eventsGeneration.load();
    if (generation != m_seenGeneration) {
        m_seenGeneration = generation;
        m_eventBuffer = Kalvento::ByteArray();
    }
    const Kalvento::ByteArray chunk = m_events->read();
    m_eventBuffer.append(chunk.constData(), chunk.size());

    // Cut the stream at each message's length field, so that two events
    // read together are both handled and a split one waits for its end.
    while (m_eventBuffer.size() >= static_cast<int32_t>(masterHeaderSize)) {
        const uint16_t length = readU16(m_eventBuffer, 0);
        if (length < masterHeaderSize) {
            // No usable length: take what is buffered as one message.
            const Kalvento::ByteArray message(m_eventBuffer.constData(), m_eventBuffer.size());
            m_eventBuffer = Kalvento::ByteArray();
            handleEvent(message);
            break;
        }
        if (m_eventBuffer.size() < length) {
            break;
        }
        const Kalvento::ByteArray message(m_eventBuffer.constData(), length);
        m_eventBuffer.consume(length);
        handleEvent(message);
    }
    if (!m_eventBuffer.isEmpty()) {
        m_eventBuffer = Kalvento::ByteArray(m_eventBuffer.constData(), m_eventBuffer.size());
    }
}

void LocalMasterClient::handleEvent(const Kalvento::ByteArray& bytes)
{
    const MasterMessage message(bytes.constData(), static_cast<uint32_t>(bytes.size()));
    Zirvo_CoEvent event;
    ZIRVO_DeviceInfo record;
    std::memset(&record, 0, sizeof record);

    const uint16_t afterProduct = message.readString(event.productNumber, 0);
    if (afterProduct != 0) {
        const uint16_t afterSerial = message.readString(event.serialNumber, afterProduct);
        if (afterSerial != 0 && message.version() > 1) {
            message.readString(event.text5, afterSerial);
        }
    }
    copyField(record.productNumber, event.productNumber);
    copyField(record.serialNumber, event.serialNumber);
    copyField(record.text5, event.text5);

    switch (message.command()) {
    case MasterCommand::DeviceArrival:
        event.setSubtype(ZIRVO_CO_ARRIVAL);
        break;
    case MasterCommand::DeviceRemoval:
        event.setSubtype(ZIRVO_CO_REMOVAL);
        break;
    case MasterCommand::DeviceEvent10:
        event.setSubtype(ZIRVO_CO_EVENT10);
        break;
    default:
        break;
    }

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    event.setTime(static_cast<uint32_t>(static_cast<uint64_t>(now)), 1);
    if (m_sink != nullptr) {
        // A version 1 service sends no fifth string; its devices are keyed
        // with "10" in the directory, so the removal key is built the same.
        m_sink->deviceEvent(event, record, message.version() <= 1);
    }
}

} // namespace zirvo
