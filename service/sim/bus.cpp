/*
 * Carries CAN frames between the controllers attached to a named network and reports receptions,
 * confirmations and errors as events through m_sink. A frame from send() or a due periodic slot
 * goes through transmit(), which picks one of four paths: internal loopback, a real interface
 * behind a port, the queue of a wire-timed network, or immediate completion. Frames from outside
 * nodes enter through inject() or sendOutside() and need no acknowledgement. Devices own their
 * controllers while networks hold plain pointers to them, so addDevice() and removeDevice() must
 * keep both sides in step. The caller waits until nextDeadline() and then calls runDue() for the
 * periodic slots.
 */
#include "bus.h"

#include <algorithm>

namespace velmora {

namespace {

// Each unacknowledged frame adds 8 to txErrors, so an error-active sender that starts at 0 turns
// passive on the 16th lost frame (16 * 8 = 128).
constexpr uint16_t kPassiveLimit = 128;
// Only forceChipState() uses this value; complete() moves a sender between error active and error
// passive and never to bus off.
constexpr uint16_t kBusOffLimit = 256;

// FD lengths above 8 exist only in steps, so 9 bytes are refused here, not padded to 12.
bool validFdLength(size_t n)
{
    return n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
}

} // namespace

// ---------------------------------------------------------------- Network

void Network::expire(uint64_t now)
{
    // Only the front is examined, which relies on the entries being in time order. An entry leaves
    // when its age reaches the window exactly, and its time leaves m_busySum with it, so the sum
    // always matches the queue.
    while (!m_traffic.empty() && m_traffic.front().first + kLoadWindowMicros <= now) {
        m_busySum -= m_traffic.front().second;
        m_traffic.pop_front();
    }
}

void Network::record(uint64_t now, uint64_t busyNanos)
{
    expire(now);
    // A stamp older than the last entry is possible, because sendOutside() may pass a ready time
    // in the past. Adding it to the last entry keeps the queue in time order, as expire() needs.
    if (!m_traffic.empty() && m_traffic.back().first >= now) {
        // Frames stamped at one time (a replay's frames of one time stamp,
        // played again and again with --loop) share one entry: the history
        // holds at most one entry per microsecond of the last second.
        m_traffic.back().second += busyNanos;
    } else {
        m_traffic.emplace_back(now, busyNanos);
    }
    m_busySum += busyNanos;
}

uint8_t Network::load(uint64_t now)
{
    expire(now);
    // Busy nanoseconds over the window in nanoseconds, times 100; the added kLoadWindowMicros *
    // 500 is half the divisor and rounds to nearest. With a window of one second, 5 ms of traffic
    // gives (500e6 + 500e6) / 1e9 = 1 percent and 4 ms gives 0. Frames completed at once can
    // overlap in time, so the sum may exceed the window and the result is capped at 100.
    const uint64_t percent = (m_busySum * 100 + kLoadWindowMicros * 500) / (kLoadWindowMicros * 1000);
    return static_cast<uint8_t>(std::min<uint64_t>(percent, 100));
}

// ---------------------------------------------------------------- devices

Network& CanWire::network(const std::string& name)
{
    // Creates the network on first use, and only then looks up whether it is wire-timed. The
    // object lives behind a unique_ptr, so the returned reference and the pointers kept in
    // controllers survive later insertions into the map.
    auto& slot = m_networks[name];
    if (!slot) {
        slot = std::make_unique<Network>(name);
        slot->wireTiming = m_wireAll || m_wireNames.count(name) != 0;
    }
    return *slot;
}

// Unlike network(), a lookup here never creates an entry.
Network* CanWire::findNetwork(const std::string& name)
{
    auto it = m_networks.find(name);
    return it == m_networks.end() ? nullptr : it->second.get();
}

// Works before any device uses the name, since the network is created if needed. A null port puts
// the network back on the simulated paths.
void CanWire::attachPort(const std::string& name, WirePort* port)
{
    network(name).port = port;
}

// A frame seen on a real interface. With own set it is the echo of a frame written by transmit(),
// so members get the confirmation and their filters are not asked; otherwise it is a reception and
// passes mode and filter checks.
void CanWire::portFrame(Network& net, const CanFrame& frame, bool own, uint64_t tag, uint64_t now)
{
    if (m_tap != nullptr) {
        m_tap->frameOnWire(net.name(), own && !net.members().empty() ? net.members().front() : nullptr,
                           own ? std::string() : "remote", frame, now);
    }
    for (CanController* c : net.members()) {
        if (!c->active) {
            continue;
        }
        if (own) {
            confirm(*c, frame, tag, now);
        } else if (c->mode != CanMode::Loopback && accepts(*c, frame)) {
            deliver(*c, CanEventType::Receive, frame, now);
        }
    }
}

// The error code and the chip state are independent, and either may be absent. The error goes out
// first, so its event still carries the chip state from before the change.
void CanWire::portError(Network& net, uint8_t busError, std::optional<uint8_t> chipState, uint64_t now)
{
    for (CanController* c : net.members()) {
        if (!c->active) {
            continue;
        }
        if (busError != BusError::None) {
            c->lastError = busError;
            emitSmall(*c, CanEventType::BusError, now);
        }
        if (chipState) {
            setChip(*c, *chipState, now);
        }
    }
}

void CanWire::addDevice(uint32_t device, const std::vector<std::string>& networks)
{
    // Adding a device under an id already in use replaces it; without this the networks would keep
    // pointers to the old controllers.
    removeDevice(device);
    auto& list = m_devices[device];
    for (size_t i = 0; i < networks.size(); ++i) {
        auto c = std::make_unique<CanController>();
        c->device = device;
        c->index = static_cast<uint8_t>(i);
        computeTiming(c->clock, c->speed, kNominalLimits, c->timing);
        computeTiming(c->clock, c->dataSpeed, kDataLimits, c->dataTiming);
        Network& net = network(networks[i]);
        c->network = &net;
        // The network gets a plain pointer and the device list takes ownership. Moving the
        // unique_ptr does not move the controller, so the pointer stays good until removeDevice().
        net.members().push_back(c.get());
        list.push_back(std::move(c));
    }
}

void CanWire::removeDevice(uint32_t device)
{
    auto it = m_devices.find(device);
    if (it == m_devices.end()) {
        return;
    }
    for (auto& c : it->second) {
        if (c->network->inFlight && c->network->inFlight->sender == c.get()) {
            // The frame still takes its wire time, but nobody is left to
            // deliver it for.
            c->network->inFlight->sender = nullptr;
            c->network->inFlight->delivered = true;
        }
        auto& members = c->network->members();
        members.erase(std::remove(members.begin(), members.end(), c.get()), members.end());
    }
    // Destroys the controllers, so it must come after the loop has taken them out of their
    // networks and out of any frame in flight.
    m_devices.erase(it);
}

// The pointer is valid only until the device is removed or added again; an unknown device or index
// gives nullptr.
CanController* CanWire::controller(uint32_t device, size_t index)
{
    auto it = m_devices.find(device);
    if (it == m_devices.end() || index >= it->second.size()) {
        return nullptr;
    }
    return it->second[index].get();
}

size_t CanWire::busCount(uint32_t device) const
{
    auto it = m_devices.find(device);
    return it == m_devices.end() ? 0 : it->second.size();
}

// ---------------------------------------------------------------- events

void CanWire::confirm(const CanController& sender, const CanFrame& frame, uint64_t tag, uint64_t now)
{
    // Goes to the sending controller alone. The tag comes back unchanged, so the caller of send()
    // can match the event to its request.
    CanEvent e;
    e.device = sender.device;
    e.bus = sender.index;
    e.type = CanEventType::Confirm;
    e.timestamp = now;
    e.frame = frame;
    e.tag = tag;
    m_sink.canEvent(e);
}

// Sends an event without a frame, built from the controller's fields as they are now. Callers must
// therefore set lastError, chipState or active before calling.
void CanWire::emitSmall(CanController& c, uint8_t type, uint64_t now)
{
    CanEvent e;
    e.device = c.device;
    e.bus = c.index;
    e.type = type;
    e.timestamp = now;
    e.chipState = c.chipState;
    e.busError = c.lastError;
    if (type == CanEventType::BusState) {
        e.busLoad = c.network->load(now);
        // Stopped exists only in the event; the stored chipState keeps its value until activate()
        // resets it.
        if (!c.active) {
            e.chipState = ChipState::Stopped;
        }
    }
    m_sink.canEvent(e);
}

// Setting the current state again is silent, so listeners see one event per real change.
void CanWire::setChip(CanController& c, uint8_t state, uint64_t now)
{
    if (c.chipState == state) {
        return;
    }
    c.chipState = state;
    emitSmall(c, CanEventType::ChipState, now);
}

// Does not filter: the callers ask accepts() first.
void CanWire::deliver(CanController& receiver, uint8_t type, const CanFrame& frame, uint64_t now)
{
    CanEvent e;
    e.device = receiver.device;
    e.bus = receiver.index;
    e.type = type;
    e.timestamp = now;
    e.frame = frame;
    m_sink.canEvent(e);
}

// ---------------------------------------------------------------- activation

uint16_t CanWire::activate(CanController& c)
{
    // Activating twice succeeds without an event and without resetting the error counter.
    if (c.active) {
        return Status::Ok;
    }
    // The port is opened before any field changes, so a failed open leaves the controller inactive
    // as it was.
    if (c.network->port != nullptr && !c.network->port->open()) {
        return Status::BusyOrOff; // the interface cannot be opened
    }
    c.active = true;
    c.txErrors = 0;
    c.chipState = ChipState::ErrorActive;
    c.lastError = BusError::None;
    emitSmall(c, CanEventType::BusState, m_clock.nowMicros());
    return Status::Ok;
}

uint16_t CanWire::deactivate(CanController& c)
{
    if (!c.active) {
        return Status::Ok;
    }
    c.active = false;
    // Frames still waiting are dropped without a confirmation. One already in flight is not
    // touched here.
    c.txQueue.clear();
    if (c.network->port != nullptr) {
        c.network->port->close();
    }
    // Stopped slots stay stopped over the next activate(); they need a new setPeriodic().
    for (auto& slot : c.periodic) {
        slot.running = false;
    }
    emitSmall(c, CanEventType::BusState, m_clock.nowMicros());
    return Status::Ok;
}

uint16_t CanWire::busOn(CanController& c)
{
    if (!c.active) {
        return Status::NotActivated;
    }
    // Recovers from bus off only; an error-passive controller keeps its state and counter. The
    // counter must be cleared too: left at 256, the next missing acknowledge would turn the
    // controller passive at once.
    if (c.chipState == ChipState::BusOff) {
        c.txErrors = 0;
        setChip(c, ChipState::ErrorActive, m_clock.nowMicros());
    }
    return Status::Ok;
}

// ---------------------------------------------------------------- transmission

uint16_t CanWire::validateFrame(const CanFrame& f)
{
    // Classic frames take 0 to 8 bytes and no bit-rate switch; FD frames take only the lengths of
    // validFdLength().
    const size_t n = f.data.size();
    if (f.fd()) {
        return validFdLength(n) ? Status::Ok : Status::InvalidParameter;
    }
    if ((f.flags & FrameFlag::Brs) != 0 || n > 8) {
        return Status::InvalidParameter;
    }
    return Status::Ok;
}

// An estimate for the load history, without dynamic stuff bits. A speed of 0 yields 0, which also
// keeps the divisions below from dividing by zero.
uint64_t CanWire::frameNanos(const CanFrame& f, uint32_t speed, uint32_t dataSpeed)
{
    const uint64_t n = f.data.size();
    const bool ext = f.extended();
    if (speed == 0) {
        return 0;
    }
    if (!f.fd()) {
        // Start of frame to end of the intermission, without stuff bits.
        const uint64_t bits = (ext ? 67 : 47) + 8 * n;
        // A standard frame with 8 bytes has 47 + 64 = 111 bits, which is 222,000 ns at 500 kbit/s.
        return bits * 1'000'000'000ull / speed;
    }
    // Arbitration and end of frame at the nominal rate, the data phase at the
    // data rate when the bit rate switches.
    const uint64_t arbitration = (ext ? 36 : 17) + 12;
    // A standard 64-byte frame at 500 kbit/s and 2 Mbit/s has 17 + 12 = 29 nominal bits (58,000
    // ns) and 1 + 4 + 512 + 4 + 21 + 1 = 543 data bits (271,500 ns), together 329,500 ns.
    const uint64_t dataPhase = 1 + 4 + 8 * n + 4 + (n <= 16 ? 17 : 21) + 1;
    // Falls back to the nominal rate without a bit-rate switch, and also when no data rate is set.
    const uint32_t dataRate = (f.flags & FrameFlag::Brs) != 0 && dataSpeed != 0 ? dataSpeed : speed;
    return arbitration * 1'000'000'000ull / speed + dataPhase * 1'000'000'000ull / dataRate;
}

// Three rules in order: a matching inverted filter rejects at once, whatever other slots say; if
// any accepting filter exists, at least one must match; with no accepting filter, the reject bits
// decide by frame kind. Standard and extended identifiers have separate filter lists.
bool CanWire::accepts(const CanController& c, const CanFrame& f)
{
    const int kind = f.extended() ? 1 : 0;
    // The configured count is capped at the number of slots, so the loop stays inside the filter
    // array.
    const size_t count = std::min<size_t>(c.filterCount[kind], kFilterSlots[kind]);
    bool hasAccept = false;
    bool acceptMatch = false;
    for (size_t i = 0; i < count; ++i) {
        const CanFilter& flt = c.filters[kind][i];
        // Bits 2 to 4 of the flags hold the type and bit 1 inverts: 0x04 is an accepting
        // code-and-mask filter, 0x0A an inverted range.
        const int type = (flt.flags >> 2) & 0x07;
        bool match;
        switch (type) {
        // Mask bits set to 1 must agree: code 0x120 with mask 0x7F0 matches 0x120 to 0x12F. In the
        // range and two-identifier types the mask field holds the second identifier, and range
        // ends are inclusive.
        case 1: match = ((f.id ^ flt.code) & flt.mask) == 0; break;  // code and mask
        case 2: match = f.id >= flt.code && f.id <= flt.mask; break; // range
        case 3: match = f.id == flt.code || f.id == flt.mask; break; // two identifiers
        case 4: match = f.id == flt.code; break;                     // one identifier
        // Continues the loop over slots, so an unused slot neither reads the unset match nor
        // counts as an accepting filter.
        default: continue;                                           // unused slot
        }
        if ((flt.flags & 0x02) != 0) {
            if (match) {
                return false; // an inverted filter rejects what it matches
            }
        } else {
            hasAccept = true;
            acceptMatch = acceptMatch || match;
        }
    }
    if (hasAccept) {
        return acceptMatch;
    }
    // The high four bits apply to FD frames and the low four to classic ones; in each, bit 0
    // rejects standard and bit 1 extended identifiers. A value of 0x21 rejects extended FD and
    // standard classic frames.
    const uint8_t rejectBits = f.fd() ? static_cast<uint8_t>(c.reject >> 4) : static_cast<uint8_t>(c.reject & 0x0F);
    return (rejectBits & (kind == 1 ? 0x02 : 0x01)) == 0;
}

// Checks neither state nor frame: send() and runDue() have to rule out inactive, bus-off and
// full-queue cases first.
void CanWire::transmit(CanController& sender, const CanFrame& frameIn, uint64_t tag,
                       std::optional<uint64_t> readyMicros)
{
    const uint64_t now = m_clock.nowMicros();
    CanFrame frame = frameIn;
    // Esi is not among the flags kept, because it follows from the sender's chip state and not
    // from the caller.
    frame.flags &= FrameFlag::Extended | FrameFlag::Fdf | FrameFlag::Brs | FrameFlag::Data;

    // Tested before the port and wire timing, so loopback works the same on every kind of network.
    // It adds no bus load, is not shown to the tap, and still applies the sender's own filters.
    if (sender.mode == CanMode::Loopback) {
        // Internal loopback: the frame never reaches the wire.
        if (frame.fd() && sender.chipState == ChipState::ErrorPassive) {
            frame.flags |= FrameFlag::Esi;
        }
        confirm(sender, frame, tag, now);
        if (accepts(sender, frame)) {
            deliver(sender, CanEventType::Receive, frame, now);
        }
        return;
    }
    if (sender.network->port != nullptr) {
        // A real interface: confirmed when the kernel echoes it.
        if (!sender.network->port->write(frame, tag)) {
            sender.lastError = BusError::Bit1; // not sent: the interface refused it
            emitSmall(sender, CanEventType::BusError, now);
        }
        return;
    }
    // Queue times are in nanoseconds while the clock and readyMicros are in microseconds, hence
    // the factor 1000.
    if (sender.network->wireTiming) {
        // Waits in the node's queue for arbitration (runWire).
        sender.txQueue.push_back(QueuedFrame{std::move(frame), readyMicros.value_or(now) * 1000, tag});
        return;
    }
    // Recorded before the outcome is known, so a frame nobody acknowledges still counts as load.
    sender.network->record(now, frameNanos(frame, sender.speed, sender.dataSpeed));
    complete(sender, frame, tag, now);
}

// Sorts the other members into receivers and mismatched ones before sending any event, then
// reports in a fixed order: errors at mismatched nodes, the tap, receptions, and the sender's
// confirmation last.
void CanWire::complete(CanController& sender, const CanFrame& frameIn, uint64_t tag, uint64_t now)
{
    CanFrame frame = frameIn;
    if (frame.fd() && sender.chipState == ChipState::ErrorPassive) {
        frame.flags |= FrameFlag::Esi;
    }

    std::vector<CanController*> receivers;
    std::vector<CanController*> mismatched;
    bool acknowledged = false;
    for (CanController* r : sender.network->members()) {
        if (r == &sender || !r->active || r->mode == CanMode::Loopback || r->chipState == ChipState::BusOff) {
            continue;
        }
        // Only the nominal speed is compared. A mismatched node gets an error event and cannot
        // acknowledge.
        if (r->speed != sender.speed) {
            mismatched.push_back(r); // sees only bit soup at its own rate
            continue;
        }
        receivers.push_back(r);
        // One node in normal mode with acknowledge enabled is enough, even if its filters reject
        // the frame. A listen-only node can receive but never acknowledges, so a sender alone with
        // one loses its frames.
        if (r->mode == CanMode::Normal && r->ackEnabled) {
            acknowledged = true;
        }
    }
    for (CanController* r : mismatched) {
        r->lastError = BusError::Stuff;
        emitSmall(*r, CanEventType::BusError, now);
    }

    // Returns before the tap and the receivers, so a lost frame is seen by nobody.
    if (!acknowledged) {
        // Nobody acknowledged: an error frame follows and the frame is lost. An
        // error-passive sender does not count further acknowledge errors.
        sender.lastError = BusError::Ack;
        emitSmall(sender, CanEventType::BusError, now);
        if (sender.chipState == ChipState::ErrorActive) {
            sender.txErrors = static_cast<uint16_t>(sender.txErrors + 8);
            if (sender.txErrors >= kPassiveLimit) {
                setChip(sender, ChipState::ErrorPassive, now);
            }
        }
        return;
    }

    if (m_tap != nullptr) {
        m_tap->frameOnWire(sender.network->name(), &sender, std::string(), frame, now);
    }
    for (CanController* r : receivers) {
        if (accepts(*r, frame)) {
            deliver(*r, CanEventType::Receive, frame, now);
        }
    }
    confirm(sender, frame, tag, now);
    // Each success takes back 1 where a loss added 8. A sender that turned passive at 128 drops to
    // 127 with its first acknowledged frame and is error active again.
    if (sender.txErrors > 0) {
        --sender.txErrors;
    }
    if (sender.chipState == ChipState::ErrorPassive && sender.txErrors < kPassiveLimit) {
        setChip(sender, ChipState::ErrorActive, now);
    }
}

// Tag 0 and no ready time: the frame is ready now.
uint16_t CanWire::send(CanController& c, const CanFrame& frame)
{
    return send(c, frame, 0, std::nullopt);
}

// The checks run from controller state to frame content, so an inactive controller reports
// NotActivated even for a bad frame. Ok means the frame was handed on; loss or refusal by the
// interface shows up later as a bus error event.
uint16_t CanWire::send(CanController& c, const CanFrame& frame, uint64_t tag, std::optional<uint64_t> readyMicros)
{
    if (!c.active) {
        return Status::NotActivated;
    }
    if (c.mode == CanMode::ListenOnly) {
        return Status::NotSupported;
    }
    if (c.chipState == ChipState::BusOff) {
        return Status::BusyOrOff;
    }
    if (uint16_t s = validateFrame(frame); s != Status::Ok) {
        return s;
    }
    // Loopback frames never enter the queue, so a full queue does not hold them back.
    if (c.network->wireTiming && c.mode != CanMode::Loopback && c.txQueue.size() >= kTxQueueFrames) {
        return Status::BusyOrOff;
    }
    if (c.network->port != nullptr && c.mode != CanMode::Loopback && frame.fd() && !c.network->port->fdCapable()) {
        return Status::InvalidParameter; // the interface carries classic frames only
    }
    transmit(c, frame, tag, readyMicros);
    return Status::Ok;
}

// The controller only names the network and supplies the bit rates. It need not be active, and if
// it is, it receives the frame like the other members.
uint16_t CanWire::inject(CanController& c, const CanFrame& frameIn)
{
    if (uint16_t s = validateFrame(frameIn); s != Status::Ok) {
        return s;
    }
    const uint64_t now = m_clock.nowMicros();
    CanFrame frame = frameIn;
    frame.flags &= FrameFlag::Extended | FrameFlag::Fdf | FrameFlag::Brs | FrameFlag::Data;
    if (c.network->wireTiming) {
        return sendOutside(*c.network, frame, "inject", c.speed, c.dataSpeed, now);
    }
    c.network->record(now, frameNanos(frame, c.speed, c.dataSpeed));
    completeOutside(*c.network, frame, "inject", now);
    return Status::Ok;
}

uint16_t CanWire::sendOutside(Network& net, const CanFrame& frameIn, const std::string& source, uint32_t speed,
                              uint32_t dataSpeed, uint64_t readyMicros)
{
    if (uint16_t s = validateFrame(frameIn); s != Status::Ok) {
        return s;
    }
    CanFrame frame = frameIn;
    frame.flags &= FrameFlag::Extended | FrameFlag::Fdf | FrameFlag::Brs | FrameFlag::Data;
    if (!net.wireTiming) {
        // Stamped when the outside node sent it (a replay keeps its gaps
        // however late this runs).
        const uint64_t now = std::min(readyMicros, m_clock.nowMicros());
        net.record(now, frameNanos(frame, speed, dataSpeed));
        completeOutside(net, frame, source, now);
        return Status::Ok;
    }
    // The frame carries its own rates because no controller stands behind it, and tag 0 because
    // nobody gets a confirmation.
    net.outside.push_back(OutsideFrame{QueuedFrame{std::move(frame), readyMicros * 1000, 0}, source, speed, dataSpeed});
    return Status::Ok;
}

// Unlike complete(), this compares no speeds, looks for no acknowledging node and confirms to
// nobody; a null sender tells the tap that the frame came from outside.
void CanWire::completeOutside(Network& net, const CanFrame& frame, const std::string& source, uint64_t now)
{
    if (m_tap != nullptr) {
        m_tap->frameOnWire(net.name(), nullptr, source, frame, now);
    }
    // An outside node on this wire sends the frame; the rest of the wire
    // acknowledges it.
    for (CanController* r : net.members()) {
        if (r->active && r->mode != CanMode::Loopback && r->chipState != ChipState::BusOff && accepts(*r, frame)) {
            deliver(*r, CanEventType::Receive, frame, now);
        }
    }
}

// Only reports the error; the error counter and chip state stay as they are.
uint16_t CanWire::raiseBusError(CanController& c, uint8_t code)
{
    if (!c.active) {
        return Status::NotActivated;
    }
    c.lastError = code;
    emitSmall(c, CanEventType::BusError, m_clock.nowMicros());
    return Status::Ok;
}

uint16_t CanWire::forceChipState(CanController& c, uint8_t state)
{
    if (!c.active) {
        return Status::NotActivated;
    }
    if (state > ChipState::BusOff) {
        return Status::InvalidParameter;
    }
    // Indexed by chip state, so the order must follow the ChipState values up to BusOff; the check
    // above keeps the index inside. The counter has to fit the forced state: a forced passive
    // sender at 128 recovers with one acknowledged frame, as after real losses.
    static constexpr uint16_t counters[] = {0, kPassiveLimit, kBusOffLimit};
    c.txErrors = counters[state];
    setChip(c, state, m_clock.nowMicros());
    return Status::Ok;
}

uint8_t CanWire::busLoad(CanController& c)
{
    return c.network->load(m_clock.nowMicros());
}

// ---------------------------------------------------------------- periodic

uint16_t CanWire::setPeriodic(CanController& c, uint8_t slot, uint8_t action, uint32_t periodMs,
                              const CanFrame& frame)
{
    // Action 0 stops a slot and 1 starts it. Stopping is handled before the state checks, so it
    // succeeds on an inactive controller as well.
    if (slot >= kPeriodicSlots || action > 1) {
        return Status::InvalidParameter;
    }
    PeriodicSlot& p = c.periodic[slot];
    if (action == 0) {
        p.running = false;
        return Status::Ok;
    }
    if (!c.active) {
        return Status::NotActivated;
    }
    if (c.mode == CanMode::ListenOnly) {
        return Status::NotSupported;
    }
    if (periodMs == 0 || validateFrame(frame) != Status::Ok) {
        return Status::InvalidParameter;
    }
    // Starting a running slot replaces its frame and period and restarts its timing from now.
    p.running = true;
    p.periodMs = periodMs;
    p.frame = frame;
    p.due = m_clock.nowMicros(); // the first frame goes out at once
    return Status::Ok;
}

uint8_t CanWire::periodicCount(const CanController& c) const
{
    return static_cast<uint8_t>(
        std::count_if(c.periodic.begin(), c.periodic.end(), [](const PeriodicSlot& p) { return p.running; }));
}

// The earlier of the next periodic frame and the next wire deadline; nullopt means there is
// nothing to wait for.
std::optional<uint64_t> CanWire::nextDeadline() const
{
    std::optional<uint64_t> next;
    for (const auto& [id, list] : m_devices) {
        for (const auto& c : list) {
            if (!c->active) {
                continue;
            }
            for (const auto& p : c->periodic) {
                if (p.running && (!next || p.due < *next)) {
                    next = p.due;
                }
            }
        }
    }
    if (const std::optional<uint64_t> wire = wireDeadline(); wire && (!next || *wire < *next)) {
        next = wire;
    }
    return next;
}

void CanWire::runDue()
{
    const uint64_t now = m_clock.nowMicros();
    // Due slots are collected first and sent afterwards, so they can be ordered across devices.
    // The list holds plain controller pointers, so no device may be removed until the loop below
    // ends.
    std::vector<std::pair<CanController*, size_t>> due;
    for (auto& [id, list] : m_devices) {
        for (auto& c : list) {
            if (!c->active) {
                continue;
            }
            for (size_t i = 0; i < c->periodic.size(); ++i) {
                if (c->periodic[i].running && c->periodic[i].due <= now) {
                    due.emplace_back(c.get(), i);
                }
            }
        }
    }
    // Oldest first, so that simultaneous slots go out in a stable order.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.first->periodic[a.second].due < b.first->periodic[b.second].due;
    });
    for (auto& [c, i] : due) {
        PeriodicSlot& p = c->periodic[i];
        // Events sent for an earlier entry can lead the sink to stop this slot or deactivate its
        // controller, so both are checked again.
        if (!p.running || !c->active) {
            continue;
        }
        // At bus off or with a full queue this turn's frame is skipped, but the due time below
        // still moves on.
        if (c->chipState != ChipState::BusOff &&
            !(c->network->wireTiming && c->mode != CanMode::Loopback && c->txQueue.size() >= kTxQueueFrames)) {
            // A copy, so that a slot changed from within an event does not alter the frame being
            // sent.
            const CanFrame frame = p.frame;
            // In wire timing the frame is ready at its due time, however late
            // this run is, so the period holds on the wire.
            transmit(*c, frame, 0, p.due);
        }
        const uint64_t period = static_cast<uint64_t>(p.periodMs) * 1000;
        // Advancing from the due time and not from now avoids drift: with a 10 ms period, due at
        // 100,000 and run at 103,000, the next is 110,000. Run at 125,000, that would already be
        // past, so it becomes 135,000.
        p.due += period;
        if (p.due <= now) {
            p.due = now + period; // fell behind: no burst of catch-up frames
        }
    }
}

} // namespace velmora
