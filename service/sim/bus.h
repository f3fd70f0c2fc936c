#pragma once

// The virtual CAN wire: controllers (one per CAN bus of a device) joined in
// networks. A frame sent on an active controller reaches every other active
// controller of its network whose acceptance filters take it, provided some
// node acknowledges it; the sender gets a confirmation, or a bus error when
// nobody acknowledged. The model also keeps the error counters, the bus load
// and the periodic transmissions. It runs on the service's one thread and
// reports everything through a CanEventSink, synchronously.
//
// CanWire is written in three files, one per subject: bus.cpp (networks,
// activation, delivery: acknowledge, error counters, bus load, periodic
// slots), bus_settings.cpp (the controller settings and their checks) and
// bus_arbitration.cpp (wire timing: how a frame wins the wire).

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "codec.h"
#include "wiretiming.h"

namespace velmora {

// Chip states reported in chip-state and bus-state events; the State query
// answers the first three.
namespace ChipState {
constexpr uint8_t ErrorActive = 0;
constexpr uint8_t ErrorPassive = 1;
constexpr uint8_t BusOff = 2;
constexpr uint8_t Stopped = 3; // controller deactivated (events only)
} // namespace ChipState

// Bus error codes of bus-error events.
namespace BusError {
constexpr uint8_t None = 0;
constexpr uint8_t Stuff = 1;
constexpr uint8_t Form = 2;
constexpr uint8_t Ack = 3;
constexpr uint8_t Bit1 = 4;
constexpr uint8_t Bit0 = 5;
constexpr uint8_t Crc = 6;
} // namespace BusError

namespace CanMode {
constexpr uint8_t Normal = 1;
constexpr uint8_t ListenOnly = 2;
constexpr uint8_t Loopback = 4;
constexpr uint8_t Supported = Normal | ListenOnly | Loopback;
} // namespace CanMode

// Limits of the bit timing (SpeedLimit / SpeedDataLimit answers).
struct TimingLimits {
    uint32_t maxSpeed;
    uint16_t brpMin, brpMax, tseg1Min, tseg1Max, tseg2Min, tseg2Max, sjwMin, sjwMax;
};
extern const TimingLimits kNominalLimits;
extern const TimingLimits kDataLimits;

extern const std::array<uint32_t, 3> kSupportedClocks;
extern const std::array<uint32_t, 2> kSupportedTerminations;

constexpr size_t kFilterSlots[2] = {32, 16}; // standard, extended
constexpr size_t kPeriodicSlots = 16;
constexpr uint64_t kLoadWindowMicros = 1'000'000;

// Four bit-timing values in wire order: prescaler, time segment 1, time
// segment 2, synchronisation jump width.
struct BitTiming {
    uint16_t brp = 0, tseg1 = 0, tseg2 = 0, sjw = 0;
};

// A bit timing for `speed` at `clock` within the limits (false when there is
// none).
bool computeTiming(uint32_t clock, uint32_t speed, const TimingLimits& l, BitTiming& out);

struct CanFilter {
    uint8_t flags = 0; // bit 0 extended kind, bit 1 inverted, bits 2-4 type (1..4), 0 = slot unused
    uint32_t code = 0;
    uint32_t mask = 0;
};

struct PeriodicSlot {
    bool running = false;
    uint32_t periodMs = 0;
    uint64_t due = 0;
    CanFrame frame;
};

class Network;

// A frame waiting on a node for the wire (wire timing): it may go out from
// `readyNs` on (clock time in nanoseconds); `tag` comes back in its
// confirmation.
struct QueuedFrame {
    CanFrame frame;
    uint64_t readyNs = 0;
    uint64_t tag = 0;
};
// Frames a node holds for the wire in wire timing; SendFrame answers status 4
// while they are all taken.
constexpr size_t kTxQueueFrames = 1024;

// One CAN controller: the stored settings of a bus and its live state.
struct CanController {
    uint32_t device = 0;
    uint8_t index = 0;
    Network* network = nullptr;

    bool active = false;
    uint8_t mode = CanMode::Normal;
    bool ackEnabled = true;
    uint32_t speed = 500'000;
    uint32_t dataSpeed = 2'000'000;
    BitTiming timing;
    BitTiming dataTiming;
    uint32_t clock = 80'000'000;
    uint32_t termination = 120;
    std::array<uint16_t, 2> filterCount{0, 0};
    std::array<std::array<CanFilter, 32>, 2> filters{};
    uint8_t reject = 0;
    std::array<PeriodicSlot, kPeriodicSlots> periodic{};
    std::deque<QueuedFrame> txQueue; // wire timing: frames waiting for the wire, in order

    uint16_t txErrors = 0;
    uint8_t chipState = ChipState::ErrorActive;
    uint8_t lastError = BusError::None;
};

struct CanEvent {
    uint32_t device = 0;
    uint8_t bus = 0;
    uint8_t type = 0; // CanEventType
    uint64_t timestamp = 0;
    CanFrame frame;   // types 1 and 2
    uint64_t tag = 0; // type 1: the tag the frame was sent with
    uint8_t chipState = 0;
    uint8_t busLoad = 0;
    uint8_t busError = 0;
};

class CanEventSink {
public:
    virtual ~CanEventSink() = default;
    virtual void canEvent(const CanEvent& event) = 0;
};

// A frame from a node outside the devices (inject, replay): `source` names
// the node, the speeds are those it sends at.
struct OutsideFrame {
    QueuedFrame queued;
    std::string source;
    uint32_t speed = 500'000;
    uint32_t dataSpeed = 2'000'000;
};

// A wire that is a real interface (SocketCAN): the controller's frames go
// out through it, and what comes from it is reported with portFrame and
// portError.
class WirePort {
public:
    virtual ~WirePort() = default;
    virtual bool open() = 0;  // on activation
    virtual void close() = 0; // on deactivation
    // Queues the frame; its confirmation is reported later with `tag`.
    virtual bool write(const CanFrame& frame, uint64_t tag) = 0;
    virtual bool fdCapable() const = 0;
    // Card status of a speed change (3 when the service may not make it).
    virtual uint16_t setBitrate(uint32_t nominal, uint32_t data) = 0;
};

// Every frame that a wire carries, as it is delivered (recording).
class WireTap {
public:
    virtual ~WireTap() = default;
    // `sender` is null for a frame of an outside node, named `source`.
    virtual void frameOnWire(const std::string& network, const CanController* sender, const std::string& source,
                             const CanFrame& frame, uint64_t timestamp) = 0;
};

// Controllers that share one wire, with the wire's recent traffic.
class Network {
public:
    explicit Network(std::string name)
        : m_name(std::move(name)) { }
    const std::string& name() const { return m_name; }

    // Wire timing: frames occupy the wire for their duration, one at a time.
    struct InFlight {
        CanController* sender = nullptr; // null: an outside node (or a sender that went away)
        bool outside = false;
        std::string source;
        QueuedFrame queued;
        uint64_t startNs = 0;
        uint64_t eofNs = 0; // end of the end-of-frame field: the frame's time stamp
        uint64_t endNs = 0; // end of the interframe space: the wire is free again
        bool delivered = false;
    };
    bool wireTiming = false;
    WirePort* port = nullptr; // a real interface behind this wire
    std::optional<InFlight> inFlight;
    uint64_t freeNs = 0;              // when the wire was last free again
    std::deque<OutsideFrame> outside; // outside nodes' frames, in order

    std::vector<CanController*>& members() { return m_members; }
    const std::vector<CanController*>& members() const { return m_members; }
    // Records `busyNanos` of wire time at `now`.
    void record(uint64_t now, uint64_t busyNanos);
    // Percentage of the last second during which the wire was busy (0..100).
    uint8_t load(uint64_t now);
    // Entries of the traffic history (one per distinct time stamp).
    size_t historySize() const { return m_traffic.size(); }

private:
    void expire(uint64_t now);

    std::string m_name;
    std::vector<CanController*> m_members;
    std::deque<std::pair<uint64_t, uint64_t>> m_traffic; // (time, busy ns)
    uint64_t m_busySum = 0;
};

class CanWire {
public:
    CanWire(const Clock& clock, CanEventSink& sink)
        : m_clock(clock),
          m_sink(sink) { }

    // Creates controllers 0..networks.size()-1 of a device; bus i joins the
    // network named networks[i].
    void addDevice(uint32_t device, const std::vector<std::string>& networks);
    void removeDevice(uint32_t device);
    CanController* controller(uint32_t device, size_t index);
    size_t busCount(uint32_t device) const;

    // Each returns a card status word.
    uint16_t activate(CanController& c);
    uint16_t deactivate(CanController& c);
    uint16_t send(CanController& c, const CanFrame& frame);
    uint16_t busOn(CanController& c);
    uint16_t setPeriodic(CanController& c, uint8_t slot, uint8_t action, uint32_t periodMs, const CanFrame& frame);
    uint8_t periodicCount(const CanController& c) const;

    // Controller settings (bus_settings.cpp).
    uint16_t setSpeed(CanController& c, uint32_t speed);
    uint16_t setDataSpeed(CanController& c, uint32_t speed);
    uint16_t setSpeedExpert(CanController& c, const BitTiming& t);
    uint16_t setDataSpeedExpert(CanController& c, const BitTiming& t);
    uint16_t setClock(CanController& c, uint32_t clock);
    uint16_t setTermination(CanController& c, uint32_t termination);
    uint16_t setMode(CanController& c, uint8_t mode);
    uint16_t setAck(CanController& c, uint8_t value);
    uint16_t setFilterCount(CanController& c, uint8_t kind, uint16_t count);
    uint16_t setFilter(CanController& c, uint8_t flags, uint16_t slot, uint32_t code, uint32_t mask);
    uint16_t setReject(CanController& c, uint8_t reject);

    // Faults and outside traffic (control socket). Status words as above.
    uint16_t inject(CanController& c, const CanFrame& frame);
    uint16_t raiseBusError(CanController& c, uint8_t code);
    uint16_t forceChipState(CanController& c, uint8_t state);

    uint8_t busLoad(CanController& c);
    std::optional<uint64_t> nextDeadline() const;
    // Sends every periodic frame that is due.
    void runDue();

    // Wire timing (bus_arbitration.cpp) for the networks named in `names`
    // (wire names as the devices' networks list them), or for every network.
    void setWireTiming(bool all, std::set<std::string> names);
    bool wireTimed(const CanController& c) const { return c.network != nullptr && c.network->wireTiming; }
    // Sends a frame and queues it with a tag for its confirmation, no earlier
    // than `readyMicros` (default: now). Same statuses as send(); in wire
    // timing also 4 when the node's queue is full.
    uint16_t send(CanController& c, const CanFrame& frame, uint64_t tag, std::optional<uint64_t> readyMicros);
    // Wire timing: ends the frame on the wire when its time has come (its
    // events go out), frees the wire, lets the next frame win arbitration.
    // At most one frame ends per network and call, so that whoever reacts to
    // it may queue a frame before the next arbitration; returns true when a
    // frame ended (call again after the reactions).
    bool runWire();
    // A frame from an outside node named `source` onto a network (replay),
    // at the given speeds, from `readyMicros` on. Status 2 for a frame that
    // cannot go on a wire.
    uint16_t sendOutside(Network& net, const CanFrame& frame, const std::string& source, uint32_t speed,
                         uint32_t dataSpeed, uint64_t readyMicros);
    Network* findNetwork(const std::string& name);
    // Puts a real interface behind the wire of that name (null: none).
    void attachPort(const std::string& network, WirePort* port);
    // From a real interface: a frame read (`own`: the echo of the member's
    // own frame, its confirmation with `tag`), an error frame.
    void portFrame(Network& net, const CanFrame& frame, bool own, uint64_t tag, uint64_t now);
    void portError(Network& net, uint8_t busError, std::optional<uint8_t> chipState, uint64_t now);
    void setTap(WireTap* tap) { m_tap = tap; }

    // 0 when a frame may go on the wire, else InvalidParameter.
    static uint16_t validateFrame(const CanFrame& frame);
    // Whether the controller's filters and reject setting take the frame.
    static bool accepts(const CanController& c, const CanFrame& frame);
    // Wire time of a frame in nanoseconds at the given speeds.
    static uint64_t frameNanos(const CanFrame& frame, uint32_t speed, uint32_t dataSpeed);

private:
    void transmit(CanController& sender, const CanFrame& frame, uint64_t tag = 0,
                  std::optional<uint64_t> readyMicros = {});
    // The frame reached the end of its end-of-frame field at `now`:
    // acknowledge, deliver, confirm.
    void complete(CanController& sender, const CanFrame& frame, uint64_t tag, uint64_t now);
    void completeOutside(Network& net, const CanFrame& frame, const std::string& source, uint64_t now);
    bool stepWire(Network& net, uint64_t nowNs);
    // The next time a wire-timed network has something to do (microseconds).
    std::optional<uint64_t> wireDeadline() const;
    void deliver(CanController& receiver, uint8_t type, const CanFrame& frame, uint64_t now);
    void emitSmall(CanController& c, uint8_t type, uint64_t now);
    // The transmit confirmation of a frame, to its sender.
    void confirm(const CanController& sender, const CanFrame& frame, uint64_t tag, uint64_t now);
    void setChip(CanController& c, uint8_t state, uint64_t now);
    Network& network(const std::string& name);

    const Clock& m_clock;
    CanEventSink& m_sink;
    std::map<uint32_t, std::vector<std::unique_ptr<CanController>>> m_devices;
    std::map<std::string, std::unique_ptr<Network>> m_networks;
    bool m_wireAll = false;
    std::set<std::string> m_wireNames;
    WireTap* m_tap = nullptr;
};

} // namespace velmora
