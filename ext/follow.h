#pragma once

#include <atomic>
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
// A loss is learnt two ways: the queue registry's watch finds the queue's
// device unreachable (its pipes broke: the service went away), or the
// service reports the device removed (a removal followed at once by an
// arrival of the same device leaves its pipes up, and the library hands out
// the same handle again, so only the report tells). Either gives the queue
// its device-lost record and calls markLost. Each tick of the watch
// then calls tick, which looks for the device again by product and serial
// number, moves the queue to the bus's handle when it is a new one, asks the
// bus once (which connects the device's pipes), activates it again when the
// follow had activated it, and queues a recovered record saying what it did.
//
// Threads: the watch thread calls tick; markLost comes from the watch
// thread or the master's events thread and takes no lock (the events thread
// must never wait for a request in flight);
// application threads call bus, activatedHere and close. m_lock guards the
// fields marked so and is held across the recovery's requests, so that close
// never runs in the middle of a move.
class Follow {
public:
    Follow(std::string product, std::string serial, int32_t busIndex, std::shared_ptr<CanQueue> queue, CanBus* bus,
           bool activatedHere);

    CanBus* bus() const;
    bool activatedHere() const;
    const std::shared_ptr<CanQueue>& queue() const { return m_queue; }

    const std::string& product() const { return m_product; }
    const std::string& serial() const { return m_serial; }

    void markLost() { m_losses.fetch_add(1); }
    void tick();
    // Stops following, closes the queue and deactivates the bus when the
    // follow activated it.
    void close();

private:
    const std::string m_product;
    const std::string m_serial;
    const int32_t m_busIndex;
    const std::shared_ptr<CanQueue> m_queue;

    mutable std::mutex m_lock;
    CanBus* m_bus;         // (m_lock)
    bool m_activatedHere;  // (m_lock)
    bool m_closed = false; // (m_lock)
    // Losses counted so far, and the count the last recovery answered: the
    // bus is lost while they differ.
    std::atomic<uint64_t> m_losses{0};
    uint64_t m_recovered = 0; // (m_lock)
};

} // namespace zirvo::ext
