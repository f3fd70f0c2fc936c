#pragma once

// A small independent client for the service's sockets: raw bytes out, raw
// bytes in, with generous bounds. It knows nothing of the library.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace servicetest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> list)
{
    Bytes b;
    for (int v : list) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

inline uint16_t u16At(const Bytes& b, size_t off)
{
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t u32At(const Bytes& b, size_t off)
{
    return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
        (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Card request header with the protocol-3 version word, then payload bytes.
inline Bytes req(int family, int command, std::initializer_list<int> payload = {})
{
    Bytes b = bytes({family, command, 0x03, 0x00});
    for (int v : payload) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

inline void le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// SendFrame (family 4, command 32) of one frame on `bus`.
inline Bytes sendFrame(int bus, uint32_t id, uint16_t flags, const Bytes& data)
{
    Bytes b = req(4, 32, {bus, 0, 0, 0});
    le32(b, id);
    b.push_back(static_cast<uint8_t>(flags));
    b.push_back(static_cast<uint8_t>(flags >> 8));
    b.push_back(static_cast<uint8_t>(data.size()));
    b.push_back(static_cast<uint8_t>(data.size() >> 8));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

class RawClient {
public:
    RawClient() = default;
    explicit RawClient(const std::string& path) { connect(path); }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&& o) noexcept
        : m_fd(o.m_fd),
          m_buffer(std::move(o.m_buffer)) { o.m_fd = -1; }

    bool connect(const std::string& path)
    {
        close();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        return true;
    }

    bool connected() const { return m_fd >= 0; }

    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_buffer.clear();
    }

    bool send(const Bytes& b) const
    {
        return m_fd >= 0 && ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // Reads until `n` bytes are buffered (or the bound passes / the peer
    // closes), then returns exactly `n` of them (fewer on failure).
    Bytes read(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        fill(n, bound);
        const size_t take = std::min(n, m_buffer.size());
        Bytes out(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(take));
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(take));
        return out;
    }

    // One card answer: the 4-byte header plus `payload` bytes.
    Bytes readCardAnswer(size_t payload) { return read(4 + payload); }

    // One length-prefixed message (u16 length at offset 0: master messages
    // and card events).
    Bytes readMessage(std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        fill(2, bound);
        if (m_buffer.size() < 2) {
            return {};
        }
        return read(u16At(m_buffer, 0), bound);
    }

    // Whether anything arrives within `bound` (use only to show that nothing
    // is sent where something else already proved the path works).
    bool quietFor(std::chrono::milliseconds bound)
    {
        if (!m_buffer.empty()) {
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 0;
    }

    // True when the peer closed the connection (within the bound).
    bool closedByPeer(std::chrono::milliseconds bound = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                uint8_t buf[4096];
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    return true;
                }
                m_buffer.insert(m_buffer.end(), buf, buf + n);
            }
        }
        return false;
    }

    int fd() const { return m_fd; }

private:
    void fill(size_t n, std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (m_fd >= 0 && m_buffer.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return;
            }
            uint8_t buf[65536];
            const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0) {
                return;
            }
            m_buffer.insert(m_buffer.end(), buf, buf + r);
        }
    }

    int m_fd = -1;
    Bytes m_buffer;
};

} // namespace servicetest
