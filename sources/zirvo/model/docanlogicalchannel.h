#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "bus.h"
#include "zirvo.h"

namespace zirvo {

class DoCanBus;
class DoCanFrameEvent;
class protocolClientDoCan;

// One logical channel of the device's DoCAN pool (index 0 to count - 1):
// free, or taken by a DoCanChannel. Issues the per-channel DoCAN requests,
// keeps the addressing sent when it is set up, and reassembles the pieces
// of messages the device reports for it.
//
// Every field below is shared between application threads and the card's
// events thread and is guarded by the device's DoCAN lock
// (Device::doCanLock); requests are exchanged without holding it, so that
// event delivery never waits for a request.
class DoCanLogicalChannel : public Bus {
public:
    // Largest message the reassembly holds when no first segment announced
    // a smaller length (16 MiB); a message growing past its bound is dropped.
    static constexpr uint32_t maxMessageSize = 16u * 1024u * 1024u;

    DoCanLogicalChannel(int32_t index, CardClient* client, Device* device);
    ~DoCanLogicalChannel() override;

    bool inUse() const;
    void setInUse(bool inUse);
    DoCanBus* bus() const;
    void setBus(DoCanBus* bus);
    // When true, the CAN frames of this logical channel's DoCAN events also
    // reach the CAN callbacks. Never changes.
    bool forwardToCan() const { return m_forwardToCan != 0; }

    // Marks the logical channel taken (in use, attached to `bus`).
    void take(DoCanBus* bus);

    // ---- requests (the logical channel's own index unless said) ----
    // SetParameter with the selector and the value's low 8 bits.
    int32_t setParameter(int32_t parameter, int32_t value);
    // setParameter(StMin) after a debug line.
    int32_t setSTMin(int32_t value);
    int32_t parameter(int32_t parameter, uint8_t* value);
    // SetTiming with the kept first timing value, then the three values.
    int32_t setTiming(int32_t t1, int32_t t2, int32_t t3);
    // Timing; on 0 the first value is kept, the other three are stored.
    int32_t timing(uint16_t* t1, uint16_t* t2, uint16_t* t3);
    int32_t send(uint32_t count, const uint8_t* data);
    // ConfigureLogicalChannel with the flags built from the arguments and
    // the addresses; 8 without a request when no bus is attached.
    int32_t setup(bool transmit, bool option, int32_t variant);
    // ConfigureLogicalChannel with flags, identifiers and extension bytes 0;
    // 8 without a request when no bus is attached. Frees the logical
    // channel whatever the answer.
    int32_t release();
    // LogicalChannelState with this logical channel's own index; on 0 the
    // in-use flag and `active` both take bit 0 of the state flags.
    int32_t state(uint8_t* active);

    // Local addressing; no request. Return 0.
    int32_t setSource(const DoCanAddress& address, bool extension, uint8_t extensionByte);
    int32_t setDestination(const DoCanAddress& address, bool extension, uint8_t extensionByte);
    int32_t source(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte) const;
    int32_t destination(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte) const;
    // Copies the destination and then the source of `other` (a new side of
    // a channel takes the addressing of the side it already has).
    void copyAddressesFrom(const DoCanLogicalChannel& other);

    // Reassembly of a reported piece (events thread). A first segment
    // starts the message afresh, a next segment appends, a complete event
    // appends and takes the whole message as its data; an error drops the
    // partial message. Returns false when the event must not reach the
    // DoCAN callbacks (its message was dropped for passing its bound).
    bool processEvent(DoCanFrameEvent* event);
    // Bytes held for the message being received (tests, diagnostics).
    size_t pendingSize() const;

private:
    protocolClientDoCan* protocol() const;
    std::unique_lock<std::recursive_mutex> lock() const;
    void resetReassembly();

    // All guarded by the device's DoCAN lock.
    DoCanBus* m_bus = nullptr; // not owned; kept after release
    uint8_t m_inUse = 0;
    const uint8_t m_forwardToCan = 1;
    DoCanAddress m_source{0, 0};
    uint8_t m_sourceExtensionByte = 0;
    uint8_t m_sourceExtension = 0;
    DoCanAddress m_destination{0, 0};
    uint8_t m_destinationExtensionByte = 0;
    uint8_t m_destinationExtension = 0;
    std::vector<uint8_t> m_pending; // the message being reassembled
    uint16_t m_firstTiming = 0;
    uint32_t m_pendingLimit = maxMessageSize; // bound of the current message
    bool m_dropping = false;                  // the current message passed its bound
    // Stands in for the device's lock when the logical channel has no device
    // (unit tests building one alone).
    mutable std::recursive_mutex m_ownLock;
};

} // namespace zirvo
