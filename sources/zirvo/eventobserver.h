#pragma once

#include <atomic>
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
};

// The observers of one bus. Copy-on-write like the callback lists: adding
// or removing never disturbs a delivery in progress, and an observer removed
// during a delivery stays alive (shared ownership) until that delivery has
// passed it. An empty list costs one atomic load per event.
class EventObserverList {
public:
    void add(std::shared_ptr<EventObserver> observer);
    // True when it was there.
    bool remove(const EventObserver* observer);

    template <class Call>
    void notify(Call&& call) const
    {
        if (!m_any.load(std::memory_order_acquire)) {
            return;
        }
        std::shared_ptr<const List> list;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            list = m_list;
        }
        if (list) {
            for (const auto& observer : *list) {
                call(*observer);
            }
        }
    }

private:
    using List = std::vector<std::shared_ptr<EventObserver>>;
    mutable std::mutex m_lock;
    std::shared_ptr<const List> m_list; // guarded by m_lock
    std::atomic<bool> m_any{false};     // written under m_lock: the list is not empty
};

} // namespace zirvo
