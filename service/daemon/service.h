#pragma once

// The service: listening pipes, connections, plugged devices, the CAN wire,
// the control socket, faults and counters, all on the reactor's one thread.
// The control commands (control.h), the flood (flood.h), the faults'
// effect on answers (faults.h) and the trace (trace.h) are units of their
// own.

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
#include "connection.h"
#include "control.h"
#include "ecuhost.h"
#include "faults.h"
#include "flood.h"
#include "isotp.h"
#include "master.h"
#include "pipedir.h"
#include "reactor.h"
#include "replay.h"
#include "socketcan.h"
#include "trace.h"
#include "wirelog.h"

namespace velmora {

// A control reply is cut at this length (the longest, `help` and `list`,
// stay far below it).
constexpr size_t kMaxControlReply = 1u << 20;

// When accept fails for want of descriptors the listeners rest this long.
constexpr uint64_t kAcceptPauseMicros = 100'000;

class Service : public CanEventSink, public DoCanEventSink, public WireTap, private ControlledService {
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

    const Counters& counters() const { return m_counters; }
    const std::string& pipeDir() const { return m_pipeDir; }

private:
    struct Plugged {
        std::unique_ptr<DeviceState> state;
        int commandFd = -1;
        int eventsFd = -1;
        uint64_t commandKey = 0;
        uint64_t eventsKey = 0;
        std::set<uint64_t> connections; // command and events connections
        Faults faults;
    };

    // listening and connections
    bool listenOn(const std::string& name, ConnKind kind, uint32_t device, int& fd, uint64_t& key,
                  std::string& error);
    void closeListener(int& fd, uint64_t& key, const std::string& name);
    void acceptOn(int listenFd, ConnKind kind, uint32_t device);
    // The state a new connection of that kind starts with.
    ConnState connectionState(ConnKind kind, uint32_t device) const;
    void onConnectionEvent(uint64_t id, uint32_t events);
    void readFrom(Connection& c);
    void process(Connection& c);
    void processCard(Connection& c);
    void processControl(Connection& c);
    // Listening stops for a while when accept runs out of descriptors.
    void pauseListeners();
    void resumeListeners();
    std::vector<uint64_t> listenerKeys() const;
    bool holdsPartialRequest(const Connection& c) const;
    void expirePartialRequests();

    // answers
    void sendAnswer(Connection& c, Bytes answer, Faults& faults, bool master);
    void rearm();
    bool afterRound();

    // devices
    bool plug(DeviceConfig config, bool announce, std::string& error);
    bool unplug(const std::string& product, const std::string& serial, std::string& error) override;
    Plugged* findDevice(const std::string& product, const std::string& serial);
    MasterDirectory directory() const;
    void masterEvent(uint16_t command, const DeviceRecord& record) override;
    // Queues an event message on every events connection of the device.
    void cardEvent(Plugged& device, const Bytes& bytes);
    std::string pipeName(const Connection& c) const;

    // the rest of what the control commands need (ControlledService)
    std::vector<const DeviceState*> pluggedDevices() const override;
    DeviceState* pluggedDevice(const std::string& product, const std::string& serial) override;
    const DeviceConfig* knownDevice(const std::string& product, const std::string& serial) const override;
    Faults& faults(const DeviceState* device) override;
    bool plug(DeviceConfig config, std::string& error) override;

    // flood
    bool pumpFlood();
    // Ends the frames on the wire-timed networks that are due, letting the
    // DoCAN engine react to each before the next arbitration. True when it
    // stopped with more to do.
    bool runWires();
    void finishFlood(const std::string& reply);
    // The reply to a control line answered later (flood, replay); the
    // connection's next lines are served after it.
    void finishControl(uint64_t connection, const std::string& reply);
    void reply(uint64_t connection, const std::string& line);

    // Puts the ECUs of a device's config on the wire (on plug).
    void plugEcus(uint32_t device, const DeviceConfig& config);

    // SocketCAN devices: plugged while all their interfaces exist (checked
    // every kInterfaceCheckMicros).
    bool interfacesPresent(const DeviceConfig& config) const;
    void checkInterfaces();

    const Clock& m_clock;
    ServiceConfig m_config;
    std::string m_pipeDir;
    PipeDir m_dir; // the opened pipe directory; sockets are made and removed through it
    bool m_verbose;
    Trace m_trace; // written when m_verbose
    Reactor m_reactor;
    CanWire m_wire;
    IsoTp m_isotp;
    EcuHost m_ecus; // the simulated ECUs on the wires (ecuhost)
    CardHandler m_card;
    Replays m_replays;    // by wire name
    Recordings m_records; // by wire name
    Counters m_counters;
    Limits m_limits;
    Connections m_connections;

    int m_masterFd = -1;
    int m_masterEventsFd = -1;
    int m_controlFd = -1;
    int m_signalFd = -1;
    uint64_t m_masterKey = 0;
    uint64_t m_masterEventsKey = 0;
    uint64_t m_controlKey = 0;
    uint64_t m_signalKey = 0;

    uint32_t m_nextDevice = 1;
    std::map<uint32_t, Plugged> m_devices; // plugged, in plug order
    std::vector<DeviceConfig> m_known;     // unplugged devices the service knows
    Faults m_masterFaults;
    Flood m_flood;
    bool m_acceptPaused = false;
    uint64_t m_acceptResume = 0;

    static constexpr uint64_t kInterfaceCheckMicros = 1'000'000;
    std::map<std::string, std::unique_ptr<SocketCanPort>> m_ports; // by wire name
    std::map<std::string, bool> m_interfacesSeen;                  // by card name: all interfaces there at the last check
    uint64_t m_nextInterfaceCheck = 0;
    bool m_anySocketCan = false;

    Control m_control;
};

} // namespace velmora
