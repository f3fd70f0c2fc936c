#pragma once

// The --verbose trace on stderr: one message per request, answer and event
// with the time since the service started, the pipe, the direction (`<=`
// in, `=>` out, `xx` dropped), the bytes in hex, and a decoded line below.

#include <span>
#include <string>

#include "clock.h"

namespace velmora {

class Trace {
public:
    explicit Trace(const Clock& clock)
        : m_clock(clock) { }

    // Callers check that tracing is on first, so that nothing is decoded
    // for nothing.
    void operator()(const char* direction, const std::string& pipe, std::span<const uint8_t> bytes,
                    const std::string& decoded) const;

private:
    const Clock& m_clock;
};

} // namespace velmora
