#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kalvento/bytearray.h"
#include "kalvento/export.h"

namespace Kalvento {

class SyncObject;

// Minimal blocking TCP client on port 1957. Reads and writes run on the
// caller's thread; `waitForReadyRead` succeeds when another thread completes
// a receive on this socket within the time-out.
//
// Copies share the connection: the socket and the ready signal belong to
// all copies together and are released once, by the last one.
class KALVENTO_EXPORT TcpSocket {
public:
    static constexpr uint16_t DefaultPort = 1957;

    TcpSocket();
    TcpSocket(const TcpSocket& other);
    TcpSocket& operator=(const TcpSocket& other);
    ~TcpSocket();

    void setServerAddress(const std::string& address);
    std::string serverAddress() const;
    uint16_t port() const { return m_port; }

    // Connects to the first address the host name resolves to.
    bool connect();

    // One send of the live bytes; bytes sent or -1.
    int64_t write(const ByteArray& data);
    int64_t write(const char* data, int64_t count);
    // One receive of at most `count` bytes: the count, 0 when the peer
    // closed, -1 on failure.
    int64_t read(char* data, int64_t count);
    // Receives until the peer closes or a receive fails.
    ByteArray read();
    bool waitForReadyRead(int32_t timeoutMs);

protected:
    int64_t writeData(const char* data, int64_t count);
    int64_t readData(char* data, int64_t count);

private:
    struct Shared;
    int GetErrorNo() const;
    int descriptor() const;

    std::string m_serverAddress;
    uint16_t m_port = DefaultPort;
    std::shared_ptr<Shared> m_shared; // socket descriptor and ready signal
};

} // namespace Kalvento
