#pragma once

// The one source of time of the service. Every time stamp and every timer
// deadline is in microseconds since the clock's origin (the service start),
// so tests can drive time with a ManualClock.

#include <chrono>
#include <cstdint>

namespace velmora {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMicros() const = 0;
};

// Monotonic time since construction.
class SteadyClock : public Clock {
public:
    SteadyClock()
        : m_origin(std::chrono::steady_clock::now()) { }
    uint64_t nowMicros() const override
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_origin).count());
    }

private:
    std::chrono::steady_clock::time_point m_origin;
};

// Time that only moves when told to (single-threaded tests).
class ManualClock : public Clock {
public:
    uint64_t nowMicros() const override { return m_now; }
    void set(uint64_t micros) { m_now = micros; }
    void advance(uint64_t micros) { m_now += micros; }

private:
    uint64_t m_now = 0;
};

} // namespace velmora
