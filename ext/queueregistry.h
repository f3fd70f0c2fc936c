#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "follow.h"
#include "queue.h"

namespace zirvo {
class CardClient;
}

namespace zirvo::ext {

// The open queues, by handle, and the watch that keeps their devices
// reachable.
//
// Handles are numbers handed out once (never an address), so a closed
// handle stays invalid for good even after its memory is gone. A call holds
// its own reference to the queue for as long as it runs, so a close from
// another thread never frees a queue under a blocked reader.
//
// The watch is one thread that runs while at least one queue is open. About
// twice a second it looks at each open queue's device: when the device's
// events pipe is down (the device was removed or the service went away) it
// gives every queue of the device its device-lost record, once per loss
// (unless a removal report gave it already), and then tries to connect the
// device's pipes again as a request would, so that records flow again once
// the service is back. A loss that a request (or the directory) mended
// before the watch looked is learnt from the reconnection itself
// (clientReconnected). A followed queue (a Follow) is told of the loss too,
// and each tick may find its bus again. The watch invents no callback events
// and calls no application code.
//
// fork(): a child process inherits no queue. Its copies of the parent's
// handles count as closed (every call with them returns -1) and the child
// never touches those queues, their rings or their descriptors, so nothing
// it does reaches the parent's queues; the registry lock is held across
// fork() so that the child never finds it taken by a thread it does not
// have (the watch).
class QueueRegistry {
public:
    static QueueRegistry& instance();

    void* add(std::shared_ptr<QueueBase> queue);
    std::shared_ptr<QueueBase> find(void* handle) const;
    // Takes the queue out of the registry; null when the handle is not open.
    std::shared_ptr<QueueBase> remove(void* handle);

    // A followed queue: registered with its queue (the handle add returned).
    void addFollow(void* handle, std::shared_ptr<Follow> follow);
    std::shared_ptr<Follow> findFollow(void* handle) const;
    // Takes the follow out; null when the handle is not a followed queue.
    std::shared_ptr<Follow> removeFollow(void* handle);
    // The service reported device PRODUCT/SERIAL removed: every queue of the
    // device gets its device-lost record now (a removal followed at once by
    // an arrival may never show as pipes down), and its follows learn it.
    void deviceRemoved(const std::string& product, const std::string& serial);
    // A device's pipes were connected anew (the card client's reconnect
    // observer), by whichever call found them down first, maybe a request
    // of the application right after a service restart, before the watch
    // looked: unless the watch or a removal report gave the loss already,
    // every queue of the device gets its device-lost record now and its
    // follows learn it, and the watch is woken to recover them. Takes no
    // lock that a request holds and makes no request.
    void clientReconnected(CardClient* client);

    static constexpr int watchIntervalMs = 500;

private:
    QueueRegistry() = default;
    void watch();
    // pthread_atfork handlers of the one registry.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    mutable std::mutex m_lock;
    std::map<uintptr_t, std::shared_ptr<QueueBase>> m_queues; // guarded by m_lock
    std::map<uintptr_t, std::shared_ptr<Follow>> m_follows;   // guarded by m_lock; a subset of m_queues' handles
    bool m_removalsWatched = false;                           // guarded by m_lock: the core callback is in
    // Devices whose loss a removal report gave the records of already: the
    // watch does not give them again for the same loss.
    std::set<Device*> m_reported; // guarded by m_lock
    // Devices whose loss the watch found and gave, not yet seen reachable
    // again: a reconnection meanwhile is their recovery, not a new loss.
    std::set<Device*> m_lost; // guarded by m_lock
    // In a forked child: the parent's queues, never used and never freed
    // (their locks may have been held by threads the child does not have).
    std::map<uintptr_t, std::shared_ptr<QueueBase>> m_inherited;     // guarded by m_lock
    std::map<uintptr_t, std::shared_ptr<Follow>> m_inheritedFollows; // the same, of the parent's follows
    uintptr_t m_nextHandle = 0x5a100;                                // guarded by m_lock
    bool m_watching = false;                                         // a watch thread runs (detached); guarded by m_lock
    std::condition_variable m_wake;                                  // the watcher's tick, or its end
};

} // namespace zirvo::ext
