/*
 * Simulates CAN networks in software and passes traffic to a real interface where a network has a
 * port attached. Devices own their controllers, and networks refer to the same controllers by raw
 * pointer, so both sides must change together. A frame accepted by send() loops back internally,
 * goes to the port, completes at once, or waits in a queue until the timed wire arbitrates for it.
 * Results leave through m_sink as events, and m_tap sees frames that were on the wire. The
 * surrounding loop asks nextDeadline() when to wake, then calls runDue() and runWire().
 */
#include "bus.h"

#include <algorithm>

namespace velmora {

// Bounds used both when a timing is computed from a speed and when a caller supplies its own. The
// nominal set allows up to 1 + 256 + 128 = 385 quanta per bit and the data set up to 1 + 32 + 16 =
// 49, so the data phase has far fewer divisions to choose from.
const TimingLimits kNominalLimits{1'000'000, 1, 1024, 1, 256, 1, 128, 1, 128};
const TimingLimits kDataLimits{8'000'000, 1, 32, 1, 32, 1, 16, 1, 16};
const std::array<uint32_t, 3> kSupportedClocks{20'000'000, 40'000'000, 80'000'000};
const std::array<uint32_t, 2> kSupportedTerminations{0, 120};

namespace {

// Transmit error counts that go with the chip states. Missing acknowledges stop counting once the
// sender is error-passive, so complete() does not lead to bus-off; the higher value is only set by
// forceChipState().
constexpr uint16_t kPassiveLimit = 128;
constexpr uint16_t kBusOffLimit = 256;

bool validFdLength(size_t n)
{
    return n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
}

bool inRange(uint16_t v, uint16_t lo, uint16_t hi)
{
    return v >= lo && v <= hi;
}

// The jump width may not exceed tseg2, besides staying in its own range. All bounds are inclusive.
bool timingValid(const BitTiming& t, const TimingLimits& l)
{
    return inRange(t.brp, l.brpMin, l.brpMax) && inRange(t.tseg1, l.tseg1Min, l.tseg1Max) &&
        inRange(t.tseg2, l.tseg2Min, l.tseg2Max) && inRange(t.sjw, l.sjwMin, l.sjwMax) && t.sjw <= t.tseg2;
}

// Bit rate that a timing yields, rounded down. With clock 80000000, brp 2, tseg1 63 and tseg2 16,
// a bit takes 2 * (1 + 63 + 16) = 160 clock ticks, which gives 500000. The expert setters call
// this before the range check, so a zero prescaler has to give 0 here instead of dividing by zero.
uint32_t speedOf(uint32_t clock, const BitTiming& t)
{
    const uint64_t quanta = static_cast<uint64_t>(t.brp) * (1u + t.tseg1 + t.tseg2);
    return quanta == 0 ? 0 : static_cast<uint32_t>(clock / quanta);
}

// Finds a bit timing for `speed`: the smallest prescaler that gives a whole
// number of time quanta within the limits (an exact one when there is one),
// sample point near 80 %.
bool computeTiming(uint32_t clock, uint32_t speed, const TimingLimits& l, BitTiming& out)
{
    if (speed == 0) {
        return false;
    }
    const uint32_t maxQuanta = 1u + l.tseg1Max + l.tseg2Max;
    std::optional<BitTiming> inexact;
    for (uint32_t brp = l.brpMin; brp <= l.brpMax; ++brp) {
        const uint64_t perBit = static_cast<uint64_t>(brp) * speed;
        const uint64_t quanta = clock / perBit;
        if (quanta < 4) {
            break; // larger prescalers only make fewer quanta
        }
        // Too many quanta for the segments to hold; a larger prescaler brings the number down. At
        // 80 MHz and 10 kbit/s, prescaler 20 still gives 400 quanta against a nominal maximum of
        // 385, and 21 is the first to fit with 380.
        if (quanta > maxQuanta) {
            continue;
        }
        BitTiming t;
        t.brp = static_cast<uint16_t>(brp);
        // The fixed sync quantum belongs to the part before the sample point, hence the minus one.
        // 160 quanta give tseg1 127 and tseg2 32, so sampling happens at 128/160 = 80 %. At least
        // 4 quanta are left here, so the subtraction cannot wrap. The clamp moves the sample point
        // earlier for long bits: 385 quanta give 307, cut to 256, with 128 left for tseg2.
        uint32_t tseg1 = static_cast<uint32_t>(quanta * 8 / 10) - 1;
        tseg1 = std::clamp<uint32_t>(tseg1, l.tseg1Min, l.tseg1Max);
        uint32_t tseg2 = static_cast<uint32_t>(quanta) - 1 - tseg1;
        if (tseg2 > l.tseg2Max) {
            tseg2 = l.tseg2Max;
            tseg1 = static_cast<uint32_t>(quanta) - 1 - tseg2;
        }
        if (tseg2 < l.tseg2Min || tseg1 < l.tseg1Min || tseg1 > l.tseg1Max) {
            continue;
        }
        t.tseg1 = static_cast<uint16_t>(tseg1);
        t.tseg2 = static_cast<uint16_t>(tseg2);
        t.sjw = static_cast<uint16_t>(std::min<uint32_t>(tseg2, l.sjwMax));
        if (clock % perBit == 0) {
            out = t;
            return true;
        }
        // Only the first inexact result is kept, while the search goes on for an exact one. For 10
        // kbit/s at 80 MHz the fallback is prescaler 21, but prescaler 25 divides evenly into 320
        // quanta and is returned instead.
        if (!inexact) {
            inexact = t;
        }
    }
    if (inexact) {
        out = *inexact;
        return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- Network

void Network::expire(uint64_t now)
{
    // An entry leaves the window as soon as its age reaches the full window length. The loop stops
    // at the first entry that is still inside, so it relies on the oldest being in front, and
    // m_busySum must drop by exactly what was added for the entry.
    while (!m_traffic.empty() && m_traffic.front().first + kLoadWindowMicros <= now) {
        m_busySum -= m_traffic.front().second;
        m_traffic.pop_front();
    }
}

void Network::record(uint64_t now, uint64_t busyNanos)
{
    expire(now);
    m_traffic.emplace_back(now, busyNanos);
    m_busySum += busyNanos;
}

// Share of the window during which the wire was busy, as a whole percentage. The sum is in
// nanoseconds and the window in microseconds, hence the factor 1000; the added half divisor rounds
// to nearest, so 25.4 % gives 25 and 25.5 % gives 26. Reading the load also drops expired entries,
// which is why an idle network falls back to 0.
uint8_t Network::load(uint64_t now)
{
    expire(now);
    const uint64_t percent = (m_busySum * 100 + kLoadWindowMicros * 500) / (kLoadWindowMicros * 1000);
    return static_cast<uint8_t>(std::min<uint64_t>(percent, 100));
}

// ---------------------------------------------------------------- devices

Network& CanWire::network(const std::string& name)
{
    // Creates the network on first use, applying the wire timing choice made earlier by
    // setWireTiming(). The object sits behind a unique_ptr, so the pointers that controllers keep
    // to it stay valid as more networks are added. Use findNetwork() where a lookup must not
    // create anything.
    auto& slot = m_networks[name];
    if (!slot) {
        slot = std::make_unique<Network>(name);
        slot->wireTiming = m_wireAll || m_wireNames.count(name) != 0;
    }
    return *slot;
}

Network* CanWire::findNetwork(const std::string& name)
{
    auto it = m_networks.find(name);
    return it == m_networks.end() ? nullptr : it->second.get();
}

void CanWire::attachPort(const std::string& name, WirePort* port)
{
    network(name).port = port;
}

// Entry point for frames seen on a real interface. A frame of our own comes back as an echo and
// becomes a Confirm with its tag, without passing the filters. A frame from elsewhere goes to
// active controllers whose filters accept it, except those in loopback mode, which are cut off
// from the wire.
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

// The two reports are independent: a pure state change arrives with BusError::None and raises no
// BusError event, and an empty chipState leaves the state alone. The error is stored before the
// event is sent because emitSmall() reads it from the controller.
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

void CanWire::portLink(Network& net, bool up, uint64_t now)
{
    for (CanController* c : net.members()) {
        // Only a real change is reported, so repeated link notices stay silent. While linkDown is
        // set, emitSmall() reports the chip as Stopped, though c->chipState keeps its own value
        // for when the link returns.
        if (!c->active || c->linkDown == !up) {
            continue;
        }
        c->linkDown = !up;
        emitSmall(*c, CanEventType::ChipState, now);
    }
}

void CanWire::setWireTiming(bool all, std::set<std::string> names)
{
    m_wireAll = all;
    m_wireNames = std::move(names);
    // Networks that already exist are switched too; later ones pick up the stored choice in
    // network().
    for (auto& [name, net] : m_networks) {
        net->wireTiming = m_wireAll || m_wireNames.count(name) != 0;
    }
}

// Adding a known device replaces it, dropping its old controllers and their settings. The position
// of a name in the list becomes the bus index, and the same network may be shared with other
// devices, which is how their controllers come to hear each other.
void CanWire::addDevice(uint32_t device, const std::vector<std::string>& networks)
{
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
        // The network stores the raw pointer while the device list takes ownership. Moving the
        // unique_ptr does not move the controller, so the pointer stays good until removeDevice()
        // takes it out again.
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
        // The controllers are destroyed by the erase at the end, so references to them from the
        // network have to go first. Marking the frame as delivered makes stepWire() wait for its
        // end without touching the sender.
        if (c->network->inFlight && c->network->inFlight->sender == c.get()) {
            // The frame still takes its wire time, but nobody is left to
            // deliver it for.
            c->network->inFlight->sender = nullptr;
            c->network->inFlight->delivered = true;
        }
        auto& members = c->network->members();
        members.erase(std::remove(members.begin(), members.end(), c.get()), members.end());
    }
    m_devices.erase(it);
}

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
    CanEvent e;
    e.device = sender.device;
    e.bus = sender.index;
    e.type = CanEventType::Confirm;
    e.timestamp = now;
    e.frame = frame;
    e.tag = tag;
    m_sink.canEvent(e);
}

// Sends an event that carries state instead of a frame. A link that is down hides the chip state
// behind Stopped; BusState events also carry the load and report an inactive controller as
// Stopped. Callers must update the controller first, since the values are read from it here.
void CanWire::emitSmall(CanController& c, uint8_t type, uint64_t now)
{
    CanEvent e;
    e.device = c.device;
    e.bus = c.index;
    e.type = type;
    e.timestamp = now;
    e.chipState = c.linkDown ? ChipState::Stopped : c.chipState;
    e.busError = c.lastError;
    if (type == CanEventType::BusState) {
        e.busLoad = c.network->load(now);
        if (!c.active) {
            e.chipState = ChipState::Stopped;
        }
    }
    m_sink.canEvent(e);
}

// Reports a chip state only when it differs from the present one. The error counter is left to the
// caller.
void CanWire::setChip(CanController& c, uint8_t state, uint64_t now)
{
    if (c.chipState == state) {
        return;
    }
    c.chipState = state;
    emitSmall(c, CanEventType::ChipState, now);
}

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
    // Activating twice does nothing, so a port is not opened a second time for the same
    // controller. The port is opened before any state changes, and a failure leaves the controller
    // inactive.
    if (c.active) {
        return Status::Ok;
    }
    if (c.network->port != nullptr) {
        if (uint16_t s = c.network->port->open(); s != Status::Ok) {
            return s; // the interface cannot be opened (4) or set up
        }
    }
    c.active = true;
    c.txErrors = 0;
    c.chipState = ChipState::ErrorActive;
    c.lastError = BusError::None;
    c.linkDown = false;
    const uint64_t now = m_clock.nowMicros();
    emitSmall(c, CanEventType::BusState, now);
    // Comes after active is set and linkDown is cleared, because portLink() skips inactive
    // controllers and unchanged links. The client thus sees a BusState event first and then a
    // ChipState event with Stopped.
    if (c.network->port != nullptr && !c.network->port->linkUp()) {
        portLink(*c.network, false, now);
    }
    return Status::Ok;
}

uint16_t CanWire::deactivate(CanController& c)
{
    if (!c.active) {
        return Status::Ok;
    }
    // Cleared before the event at the end, which therefore reports Stopped. Queued frames are
    // dropped without a Confirm, and stepWire() does not complete a frame of this controller that
    // is still on the wire if it is inactive when the frame ends. Periodic slots do not resume by
    // themselves on the next activation.
    c.active = false;
    c.linkDown = false;
    c.txQueue.clear();
    if (c.network->port != nullptr) {
        c.network->port->close();
    }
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
    // Recovers from bus-off only; in any other state the call succeeds and keeps the error counter
    // as it is.
    if (c.chipState == ChipState::BusOff) {
        c.txErrors = 0;
        setChip(c, ChipState::ErrorActive, m_clock.nowMicros());
    }
    return Status::Ok;
}

// ---------------------------------------------------------------- transmission

uint16_t CanWire::validateFrame(const CanFrame& f)
{
    // FD payloads beyond 8 bytes exist only in fixed sizes, so 12 bytes pass and 10 are refused,
    // with no padding done here. A classic frame holds up to 8 bytes and cannot ask for a bit rate
    // switch.
    const size_t n = f.data.size();
    if (f.fd()) {
        return validFdLength(n) ? Status::Ok : Status::InvalidParameter;
    }
    if ((f.flags & FrameFlag::Brs) != 0 || n > 8) {
        return Status::InvalidParameter;
    }
    return Status::Ok;
}

uint64_t CanWire::frameNanos(const CanFrame& f, uint32_t speed, uint32_t dataSpeed)
{
    const uint64_t n = f.data.size();
    const bool ext = f.extended();
    if (speed == 0) {
        return 0;
    }
    // A standard classic frame with 8 bytes has 47 + 64 = 111 bits, which is 222000 ns at 500
    // kbit/s.
    if (!f.fd()) {
        // Start of frame to end of the intermission, without stuff bits.
        const uint64_t bits = (ext ? 67 : 47) + 8 * n;
        return bits * 1'000'000'000ull / speed;
    }
    // Arbitration and end of frame at the nominal rate, the data phase at the
    // data rate when the bit rate switches.
    const uint64_t arbitration = (ext ? 36 : 17) + 12;
    // The checksum part grows from 17 to 21 bits above 16 data bytes. A standard frame with 64
    // bytes at 500 kbit/s and 2 Mbit/s has 29 slow bits (58000 ns) and 1 + 4 + 512 + 4 + 21 + 1 =
    // 543 fast bits (271500 ns), 329500 ns together.
    const uint64_t dataPhase = 1 + 4 + 8 * n + 4 + (n <= 16 ? 17 : 21) + 1;
    const uint32_t dataRate = (f.flags & FrameFlag::Brs) != 0 && dataSpeed != 0 ? dataSpeed : speed;
    return arbitration * 1'000'000'000ull / speed + dataPhase * 1'000'000'000ull / dataRate;
}

// Decides whether a controller wants a frame, using the filter list for its identifier kind. An
// inverted filter that matches rejects at once, even if an earlier one accepted. As soon as one
// accepting filter is in use, the frame must match one of them; the reject bits count only when
// there is none. With code 0x120 and mask 0x7F0, type 1 lets 0x120 to 0x12F through.
bool CanWire::accepts(const CanController& c, const CanFrame& f)
{
    const int kind = f.extended() ? 1 : 0;
    const size_t count = std::min<size_t>(c.filterCount[kind], kFilterSlots[kind]);
    bool hasAccept = false;
    bool acceptMatch = false;
    for (size_t i = 0; i < count; ++i) {
        const CanFilter& flt = c.filters[kind][i];
        const int type = (flt.flags >> 2) & 0x07;
        bool match;
        switch (type) {
        case 1: match = ((f.id ^ flt.code) & flt.mask) == 0; break;  // code and mask
        case 2: match = f.id >= flt.code && f.id <= flt.mask; break; // range
        case 3: match = f.id == flt.code || f.id == flt.mask; break; // two identifiers
        case 4: match = f.id == flt.code; break;                     // one identifier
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
    // The low half of the setting is for classic frames and the high half for FD; in each, bit 0
    // rejects standard and bit 1 extended identifiers. A value of 0x20 thus refuses extended FD
    // frames only.
    const uint8_t rejectBits = f.fd() ? static_cast<uint8_t>(c.reject >> 4) : static_cast<uint8_t>(c.reject & 0x0F);
    return (rejectBits & (kind == 1 ? 0x02 : 0x01)) == 0;
}

void CanWire::transmit(CanController& sender, const CanFrame& frameIn, uint64_t tag,
                       std::optional<uint64_t> readyMicros)
{
    const uint64_t now = m_clock.nowMicros();
    CanFrame frame = frameIn;
    // The error state indicator is stripped on purpose: it is set again from the sender's own chip
    // state, not from what the caller passed.
    frame.flags &= FrameFlag::Extended | FrameFlag::Fdf | FrameFlag::Brs | FrameFlag::Data;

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
        // A real interface (periodic frames; send() writes its own): a frame
        // it refuses is a bus error, there being nobody to answer.
        if (sender.linkDown || sender.network->port->write(frame, tag) != Status::Ok) {
            sender.lastError = BusError::Bit1;
            emitSmall(sender, CanEventType::BusError, now);
        }
        return;
    }
    if (sender.network->wireTiming) {
        // Waits in the node's queue for arbitration (runWire).
        sender.txQueue.push_back(QueuedFrame{std::move(frame), readyMicros.value_or(now) * 1000, tag});
        return;
    }
    sender.network->record(now, frameNanos(frame, sender.speed, sender.dataSpeed));
    complete(sender, frame, tag, now);
}

// Ends a simulated transmission, either at once from transmit() or at the end of the frame from
// stepWire(). Without an acknowledge nothing is received, tapped or confirmed. Otherwise the tap
// sees the frame first, then the receivers, and the sender's Confirm comes last.
void CanWire::complete(CanController& sender, const CanFrame& frameIn, uint64_t tag, uint64_t now)
{
    CanFrame frame = frameIn;
    if (frame.fd() && sender.chipState == ChipState::ErrorPassive) {
        frame.flags |= FrameFlag::Esi;
    }

    std::vector<CanController*> receivers;
    std::vector<CanController*> mismatched;
    bool acknowledged = false;
    // Sorts the members before any event is sent. Only the nominal speed decides whether a node
    // can follow the frame. A listen-only node receives but does not acknowledge, so a sender with
    // nothing but such listeners loses its frame.
    for (CanController* r : sender.network->members()) {
        if (r == &sender || !r->active || r->mode == CanMode::Loopback || r->chipState == ChipState::BusOff) {
            continue;
        }
        if (r->speed != sender.speed) {
            mismatched.push_back(r); // sees only bit soup at its own rate
            continue;
        }
        receivers.push_back(r);
        if (r->mode == CanMode::Normal && r->ackEnabled) {
            acknowledged = true;
        }
    }
    for (CanController* r : mismatched) {
        r->lastError = BusError::Stuff;
        emitSmall(*r, CanEventType::BusError, now);
    }

    if (!acknowledged) {
        // Nobody acknowledged: an error frame follows and the frame is lost. An
        // error-passive sender does not count further acknowledge errors.
        sender.lastError = BusError::Ack;
        emitSmall(sender, CanEventType::BusError, now);
        if (sender.chipState == ChipState::ErrorActive) {
            // Starting at 0, the 16th lost frame brings the counter to 16 * 8 = 128 and makes the
            // sender error-passive. The count then stays there, so a single acknowledged frame
            // takes it to 127 and back to error-active.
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
    if (sender.txErrors > 0) {
        --sender.txErrors;
    }
    if (sender.chipState == ChipState::ErrorPassive && sender.txErrors < kPassiveLimit) {
        setChip(sender, ChipState::ErrorActive, now);
    }
}

uint16_t CanWire::send(CanController& c, const CanFrame& frame)
{
    return send(c, frame, 0, std::nullopt);
}

// Checks run from the controller's state to the frame itself, and nothing is queued or written
// unless all pass. Ok means the frame was taken, not that it arrived: success shows up later as a
// Confirm with the same tag, while a simulated frame nobody acknowledges gives a BusError event.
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
    if (c.network->wireTiming && c.mode != CanMode::Loopback && c.txQueue.size() >= kTxQueueFrames) {
        return Status::BusyOrOff;
    }
    if (c.network->port != nullptr && c.mode != CanMode::Loopback) {
        // A real interface: confirmed when the kernel echoes the frame; what
        // the interface refuses is refused to the caller. The sender's error
        // state indicator goes to the kernel as it is (the driver decides).
        if (frame.fd() && !c.network->port->fdCapable()) {
            return Status::InvalidParameter; // the interface carries classic frames only
        }
        if (c.linkDown) {
            return Status::BusyOrOff;
        }
        CanFrame out = frame;
        out.flags &= FrameFlag::Extended | FrameFlag::Fdf | FrameFlag::Brs | FrameFlag::Esi | FrameFlag::Data;
        // The indicator exists only in FD frames, so it is cleared for classic ones.
        if (!out.fd()) {
            out.flags = static_cast<uint8_t>(out.flags & ~FrameFlag::Esi);
        }
        return c.network->port->write(out, tag);
    }
    transmit(c, frame, tag, readyMicros);
    return Status::Ok;
}

// Puts a frame on the controller's network as if another node had sent it, at this controller's
// speeds. The controller need not be active, and if it is, it can receive the frame itself. There
// is no Confirm.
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
    net.outside.push_back(OutsideFrame{QueuedFrame{std::move(frame), readyMicros * 1000, 0}, source, speed, dataSpeed});
    return Status::Ok;
}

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
    // Indexed by the state value, so the order must stay error-active, error-passive, bus-off; the
    // check above bounds the index. Setting the counter along with the state keeps complete()
    // consistent: a forced error-passive sender starts at 128 and recovers after one acknowledged
    // frame.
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
    if (slot >= kPeriodicSlots || action > 1) {
        return Status::InvalidParameter;
    }
    PeriodicSlot& p = c.periodic[slot];
    // Stopping is allowed on an inactive controller, whereas starting needs an active one that may
    // transmit. Starting a slot that already runs replaces its frame and restarts its period.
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

// Earliest time in microseconds at which runDue() or runWire() has work, or empty when nothing is
// pending. The result may lie in the past, which means work is overdue.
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
    auto consider = [&](uint64_t ns) {
        // Rounded up so that the wake-up is not too early. A frame ending at 222001 ns gives 223;
        // waking at 222 would find it unfinished and get the same deadline again.
        const uint64_t micros = (ns + 999) / 1000;
        if (!next || micros < *next) {
            next = micros;
        }
    };
    for (const auto& [name, net] : m_networks) {
        if (!net->wireTiming) {
            continue;
        }
        if (net->inFlight) {
            // A frame has two deadlines: its end of frame, when it is delivered, and the later
            // moment when the wire is free for the next one.
            consider(net->inFlight->delivered ? net->inFlight->endNs : net->inFlight->eofNs);
            continue;
        }
        std::optional<uint64_t> ready;
        auto earliest = [&](const QueuedFrame& q) {
            if (!ready || q.readyNs < *ready) {
                ready = q.readyNs;
            }
        };
        for (const CanController* c : net->members()) {
            if (c->active && !c->txQueue.empty()) {
                earliest(c->txQueue.front());
            }
        }
        if (!net->outside.empty()) {
            earliest(net->outside.front().queued);
        }
        if (ready) {
            consider(std::max(*ready, net->freeNs));
        }
    }
    return next;
}

// Advances each timed network by at most one completed frame. A true result means more may already
// be due, so a caller that is behind repeats the call until it returns false.
bool CanWire::runWire()
{
    const uint64_t nowNs = m_clock.nowMicros() * 1000;
    bool ended = false;
    for (auto& [name, net] : m_networks) {
        if (net->wireTiming && stepWire(*net, nowNs)) {
            ended = true;
        }
    }
    return ended;
}

// Moves one network forward: frees the wire after a finished frame, starts the next one by
// arbitration, and delivers it once its end of frame has passed. Start times come from the ready
// times and freeNs, not from the current time, so a late call still yields the right sequence and
// stamps.
bool CanWire::stepWire(Network& net, uint64_t nowNs)
{
    if (net.inFlight && net.inFlight->delivered && net.inFlight->endNs <= nowNs) {
        net.freeNs = net.inFlight->endNs;
        net.inFlight.reset();
    }
    if (!net.inFlight) {
        // Arbitration among the first frames of the nodes' queues that are
        // ready when the wire is free; a node's own frames keep their order.
        std::optional<uint64_t> ready;
        for (CanController* c : net.members()) {
            if (!c->active || c->txQueue.empty()) {
                continue;
            }
            if (c->chipState == ChipState::BusOff || c->mode == CanMode::ListenOnly) {
                c->txQueue.clear(); // a node that may not send drops what it held
                continue;
            }
            ready = std::min(ready.value_or(UINT64_MAX), c->txQueue.front().readyNs);
        }
        if (!net.outside.empty()) {
            ready = std::min(ready.value_or(UINT64_MAX), net.outside.front().queued.readyNs);
        }
        if (!ready) {
            return false;
        }
        // Everyone ready by this moment competes. With the wire free at 500000 ns and frames ready
        // at 100000 and 400000, both take part at 500000 and the lower key wins, not the older
        // frame.
        const uint64_t start = std::max(*ready, net.freeNs);
        if (start > nowNs) {
            return false;
        }
        CanController* winner = nullptr;
        uint64_t best = UINT64_MAX;
        for (CanController* c : net.members()) {
            if (c->active && !c->txQueue.empty() && c->txQueue.front().readyNs <= start) {
                const uint64_t key = arbitrationKey(c->txQueue.front().frame);
                // The strict comparison settles ties: the earlier member wins over a later one,
                // and a member wins over an outside frame with the same key.
                if (key < best) {
                    best = key;
                    winner = c;
                }
            }
        }
        const bool outsideWins = !net.outside.empty() && net.outside.front().queued.readyNs <= start &&
            arbitrationKey(net.outside.front().queued.frame) < best;
        Network::InFlight f;
        uint32_t speed = 0;
        uint32_t dataSpeed = 0;
        if (outsideWins) {
            OutsideFrame& o = net.outside.front();
            f.outside = true;
            f.source = o.source;
            f.queued = std::move(o.queued);
            speed = o.speed;
            dataSpeed = o.dataSpeed;
            net.outside.pop_front();
        } else {
            f.sender = winner;
            f.queued = std::move(winner->txQueue.front());
            winner->txQueue.pop_front();
            if (f.queued.frame.fd() && winner->chipState == ChipState::ErrorPassive) {
                f.queued.frame.flags |= FrameFlag::Esi;
            }
            // Speeds are read when the frame starts, so a later speed change does not alter the
            // times of a frame already on the wire.
            speed = winner->speed;
            dataSpeed = winner->dataSpeed;
        }
        const WireBits bits = wireBits(f.queued.frame);
        f.startNs = start;
        f.eofNs = start + endOfFrameNanos(bits, speed, dataSpeed);
        f.endNs = start + wireNanos(bits, speed, dataSpeed);
        net.inFlight = std::move(f);
    }
    Network::InFlight& f = *net.inFlight;
    if (f.delivered || f.eofNs > nowNs) {
        return false;
    }
    // Set before any event goes out, so a step entered again meanwhile finds the frame already
    // handled. The wire stays occupied until endNs, and the busy time is recorded even if the
    // sender is gone or nobody acknowledges.
    f.delivered = true;
    const uint64_t stamp = f.eofNs / 1000;
    net.record(stamp, f.endNs - f.startNs);
    if (f.outside) {
        completeOutside(net, f.queued.frame, f.source, stamp);
    } else if (f.sender != nullptr && f.sender->active) {
        // A sender deactivated meanwhile has aborted its frame.
        const CanFrame frame = f.queued.frame;
        complete(*f.sender, frame, f.queued.tag, stamp);
    }
    return true;
}

void CanWire::runDue()
{
    const uint64_t now = m_clock.nowMicros();
    // Due slots are collected first and sent afterwards, because sending raises events and those
    // may stop a slot or a controller; both are checked again before each transmission.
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
        if (!p.running || !c->active) {
            continue;
        }
        // A bus-off controller or a full queue skips this frame, but the due time still moves on,
        // so skipped frames are not made up for.
        if (c->chipState != ChipState::BusOff &&
            !(c->network->wireTiming && c->mode != CanMode::Loopback && c->txQueue.size() >= kTxQueueFrames)) {
            const CanFrame frame = p.frame;
            // In wire timing the frame is ready at its due time, however late
            // this run is, so the period holds on the wire.
            transmit(*c, frame, 0, p.due);
        }
        const uint64_t period = static_cast<uint64_t>(p.periodMs) * 1000;
        // Counting from the due time, not from now, keeps the rhythm. With a 10 ms period due at
        // 10000, a run at 12000 sets 20000, whereas a run at 35000 finds 20000 already past and
        // sets 45000.
        p.due += period;
        if (p.due <= now) {
            p.due = now + period; // fell behind: no burst of catch-up frames
        }
    }
}

// ---------------------------------------------------------------- settings

uint16_t CanWire::setSpeed(CanController& c, uint32_t speed)
{
    // The timing goes into a local first and the port has to agree before anything is stored, so a
    // refused speed leaves the controller unchanged. The port is asked only when the speed really
    // changes. The other speed setters follow the same order.
    BitTiming t;
    if (speed == 0 || speed > kNominalLimits.maxSpeed || !computeTiming(c.clock, speed, kNominalLimits, t)) {
        return Status::InvalidParameter;
    }
    if (c.network->port != nullptr && speed != c.speed) {
        if (uint16_t s = c.network->port->setBitrate(speed, c.dataSpeed, c.active); s != Status::Ok) {
            return s;
        }
    }
    c.speed = speed;
    c.timing = t;
    return Status::Ok;
}

uint16_t CanWire::setDataSpeed(CanController& c, uint32_t speed)
{
    BitTiming t;
    if (speed == 0 || speed > kDataLimits.maxSpeed || !computeTiming(c.clock, speed, kDataLimits, t)) {
        return Status::InvalidParameter;
    }
    if (c.network->port != nullptr && speed != c.dataSpeed) {
        if (uint16_t s = c.network->port->setBitrate(c.speed, speed, c.active); s != Status::Ok) {
            return s;
        }
    }
    c.dataSpeed = speed;
    c.dataTiming = t;
    return Status::Ok;
}

uint16_t CanWire::setSpeedExpert(CanController& c, const BitTiming& t)
{
    // The speed follows from the given timing, rounded down, and the timing is stored exactly as
    // supplied.
    const uint32_t speed = speedOf(c.clock, t);
    if (!timingValid(t, kNominalLimits) || speed == 0 || speed > kNominalLimits.maxSpeed) {
        return Status::InvalidParameter;
    }
    if (c.network->port != nullptr && speed != c.speed) {
        if (uint16_t s = c.network->port->setBitrate(speed, c.dataSpeed, c.active); s != Status::Ok) {
            return s;
        }
    }
    c.timing = t;
    c.speed = speed;
    return Status::Ok;
}

uint16_t CanWire::setDataSpeedExpert(CanController& c, const BitTiming& t)
{
    const uint32_t speed = speedOf(c.clock, t);
    if (!timingValid(t, kDataLimits) || speed == 0 || speed > kDataLimits.maxSpeed) {
        return Status::InvalidParameter;
    }
    if (c.network->port != nullptr && speed != c.dataSpeed) {
        if (uint16_t s = c.network->port->setBitrate(c.speed, speed, c.active); s != Status::Ok) {
            return s;
        }
    }
    c.dataTiming = t;
    c.dataSpeed = speed;
    return Status::Ok;
}

uint16_t CanWire::setClock(CanController& c, uint32_t clock)
{
    if (std::find(kSupportedClocks.begin(), kSupportedClocks.end(), clock) == kSupportedClocks.end()) {
        return Status::InvalidParameter;
    }
    // Both timings are computed before either is stored, so the controller does not end up with
    // one speed fitting the new clock and the other not. An 8 Mbit/s data speed is refused at 20
    // MHz, where only 2 quanta would remain. Timings set by the expert calls are replaced by
    // computed ones.
    BitTiming t, dt;
    if (!computeTiming(clock, c.speed, kNominalLimits, t) || !computeTiming(clock, c.dataSpeed, kDataLimits, dt)) {
        return Status::InvalidParameter; // the speeds cannot be kept at that clock
    }
    c.clock = clock;
    c.timing = t;
    c.dataTiming = dt;
    return Status::Ok;
}

uint16_t CanWire::setTermination(CanController& c, uint32_t termination)
{
    if (std::find(kSupportedTerminations.begin(), kSupportedTerminations.end(), termination) ==
        kSupportedTerminations.end()) {
        return Status::InvalidParameter;
    }
    c.termination = termination;
    return Status::Ok;
}

uint16_t CanWire::setMode(CanController& c, uint8_t mode)
{
    if (mode != CanMode::Normal && mode != CanMode::ListenOnly && mode != CanMode::Loopback) {
        return Status::InvalidParameter;
    }
    c.mode = mode;
    // Leaving listen-only mode later does not bring back the dropped frames or restart the
    // periodic slots.
    if (mode == CanMode::ListenOnly) {
        c.txQueue.clear();
        for (auto& slot : c.periodic) {
            slot.running = false; // a silent node sends nothing
        }
    }
    return Status::Ok;
}

uint16_t CanWire::setAck(CanController& c, uint8_t value)
{
    if (value != 1 && value != 2) {
        return Status::InvalidParameter;
    }
    // The value 2 turns acknowledging on and 1 turns it off. If this was the last acknowledging
    // node, other senders on the simulated wire start to get acknowledge errors.
    c.ackEnabled = value == 2;
    return Status::Ok;
}

uint16_t CanWire::setFilterCount(CanController& c, uint8_t kind, uint16_t count)
{
    if (kind > 1 || count > kFilterSlots[kind]) {
        return Status::InvalidParameter;
    }
    // Only the first count slots are looked at by accepts(). Slots beyond keep their content and
    // take effect again when the count is raised.
    c.filterCount[kind] = count;
    return Status::Ok;
}

uint16_t CanWire::setFilter(CanController& c, uint8_t flags, uint16_t slot, uint32_t code, uint32_t mask)
{
    // Bit 0 selects the identifier kind, bit 1 inverts the filter and bits 2 to 4 hold the type;
    // the upper three bits must be zero. Flags 0x07 therefore mean an extended code and mask
    // filter that rejects its matches. Type 0 marks the slot as unused.
    const int kind = flags & 0x01;
    const int type = (flags >> 2) & 0x07;
    if ((flags & 0xE0) != 0 || type > 4 || slot >= kFilterSlots[kind]) {
        return Status::InvalidParameter;
    }
    c.filters[kind][slot] = CanFilter{flags, code, mask};
    return Status::Ok;
}

uint16_t CanWire::setReject(CanController& c, uint8_t reject)
{
    // Leaves only the two low bits of each half, the ones accepts() reads.
    if ((reject & 0xCC) != 0) {
        return Status::InvalidParameter;
    }
    c.reject = reject;
    return Status::Ok;
}

} // namespace velmora
