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
#include "connection.h"
#include "ecuhost.h"
#include "isotp.h"
#include "master.h"
#include "pipedir.h"
#include "reactor.h"
#include "replay.h"
#include "socketcan.h"
#include "wirelog.h"

namespace velmora {

// A flood waits while a reader has this much queued.
constexpr size_t kFloodHighWater = 1u << 20;
// When accept fails for want of descriptors the listeners rest this long.
constexpr uint64_t kAcceptPauseMicros = 100'000;

// Faults armed through the control socket; each applies to the next answers.
struct Faults {
    uint32_t drop = 0;
    uint32_t garbage = 0;
    uint32_t wrongCommand = 0;
    uint32_t delay = 0;
    uint32_t delayMs = 0;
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

    // control commands (control.cpp): a table of names, argument forms and
    // handlers dispatches the lines and makes the help
    struct ControlLine {
        uint64_t connection; // the control connection the line came on
        const std::string& line;
        const std::vector<std::string>& words; // the line split on spaces; words[0] is the command
    };
    struct ControlCommand {
        const char* name;
        std::vector<const char*> forms; // argument syntax, one per form
        std::optional<std::string> (Service::*handler)(const ControlLine&);
    };
    static const std::vector<ControlCommand>& controlCommands();
    // The reply to `help`: every form of every command.
    static std::string controlHelpText();
    // The plugged device named by the two words from index i, or nullptr.
    Plugged* controlDevice(const std::vector<std::string>& w, size_t i);
    // The CAN controller named by product, serial and bus from index 1; the
    // error reply when there is none.
    std::optional<std::string> controlController(const std::vector<std::string>& w, CanController*& out);
    // Fault target: "master" or product serial, from index 1. Returns the
    // index after the target.
    size_t faultTarget(const std::vector<std::string>& w, Faults*& faults, Plugged*& dev);
    std::optional<std::string> controlHelp(const ControlLine& l);
    std::optional<std::string> controlQuit(const ControlLine& l);
    std::optional<std::string> controlList(const ControlLine& l);
    std::optional<std::string> controlCounters(const ControlLine& l);
    std::optional<std::string> controlPlug(const ControlLine& l);
    std::optional<std::string> controlUnplug(const ControlLine& l);
    std::optional<std::string> controlEvent10(const ControlLine& l);
    std::optional<std::string> controlBus(const ControlLine& l);
    std::optional<std::string> controlInject(const ControlLine& l);
    std::optional<std::string> controlBusEvent(const ControlLine& l); // buserror, chipstate
    std::optional<std::string> controlDocan(const ControlLine& l);
    std::optional<std::string> controlFlood(const ControlLine& l);
    std::optional<std::string> controlReplay(const ControlLine& l);
    std::optional<std::string> controlRecord(const ControlLine& l);
    std::optional<std::string> controlFault(const ControlLine& l);       // delay, drop, garbage, wrongcmd
    std::optional<std::string> controlConnections(const ControlLine& l); // close, raw
    std::optional<std::string> controlEcu(const ControlLine& l);         // ecu load|unload|show|fault|memory
    // Puts the ECUs of a device's config on the wire (on plug).
    void plugEcus(uint32_t device, const DeviceConfig& config);
    // A configured network's name, or a wire's name as `bus` shows it.
    Network* networkNamed(const std::string& name);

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
    std::optional<Flood> m_flood;
    bool m_acceptPaused = false;
    uint64_t m_acceptResume = 0;

    static constexpr uint64_t kInterfaceCheckMicros = 1'000'000;
    std::map<std::string, std::unique_ptr<SocketCanPort>> m_ports; // by wire name
    std::map<std::string, bool> m_interfacesSeen;                  // by card name: all interfaces there at the last check
    uint64_t m_nextInterfaceCheck = 0;
    bool m_anySocketCan = false;
};

} // namespace velmora
