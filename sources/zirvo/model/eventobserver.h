#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zirvo {

class CanFrameEvent;
class DoCanFrameEvent;

// A receiver of decoded events beside the application's callbacks: the
// extension's queues. A bus hands each event to its observers on the events
// thread, after its callbacks have run, and never instead of them. An
// observer must not call application code; it sees the event only during the
// call.
class EventObserver {
public:
    virtual ~EventObserver();
    // A CAN event exactly as the CAN callbacks of the bus got it (types 1 to
    // 5, frames carried by DoCAN events included).
    virtual void canEvent(const CanFrameEvent& event);
    // A DoCAN event of the bus after reassembly: the completed messages the
    // DoCAN callbacks got (types 1 and 6, holding the whole message), and
    // also the error events (types 5 and 10), which the callbacks never see.
    virtual void doCanEvent(const DoCanFrameEvent& event);
    // The batch this observer deferred work to has ended (EventBatch).
    virtual void endOfBatch();
};

// The decoding of one chunk of the events stream on the calling thread. An
// observer may defer per-event work that only needs doing once (waking a
// reader) to the end of the batch: at a million events a second, one wake-up
// per chunk instead of one per event. Outside a batch (events handed to a
// bus directly) nothing is deferred. Thread-local; batches may nest, the
// outermost one ends it.
class EventBatch {
public:
    EventBatch();
    ~EventBatch();
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;

    // True inside a batch on this thread.
    static bool active();
    // Number of the calling thread's current (or last) batch: lets an
    // observer do a thing once per batch, such as reading the clock.
    static uint64_t number();
    // Calls observer->endOfBatch() when this thread's batch ends. Only
    // inside a batch.
    static void defer(std::shared_ptr<EventObserver> observer);
};

// The observers of one bus. Copy-on-write like the callback lists: adding
// or removing never disturbs a delivery in progress, and an observer removed
// during a delivery stays alive (shared ownership) until that delivery has
// passed it.
//
// Cost per event: an empty list one atomic load; otherwise one more atomic
// load while the list is unchanged. The delivering thread keeps its own
// reference to the current list (m_delivered) and takes the lock only when
// the version moved. Deliveries of one bus come from one thread at a time
// (the device's events thread; a new one starts only after the previous
// was joined), which is what makes m_delivered safe without a lock. A
// removed observer may stay referenced there until the bus's next event.
class EventObserverList {
public:
    void add(std::shared_ptr<EventObserver> observer);
    // True when it was there.
    bool remove(const EventObserver* observer);

    template <class Call>
    void notify(Call&& call)
    {
        if (!m_any.load(std::memory_order_acquire)) {
            // The last observer was removed: let go of it now rather than at
            // the next change of the list (a closed queue and its ring).
            if (m_delivered) {
                m_delivered.reset();
            }
            return;
        }
        const uint64_t version = m_version.load(std::memory_order_acquire);
        if (version != m_deliveredVersion) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_delivered = m_list;
            m_deliveredVersion = m_version.load(std::memory_order_relaxed);
        }
        if (m_delivered) {
            for (const auto& observer : *m_delivered) {
                call(*observer);
            }
        }
    }

private:
    using List = std::vector<std::shared_ptr<EventObserver>>;
    std::mutex m_lock;
    std::shared_ptr<const List> m_list; // guarded by m_lock
    std::atomic<uint64_t> m_version{0}; // written under m_lock: bumped with each change of m_list
    std::atomic<bool> m_any{false};     // written under m_lock: the list is not empty
    // The delivering thread's own (see above).
    std::shared_ptr<const List> m_delivered;
    uint64_t m_deliveredVersion = 0;
};

} // namespace zirvo
