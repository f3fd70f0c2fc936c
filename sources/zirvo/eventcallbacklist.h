#pragma once

#include <cstddef>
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
class EventCallbackList {
public:
    using Function = void (*)(void* event, void* context);

    struct Entry {
        std::function<void(void*, void*)> callable;
        Function function = nullptr; // compared by removeLast
        void* context = nullptr;     // not owned
    };

    EventCallbackList();
    ~EventCallbackList();
    EventCallbackList(const EventCallbackList&) = delete;
    EventCallbackList& operator=(const EventCallbackList&) = delete;

    // Appends at the end; a null function is not stored.
    void append(Function function, void* context);
    // Removes the most recent entry holding `function`, whatever its
    // context; true when one was removed.
    bool removeLast(Function function);
    void clear();
    // Calls every entry in registration order with the event and its own
    // context. No lock is held while application code runs.
    void call(void* event) const;
    size_t size() const;

private:
    using List = std::vector<Entry>;
    std::shared_ptr<const List> snapshot() const;

    mutable std::mutex m_lock;
    std::shared_ptr<const List> m_entries; // guarded by m_lock
};

} // namespace zirvo
