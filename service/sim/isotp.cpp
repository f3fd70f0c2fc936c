/*
 * Runs the ISO-TP transfers of each added device as two small state machines per logical channel,
 * one sending messages and one answering received ones. A message is queued by send, armed by
 * startNext and cut into frames by stepTransmit; transmitConfirmed moves the transfer on once the
 * wire confirms a frame. Frames from the wire enter through canEvent, which advances the state and
 * arms a time but sends nothing itself. What is due goes out in runDue, so the owner has to call
 * it when the time given by nextDeadline has come. Received bytes are not gathered here: the
 * events carry the frame with the offset and length of its data, and the sink joins the pieces.
 */
#include "isotp.h"

#include <algorithm>

namespace velmora {

namespace {

// ConfigureLogicalChannel flags.
constexpr uint8_t kFlagSetUp = 0x01;
// Splits the channels by direction: with it a channel sends data and takes flow controls, without
// it the channel takes data and sends flow controls.
constexpr uint8_t kFlagTransmit = 0x02;
constexpr uint8_t kFlag29Bit = 0x04;
// The extension takes the first data byte, so the protocol control byte and all behind it move up
// by one and a frame holds one byte less.
constexpr uint8_t kFlagExtension = 0x08;

// Frame kinds: the high nibble of the first protocol control byte.
constexpr uint8_t kSingle = 0;
constexpr uint8_t kFirst = 1;
// frameReceived tests for kinds up to this one to tell data frames from flow controls, so the
// order of these values matters.
constexpr uint8_t kConsecutive = 2;
constexpr uint8_t kFlow = 3;

constexpr uint64_t kMicrosPerMilli = 1000;

// Smallest CAN FD data length that holds n bytes (n <= 64).
size_t fdLength(size_t n)
{
    // Must stay ascending, as the first length that fits wins: 9 bytes give 12, 33 give 48.
    static constexpr size_t lengths[] = {8, 12, 16, 20, 24, 32, 48, 64};
    for (size_t l : lengths) {
        if (n <= l) {
            return l;
        }
    }
    return 64;
}

uint64_t millis(uint16_t ms)
{
    return static_cast<uint64_t>(ms) * kMicrosPerMilli;
}

} // namespace

// Turns the separation byte of a flow control into microseconds: 0x14 gives 20000 (whole
// milliseconds), 0xF3 gives 300 (steps of 100). Values outside both ranges, such as 0x80, count as
// the longest separation, 127 ms, so that a peer is never sent frames faster than it may have
// meant.
uint64_t stMinMicros(uint8_t raw)
{
    if (raw <= 0x7F) {
        return raw * kMicrosPerMilli;
    }
    if (raw >= 0xF1 && raw <= 0xF9) {
        return (raw - 0xF0) * 100u;
    }
    return 127 * kMicrosPerMilli;
}

IsoTp::IsoTp(const Clock& clock, CanWire& wire, DoCanEventSink& sink)
    : m_clock(clock),
      m_wire(wire),
      m_sink(sink) { }

// Keeps a pointer to the state, which therefore must stay at its address until removeDevice. The
// number of channels is fixed here; config checks against it as well as against the state's own
// list.
void IsoTp::addDevice(DeviceState& state)
{
    Device d;
    d.state = &state;
    d.channels.resize(state.logicalChannels.size());
    m_devices[state.id] = std::move(d);
}

// Ends everything without an event. The queue and the running message are emptied before settle,
// because settle gives back just what the channel no longer holds.
void IsoTp::removeDevice(uint32_t device)
{
    auto it = m_devices.find(device);
    if (it == m_devices.end()) {
        return;
    }
    for (Channel& ch : it->second.channels) {
        ch.tx.queue.clear();
        ch.tx.queuedBytes = 0;
        Bytes().swap(ch.tx.message);
        settle(ch.tx);
    }
    m_devices.erase(it);
}

// Returns to the shared budget what this channel took but no longer holds. With 300 bytes held, 50
// still queued and a running message of 100, it gives back 150 and held becomes 150. It only ever
// lowers held; send raises it, so calling this twice gives nothing back twice.
void IsoTp::settle(Transmit& tx)
{
    const size_t now = tx.queuedBytes + tx.message.size();
    if (now < tx.held) {
        if (m_budget != nullptr) {
            m_budget->give(tx.held - now);
        }
        tx.held = now;
    }
}

IsoTp::Device* IsoTp::device(uint32_t id)
{
    auto it = m_devices.find(id);
    return it == m_devices.end() ? nullptr : &it->second;
}

// Null when the number lies outside the state's list or the engine's own. Methods that index both
// lists directly rely on a caller having passed this check.
const LogicalChannel* IsoTp::config(const Device& d, size_t lc) const
{
    return lc < d.state->logicalChannels.size() && lc < d.channels.size() ? &d.state->logicalChannels[lc] : nullptr;
}

// The address this channel puts on its own frames, data and flow controls alike. The id is cut to
// the width in use: 0x18DA10F1 without the 29-bit flag becomes 0x0F1.
IsoTp::Address IsoTp::sourceOf(const LogicalChannel& lc)
{
    Address a;
    a.extended = (lc.flags & kFlag29Bit) != 0;
    a.id = lc.sourceId & (a.extended ? 0x1FFFFFFFu : 0x7FFu);
    a.withExtension = (lc.flags & kFlagExtension) != 0;
    a.extension = lc.sourceExtension;
    return a;
}

// The address the peer sends with, which incoming frames are compared to. The 29-bit and extension
// flags hold for both directions of the channel.
IsoTp::Address IsoTp::destinationOf(const LogicalChannel& lc)
{
    Address a;
    a.extended = (lc.flags & kFlag29Bit) != 0;
    a.id = lc.destinationId & (a.extended ? 0x1FFFFFFFu : 0x7FFu);
    a.withExtension = (lc.flags & kFlagExtension) != 0;
    a.extension = lc.destinationExtension;
    return a;
}

// Id and id width must both agree, since the same number as an 11-bit and as a 29-bit id means two
// different frames. With an extension, an empty frame can't match.
bool IsoTp::matches(const Address& a, const CanFrame& frame)
{
    if (frame.extended() != a.extended || frame.id != a.id) {
        return false;
    }
    return !a.withExtension || (!frame.data.empty() && frame.data[0] == a.extension);
}

// Needs both the protocol switched on for the bus and an active controller there. The size check
// covers a bus number beyond the device's list.
bool IsoTp::transportReady(const Device& d, const LogicalChannel& lc)
{
    if (!lc.configured || lc.bus >= d.state->docanActive.size() || d.state->docanActive[lc.bus] == 0) {
        return false;
    }
    const CanController* c = m_wire.controller(d.state->id, lc.bus);
    return c != nullptr && c->active;
}

// ---------------------------------------------------------------- requests

uint16_t IsoTp::send(uint32_t deviceId, uint8_t lc, std::span<const uint8_t> message)
{
    // A wrong channel, an empty message or one that is too long is told apart from a channel that
    // can't send now, and that again from full queues. Nothing is changed before all these checks
    // have passed.
    Device* d = device(deviceId);
    const LogicalChannel* cfg = d != nullptr ? config(*d, lc) : nullptr;
    if (cfg == nullptr || message.empty() || message.size() > kMaxDoCanMessage) {
        return Status::InvalidParameter;
    }
    if ((cfg->flags & kFlagTransmit) == 0 || !transportReady(*d, *cfg)) {
        return Status::NotActivated;
    }
    Transmit& tx = d->channels[lc].tx;
    // The limits count the running message too.
    if (tx.queue.size() + (tx.phase != TxPhase::Idle ? 1 : 0) >= kMaxQueuedMessages ||
        tx.queuedBytes + tx.message.size() + message.size() > kMaxQueuedBytes) {
        return Status::BusyOrOff;
    }
    // Every logical channel's queue counts in the service's one budget too:
    // together they cannot hold more than it (status 4, as a full queue).
    if (m_budget != nullptr && !m_budget->take(message.size())) {
        return Status::BusyOrOff;
    }
    // Must grow by the same amount as was taken from the budget, or settle would later return too
    // much or too little.
    tx.held += message.size();
    tx.queue.emplace_back(message.begin(), message.end());
    tx.queuedBytes += message.size();
    // This only arms the first frame; it leaves with the next runDue. With a message already
    // running, the new one waits in the queue until startNext reaches it.
    if (tx.phase == TxPhase::Idle) {
        startNext(*d, lc, m_clock.nowMicros());
    }
    return Status::Ok;
}

// Ends the running message, whether sent or failed, and arms the next one in the queue. Afterwards
// the channel is either Idle with nothing queued or in SendFirst and due at once.
void IsoTp::startNext(Device& d, uint8_t lc, uint64_t now)
{
    Transmit& tx = d.channels[lc].tx;
    Bytes().swap(tx.message); // the message sent (or failed) is freed
    tx.phase = TxPhase::Idle;
    if (tx.queue.empty()) {
        settle(tx);
        return;
    }
    tx.message = std::move(tx.queue.front());
    tx.queue.pop_front();
    // The bytes move from the queue's count to the running message, so their sum stays the same
    // and settle gives back just the message that ended.
    tx.queuedBytes -= tx.message.size();
    settle(tx);
    tx.position = 0;
    // The first frame counts as number 0, so consecutive frames begin with 1.
    tx.sequence = 1;
    tx.flowSeen = false;
    tx.blockSize = 0;
    tx.blockLeft = 0;
    tx.separation = 0;
    tx.anyConsecutive = false;
    tx.phase = TxPhase::SendFirst;
    tx.due = now;
    tx.timeout = 0;
}

// Drops the running message together with the whole queue, unlike failTransmit, which goes on with
// the next message. One Error event stands for all of them: a running message and two queued ones
// give one event. A reception under way gets its own.
void IsoTp::abort(uint32_t deviceId, uint8_t lc)
{
    Device* d = device(deviceId);
    const LogicalChannel* cfg = d != nullptr ? config(*d, lc) : nullptr;
    if (cfg == nullptr) {
        return;
    }
    const uint64_t now = m_clock.nowMicros();
    Channel& ch = d->channels[lc];
    if (ch.tx.phase != TxPhase::Idle || !ch.tx.queue.empty()) {
        ch.tx.queue.clear();
        ch.tx.queuedBytes = 0;
        emit(*d, DoCanEventType::Error, lc, cfg->bus, now, nullptr, 0, 0, 0, DoCanError::Aborted);
        Bytes().swap(ch.tx.message);
        ch.tx.phase = TxPhase::Idle;
        settle(ch.tx);
    }
    if (ch.rx.phase != RxPhase::Idle) {
        failReceive(*d, lc, DoCanError::Aborted, now);
    }
}

// Picks channels by the bus they are set to at this moment, so it has to run before a channel is
// set to another bus.
void IsoTp::abortBus(uint32_t deviceId, uint8_t bus)
{
    Device* d = device(deviceId);
    if (d == nullptr) {
        return;
    }
    for (size_t lc = 0; lc < d->channels.size(); ++lc) {
        const LogicalChannel* cfg = config(*d, lc);
        if (cfg != nullptr && cfg->bus == bus) {
            abort(deviceId, static_cast<uint8_t>(lc));
        }
    }
}

void IsoTp::abortAll(uint32_t deviceId)
{
    Device* d = device(deviceId);
    if (d == nullptr) {
        return;
    }
    for (size_t lc = 0; lc < d->channels.size(); ++lc) {
        abort(deviceId, static_cast<uint8_t>(lc));
    }
}

// A refusal that still has to be sent counts as busy too, as the receiving side is not Idle until
// its flow control is done.
bool IsoTp::busy(uint32_t deviceId, uint8_t lc) const
{
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end() || lc >= it->second.channels.size()) {
        return false;
    }
    const Channel& ch = it->second.channels[lc];
    return ch.tx.phase != TxPhase::Idle || !ch.tx.queue.empty() || ch.rx.phase != RxPhase::Idle;
}

// Replaces an earlier count rather than adding to it. With a count of 2, the next two times the
// channel would let the sender continue it says Wait instead, kWaitRepeatMicros apart, and then
// continues. The count may stretch over several messages.
bool IsoTp::forceWait(uint32_t deviceId, uint8_t lc, uint32_t count)
{
    Device* d = device(deviceId);
    if (d == nullptr || config(*d, lc) == nullptr) {
        return false;
    }
    d->channels[lc].rx.forcedWaits = count;
    return true;
}

// Each first frame that would otherwise be accepted uses up one of the count, however long its
// message is.
bool IsoTp::forceOverflow(uint32_t deviceId, uint8_t lc, uint32_t count)
{
    Device* d = device(deviceId);
    if (d == nullptr || config(*d, lc) == nullptr) {
        return false;
    }
    d->channels[lc].rx.forcedOverflows = count;
    return true;
}

// ---------------------------------------------------------------- frames from the wire

bool IsoTp::canEvent(const CanEvent& e)
{
    // The confirmation came while put is still inside the wire's send. It is only noted, because
    // the step that sent the frame goes on with it after put returns; moving the transfer on here
    // would do so twice.
    if (e.type == CanEventType::Confirm && m_sending != nullptr && e.device == m_sending->device &&
        e.bus == m_sending->index) {
        m_confirmed = true;
        m_confirmedAt = e.timestamp;
        return true;
    }
    if (e.type == CanEventType::Confirm && e.tag != 0) {
        // A frame of the engine confirmed after its send (wire timing). One
        // whose transfer ended meanwhile is dropped.
        Device* d = device(e.device);
        // Both directions draw their tags from one counter, so a tag fits one side of one channel.
        // The phase is checked as well, since a tag stays behind when a transfer fails.
        for (size_t i = 0; d != nullptr && i < d->channels.size(); ++i) {
            Channel& ch = d->channels[i];
            if (ch.tx.phase == TxPhase::Unconfirmed && ch.tx.pendingTag == e.tag) {
                transmitConfirmed(*d, static_cast<uint8_t>(i), e.timestamp);
            } else if (ch.rx.phase == RxPhase::Unconfirmed && ch.rx.pendingTag == e.tag) {
                receiveConfirmed(*d, static_cast<uint8_t>(i), e.timestamp);
            }
        }
        return true;
    }
    if (e.type != CanEventType::Receive) {
        return false;
    }
    Device* d = device(e.device);
    return d != nullptr && frameReceived(*d, e.bus, e.frame, e.timestamp);
}

// Offers the frame to the channels in order of their number and stops at the first that takes it,
// so of two channels with the same address the lower one wins. False means that no transfer used
// the frame.
bool IsoTp::frameReceived(Device& d, uint8_t bus, const CanFrame& frame, uint64_t now)
{
    if (frame.data.empty() || bus >= d.state->docanActive.size() || d.state->docanActive[bus] == 0) {
        return false;
    }
    for (size_t i = 0; i < d.channels.size(); ++i) {
        const LogicalChannel* cfg = config(d, i);
        if (cfg == nullptr || !cfg->configured || cfg->bus != bus) {
            continue;
        }
        const Address from = destinationOf(*cfg);
        const size_t at = from.withExtension ? 1 : 0;
        // Besides the address there must be a byte left for the protocol control, or the read
        // below would pass the end of the data.
        if (!matches(from, frame) || frame.data.size() <= at) {
            continue;
        }
        const uint8_t kind = frame.data[at] >> 4;
        const auto lc = static_cast<uint8_t>(i);
        if ((cfg->flags & kFlagTransmit) != 0) {
            if (kind == kFlow && receiveFlow(d, lc, frame, at, now)) {
                return true;
            }
        } else if (kind <= kConsecutive && receiveData(d, lc, frame, at, now)) {
            return true;
        }
    }
    return false;
}

bool IsoTp::receiveData(Device& d, uint8_t lc, const CanFrame& frame, size_t at, uint64_t now)
{
    const LogicalChannel& cfg = d.state->logicalChannels[lc];
    Receive& rx = d.channels[lc].rx;
    const Bytes& data = frame.data;
    const uint8_t pci = data[at];
    const uint8_t type = DoCanEventType::ReceiveOffset;

    switch (pci >> 4) {
    case kSingle: {
        size_t offset = at + 1;
        size_t length = pci & 0x0F;
        // A low nibble of 0 moves the length to the next byte: 0x03 means 3 bytes from offset 1,
        // while 0x00 0x14 means 20 bytes from offset 2 (without an extension).
        if (length == 0 && data.size() > at + 1) {
            length = data[at + 1]; // escape form of CAN FD frames
            offset = at + 2;
        }
        // Checked before endForNew, so a malformed single frame doesn't disturb a reception that
        // is under way.
        if (length == 0 || offset + length > data.size()) {
            return false;
        }
        // Has to come before the event of the new message, so that the sink sees the old one end
        // first.
        endForNew(d, lc, now);
        emit(d, type + DoCanEventType::Complete, lc, cfg.bus, now, &frame, static_cast<uint8_t>(offset),
             static_cast<uint8_t>(length), static_cast<uint32_t>(length));
        return true;
    }
    case kFirst: {
        if (data.size() < at + 2) {
            return false;
        }
        size_t offset = at + 2;
        // The length has 12 bits here: 0x12 0x34 means 0x234, or 564 bytes.
        uint32_t length = static_cast<uint32_t>((pci & 0x0F) << 8 | data[at + 1]);
        if (length == 0) {
            // Escape: the length follows as 32 bits, most significant byte first.
            if (data.size() < at + 6) {
                return false;
            }
            length = static_cast<uint32_t>(data[at + 2]) << 24 | static_cast<uint32_t>(data[at + 3]) << 16 |
                static_cast<uint32_t>(data[at + 4]) << 8 | data[at + 5];
            offset = at + 6;
        }
        // An 8-byte frame without an extension carries 6 bytes here, and its single frame limit is
        // 7, so the shortest message it may start has 8. For a 64-byte frame behind an extension
        // byte the limit is 61.
        const size_t carried = data.size() - offset;
        // A message that a single frame of this frame's length could carry
        // (7 bytes up to 8-byte frames, the escape form's length - 2 above,
        // one fewer behind an extension byte) is no first frame: ignored,
        // without flow control.
        const size_t singleLimit = (data.size() <= 8 ? 7 : data.size() - 2) - at;
        if (length <= carried || length <= singleLimit) {
            return false;
        }
        endForNew(d, lc, now);
        // The flow control answers in the same frame format, classic or FD, as the first frame
        // had.
        rx.fd = frame.fd();
        rx.due = now;
        rx.phase = RxPhase::SendFlow;
        // No FirstSegment event is given for a refused message. The sink learns of it through the
        // Error event once the overflow has been confirmed.
        if (length > kMaxDoCanMessage || rx.forcedOverflows > 0) {
            // Refused: the answer is an overflow, the frame stays a plain one.
            if (rx.forcedOverflows > 0) {
                --rx.forcedOverflows;
            }
            rx.flowStatus = FlowStatus::Overflow;
            return false;
        }
        rx.flowStatus = FlowStatus::ContinueToSend;
        rx.expected = length;
        rx.received = static_cast<uint32_t>(carried);
        rx.sequence = 1;
        rx.blockCount = 0;
        emit(d, type + DoCanEventType::FirstSegment, lc, cfg.bus, now, &frame, static_cast<uint8_t>(offset),
             static_cast<uint8_t>(carried), length);
        return true;
    }
    default: { // consecutive frame
        // While this side's flow control is still to be sent or unconfirmed, consecutive frames
        // are passed over as well.
        if (rx.phase != RxPhase::WaitConsecutive) {
            return false; // not expected now: ignored
        }
        // One lost or repeated frame ends the whole message; the frames that follow it then find
        // no reception waiting.
        if ((pci & 0x0F) != rx.sequence) {
            failReceive(d, lc, DoCanError::WrongSequence, now);
            return false;
        }
        const size_t offset = at + 1;
        // Cuts off the padding of the last frame: of a 10-byte message 6 came with the first
        // frame, so 4 of the 7 bytes here are taken.
        const size_t take = std::min<size_t>(data.size() - offset, rx.expected - rx.received);
        rx.received += static_cast<uint32_t>(take);
        rx.sequence = static_cast<uint8_t>((rx.sequence + 1) & 0x0F);
        ++rx.blockCount;
        const bool last = rx.received >= rx.expected;
        emit(d, type + (last ? DoCanEventType::Complete : DoCanEventType::NextSegment), lc, cfg.bus, now, &frame,
             static_cast<uint8_t>(offset), static_cast<uint8_t>(take), static_cast<uint32_t>(take));
        if (last) {
            // parameters[3] is the block size announced in the flow control, and 0 asks for all
            // the rest without another one. With 2, a new flow control becomes due after every
            // second frame, unless the message is complete.
            rx.phase = RxPhase::Idle;
        } else if (cfg.parameters[3] != 0 && rx.blockCount >= cfg.parameters[3]) {
            rx.phase = RxPhase::SendFlow;
            rx.flowStatus = FlowStatus::ContinueToSend;
            rx.due = now;
        } else {
            rx.timeout = now + millis(cfg.timing[3]);
        }
        return true;
    }
    }
}

// Clears the receiving side before a new message. A message cut short is reported as Unexpected; a
// refusal still waiting to be sent is dropped silently, since its message was never announced to
// the sink.
void IsoTp::endForNew(Device& d, uint8_t lc, uint64_t now)
{
    Receive& rx = d.channels[lc].rx;
    if (rx.phase == RxPhase::SendFlow && rx.flowStatus == FlowStatus::Overflow) {
        rx.phase = RxPhase::Idle; // a refusal not sent yet: no message to end
    } else if (rx.phase != RxPhase::Idle) {
        failReceive(d, lc, DoCanError::Unexpected, now);
    }
}

bool IsoTp::receiveFlow(Device& d, uint8_t lc, const CanFrame& frame, size_t at, uint64_t now)
{
    const LogicalChannel& cfg = d.state->logicalChannels[lc];
    Transmit& tx = d.channels[lc].tx;
    // Three bytes are needed: status, block size and separation. A flow control at any other
    // moment is left to the other channels and changes nothing.
    if (tx.phase != TxPhase::WaitFlow || frame.data.size() < at + 3) {
        return false;
    }
    emit(d, DoCanEventType::ControlFrame, lc, cfg.bus, now, &frame, 0, 0, 0);
    switch (frame.data[at] & 0x0F) {
    case FlowStatus::ContinueToSend:
        if (!tx.flowSeen) {
            // Block size and separation of the first flow control hold for
            // the whole message.
            tx.flowSeen = true;
            tx.blockSize = frame.data[at + 1];
            tx.separation = stMinMicros(frame.data[at + 2]);
        }
        tx.blockLeft = tx.blockSize;
        tx.phase = TxPhase::SendConsecutive;
        // A new block still keeps the separation from the last frame of the block before: with
        // that frame at 10000, a separation of 5000 and the flow control at 12000, the next frame
        // is due at 15000. Before the first consecutive frame there is nothing to keep apart from.
        tx.due = tx.anyConsecutive ? std::max(now, tx.lastFrame + tx.separation) : now;
        break;
    case FlowStatus::Wait:
        // Each Wait starts the full waiting time again and leaves the phase as it is.
        tx.timeout = now + millis(cfg.timing[2]);
        break;
    case FlowStatus::Overflow:
        failTransmit(d, lc, DoCanError::Overflow, now);
        break;
    default:
        failTransmit(d, lc, DoCanError::InvalidFlow, now);
        break;
    }
    return true;
}

// ---------------------------------------------------------------- frames to the wire

CanFrame IsoTp::makeFrame(const Address& a, std::span<const uint8_t> payload, bool fd, uint8_t padding)
{
    CanFrame f;
    f.id = a.id;
    f.flags = static_cast<uint8_t>(FrameFlag::Data | (a.extended ? FrameFlag::Extended : 0) |
                                   (fd ? FrameFlag::Fdf : 0));
    const size_t ext = a.withExtension ? 1 : 0;
    const size_t used = ext + payload.size();
    // Classic frames are filled up to 8 bytes and FD frames to the next valid length: 10 bytes of
    // payload behind an extension make 11, so the frame has 12 and the last is padding. The size
    // must be set before the copy below, which doesn't grow the data.
    f.data.assign(fd ? fdLength(used) : std::max<size_t>(used, 8), padding);
    if (ext != 0) {
        f.data[0] = a.extension;
    }
    std::copy(payload.begin(), payload.end(), f.data.begin() + static_cast<std::ptrdiff_t>(ext));
    return f;
}

// Sends one frame and tells whether it was confirmed during the call; the time in `at` means
// something only then. Ok without a confirmation means that it may still come later, under the
// given tag.
uint16_t IsoTp::put(Device& d, uint8_t bus, const CanFrame& frame, uint64_t tag, uint64_t ready, bool& confirmed,
                    uint64_t& at)
{
    confirmed = false;
    CanController* c = m_wire.controller(d.state->id, bus);
    if (c == nullptr) {
        return Status::InvalidParameter;
    }
    // Set just for the length of the call, so that canEvent can tell a confirmation from inside it
    // from a later one.
    m_sending = c;
    m_confirmed = false;
    const uint16_t status = m_wire.send(*c, frame, tag, ready);
    m_sending = nullptr;
    confirmed = m_confirmed;
    at = m_confirmedAt;
    return status;
}

// Sends at most one frame. True means that an attempt was made, even a failed one, so that runDue
// counts it and makes another pass.
bool IsoTp::stepTransmit(Device& d, uint8_t lc, uint64_t now)
{
    Transmit& tx = d.channels[lc].tx;
    const LogicalChannel& cfg = d.state->logicalChannels[lc];
    if ((tx.phase == TxPhase::WaitFlow || tx.phase == TxPhase::Unconfirmed) && now >= tx.timeout) {
        // The next queued message, if any, may start at once.
        failTransmit(d, lc, tx.phase == TxPhase::WaitFlow ? DoCanError::TimeoutBs : DoCanError::TimeoutA, now);
    }
    if ((tx.phase != TxPhase::SendFirst && tx.phase != TxPhase::SendConsecutive) || now < tx.due) {
        return false;
    }

    // parameters[0] is the frame length to fill, and a value above 8 selects CAN FD. parameters[1]
    // is the padding byte.
    const uint8_t txDl = cfg.parameters[0];
    const bool fd = txDl > 8;
    const Address to = sourceOf(cfg);
    const size_t ext = to.withExtension ? 1 : 0;
    const size_t total = tx.message.size();
    Bytes payload;
    uint8_t eventRole;
    size_t take;
    if (tx.phase == TxPhase::SendFirst) {
        // With frames of 64 bytes and no extension, up to 7 bytes go in the short single form, 8
        // to 62 in the escape form and more in several frames. On classic frames fdSingle is 0, so
        // the escape form is never chosen.
        const size_t classicSingle = 7 - ext;
        const size_t fdSingle = fd ? txDl - 2 - ext : 0;
        if (total <= classicSingle) {
            payload.push_back(static_cast<uint8_t>(total));
            take = total;
            eventRole = DoCanEventType::Complete;
        } else if (total <= fdSingle) {
            payload = {0x00, static_cast<uint8_t>(total)};
            take = total;
            eventRole = DoCanEventType::Complete;
        } else {
            // 564 bytes start with 0x12 0x34. 4096 no longer fits 12 bits and starts with 0x10
            // 0x00, followed by the length in four bytes, which leaves less room for data.
            if (total <= 0xFFF) {
                payload = {static_cast<uint8_t>(0x10 | total >> 8), static_cast<uint8_t>(total)};
            } else {
                payload = {0x10, 0x00, static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
                           static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
            }
            take = txDl - ext - payload.size();
            eventRole = DoCanEventType::FirstSegment;
        }
    } else {
        payload.push_back(static_cast<uint8_t>(0x20 | tx.sequence));
        take = std::min<size_t>(txDl - 1 - ext, total - tx.position);
        eventRole = tx.position + take >= total ? DoCanEventType::Complete : DoCanEventType::NextSegment;
    }
    const size_t offset = ext + payload.size();
    payload.insert(payload.end(), tx.message.begin() + static_cast<std::ptrdiff_t>(tx.position),
                   tx.message.begin() + static_cast<std::ptrdiff_t>(tx.position + take));
    // The frame and its role are kept in the channel, as the event for them is given on
    // confirmation, possibly long after this call.
    tx.sent = makeFrame(to, payload, fd, cfg.parameters[1]);
    tx.sentRole = eventRole;
    tx.sentOffset = static_cast<uint8_t>(offset);
    tx.sentTake = take;
    tx.pendingTag = ++m_nextTag;

    bool confirmed = false;
    uint64_t sentAt = now;
    if (put(d, cfg.bus, tx.sent, tx.pendingTag, tx.due, confirmed, sentAt) != Status::Ok) {
        failTransmit(d, lc, DoCanError::Aborted, now);
        return true;
    }
    if (!confirmed) {
        // Not acknowledged, or on its way on a wire-timed network: the frame
        // stays pending until its confirmation, or until N_As runs out.
        tx.phase = TxPhase::Unconfirmed;
        tx.timeout = now + millis(cfg.timing[1]);
        return true;
    }
    // From here on the frame's wire time counts: the receiver saw it then.
    transmitConfirmed(d, lc, std::max(now, sentAt));
    return true;
}

// Reached directly from stepTransmit or later from canEvent. Position, sequence and block count
// move only here, so a frame that was never confirmed doesn't count as sent.
void IsoTp::transmitConfirmed(Device& d, uint8_t lc, uint64_t now)
{
    Transmit& tx = d.channels[lc].tx;
    const LogicalChannel& cfg = d.state->logicalChannels[lc];
    const size_t total = tx.message.size();
    const uint8_t eventRole = tx.sentRole;
    const size_t take = tx.sentTake;
    tx.pendingTag = 0;
    emit(d, eventRole, lc, cfg.bus, now, &tx.sent, tx.sentOffset, static_cast<uint8_t>(take),
         eventRole == DoCanEventType::FirstSegment ? static_cast<uint32_t>(total) : static_cast<uint32_t>(take));
    tx.position += take;
    if (eventRole == DoCanEventType::Complete) {
        startNext(d, lc, now);
        return;
    }
    if (eventRole == DoCanEventType::FirstSegment) {
        tx.phase = TxPhase::WaitFlow;
        tx.timeout = now + millis(cfg.timing[2]);
        return;
    }
    tx.phase = TxPhase::SendConsecutive;
    tx.sequence = static_cast<uint8_t>((tx.sequence + 1) & 0x0F);
    tx.lastFrame = now;
    tx.anyConsecutive = true;
    // With a block size of 2, blockLeft goes from 2 to 1 to 0 and the sender waits for the next
    // flow control. A block size of 0 skips the countdown and never waits again.
    if (tx.blockSize != 0 && --tx.blockLeft == 0) {
        tx.phase = TxPhase::WaitFlow;
        tx.timeout = now + millis(cfg.timing[2]);
    } else {
        tx.due = now + tx.separation;
    }
}

bool IsoTp::stepReceive(Device& d, uint8_t lc, uint64_t now)
{
    Receive& rx = d.channels[lc].rx;
    const LogicalChannel& cfg = d.state->logicalChannels[lc];
    // After a timeout the side is Idle, so the check below ends the step; there is no queue to go
    // on with as there is when sending.
    if ((rx.phase == RxPhase::WaitConsecutive || rx.phase == RxPhase::Unconfirmed) && now >= rx.timeout) {
        failReceive(d, lc, rx.phase == RxPhase::WaitConsecutive ? DoCanError::TimeoutCr : DoCanError::TimeoutA, now);
    }
    if (rx.phase != RxPhase::SendFlow || now < rx.due) {
        return false;
    }
    uint8_t status = rx.flowStatus;
    // Only the permission to continue is held back; an overflow goes out at once. flowStatus stays
    // unchanged, so the real answer follows when the waits are used up.
    if (status == FlowStatus::ContinueToSend && rx.forcedWaits > 0) {
        status = FlowStatus::Wait;
    }
    rx.sent =
        makeFrame(sourceOf(cfg), Bytes{static_cast<uint8_t>(0x30 | status), cfg.parameters[3], cfg.parameters[2]},
                  rx.fd, cfg.parameters[1]);
    // What really went out, which differs from flowStatus while waits are forced; receiveConfirmed
    // goes by this.
    rx.sentStatus = status;
    rx.pendingTag = ++m_nextTag;
    bool confirmed = false;
    uint64_t sentAt = now;
    if (put(d, cfg.bus, rx.sent, rx.pendingTag, rx.due, confirmed, sentAt) != Status::Ok) {
        failReceive(d, lc, DoCanError::Aborted, now);
        return true;
    }
    if (!confirmed) {
        rx.phase = RxPhase::Unconfirmed;
        rx.timeout = now + millis(cfg.timing[1]);
        return true;
    }
    receiveConfirmed(d, lc, std::max(now, sentAt));
    return true;
}

// The reception moves on only when its flow control has been confirmed: an overflow ends it, a
// Wait arms the next flow control, and otherwise a new block opens and the time for its first
// consecutive frame starts to run.
void IsoTp::receiveConfirmed(Device& d, uint8_t lc, uint64_t now)
{
    Receive& rx = d.channels[lc].rx;
    const LogicalChannel& cfg = d.state->logicalChannels[lc];
    rx.pendingTag = 0;
    emit(d, DoCanEventType::ReceiveOffset + DoCanEventType::ControlFrame, lc, cfg.bus, now, &rx.sent, 0, 0, 0);
    switch (rx.sentStatus) {
    case FlowStatus::Overflow:
        failReceive(d, lc, DoCanError::Overflow, now);
        break;
    case FlowStatus::Wait:
        --rx.forcedWaits;
        rx.phase = RxPhase::SendFlow;
        rx.due = now + kWaitRepeatMicros;
        break;
    default:
        rx.phase = RxPhase::WaitConsecutive;
        rx.blockCount = 0;
        rx.timeout = now + millis(cfg.timing[3]);
        break;
    }
}

// The earliest moment at which a side has a frame to send (due) or gives up waiting (timeout). It
// may already have passed; no value means that all sides are idle.
std::optional<uint64_t> IsoTp::nextDeadline() const
{
    std::optional<uint64_t> next;
    auto consider = [&](uint64_t t) {
        if (!next || t < *next) {
            next = t;
        }
    };
    for (const auto& [id, d] : m_devices) {
        for (const Channel& ch : d.channels) {
            switch (ch.tx.phase) {
            case TxPhase::SendFirst:
            case TxPhase::SendConsecutive: consider(ch.tx.due); break;
            case TxPhase::WaitFlow:
            case TxPhase::Unconfirmed: consider(ch.tx.timeout); break;
            case TxPhase::Idle: break;
            }
            switch (ch.rx.phase) {
            case RxPhase::SendFlow: consider(ch.rx.due); break;
            case RxPhase::WaitConsecutive:
            case RxPhase::Unconfirmed: consider(ch.rx.timeout); break;
            case RxPhase::Idle: break;
            }
        }
    }
    return next;
}

// True means that it stopped at kFramesPerRun and more may be due, so it should be called again
// soon. False means that a whole pass found nothing left to do.
bool IsoTp::runDue()
{
    size_t frames = 0;
    bool progress = true;
    // One frame per logical channel and pass, so that transfers running at
    // the same time interleave; passes repeat while anything went out (a frame
    // may make another one due at once, such as a flow control).
    while (progress) {
        progress = false;
        // Events reach the sink from within this loop, so the sink must not remove a device while
        // handling one.
        for (auto& [id, d] : m_devices) {
            for (size_t i = 0; i < d.channels.size(); ++i) {
                if (frames >= kFramesPerRun) {
                    return true;
                }
                const auto lc = static_cast<uint8_t>(i);
                const Channel& channel = d.channels[i];
                // Idle sides have nothing due: skip them without reading the
                // clock (most logical channels are idle most of the time).
                // Busy sides read it for every step: a frame's wire time may
                // lie past the time this run started.
                if (channel.tx.phase != TxPhase::Idle && stepTransmit(d, lc, m_clock.nowMicros())) {
                    ++frames;
                    progress = true;
                }
                if (channel.rx.phase != RxPhase::Idle && stepReceive(d, lc, m_clock.nowMicros())) {
                    ++frames;
                    progress = true;
                }
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------- events

void IsoTp::emit(const Device& d, uint8_t type, uint8_t lc, uint8_t bus, uint64_t now, const CanFrame* frame,
                 uint8_t offset, uint8_t length, uint32_t value, uint8_t error)
{
    DoCanEvent e;
    e.device = d.state->id;
    e.type = type;
    e.lc = lc;
    e.bus = bus;
    e.timestamp = now;
    if (frame != nullptr) {
        e.hasFrame = true;
        e.frame = *frame;
    }
    e.offset = offset;
    e.length = length;
    e.value = value;
    e.error = error;
    m_sink.docanEvent(e);
}

// The Error event comes before the next message is armed, so the sink sees the transfers of a
// channel end in the order they were queued.
void IsoTp::failTransmit(Device& d, uint8_t lc, uint8_t error, uint64_t now)
{
    emit(d, DoCanEventType::Error, lc, d.state->logicalChannels[lc].bus, now, nullptr, 0, 0, 0, error);
    startNext(d, lc, now);
}

// Becomes Idle before the event is given, which also makes a late confirmation of its flow control
// go unmatched. Forced waits and overflows that are left stay in force for the next message.
void IsoTp::failReceive(Device& d, uint8_t lc, uint8_t error, uint64_t now)
{
    Receive& rx = d.channels[lc].rx;
    rx.phase = RxPhase::Idle;
    rx.expected = 0;
    rx.received = 0;
    emit(d, DoCanEventType::ReceiveOffset + DoCanEventType::Error, lc, d.state->logicalChannels[lc].bus, now,
         nullptr, 0, 0, 0, error);
}

} // namespace velmora
