#pragma once

// `ctl flood`: a burst of receive events of one CAN bus, queued for the
// device's events readers as fast as they read them (a load test of the
// event path). On a wire-timed network the frames follow each other at the
// wire's pace, each released only once its end of frame has passed.

#include <cstdint>
#include <optional>
#include <vector>

#include "clock.h"
#include "connection.h"

namespace velmora {

// A flood waits while a reader has this much queued.
constexpr size_t kFloodHighWater = 1u << 20;

struct FloodRun {
    uint32_t device = 0;
    uint8_t bus = 0;
    uint8_t length = 8;
    uint64_t total = 0;
    uint64_t sent = 0;
    uint64_t control = 0; // connection waiting for the reply
    // Wire timing: each frame is released at the end of its wire time.
    bool paced = false;
    uint32_t speed = 0;
    uint32_t dataSpeed = 0;
    uint64_t nextNs = 0; // start of the next frame on the wire
};

class Flood {
public:
    Flood(const Clock& clock, Connections& connections, Counters& counters)
        : m_clock(clock),
          m_connections(connections),
          m_counters(counters) { }

    bool running() const { return m_run.has_value(); }
    // The running flood (running() must be true).
    const FloodRun& current() const { return *m_run; }
    void start(const FloodRun& run) { m_run = run; }
    // Ends the flood; returns the control connection waiting for its reply.
    uint64_t stop();
    // When a paced flood's next frame is due (micros), while it has frames left.
    std::optional<uint64_t> nextDue() const;

    enum class Pumped {
        Idle, // waits for a reader to drain, or for the wire (the timer)
        More, // call again after this round
        Done, // every frame is out: stop() and reply
    };
    // Queues for `targets`, the device's events connections, what they take
    // now; `protocol` is the device's card protocol.
    Pumped pump(uint8_t protocol, const std::vector<Connection*>& targets);

private:
    const Clock& m_clock;
    Connections& m_connections;
    Counters& m_counters;
    std::optional<FloodRun> m_run;
};

} // namespace velmora
