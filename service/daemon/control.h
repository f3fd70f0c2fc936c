#pragma once

// The control socket's commands: one text line per command, one reply line
// beginning with "ok" or "error" (the commands are listed in
// service/README.md). One table of names, argument forms and handlers
// dispatches the lines and makes the `help` reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "config.h"
#include "connection.h"
#include "device.h"
#include "ecuhost.h"
#include "faults.h"
#include "flood.h"
#include "isotp.h"
#include "reactor.h"
#include "wirelog.h"

namespace velmora {

// What the commands need of the service beyond the parts they drive
// directly: its devices and their faults.
class ControlledService {
public:
    virtual ~ControlledService() = default;
    // The plugged devices, in plug order.
    virtual std::vector<const DeviceState*> pluggedDevices() const = 0;
    // The plugged device of that product and serial, or nullptr.
    virtual DeviceState* pluggedDevice(const std::string& product, const std::string& serial) = 0;
    // The description the service keeps of a device it knows unplugged (from
    // the config, or unplugged since), or nullptr.
    virtual const DeviceConfig* knownDevice(const std::string& product, const std::string& serial) const = 0;
    // The faults of a plugged device's card pipe, or of the master pipe
    // (nullptr).
    virtual Faults& faults(const DeviceState* device) = 0;
    // Plugs a device and announces its arrival.
    virtual bool plug(DeviceConfig config, std::string& error) = 0;
    virtual bool unplug(const std::string& product, const std::string& serial, std::string& error) = 0;
    virtual void masterEvent(uint16_t command, const DeviceRecord& record) = 0;
};

// The parts of the service the commands drive.
struct ControlParts {
    const Clock& clock;
    Reactor& reactor;
    CanWire& wire;
    IsoTp& isotp;
    Replays& replays;
    Recordings& records;
    Connections& connections;
    Flood& flood;
    EcuHost& ecus;
    const Counters& counters;
    const Limits& limits;
};

class Control {
public:
    Control(ControlledService& service, const ControlParts& parts);
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // One control line that came on `connection`; nullopt when the reply
    // comes later (flood).
    std::optional<std::string> handle(uint64_t connection, const std::string& line);
    // The reply to `help`: every form of every command.
    static std::string helpText();

private:
    struct ControlLine {
        uint64_t connection; // the control connection the line came on
        const std::string& line;
        const std::vector<std::string>& words; // the line split on spaces; words[0] is the command
    };
    struct ControlCommand {
        const char* name;
        std::vector<const char*> forms; // argument syntax, one per form
        std::optional<std::string> (Control::*handler)(const ControlLine&);
    };
    static const std::vector<ControlCommand>& controlCommands();
    // The plugged device named by the two words from index i, or nullptr.
    DeviceState* controlDevice(const std::vector<std::string>& w, size_t i);
    // The CAN controller named by product, serial and bus from index 1; the
    // error reply when there is none.
    std::optional<std::string> controlController(const std::vector<std::string>& w, CanController*& out);
    // Fault target: "master" or product serial, from index 1. Returns the
    // index after the target.
    size_t faultTarget(const std::vector<std::string>& w, Faults*& faults, DeviceState*& dev);
    // A configured network's name, or a wire's name as `bus` shows it.
    Network* networkNamed(const std::string& name);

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
    std::optional<std::string> controlEcu(const ControlLine& l);         // ecu load|unload|show|fault|memory (ecucontrol.cpp)

    ControlledService& m_service;
    const Clock& m_clock;
    Reactor& m_reactor;
    CanWire& m_wire;
    IsoTp& m_isotp;
    Replays& m_replays;
    Recordings& m_records;
    Connections& m_connections;
    Flood& m_flood;
    EcuHost& m_ecus;
    const Counters& m_counters;
    const Limits& m_limits;
};

} // namespace velmora
