#include "localcardclient.h"

#include <chrono>

#include "globalclientname.h"
#include "kalvento/localsocket.h"
#include "kalvento/zxmessagelogger.h"

namespace zirvo {

namespace {
// The card client whose events the current thread is delivering.
thread_local const CardClient* t_deliveringClient = nullptr;

uint16_t toVersion(int32_t version)
{
    return (version >= 0 && version <= 0xFFFF) ? static_cast<uint16_t>(version) : 0;
}
} // namespace

LocalCardClient::LocalCardClient(const std::string& productNumber, const std::string& serialNumber, int32_t version)
    : m_command(std::make_unique<Kalvento::LocalSocket>())
    , m_eventsSocket(std::make_unique<Kalvento::LocalSocket>())
    , m_cardName(productNumber + serialNumber)
    , m_version(toVersion(version))
{
    createProtocols(m_version);
    const std::string prefix = globalClientName::instance()->clientName();
    // The socket refuses names that are not a single plain path component.
    m_command->setServerName(prefix + m_cardName);
    m_eventsSocket->setServerName(prefix + m_cardName + ".events");
    // Both handlers are registered once, before any reader thread exists;
    // the sockets keep them across reconnections.
    m_command->registerReadyReadCallback(&LocalCardClient::onCommandData, this);
    m_eventsSocket->registerReadyReadCallback(&LocalCardClient::onEventsData, this);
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
    std::lock_guard<std::mutex> guard(m_connectLock);
    if (m_command->state() != Kalvento::LocalSocket::Connected && !m_command->connect()) {
        return false;
    }
    if (m_eventsSocket->state() != Kalvento::LocalSocket::Connected) {
        m_eventsGeneration.fetch_add(1);
        if (!m_eventsSocket->connect()) {
            return false;
        }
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

int32_t LocalCardClient::writeRequest(const Kalvento::ByteArray& request)
{
    // Requests and answers alternate strictly: bytes still buffered here are
    // a late answer to an earlier request and must not be taken for the
    // answer to this one.
    const Kalvento::ByteArray stale = m_command->read();
    if (!stale.isEmpty()) {
        ZX_DEBUG("localcardclient", __LINE__, "zirvo::LocalCardClient::writeRequest")
            << "dropping" << stale.size() << "late bytes on" << m_cardName;
    }
    if (m_command->write(request) < 0 && !retired()) {
        // The pipe broke under us (service gone or restarted before the
        // reader noticed): open it again and write once more.
        std::lock_guard<std::mutex> guard(m_connectLock);
        m_command->disconnect();
        if (m_command->connect()) {
            m_command->write(request);
        }
    }
    return request.size();
}

bool LocalCardClient::waitForResponse(int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_dataLock);
    return m_dataArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return m_command->bytesAvailable() > 0; });
}

Kalvento::ByteArray LocalCardClient::readResponse()
{
    for (int attempt = 0; attempt < responseTries; ++attempt) {
        waitForResponse(responseWaitMs);
        Kalvento::ByteArray response = m_command->read();
        if (!response.isEmpty()) {
            return response;
        }
    }
    return Kalvento::ByteArray();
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

void LocalCardClient::onCommandData(void* self)
{
    auto* client = static_cast<LocalCardClient*>(self);
    {
        // Taking the lock orders this wake-up after a waiter's check.
        std::lock_guard<std::mutex> lock(client->m_dataLock);
    }
    client->m_dataArrived.notify_all();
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
