#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zirvo {

// Ordered list of (callback, context) pairs. Copy-on-write: every change
// swaps in a new vector under m_lock, and `call` walks the snapshot it took,
// so a callback may register or deregister callbacks (on this list too)
// during a delivery without disturbing the walk in progress; such changes
// take effect from the next delivery.
//
// The list also counts its deliveries, so that an owner that removes
// callbacks can wait for the deliveries in progress to end
// (waitForDeliveries): once that returned, no removed callback runs any
// more and its context may be freed. The buses do so after every removal;
// the global list of the core does not wait.
class EventCallbackList {
public:
    using Function = void (*)(void* event, void* context);

    struct Entry {
        std::function<void(void*, void*)> callable;
        Function function = nullptr; // compared by removeLast
        void* context = nullptr;     // not owned
        uint64_t token = 0;          // compared by removeToken; 0 for none
    };

    EventCallbackList();
    ~EventCallbackList();
    EventCallbackList(const EventCallbackList&) = delete;
    EventCallbackList& operator=(const EventCallbackList&) = delete;

    // Appends at the end; a null function is not stored. A token other than
    // 0 names the entry for removeToken.
    void append(Function function, void* context, uint64_t token = 0);
    // Removes the entry appended with `token` (not 0); true when one was
    // removed. Does not wait.
    bool removeToken(uint64_t token);
    // Removes the most recent entry holding `function`, whatever its
    // context; true when one was removed. Does not wait.
    bool removeLast(Function function);
    // Removes every entry. Does not wait.
    void clear();
    // Calls every entry in registration order with the event and its own
    // context. No lock is held while application code runs. Each call is
    // one delivery for waitForDeliveries, also when a callback throws.
    void call(void* event) const;
    size_t size() const;

    // Waits until every delivery that had started when this was called has
    // ended. Returns at once on a thread that is inside a delivery of this
    // list (a callback changing its own list cannot wait for itself). A
    // thread that waits must not hold a lock that a running callback waits
    // for.
    void waitForDeliveries() const;

private:
    using List = std::vector<Entry>;
    std::shared_ptr<const List> snapshot() const;
    // Registers a delivery and returns its sequence number.
    uint64_t beginDelivery() const;
    // Ends delivery `number` and wakes the waiters.
    void endDelivery(uint64_t number) const;

    mutable std::mutex m_lock;
    std::shared_ptr<const List> m_entries; // guarded by m_lock
    // Size of m_entries, written under m_lock, read without it by call().
    std::atomic<size_t> m_count{0};

    // Delivery bookkeeping for waitForDeliveries, all guarded by
    // m_deliveryLock: the sequence number of the last delivery started, the
    // numbers of the deliveries in progress (several threads may deliver at
    // once), and the number of threads waiting.
    mutable std::mutex m_deliveryLock;
    mutable std::condition_variable m_deliveryEnded;
    mutable uint64_t m_lastDelivery = 0;
    mutable std::vector<uint64_t> m_inProgress;
    mutable int m_waiters = 0;
};

} // namespace zirvo
