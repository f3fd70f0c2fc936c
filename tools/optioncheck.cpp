/*
 * Builds CLI11 validators that accept an option only if its whole text is a number within the
 * range. An empty result means accepted, any other is the error text. The range wording is made
 * once and captured along with the limits.
 */
#include "optioncheck.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zirvo::tool {
namespace {

std::string numberText(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

} // namespace

CLI::Validator wholeNumber(std::uint64_t min, std::uint64_t max)
{
    const std::string range = max == kNoUpperLimit ? "of " + std::to_string(min) + " or more"
                                                   : "from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            const char* begin = text.c_str();
            char* end = nullptr;
            // strtoull turns an overflow into its largest value and reports it only through errno,
            // which must be cleared first.
            errno = 0;
            // A minus sign or empty text skips the conversion; end then stays null and the
            // whole-text test fails.
            const unsigned long long value = text.find('-') == std::string::npos && !text.empty()
                ? std::strtoull(begin, &end, 0)
                : 0;
            const bool whole = end == begin + text.size() && errno == 0;
            if (!whole || value < min || value > max)
                return "'" + text + "' is not a whole number " + range;
            return {};
        },
        "");
}

CLI::Validator finiteNumber(double min, double max, bool aboveMin)
{
    const std::string range =
        (aboveMin ? "above " + numberText(min) + " and up to " : "from " + numberText(min) + " to ") + numberText(max);
    return CLI::Validator(
        [min, max, aboveMin, range](std::string& text) -> std::string {
            const char* begin = text.c_str();
            char* end = nullptr;
            const double value = std::strtod(begin, &end);
            // For empty text strtod leaves end at the start, so emptiness needs its own test.
            const bool number = !text.empty() && end == begin + text.size() && std::isfinite(value);
            if (!number || value < min || (aboveMin && value == min) || value > max)
                return "'" + text + "' is not a finite number " + range;
            return {};
        },
        "");
}

} // namespace zirvo::tool
