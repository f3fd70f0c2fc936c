#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "queue.h"

namespace zirvo {
class CanBus;
}

namespace zirvo::ext {

// A CAN queue on a bus named by its device's product and serial number and
// the bus index, that the library keeps on that bus across service restarts
// and re-plugs.
//
// The queue registry's watch drives it: when the watch finds the queue's
// device unreachable it gives the queue its device-lost record and calls
// markLost; then each tick calls tick, which looks for the device again by
// product and serial number, moves the queue to the bus's handle when it is
// a new one, asks the bus once (which connects the device's pipes), activates
// it again when the follow had activated it, and queues a recovered record
// saying what it did.
//
// Threads: the watch thread calls markLost and tick; application threads
// call bus, activatedHere and close. m_lock guards every field that is not
// const and is held across the recovery's requests, so that close never
// runs in the middle of a move.
class Follow {
public:
    Follow(std::string product, std::string serial, int32_t busIndex, std::shared_ptr<CanQueue> queue, CanBus* bus,
           bool activatedHere);

    CanBus* bus() const;
    bool activatedHere() const;
    const std::shared_ptr<CanQueue>& queue() const { return m_queue; }

    void markLost();
    void tick();
    // After the queue was closed: stops following and deactivates the bus
    // when the follow activated it.
    void close();

private:
    const std::string m_product;
    const std::string m_serial;
    const int32_t m_busIndex;
    const std::shared_ptr<CanQueue> m_queue;

    mutable std::mutex m_lock;
    CanBus* m_bus;         // (m_lock)
    bool m_activatedHere;  // (m_lock)
    bool m_lost = false;   // (m_lock)
    bool m_closed = false; // (m_lock)
};

} // namespace zirvo::ext
