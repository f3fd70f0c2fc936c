#pragma once

// In-test peers for the library's pipes: a listening AF_UNIX socket that
// accepts connections (FakePipe), and a small stand-in for the service
// (FakeService) with the master channel, device records and card pipes.
// The wire encoding here is written independently of the library's codecs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zirvotest {

using Bytes = std::vector<uint8_t>;

// One accepted connection (the service's end of a pipe).
class PeerConnection {
public:
    explicit PeerConnection(int fd);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    bool send(const Bytes& bytes);
    // Whatever arrives first within the time-out (empty on time-out or when
    // the library closed its end; see closedByPeer).
    Bytes readSome(std::chrono::milliseconds timeout);
    // Exactly n bytes, or what arrived before the time-out.
    Bytes readExactly(size_t n, std::chrono::milliseconds timeout);
    bool closedByPeer() const { return m_peerClosed.load(); }
    // Closes this end (the library sees the pipe close).
    void close();

private:
    std::mutex m_lock;
    int m_fd; // guarded by m_lock for close
    std::atomic<bool> m_peerClosed{false};
};

// A listening pipe. Without a server function, accepted connections wait
// for the test to use them; with one, each connection is served on its own
// thread by server(connection) until it returns.
class FakePipe {
public:
    using Server = std::function<void(PeerConnection&)>;

    FakePipe(const std::string& path, Server server = {});
    ~FakePipe();
    FakePipe(const FakePipe&) = delete;
    FakePipe& operator=(const FakePipe&) = delete;

    // The index-th connection accepted (0-based), waiting up to `timeout`.
    PeerConnection* connection(size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    size_t connectionCount() const;
    // Closes every accepted connection, keeps listening.
    void closeConnections();
    // Sends bytes on every open connection.
    void broadcast(const Bytes& bytes);

private:
    void acceptLoop();

    std::string m_path;
    Server m_server;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<PeerConnection>> m_connections; // guarded by m_lock
    std::vector<std::thread> m_servers;                         // guarded by m_lock
    std::thread m_acceptThread;
};

// ---- master-channel message helpers (little-endian, strings with NUL) ----
struct MasterWriter {
    Bytes bytes;
    MasterWriter(uint16_t version, uint16_t command);
    MasterWriter& u8(uint8_t value);
    MasterWriter& u16(uint16_t value);
    MasterWriter& u32(uint32_t value);
    MasterWriter& str(const std::string& text);
    Bytes finish(); // writes the length field
};

// Reads the strings of a master request from payload position 0.
std::vector<std::string> masterStrings(const Bytes& message, size_t count);
uint16_t le16(const Bytes& bytes, size_t offset);

struct FakeDevice {
    std::string text1 = "Interface";
    std::string productNumber;
    std::string serialNumber;
    std::string text4 = "HW";
    uint8_t byte1 = 7;
    uint8_t cardProtocolVersion = 2;
    uint16_t word1 = 0x1234;
    uint32_t number1 = 11;
    uint32_t number2 = 22;
    std::string text5 = "T5";
    uint8_t canBuses = 2;
    uint8_t logicalChannels = 8;
    uint8_t propBuses = 0;
};

// Stand-in for the service: master pipes with the handshake and the master
// requests, and two pipes per device answering the bus-count requests.
class FakeService {
public:
    explicit FakeService(uint16_t version = 2, uint16_t lowest = 1);
    ~FakeService();

    void addDevice(const FakeDevice& device);
    void removeDevice(const std::string& productNumber, const std::string& serialNumber);
    // Pushes one master event to every connected master events pipe.
    void sendMasterEvent(uint16_t command, const std::string& productNumber, const std::string& serialNumber,
                         const std::optional<std::string>& text5 = std::nullopt);
    void sendRawMasterEvent(const Bytes& bytes);
    // Closes every connection of every pipe, as a restarting service does.
    void dropConnections();

    // The answer to friendly-name requests (empty: no name).
    void setFriendlyName(const std::string& name);
    void setServiceVersion(uint32_t version) { m_serviceVersion.store(version); }
    // A card request handler for tests that need more than the counts:
    // returns the answer, or nothing to fall back to the default.
    using CardHandler = std::function<std::optional<Bytes>(const std::string& card, const Bytes& request)>;
    void setCardHandler(CardHandler handler);

    size_t requests(uint16_t command) const;
    size_t cardRequests() const { return m_cardRequests.load(); }
    size_t masterEventConnections() const { return m_masterEvents->connectionCount(); }
    // The events pipe of card product+serial (null when unknown).
    FakePipe* cardEvents(const std::string& card);
    FakePipe* cardCommands(const std::string& card);
    // Registrations received on the master events pipe.
    size_t registrations() const { return m_registrations.load(); }

    static std::string pipeName(const std::string& name) { return "io.zirvo." + name; }

private:
    void serveMaster(PeerConnection& connection);
    void serveMasterEvents(PeerConnection& connection);
    void serveCard(const std::string& card, PeerConnection& connection);
    std::optional<Bytes> answer(const Bytes& request);
    Bytes record(const FakeDevice& device) const;
    std::optional<FakeDevice> find(const std::string& productNumber, const std::string& serialNumber) const;

    const uint16_t m_version;
    const uint16_t m_lowest;
    std::atomic<uint32_t> m_serviceVersion{0x00010203};
    mutable std::mutex m_lock;
    std::vector<FakeDevice> m_devices;                        // guarded by m_lock
    std::map<std::string, std::unique_ptr<FakePipe>> m_cards; // guarded by m_lock
    std::string m_friendlyName;                               // guarded by m_lock
    CardHandler m_cardHandler;                                // guarded by m_lock
    std::map<uint16_t, size_t> m_requests;                    // guarded by m_lock
    std::atomic<size_t> m_cardRequests{0};
    std::atomic<size_t> m_registrations{0};
    std::unique_ptr<FakePipe> m_master;
    std::unique_ptr<FakePipe> m_masterEvents;
};

} // namespace zirvotest
