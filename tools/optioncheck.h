// Checks of the tool's numeric options. Each refuses, while the command line
// is parsed, a value outside the option's range with a message that names the
// range (CLI11 puts the option's name in front), so that a bad value is a
// usage error before anything is sent.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <limits>

namespace zirvo::tool {

// The longest time any option takes, in seconds (about 31 years): far beyond
// any use, and well inside what the clocks' durations hold.
inline constexpr double kMaxSeconds = 1e9;

inline constexpr std::uint64_t kNoUpperLimit = std::numeric_limits<std::uint64_t>::max();

// A whole number from `min` to `max`, in the forms CLI11 reads integers
// (decimal, 0x hexadecimal). A minus sign is refused: CLI11 would wrap it
// into a huge unsigned value.
CLI::Validator wholeNumber(std::uint64_t min, std::uint64_t max);

// A finite number from `min` (above `min` when `aboveMin`) to `max`; nan and
// infinities are refused.
CLI::Validator finiteNumber(double min, double max, bool aboveMin = false);

} // namespace zirvo::tool
