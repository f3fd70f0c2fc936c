#pragma once

// One-thread event loop: epoll over non-blocking descriptors, one timerfd for
// the earliest deadline, and a hook that runs after every round (for deferred
// closes and pending work).

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "clock.h"

namespace velmora {

class Reactor {
public:
    using Handler = std::function<void(uint32_t events)>;

    explicit Reactor(const Clock& clock);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT...). Returns a key for
    // modify/remove. A handler removed during a round is not called again.
    uint64_t add(int fd, uint32_t events, Handler handler);
    void modify(uint64_t key, uint32_t events);
    void remove(uint64_t key);

    // Earliest time (clock micros) at which `onTimer` must run; none disarms.
    void setDeadline(std::optional<uint64_t> deadline);
    void onTimer(std::function<void()> handler) { m_timerHandler = std::move(handler); }
    // Runs after each round; returns true when there is more work to do at
    // once (the next wait does not block).
    void afterRound(std::function<bool()> hook) { m_afterRound = std::move(hook); }

    // Runs until stop().
    void run();
    void stop() { m_running = false; }
    // Returns from the wait so far (each one a wake-up of the thread).
    uint64_t rounds() const { return m_rounds; }

private:
    struct Entry {
        int fd;
        Handler handler;
    };

    const Clock& m_clock;
    int m_epoll = -1;
    int m_timer = -1;
    uint64_t m_nextKey = 1;
    std::unordered_map<uint64_t, Entry> m_entries;
    std::function<void()> m_timerHandler;
    std::function<bool()> m_afterRound;
    bool m_running = false;
    uint64_t m_rounds = 0;
};

} // namespace velmora
