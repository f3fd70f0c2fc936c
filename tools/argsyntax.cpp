/*
 * Turns command-line words into typed values: targets, ID filters, bit rates, switches and
 * unsigned numbers. The parsers keep no state between calls. Each returns the value, or nullopt
 * with a message in error that quotes the rejected text where there is one; on success error is
 * left as it was. Digits and lengths are checked before the standard conversion functions run, so
 * bad input ends in a message and not in an exception.
 */
#include "argsyntax.h"

#include <algorithm>
#include <cctype>

namespace zirvo::tool {
namespace {

// False for empty text, so a missing number is rejected along with a malformed one. Signs and
// spaces fail too, which std::stoul would accept.
bool allDigits(std::string_view text)
{
    return !text.empty() &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint32_t> parseHex32(std::string_view text)
{
    // The prefix is optional and is cut only if something follows it: a bare "0x" stays whole and
    // fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight hexadecimal digits are exactly 32 bits, so the shifts below lose nothing.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<Target> parseTarget(std::string_view text, bool busRequired, std::string& error)
{
    Target target;
    // Splits at the last colon, so the device part may contain colons itself: "a:b:1" is device
    // "a:b" on bus 1.
    const auto colon = text.rfind(':');
    std::string_view devicePart = text;
    if (colon != std::string_view::npos) {
        devicePart = text.substr(0, colon);
        const std::string_view busPart = text.substr(colon + 1);
        // The order matters: std::stoul runs only on one to three digits, so it can neither throw
        // nor overflow.
        if (!allDigits(busPart) || busPart.size() > 3 || std::stoul(std::string(busPart)) > 255) {
            error = "bus '" + std::string(busPart) + "' in '" + std::string(text) +
                "' is not a bus index (0-255)";
            return std::nullopt;
        }
        target.bus = static_cast<unsigned>(std::stoul(std::string(busPart)));
    } else if (busRequired) {
        error = "'" + std::string(text) + "' names no bus: write DEVICE:BUS, for example 0:1";
        return std::nullopt;
    }
    if (devicePart.empty()) {
        error = "the device is missing (an index, a serial number or PRODUCT/SERIAL)";
        return std::nullopt;
    }
    target.device.text = std::string(devicePart);
    return target;
}

std::optional<IdFilter> parseFilter(std::string_view text, std::string& error)
{
    IdFilter filter;
    // A colon wins over a tilde: "1~2:3" is split at the colon and then fails, as "1~2" is not
    // hexadecimal.
    auto separator = text.find(':');
    if (separator == std::string_view::npos) {
        separator = text.find('~');
        filter.inverted = true;
    }
    if (separator == std::string_view::npos) {
        error = "filter '" + std::string(text) + "' is not ID:MASK or ID~MASK";
        return std::nullopt;
    }
    const auto id = parseHex32(text.substr(0, separator));
    const auto mask = parseHex32(text.substr(separator + 1));
    if (!id || !mask) {
        error = "filter '" + std::string(text) + "' needs a hexadecimal ID and MASK";
        return std::nullopt;
    }
    filter.id = *id;
    filter.mask = *mask;
    return filter;
}

std::optional<std::uint32_t> parseBitRate(std::string_view text, std::string& error)
{
    // Kept for the messages, since the unit suffix is cut from text below.
    const std::string original(text);
    std::uint64_t scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        scale = 1000;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
        scale = 1000000;
        text.remove_suffix(1);
    }
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // A dot needs digits on both sides, so ".5M" and "2.M" are rejected.
    if (!allDigits(whole) || whole.size() > 10 || (dot != std::string_view::npos && !allDigits(fraction)) ||
        fraction.size() > 6) {
        error = "'" + original + "' is not a bit rate (for example 500000, 500k or 2M)";
        return std::nullopt;
    }
    // Works in integers to avoid rounding. "2.5M" becomes 25 over 10, times 1000000, which gives
    // 2500000; "1.5" leaves a remainder of 5 and is rejected.
    std::uint64_t numerator = std::stoull(std::string(whole));
    std::uint64_t denominator = 1;
    for (char c : fraction) {
        numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
        denominator *= 10;
    }
    const std::uint64_t scaled = numerator * scale;
    if (scaled % denominator != 0 || scaled / denominator > 0xFFFFFFFFu) {
        error = "'" + original + "' is not a whole bit rate below 4294967296";
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(scaled / denominator);
}

std::optional<bool> parseSwitch(std::string_view text, std::string& error)
{
    const std::string value = lower(text);
    if (value == "on" || value == "1" || value == "yes" || value == "true")
        return true;
    if (value == "off" || value == "0" || value == "no" || value == "false")
        return false;
    error = "'" + std::string(text) + "' is not on or off";
    return std::nullopt;
}

std::optional<std::uint32_t> parseUnsigned(std::string_view text, std::string& error)
{
    // Only the prefix selects hexadecimal here: "10" is ten, while in a filter it is sixteen. A
    // prefixed number that fails to parse goes on to the error below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (auto value = parseHex32(text))
            return value;
    } else if (allDigits(text) && text.size() <= 10) {
        // Ten digits fit into 64 bits, so the range is checked after the conversion: 4294967295
        // passes and 4294967296 does not.
        const auto value = std::stoull(std::string(text));
        if (value <= 0xFFFFFFFFu)
            return static_cast<std::uint32_t>(value);
    }
    error = "'" + std::string(text) + "' is not an unsigned number";
    return std::nullopt;
}

} // namespace zirvo::tool
