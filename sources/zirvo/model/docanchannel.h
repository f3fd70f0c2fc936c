#pragma once

#include <cstdint>
#include <mutex>

#include "bus.h"
#include "zirvo.h"

namespace zirvo {

class DoCanBus;
class DoCanLogicalChannel;

// What the application calls a DoCAN channel: up to two logical channels of
// one DoCAN bus, one that transmits and one that receives. The transmitter
// is taken at creation (the device creates a channel only while at least two
// logical channels are free); the other operations take a missing side as
// their rules say, and `setup` fixes what the channel does.
//
// transmitter, receiver, configured and released are guarded by the
// device's DoCAN lock (Device::doCanLock). Requests run without it.
class DoCanChannel : public Bus {
public:
    // Takes the first free logical channel as transmitter; without one the
    // channel simply has none (no exception).
    DoCanChannel(int32_t index, CardClient* client, Device* device, DoCanBus* bus);
    // Releases the logical channels it still holds (one request each).
    ~DoCanChannel() override;

    DoCanLogicalChannel* transmitter() const;
    DoCanLogicalChannel* receiver() const;
    DoCanBus* bus() const { return m_bus; }
    bool configured() const;

    // direction 0 releases both sides (returns 6), 1 transmit only, 2
    // receive only, 3 both; any other direction returns 6 and does nothing.
    int32_t setup(int32_t direction, bool option, int32_t variant);

    int32_t setBS(int32_t value);
    int32_t setStMin(int32_t value);
    int32_t setPadding(int32_t value);
    int32_t setTxDL(int32_t value);
    int32_t setTimingRx(int32_t t1, int32_t t2, int32_t t3);
    int32_t setTimingTx(int32_t t1, int32_t t2, int32_t t3);
    int32_t BS(uint8_t* value);
    int32_t StMin(uint8_t* value);
    int32_t TxDL(uint8_t* value);
    int32_t Padding(uint8_t* value);
    int32_t timingRx(uint16_t* t1, uint16_t* t2, uint16_t* t3);
    int32_t timingTx(uint16_t* t1, uint16_t* t2, uint16_t* t3);
    int32_t isActivated(uint8_t* active);
    int32_t send(uint32_t count, const uint8_t* data);
    int32_t setSource(const DoCanAddress& address, bool extension, uint8_t extensionByte);
    int32_t setDestination(const DoCanAddress& address, bool extension, uint8_t extensionByte);
    int32_t source(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte);
    int32_t destination(DoCanAddress* address, uint8_t* extension, uint8_t* extensionByte);

    // Releases both logical channels (requests) and marks the channel
    // released: the device keeps the object so that a stale handle stays
    // readable, and every operation on it then returns 8 (or refuses)
    // without taking logical channels.
    void retire();
    // Frees both logical channels locally, without requests (the device is
    // going away with its pool).
    void detach();
    bool released() const;

private:
    enum class Side { Transmitter,
                      Receiver };
    enum class Take { Never,
                      UnlessConfigured,
                      Always };

    std::unique_lock<std::recursive_mutex> lock() const;
    DoCanLogicalChannel*& slot(Side side) { return side == Side::Transmitter ? m_transmitter : m_receiver; }
    // The side's logical channel, taking the first free one when the rule
    // says so; null when there is none. Under the lock.
    DoCanLogicalChannel* sideFor(Side side, Take take);
    // Takes a free logical channel for a missing side and copies the other
    // side's addressing into it (setup). Null when none is free.
    DoCanLogicalChannel* ensureForSetup(Side side);
    // Releases a side that is present and sets it to none.
    void releaseSide(Side side);
    // One logical-channel operation on one side: 8 on a released channel,
    // `none` when the side has no logical channel after the taking rule.
    template <class Operation>
    int32_t onSide(Side side, Take take, int32_t none, Operation&& operation);

    DoCanLogicalChannel* m_transmitter = nullptr; // not owned
    DoCanLogicalChannel* m_receiver = nullptr;    // not owned
    DoCanBus* m_bus;                              // not owned, never changes
    uint8_t m_configured = 0;
    bool m_released = false;
    mutable std::recursive_mutex m_ownLock; // only without a device (tests)
};

} // namespace zirvo
