/*
 * Puts simulated ECUs on the CAN wires of virtual devices and carries their requests and answers.
 * Each ECU becomes a node of its own, registered with both the wire and the ISO-TP engine under a
 * node id. Receive events from the engine are pieced together into a request, which goes to the
 * ECU, and the answers wait in the node's queue, sorted by due time. The caller asks nextDeadline
 * when the earliest answer is due and calls runDue to send what has come due.
 */
#include "ecuhost.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr uint8_t kSetUp = 0x01;
constexpr uint8_t kTransmits = 0x02;
constexpr uint8_t k29Bit = 0x04;

} // namespace

EcuHost::~EcuHost()
{
    for (auto& [id, node] : m_nodes) {
        m_isotp.removeDevice(id);
        m_wire.removeDevice(id);
    }
}

// Checks everything that can fail before it registers anything, so a false return leaves wire,
// engine and node map as they were.
bool EcuHost::add(uint32_t host, const DeviceConfig& hostConfig, const EcuConfig& config, std::string& error)
{
    if (config.bus >= hostConfig.networks.size()) {
        error = "device " + hostConfig.product() + " " + hostConfig.serial() + " has no CAN bus " +
            std::to_string(config.bus);
        return false;
    }
    const std::string& network = hostConfig.networks[config.bus];
    if (network.rfind("socketcan:", 0) == 0) {
        error = "an ECU cannot sit on a SocketCAN interface";
        return false;
    }
    // Names need to be unique per host only, because find and remove take the first match of host
    // and name.
    for (const auto& [id, node] : m_nodes) {
        if (node.host == host && node.ecu->config().name == config.name) {
            error = "the device already hosts an ECU named " + config.name;
            return false;
        }
    }
    // Node ids and host device ids are looked up in the same wire, so the two must not overlap.
    const uint32_t id = m_nextNode++;
    DeviceConfig nodeConfig = defaultDevice("ecu", config.name);
    nodeConfig.canBuses = 1;
    nodeConfig.docanChannels = 3;
    nodeConfig.networks = {network};
    Node node;
    node.host = host;
    node.state = std::make_unique<DeviceState>(id, nodeConfig);
    node.state->docanActive.assign(1, 1);
    node.state->logicalChannels.assign(3, LogicalChannel{});
    const uint8_t kind = config.extendedIds ? k29Bit : 0;
    // The channels share one source id, the ECU's response id, and differ in the id they listen
    // on. With the default config the transmit and physical channels pair 0x7E8 with 0x7E0, the
    // functional one 0x7E8 with 0x7DF.
    auto setUp = [&](LogicalChannel& lc, bool transmit, uint32_t listen) {
        lc.configured = true;
        lc.bus = 0;
        lc.flags = static_cast<uint8_t>(kSetUp | (transmit ? kTransmits : 0) | kind);
        lc.sourceId = config.response;
        lc.destinationId = listen;
        // The order matters: stMin comes before blockSize here, the reverse of EcuConfig.
        lc.parameters = {config.txDl, config.padding, config.stMin, config.blockSize};
    };
    setUp(node.state->logicalChannels[kTransmit], true, config.request);
    setUp(node.state->logicalChannels[kPhysical], false, config.request);
    if (config.functional) {
        setUp(node.state->logicalChannels[kFunctional], false, *config.functional);
    }
    node.ecu = std::make_unique<Ecu>(config);
    m_wire.addDevice(id, nodeConfig.networks);
    if (CanController* c = m_wire.controller(id, 0)) {
        if (const CanController* hc = m_wire.controller(host, config.bus)) {
            c->speed = hc->speed;
            c->dataSpeed = hc->dataSpeed;
        }
        m_wire.activate(*c);
    }
    m_isotp.addDevice(*node.state);
    // Moving the node keeps the DeviceState at its address, since it is held by unique_ptr, so the
    // reference given to the engine still names the same object.
    m_nodes.emplace(id, std::move(node));
    return true;
}

bool EcuHost::remove(uint32_t host, const std::string& name)
{
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
        if (it->second.host == host && it->second.ecu->config().name == name) {
            m_isotp.removeDevice(it->first);
            m_wire.removeDevice(it->first);
            m_nodes.erase(it);
            return true;
        }
    }
    return false;
}

void EcuHost::removeAll(uint32_t host)
{
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        if (it->second.host == host) {
            m_isotp.removeDevice(it->first);
            m_wire.removeDevice(it->first);
            // erase returns the following iterator, so only the other branch advances.
            it = m_nodes.erase(it);
        } else {
            ++it;
        }
    }
}

Ecu* EcuHost::find(uint32_t host, const std::string& name)
{
    for (auto& [id, node] : m_nodes) {
        if (node.host == host && node.ecu->config().name == name) {
            return node.ecu.get();
        }
    }
    return nullptr;
}

std::vector<const Ecu*> EcuHost::ecus(uint32_t host) const
{
    // The pointers are not owned by the caller and last only until the ECU is removed.
    std::vector<const Ecu*> out;
    for (const auto& [id, node] : m_nodes) {
        if (node.host == host) {
            out.push_back(node.ecu.get());
        }
    }
    return out;
}

// Runs at each complete request, before its answers are queued, so a speed changed since add is
// picked up. If either controller is missing, the speeds stay as they are.
void EcuHost::syncSpeed(Node& node)
{
    // The ECU's controller follows the speeds of its host's bus, so that its
    // frames take the same time on a wire-timed network.
    CanController* c = m_wire.controller(node.state->id, 0);
    const CanController* hc = m_wire.controller(node.host, node.ecu->config().bus);
    if (c != nullptr && hc != nullptr) {
        c->speed = hc->speed;
        c->dataSpeed = hc->dataSpeed;
    }
}

void EcuHost::docanEvent(const DoCanEvent& e)
{
    auto it = m_nodes.find(e.device);
    if (it == m_nodes.end() || e.type <= DoCanEventType::ReceiveOffset) {
        return; // the answers' own transfers need nothing
    }
    Node& node = it->second;
    const uint8_t lc = e.lc;
    if (lc != kPhysical && lc != kFunctional) {
        return;
    }
    // Each channel collects its own pieces, so a functional request can arrive amid a physical one
    // without mixing bytes.
    Bytes& pieces = node.pieces[lc];
    const uint8_t role = static_cast<uint8_t>(e.type - DoCanEventType::ReceiveOffset);
    auto slice = [&]() {
        if (!e.hasFrame) {
            return;
        }
        // Both ends are clamped to the frame's data. With 8 data bytes, offset 2 and length 10,
        // from is 2 and to is 8, so six bytes are added.
        const size_t from = std::min<size_t>(e.offset, e.frame.data.size());
        const size_t to = std::min<size_t>(from + e.length, e.frame.data.size());
        pieces.insert(pieces.end(), e.frame.data.begin() + static_cast<std::ptrdiff_t>(from),
                      e.frame.data.begin() + static_cast<std::ptrdiff_t>(to));
    };
    switch (role) {
    case DoCanEventType::FirstSegment:
        pieces.clear();
        slice();
        break;
    case DoCanEventType::NextSegment: slice(); break;
    case DoCanEventType::Complete: {
        // The completing event can carry bytes too, so they are added before the request is moved
        // out.
        slice();
        Bytes request = std::move(pieces);
        pieces.clear();
        syncSpeed(node);
        const uint64_t now = m_clock.nowMicros();
        for (Ecu::Output& o : node.ecu->handle(request, lc == kFunctional, now)) {
            // In time order: a late answer does not hold back the next request's.
            auto at = std::upper_bound(node.answers.begin(), node.answers.end(), o.at,
                                       [](uint64_t t, const Ecu::Output& x) { return t < x.at; });
            // Answers due at the same time keep the order the ECU gave them: with 100 and 300
            // queued, a new 300 goes behind the old one and a 200 between them.
            node.answers.insert(at, std::move(o));
        }
        break;
    }
    case DoCanEventType::Error: pieces.clear(); break;
    default: break;
    }
}

std::optional<uint64_t> EcuHost::nextDeadline() const
{
    std::optional<uint64_t> next;
    for (const auto& [id, node] : m_nodes) {
        // The queue is sorted, so its front is the node's earliest answer. The result is empty
        // when no node has one waiting.
        if (!node.answers.empty() && (!next || node.answers.front().at < *next)) {
            next = node.answers.front().at;
        }
    }
    return next;
}

void EcuHost::runDue()
{
    // The clock is read once, so an answer that falls due during the loop waits for the next call.
    const uint64_t now = m_clock.nowMicros();
    for (auto& [id, node] : m_nodes) {
        while (!node.answers.empty() && node.answers.front().at <= now) {
            // A full queue of the engine drops the answer, as a busy ECU would.
            m_isotp.send(id, kTransmit, node.answers.front().message);
            node.answers.pop_front();
        }
    }
}

} // namespace velmora
