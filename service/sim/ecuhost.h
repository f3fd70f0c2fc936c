#pragma once

// The simulated ECUs on the wires. Each ECU is a node of its own on the wire
// of its host device's CAN bus: a controller that is always active (it
// acknowledges frames) and three logical channels of the service's ISO-TP
// engine, one transmitting on the response address and two receiving on the
// physical and the functional request addresses. Whole requests come back
// from the engine's events, go to the Ecu and its answers are sent when they
// are due. An ECU lives while its host device is plugged; its events never
// reach a client. Runs on the service's one thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "device.h"
#include "ecu.h"
#include "isotp.h"

namespace velmora {

class EcuHost {
public:
    EcuHost(const Clock& clock, CanWire& wire, IsoTp& isotp)
        : m_clock(clock),
          m_wire(wire),
          m_isotp(isotp) { }
    ~EcuHost();

    // Puts an ECU on the wire of bus `config.bus` of the plugged host device.
    bool add(uint32_t host, const DeviceConfig& hostConfig, const EcuConfig& config, std::string& error);
    // Takes the ECU of that name (or every ECU) of the host off the wire.
    bool remove(uint32_t host, const std::string& name);
    void removeAll(uint32_t host);

    // Whether the engine's device id is one of the ECUs' nodes.
    bool owns(uint32_t node) const { return m_nodes.count(node) != 0; }
    // An event of the engine for an ECU node (requests, transfer ends).
    void docanEvent(const DoCanEvent& event);

    // The name of the ECU behind a node (recordings name its frames).
    std::string nodeName(uint32_t node) const
    {
        auto it = m_nodes.find(node);
        return it == m_nodes.end() ? std::string() : it->second.ecu->config().name;
    }
    Ecu* find(uint32_t host, const std::string& name);
    std::vector<const Ecu*> ecus(uint32_t host) const;

    std::optional<uint64_t> nextDeadline() const;
    // Sends the answers that are due.
    void runDue();

    // Logical channels of a node.
    static constexpr uint8_t kTransmit = 0;
    static constexpr uint8_t kPhysical = 1;
    static constexpr uint8_t kFunctional = 2;

private:
    struct Node {
        uint32_t host = 0;
        std::unique_ptr<DeviceState> state;
        std::unique_ptr<Ecu> ecu;
        Bytes pieces[3];                 // reassembly per logical channel
        std::deque<Ecu::Output> answers; // due in order
    };

    void syncSpeed(Node& node);

    const Clock& m_clock;
    CanWire& m_wire;
    IsoTp& m_isotp;
    std::map<uint32_t, Node> m_nodes; // by node id
    uint32_t m_nextNode = 0x40000000; // far above the ids of plugged devices
};

} // namespace velmora
