#pragma once

#include "eventcallbacklist.h"

namespace zirvo {

// The application's callbacks of one bus (CAN, DoCAN or PROP), registered,
// deregistered and cleared the same way for every kind of bus.
//
// Threads: any thread may change the list, also from inside a callback; the
// list is copy-on-write, so a change never disturbs a delivery in progress
// and takes effect from the next event. Removing callbacks (remove, clear)
// from a thread other than the delivering one also waits for the deliveries
// in progress to end: once it returned, no removed callback runs any more and
// its context may be freed. A thread that removes callbacks must therefore
// not hold a lock that a running callback waits for.
class BusCallbacks {
public:
    // Appends (callback, context); a null callback is not stored.
    void add(EventCallbackList::Function callback, void* context);
    // Removes the latest entry of `callback`, whatever its context, then
    // waits for the deliveries in progress (only when one was removed).
    void remove(EventCallbackList::Function callback);
    // Removes every entry and waits for the deliveries in progress.
    void clear();
    // Calls every entry in registration order (the delivering thread).
    void call(void* event) const { m_list.call(event); }

    EventCallbackList& list() { return m_list; }

private:
    EventCallbackList m_list; // guarded inside
};

} // namespace zirvo
