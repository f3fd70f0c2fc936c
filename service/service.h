#pragma once

// The service: listening pipes, connections, plugged devices, the CAN wire,
// the control socket, faults and counters, all on the reactor's one thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bus.h"
#include "card.h"
#include "clock.h"
#include "config.h"
#include "isotp.h"
#include "master.h"
#include "pipedir.h"
#include "reactor.h"
#include "replay.h"
#include "socketcan.h"

namespace velmora {

// A client that does not read is disconnected once this much is queued for it.
constexpr size_t kMaxOutputQueue = 64u << 20;
// A flood waits while a reader has this much queued.
constexpr size_t kFloodHighWater = 1u << 20;
// A client that sends this much without one whole request is disconnected.
constexpr size_t kMaxInput = 4u << 20;
// Everything queued for and from all connections together (input buffers,
// output queues, answers held back by a delay fault) stays within this; past
// it the connection with the largest backlog is disconnected.
constexpr size_t kDefaultMemoryBudget = 256u << 20;
// A connection that holds part of a request this long is disconnected.
constexpr uint64_t kDefaultPartialRequestMicros = 5'000'000;
// When accept fails for want of descriptors the listeners rest this long.
constexpr uint64_t kAcceptPauseMicros = 100'000;

struct Limits {
    size_t memoryBudget = kDefaultMemoryBudget;
    uint64_t partialRequestMicros = kDefaultPartialRequestMicros;
};

enum class ConnKind { MasterCommand,
                      MasterEvents,
                      CardCommand,
                      CardEvents,
                      Control };

// Faults armed through the control socket; each applies to the next answers.
struct Faults {
    uint32_t drop = 0;
    uint32_t garbage = 0;
    uint32_t wrongCommand = 0;
    uint32_t delay = 0;
    uint32_t delayMs = 0;
};

struct Counters {
    uint64_t connectionsAccepted = 0;
    uint64_t connectionsRefused = 0;
    uint64_t connectionsClosed = 0;
    uint64_t overflowDisconnects = 0;
    uint64_t budgetDisconnects = 0;
    uint64_t partialRequestDisconnects = 0;
    uint64_t acceptFailures = 0; // accept refused for want of descriptors or memory
    uint64_t masterRequests = 0;
    uint64_t cardRequests = 0;
    uint64_t answers = 0;
    uint64_t answersDropped = 0;
    uint64_t events = 0;
    uint64_t malformed = 0;
    uint64_t bytesOut = 0;
};

class Service : public CanEventSink, public DoCanEventSink, public WireTap {
public:
    Service(const Clock& clock, ServiceConfig config, std::string pipeDir, bool verbose);
    ~Service() override;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Listens on the master, events and control pipes and plugs the
    // configured devices. On failure nothing stays behind.
    bool start(std::string& error);
    // Serves until SIGINT/SIGTERM, `quit` or stop(); removes the sockets.
    void run();
    void stop() { m_reactor.stop(); }
    // Before start().
    void setLimits(const Limits& limits) { m_limits = limits; }

    void canEvent(const CanEvent& event) override;
    void docanEvent(const DoCanEvent& event) override;
    void frameOnWire(const std::string& network, const CanController* sender, const std::string& source,
                     const CanFrame& frame, uint64_t timestamp) override;

    // One control line; nullopt when the reply comes later (flood).
    std::optional<std::string> control(uint64_t connection, const std::string& line);

    const Counters& counters() const { return m_counters; }
    const std::string& pipeDir() const { return m_pipeDir; }

private:
    struct Connection {
        uint64_t id = 0;
        int fd = -1;
        uint64_t key = 0;
        ConnKind kind = ConnKind::Control;
        uint32_t device = 0;
        Bytes in;
        Bytes out;
        size_t outHead = 0;
        bool wantWrite = false;
        bool dead = false;
        bool closeAfterFlush = false;
        bool held = false; // events appended to `out` wait for the end of the round
        uint64_t skip = 0; // bytes of a refused oversized request still to be dropped
        std::unique_ptr<MasterSession> master;
        MasterEventsSession events;
        std::deque<std::pair<uint64_t, Bytes>> delayed; // answers held back by a delay fault
        size_t delayedBytes = 0;
        bool busy = false;                    // control: a reply is outstanding
        size_t queued = 0;                    // what this connection adds to m_queued
        std::optional<uint64_t> partialSince; // since when it holds part of a request (and completed none)

        size_t pending() const { return out.size() - outHead; }
    };

    struct Plugged {
        std::unique_ptr<DeviceState> state;
        int commandFd = -1;
        int eventsFd = -1;
        uint64_t commandKey = 0;
        uint64_t eventsKey = 0;
        std::set<uint64_t> connections; // command and events connections
        Faults faults;
    };

    struct Flood {
        uint32_t device = 0;
        uint8_t bus = 0;
        uint8_t length = 8;
        uint64_t total = 0;
        uint64_t sent = 0;
        uint64_t control = 0; // connection waiting for the reply
        // Wire timing: each frame is released at the end of its wire time.
        bool paced = false;
        uint32_t speed = 0;
        uint32_t dataSpeed = 0;
        uint64_t nextNs = 0; // start of the next frame on the wire
    };

    // listening and connections
    bool listenOn(const std::string& name, ConnKind kind, uint32_t device, int& fd, uint64_t& key,
                  std::string& error);
    void closeListener(int& fd, uint64_t& key, const std::string& name);
    void acceptOn(int listenFd, ConnKind kind, uint32_t device);
    void onConnectionEvent(uint64_t id, uint32_t events);
    void readFrom(Connection& c);
    void process(Connection& c);
    void processCard(Connection& c);
    void processControl(Connection& c);
    void markDead(Connection& c);
    // Listening stops for a while when accept runs out of descriptors.
    void pauseListeners();
    void resumeListeners();
    std::vector<uint64_t> listenerKeys() const;
    bool holdsPartialRequest(const Connection& c) const;
    void expirePartialRequests();
    void sweep();
    Connection* connection(uint64_t id);

    // output
    void queue(Connection& c, std::span<const uint8_t> bytes);
    // Appends to the connection's output without writing; the bytes go out
    // with the others of the same reactor round (flushHeld), or at once when
    // a lot has piled up. Keeps busy event streams at one write per round
    // instead of one per event.
    void hold(Connection& c, std::span<const uint8_t> bytes);
    // Appends to the connection's unsent output, compacting what was sent;
    // past kMaxOutputQueue the client is disconnected and false returned.
    bool append(Connection& c, std::span<const uint8_t> bytes);
    // Brings the connection's share of the memory budget up to date.
    void account(Connection& c);
    // Makes room for `more` bytes of `c` within the budget by disconnecting
    // the connections with the largest backlog; false when `c` was one.
    bool makeRoom(Connection& c, size_t more);
    void flushHeld();
    void flush(Connection& c);
    void updateInterest(Connection& c);
    void sendAnswer(Connection& c, Bytes answer, Faults& faults, bool master);
    void releaseDelayed();
    void rearm();
    bool afterRound();

    // devices
    bool plug(DeviceConfig config, bool announce, std::string& error);
    bool unplug(const std::string& product, const std::string& serial, std::string& error);
    Plugged* findDevice(const std::string& product, const std::string& serial);
    MasterDirectory directory() const;
    void masterEvent(uint16_t command, const DeviceRecord& record);
    // Queues an event message on every events connection of the device.
    void cardEvent(Plugged& device, const Bytes& bytes);
    std::string pipeName(const Connection& c) const;

    // flood
    bool pumpFlood();
    // Ends the frames on the wire-timed networks that are due, letting the
    // DoCAN engine react to each before the next arbitration. True when it
    // stopped with more to do.
    bool runWires();
    void finishFlood(const std::string& reply);
    void reply(uint64_t connection, const std::string& line);

    // replay and record
    Network* networkNamed(const std::string& name);
    std::string startReplay(const std::vector<std::string>& words);
    std::string startRecord(const std::vector<std::string>& words);
    // Puts the replayed frames that are due on their wires; true when it
    // stopped with more due.
    bool pumpReplays();
    void flushRecords();
    void stopRecord(const std::string& network);

    // SocketCAN devices: plugged while all their interfaces exist (checked
    // every kInterfaceCheckMicros).
    bool interfacesPresent(const DeviceConfig& config) const;
    void checkInterfaces();

    // trace
    void trace(const char* direction, const std::string& pipe, std::span<const uint8_t> bytes,
               const std::string& decoded);

    const Clock& m_clock;
    ServiceConfig m_config;
    std::string m_pipeDir;
    PipeDir m_dir; // the opened pipe directory; sockets are made and removed through it
    bool m_verbose;
    Reactor m_reactor;
    CanWire m_wire;
    IsoTp m_isotp;
    CardHandler m_card;

    int m_masterFd = -1;
    int m_masterEventsFd = -1;
    int m_controlFd = -1;
    int m_signalFd = -1;
    uint64_t m_masterKey = 0;
    uint64_t m_masterEventsKey = 0;
    uint64_t m_controlKey = 0;
    uint64_t m_signalKey = 0;

    uint64_t m_nextConnection = 1;
    uint32_t m_nextDevice = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
    std::vector<uint64_t> m_dead;
    std::vector<uint64_t> m_held;          // connections with held output, flushed after each round
    std::map<uint32_t, Plugged> m_devices; // plugged, in plug order
    std::vector<DeviceConfig> m_known;     // unplugged devices the service knows
    Faults m_masterFaults;
    std::optional<Flood> m_flood;
    Counters m_counters;
    Limits m_limits;
    size_t m_queued = 0; // bytes held for all live connections
    size_t m_queuedPeak = 0;
    bool m_acceptPaused = false;
    uint64_t m_acceptResume = 0;

    struct Recording {
        int fd = -1;
        std::string path;
        std::string pending; // lines not yet written
        uint64_t frames = 0;
    };
    std::map<std::string, Replay> m_replays;    // by wire name
    std::map<std::string, Recording> m_records; // by wire name
    uint64_t m_epochOrigin = 0;                 // wall clock (micros since 1970) at clock time 0

    static constexpr uint64_t kInterfaceCheckMicros = 1'000'000;
    std::map<std::string, std::unique_ptr<SocketCanPort>> m_ports; // by wire name
    std::map<std::string, bool> m_interfacesSeen;                  // by card name: all interfaces there at the last check
    uint64_t m_nextInterfaceCheck = 0;
    bool m_anySocketCan = false;
};

} // namespace velmora
