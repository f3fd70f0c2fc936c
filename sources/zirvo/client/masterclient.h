#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "kalvento/bytearray.h"
#include "protocolmaster.h"

namespace zirvo {

// The library core's connection to the service's master channel. Every
// exchange and every connect hold the client's re-entrant lock: connect
// ends with a directory rebuild that sends requests on the same thread.
class MasterClient {
public:
    MasterClient();
    virtual ~MasterClient();

    MasterClient(const MasterClient&) = delete;
    MasterClient& operator=(const MasterClient&) = delete;

    virtual bool connect() = 0;
    virtual bool isConnected() const = 0;
    // isConnected, or else connect (checked again under the lock, so two
    // threads never connect at once).
    virtual bool ensureConnected();
    // Writes the request; returns its size whatever the write did.
    virtual int32_t writeRequest(const Kalvento::ByteArray& request) = 0;
    virtual Kalvento::ByteArray readResponse() = 0;

    // The protocol agreed in the last successful handshake, or null. Shared
    // so that a reconnection on another thread never frees an object in use.
    std::shared_ptr<ProtocolMaster> protocol() const;

    // ensureConnected (result unused), writeRequest, readResponse, all
    // under the lock.
    Kalvento::ByteArray sendRequest(const Kalvento::ByteArray& request);

    // Holds the client's lock and records that this thread holds it.
    class Hold {
    public:
        explicit Hold(MasterClient& client);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        MasterClient& m_client;
    };

    // True while the calling thread holds the lock of any master client.
    static bool heldByThisThread();

protected:
    void setProtocol(std::shared_ptr<ProtocolMaster> protocol);

    std::recursive_mutex m_lock; // one exchange or connect at a time

private:
    mutable std::mutex m_protocolLock;
    std::shared_ptr<ProtocolMaster> m_protocol; // guarded by m_protocolLock
};

} // namespace zirvo
