// Text forms of the tool's other arguments: DEVICE[:BUS] targets, identifier
// filters, speeds and switches. Pure text handling: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirvo::tool {

// How a device was named on the command line: its text, resolved by the
// library (zirvo::Device::find: a list index, a serial number or
// PRODUCT/SERIAL, with the library's messages).
struct DeviceRef {
    std::string text;
};

struct Target {
    DeviceRef device;
    std::optional<unsigned> bus; // CAN bus index 0-255 when ":BUS" was given
};

// DEVICE:BUS (the bus is after the last ':'). With `busRequired` false a bare
// DEVICE is accepted too.
std::optional<Target> parseTarget(std::string_view text, bool busRequired, std::string& error);

// Identifier filter "ID:MASK" (passes when id & mask == ID & mask) or
// "ID~MASK" (passes when it does not); ID and MASK are hexadecimal.
struct IdFilter {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;
    bool inverted = false;

    bool passes(std::uint32_t frameId) const
    {
        return ((frameId & mask) == (id & mask)) != inverted;
    }
};
std::optional<IdFilter> parseFilter(std::string_view text, std::string& error);

// A rate in bit/s: "500000", "500k", "2M", "1.5M" (the result must be whole).
std::optional<std::uint32_t> parseBitRate(std::string_view text, std::string& error);

// "on"/"off", "1"/"0", "yes"/"no", "true"/"false".
std::optional<bool> parseSwitch(std::string_view text, std::string& error);

// Unsigned number: decimal, or hexadecimal with a 0x prefix.
std::optional<std::uint32_t> parseUnsigned(std::string_view text, std::string& error);

} // namespace zirvo::tool
