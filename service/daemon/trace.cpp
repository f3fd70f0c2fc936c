/*
 * Writes each message with one fprintf call, splitting the clock's microseconds into whole seconds
 * and a six-digit fraction, so that 1234567 is printed as 1.234567 after the padding.
 */
#include "trace.h"

#include <cstdio>

#include "codec.h"

namespace velmora {

void Trace::operator()(const char* direction, const std::string& pipe, std::span<const uint8_t> bytes,
                       const std::string& decoded) const
{
    const uint64_t now = m_clock.nowMicros();
    std::fprintf(stderr, "[%6llu.%06llu] %s %s %s\n                 %s\n",
                 static_cast<unsigned long long>(now / 1'000'000), static_cast<unsigned long long>(now % 1'000'000),
                 pipe.c_str(), direction, toHex(bytes, 96).c_str(), decoded.c_str());
}

} // namespace velmora
