// Text forms of CAN frames as CAN users type and read them:
//   123#DEADBEEF        classic frame, standard identifier (3 hex digits)
//   1F334455#           classic frame, extended identifier (8 hex digits), no data
//   123##1AABBCC        CAN FD frame; the digit after "##" is the flags nibble
//                       (1 bit-rate switch, 2 error-state indicator)
// Data bytes may be separated by dots (11.22.33). Pure text handling: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirvo::tool {

struct Frame {
    std::uint32_t id = 0;
    bool extended = false;
    bool fd = false;  // CAN FD frame
    bool brs = false; // bit-rate switch (CAN FD only)
    bool esi = false; // error-state indicator (CAN FD only)
    std::vector<std::uint8_t> data;

    bool operator==(const Frame&) const = default;
};

// Flags nibble of the "##" form.
inline constexpr unsigned kFdFlagBrs = 0x1;
inline constexpr unsigned kFdFlagEsi = 0x2;

inline constexpr std::size_t kMaxClassicData = 8;
inline constexpr std::size_t kMaxFdData = 64;

// True for the data lengths a CAN FD frame can carry: 0-8, 12, 16, 20, 24, 32, 48, 64.
bool isValidFdLength(std::size_t length);

// The value of one hex digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// Parses one frame. On failure returns nothing and sets `error` to a sentence
// naming the problem (without the frame text itself).
std::optional<Frame> parseFrame(std::string_view text, std::string& error);

// The same text form back: "123#DEADBEEF", "1F334455##1AABB".
std::string formatFrame(const Frame& frame);

// Data bytes as upper-case hex, each byte followed by `separator` except the
// last ("DE AD BE EF" for a blank, "DEADBEEF" for none).
std::string formatData(const std::vector<std::uint8_t>& data, std::string_view separator);

// Identifier as the text forms write it: 3 hex digits for standard, 8 for extended.
std::string formatId(std::uint32_t id, bool extended);

} // namespace zirvo::tool
