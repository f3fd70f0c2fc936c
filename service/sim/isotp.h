#pragma once

// The transport engine of the DoCAN logical channels: segmentation of a
// message into single, first and consecutive frames, flow control, the
// separation time and block size of the receiver, the three time-outs, and
// the events that report every frame of a transfer to the clients of the
// devices involved. It runs on the service's one thread beside the CanWire:
// frames reach it through canEvent() (synchronously, while the wire delivers
// them), it only changes state there, and it puts its own frames on the wire
// from runDue(), at the times its timers say. Time comes from the Clock.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "budget.h"
#include "bus.h"
#include "clock.h"
#include "codec.h"
#include "device.h"

namespace velmora {

// Largest message a logical channel sends or receives.
constexpr size_t kMaxDoCanMessage = 1u << 20;
// Per logical channel, Send refuses (busy) beyond this many messages or bytes
// waiting or running.
constexpr size_t kMaxQueuedMessages = 64;
constexpr size_t kMaxQueuedBytes = 4u << 20;
// A receiver that answers WAIT repeats its flow control after this long.
constexpr uint64_t kWaitRepeatMicros = 10'000;
// runDue() puts at most this many frames on the wire per call, so that one
// long transfer does not hold the service's thread.
constexpr size_t kFramesPerRun = 1024;

// Error codes of DoCAN error events (types 5 and 10).
namespace DoCanError {
constexpr uint8_t TimeoutA = 1;      // frame not confirmed within timing 1 (N_As, N_Ar)
constexpr uint8_t TimeoutBs = 2;     // no flow control within timing 2
constexpr uint8_t TimeoutCr = 3;     // no consecutive frame within timing 3
constexpr uint8_t WrongSequence = 4; // consecutive frame with the wrong sequence number
constexpr uint8_t InvalidFlow = 5;   // flow control with an unknown flow status
constexpr uint8_t Unexpected = 6;    // a first or single frame interrupted a reception
constexpr uint8_t Overflow = 8;      // flow control overflow (sent or received)
constexpr uint8_t Aborted = 9;       // released, reconfigured, cleared, deactivated, frame refused
} // namespace DoCanError

// Flow statuses of flow control frames.
namespace FlowStatus {
constexpr uint8_t ContinueToSend = 0;
constexpr uint8_t Wait = 1;
constexpr uint8_t Overflow = 2;
} // namespace FlowStatus

// Separation time of a raw STmin value, in microseconds: 0x00-0x7F are
// milliseconds, 0xF1-0xF9 100 to 900 us; the reserved values count as 127 ms.
uint64_t stMinMicros(uint8_t raw);

class DoCanEventSink {
public:
    virtual ~DoCanEventSink() = default;
    virtual void docanEvent(const DoCanEvent& event) = 0;
};

class IsoTp {
public:
    IsoTp(const Clock& clock, CanWire& wire, DoCanEventSink& sink);

    // The logical channels and DoCAN bus states of `device` (kept by the
    // caller, which outlives the registration). Its controllers are in the wire.
    void addDevice(DeviceState& device);
    // Forgets the device's transfers without any event.
    void removeDevice(uint32_t device);
    // The budget the messages waiting to be sent are counted in (none: not
    // counted, only each logical channel's own limits apply).
    void setBudget(MemoryBudget* budget) { m_budget = budget; }

    // Queues a message on a logical channel; returns a card status word.
    uint16_t send(uint32_t device, uint8_t lc, std::span<const uint8_t> message);
    // End the transfers (running and queued) of one logical channel, of the
    // logical channels on one bus, or of the whole device, each with an
    // Aborted error event.
    void abort(uint32_t device, uint8_t lc);
    void abortBus(uint32_t device, uint8_t bus);
    void abortAll(uint32_t device);
    // Whether a transfer runs or waits on the logical channel.
    bool busy(uint32_t device, uint8_t lc) const;

    // A CAN event of the wire. Returns true when the engine took it: a frame
    // that belongs to a transfer, or the confirmation of the engine's own
    // frame. Other events are the caller's to report as CAN events.
    bool canEvent(const CanEvent& event);

    std::optional<uint64_t> nextDeadline() const;
    // Sends the frames and fires the time-outs that are due. Returns true when
    // it stopped at kFramesPerRun with more frames due.
    bool runDue();

    // Faults: the receiving logical channel answers its next `count` flow
    // controls with WAIT (each followed by another after kWaitRepeatMicros),
    // or its next `count` first frames with OVERFLOW. False for an unknown
    // device or logical channel.
    bool forceWait(uint32_t device, uint8_t lc, uint32_t count);
    bool forceOverflow(uint32_t device, uint8_t lc, uint32_t count);

private:
    enum class TxPhase { Idle,
                         SendFirst,
                         WaitFlow,
                         SendConsecutive,
                         Unconfirmed };
    enum class RxPhase { Idle,
                         SendFlow,
                         WaitConsecutive,
                         Unconfirmed };

    struct Transmit {
        TxPhase phase = TxPhase::Idle;
        Bytes message;
        size_t position = 0;   // next message byte to send
        uint8_t sequence = 0;  // sequence number of the next consecutive frame
        bool flowSeen = false; // BS and STmin come from the first CTS
        uint8_t blockSize = 0;
        uint16_t blockLeft = 0;  // frames left in the block (BS 0: unlimited)
        uint64_t separation = 0; // STmin in microseconds
        uint64_t lastFrame = 0;  // time of the last consecutive frame
        bool anyConsecutive = false;
        uint64_t due = 0;     // earliest time of the next frame
        uint64_t timeout = 0; // N_Bs or N_As deadline
        // The frame on its way to the wire (wire timing confirms it later):
        // its confirmation tag and what its events report.
        uint64_t pendingTag = 0;
        CanFrame sent;
        uint8_t sentRole = 0;
        uint8_t sentOffset = 0;
        size_t sentTake = 0;
        std::deque<Bytes> queue;
        size_t queuedBytes = 0;
        size_t held = 0; // bytes of `queue` and `message` taken from the budget
    };

    struct Receive {
        RxPhase phase = RxPhase::Idle;
        uint32_t expected = 0; // announced length
        uint32_t received = 0;
        uint8_t sequence = 0;    // expected sequence number
        uint16_t blockCount = 0; // consecutive frames since the last flow control
        bool fd = false;         // flow control as CAN FD (the sender used FD)
        uint8_t flowStatus = FlowStatus::ContinueToSend;
        uint64_t due = 0;     // time of the flow control to send
        uint64_t timeout = 0; // N_Cr or N_Ar deadline
        uint32_t forcedWaits = 0;
        uint32_t forcedOverflows = 0;
        uint64_t pendingTag = 0; // the flow control on its way to the wire
        CanFrame sent;
        uint8_t sentStatus = 0;
    };

    struct Channel {
        Transmit tx;
        Receive rx;
    };

    struct Device {
        DeviceState* state = nullptr;
        std::vector<Channel> channels;
    };

    // Where a frame goes on the wire: identifier, kind, extension byte.
    struct Address {
        uint32_t id = 0;
        bool extended = false;
        bool withExtension = false;
        uint8_t extension = 0;
    };

    Device* device(uint32_t id);
    const LogicalChannel* config(const Device& d, size_t lc) const;
    static Address sourceOf(const LogicalChannel& lc);
    static Address destinationOf(const LogicalChannel& lc);
    static bool matches(const Address& a, const CanFrame& frame);
    bool transportReady(const Device& d, const LogicalChannel& lc);

    bool frameReceived(Device& d, uint8_t bus, const CanFrame& frame, uint64_t now);
    bool receiveData(Device& d, uint8_t lc, const CanFrame& frame, size_t at, uint64_t now);
    bool receiveFlow(Device& d, uint8_t lc, const CanFrame& frame, size_t at, uint64_t now);
    // A new single or first frame ends the reception in progress (error 6).
    void endForNew(Device& d, uint8_t lc, uint64_t now);

    // One due action of a logical channel; true when a frame went out.
    bool stepTransmit(Device& d, uint8_t lc, uint64_t now);
    bool stepReceive(Device& d, uint8_t lc, uint64_t now);
    void startNext(Device& d, uint8_t lc, uint64_t now);
    // Puts the frame on the wire from the logical channel's bus, no earlier
    // than `ready`. Returns the card status of the send; `confirmed` tells
    // whether a node acknowledged at once (instant wire), and then `at` is the
    // frame's wire time. On a wire-timed network the confirmation comes later
    // as a CAN event carrying `tag`.
    uint16_t put(Device& d, uint8_t bus, const CanFrame& frame, uint64_t tag, uint64_t ready, bool& confirmed,
                 uint64_t& at);
    // The frame of a side was confirmed at `now`: its events and what follows.
    void transmitConfirmed(Device& d, uint8_t lc, uint64_t now);
    void receiveConfirmed(Device& d, uint8_t lc, uint64_t now);

    // A frame from `a`: extension byte, then `payload`, padded to 8 bytes
    // (classic) or to the next CAN FD length.
    static CanFrame makeFrame(const Address& a, std::span<const uint8_t> payload, bool fd, uint8_t padding);
    void emit(const Device& d, uint8_t type, uint8_t lc, uint8_t bus, uint64_t now, const CanFrame* frame,
              uint8_t offset, uint8_t length, uint32_t value, uint8_t error = 0);
    void failTransmit(Device& d, uint8_t lc, uint8_t error, uint64_t now);
    void failReceive(Device& d, uint8_t lc, uint8_t error, uint64_t now);
    // Gives back to the budget what the transmitter no longer holds.
    void settle(Transmit& tx);

    const Clock& m_clock;
    MemoryBudget* m_budget = nullptr;
    CanWire& m_wire;
    DoCanEventSink& m_sink;
    std::map<uint32_t, Device> m_devices;
    // The controller the engine is sending on (set around CanWire::send), so
    // that its confirmation is recognised as the engine's.
    const CanController* m_sending = nullptr;
    bool m_confirmed = false;
    // Wire time of that confirmation: the time every event of the frame
    // carries, and the start of the separation time and of the time-outs.
    uint64_t m_confirmedAt = 0;
    // Tags of the engine's frames, for confirmations that come later.
    uint64_t m_nextTag = 0;
};

} // namespace velmora
