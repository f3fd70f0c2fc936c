/*
 * Runs a request, its answer and a needed connect under one re-entrant Hold, so threads using
 * sendRequest cannot take each other's answers. The protocol pointer has a separate lock, so
 * reading it does not wait for an exchange in progress.
 */
#include "masterclient.h"

namespace zirvo {

namespace {
// Counts holds over all clients together: a nested Hold raises it from 1 to 2, and only the
// outermost release brings it back to 0.
thread_local int t_holdDepth = 0;
} // namespace

MasterClient::Hold::Hold(MasterClient& client)
    : m_client(client)
{
    m_client.m_lock.lock();
    ++t_holdDepth;
}

MasterClient::Hold::~Hold()
{
    --t_holdDepth;
    m_client.m_lock.unlock();
}

bool MasterClient::heldByThisThread()
{
    return t_holdDepth > 0;
}

MasterClient::MasterClient() = default;

MasterClient::~MasterClient() = default;

bool MasterClient::ensureConnected()
{
    if (isConnected()) {
        return true;
    }
    Hold hold(*this);
    return isConnected() || connect();
}

std::shared_ptr<ProtocolMaster> MasterClient::protocol() const
{
    std::lock_guard<std::mutex> guard(m_protocolLock);
    return m_protocol;
}

void MasterClient::setProtocol(std::shared_ptr<ProtocolMaster> protocol)
{
    std::lock_guard<std::mutex> guard(m_protocolLock);
    m_protocol = std::move(protocol);
}

Kalvento::ByteArray MasterClient::sendRequest(const Kalvento::ByteArray& request)
{
    Hold hold(*this);
    ensureConnected();
    writeRequest(request);
    return readResponse();
}

} // namespace zirvo
