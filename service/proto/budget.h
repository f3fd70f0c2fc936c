#pragma once

// The one memory budget of the service (velmorad --memory-budget): what the
// connections queue, and what is held for clients elsewhere (replayed logs,
// DoCAN transmit queues). Those holders take their bytes before they
// allocate them and give them back when they free them. All of it runs on
// the reactor's one thread: no lock.

#include <cstddef>

namespace velmora {

class MemoryBudget {
public:
    virtual ~MemoryBudget() = default;
    // Takes `bytes` when they fit into what is left; false, and nothing
    // taken, when they do not.
    virtual bool take(size_t bytes) = 0;
    // Gives back bytes taken before.
    virtual void give(size_t bytes) = 0;
};

} // namespace velmora
