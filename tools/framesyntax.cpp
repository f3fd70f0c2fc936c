/*
 * Translates CAN frames between text such as 123#1122 and the Frame structure. parseFrame() splits
 * at the first '#', gives the left side to parseIdentifier() and reads the right side as classic
 * data or, after a second '#', as a flags digit and CAN FD data. Parsing stops at the first
 * problem, which is described in `error`. The formatters check nothing and expect a valid frame,
 * for which formatFrame() writes text that parseFrame() reads back.
 */
#include "framesyntax.h"

#include <array>
#include <cstdio>

namespace zirvo::tool {
namespace {

std::string quoted(std::string_view text)
{
    std::string out = "'";
    out.append(text);
    out += "'";
    return out;
}

bool parseIdentifier(std::string_view text, Frame& frame, std::string& error)
{
    if (text.empty()) {
        error = "the identifier before '#' is missing";
        return false;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0) {
            error = "identifier " + quoted(text) + " is not hexadecimal";
            return false;
        }
        // Eight digits fill the 32 bits, so longer text is no longer added up. It is still
        // scanned, which means a wrong character is reported before a wrong length.
        if (text.size() <= 8)
            value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    // The number of digits, not the value, picks the kind: 123 is standard and 00000123 is
    // extended with the same number. Three digits reach FFF and eight reach FFFFFFFF, hence the
    // range checks.
    if (text.size() == 3) {
        if (value > 0x7FF) {
            error = "standard identifier " + quoted(text) + " is above 7FF";
            return false;
        }
        frame.extended = false;
    } else if (text.size() == 8) {
        if (value > 0x1FFFFFFF) {
            error = "extended identifier " + quoted(text) + " is above 1FFFFFFF";
            return false;
        }
        frame.extended = true;
    } else {
        error = "identifier " + quoted(text) +
            " must have 3 hex digits (standard) or 8 hex digits (extended)";
        return false;
    }
    frame.id = value;
    return true;
}

// Hex byte pairs, optionally separated by single dots between bytes.
bool parseData(std::string_view text, std::vector<std::uint8_t>& data, std::string& error)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '.') {
            // Accepts 11.22 and 1122.33, but refuses .11, 11. and 11..22.
            if (i == 0 || i + 1 == text.size() || text[i + 1] == '.') {
                error = "data " + quoted(text) + " has a misplaced '.' (dots go between bytes)";
                return false;
            }
            ++i;
            continue;
        }
        // A byte cut short by the end or by a dot is caught before the second digit is read, as in
        // 112 or 1.22.
        if (i + 1 >= text.size() || text[i + 1] == '.') {
            error = "data " + quoted(text) + " has an odd number of hex digits (each byte needs two)";
            return false;
        }
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            error = "data byte " + quoted(text.substr(i, 2)) + " is not hexadecimal";
            return false;
        }
        // The first digit is the high half: A5 gives (10 << 4) | 5 = 165. Bytes read before an
        // error stay in `data`, and parseFrame() then discards the whole frame.
        data.push_back(static_cast<std::uint8_t>((high << 4) | low));
        i += 2;
    }
    return true;
}

} // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isValidFdLength(std::size_t length)
{
    // Up to 8 bytes every length exists; above that CAN FD has only these seven steps. A length in
    // between, such as 9, is refused and not padded.
    if (length <= 8)
        return true;
    switch (length) {
    case 12:
    case 16:
    case 20:
    case 24:
    case 32:
    case 48:
    case 64: return true;
    default: return false;
    }
}

std::optional<Frame> parseFrame(std::string_view text, std::string& error)
{
    error.clear();
    if (text.empty()) {
        error = "the frame is empty";
        return std::nullopt;
    }
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) {
        error = "'#' between identifier and data is missing";
        return std::nullopt;
    }
    Frame frame;
    if (!parseIdentifier(text.substr(0, hash), frame, error))
        return std::nullopt;

    // May be empty: 123# is a classic frame without data.
    std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && rest.front() == '#') {
        rest.remove_prefix(1);
        if (rest.empty()) {
            error = "a CAN FD frame needs a flags digit after '##'";
            return std::nullopt;
        }
        const int flags = hexDigitValue(rest.front());
        if (flags < 0) {
            error = "CAN FD flags " + quoted(rest.substr(0, 1)) + " is not a hex digit";
            return std::nullopt;
        }
        // Bit 0x4 is accepted but not stored, so 123##5 reads like 123##1 and is formatted as the
        // latter.
        if ((static_cast<unsigned>(flags) & ~(kFdFlagBrs | kFdFlagEsi | 0x4u)) != 0) {
            error = "CAN FD flags " + quoted(rest.substr(0, 1)) +
                " sets unknown bits (1 bit-rate switch, 2 error-state indicator)";
            return std::nullopt;
        }
        // Exactly one digit belongs to the flags: 123##31122 has flags 3 and data 11 22. A dot
        // right after the digit counts as misplaced, because parseData() sees it first.
        rest.remove_prefix(1);
        frame.fd = true;
        frame.brs = (flags & kFdFlagBrs) != 0;
        frame.esi = (flags & kFdFlagEsi) != 0;
        if (!parseData(rest, frame.data, error))
            return std::nullopt;
        // Tested before the table of lengths so that 65 bytes get the message about the maximum,
        // and 9 bytes the one about valid lengths.
        if (frame.data.size() > kMaxFdData) {
            error = "CAN FD data has " + std::to_string(frame.data.size()) + " bytes; at most 64";
            return std::nullopt;
        }
        if (!isValidFdLength(frame.data.size())) {
            error = "CAN FD data length " + std::to_string(frame.data.size()) +
                " is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)";
            return std::nullopt;
        }
        return frame;
    }
    // Caught here because parseData() would otherwise complain about hex digits.
    if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
        error = "remote frames are not supported";
        return std::nullopt;
    }
    if (!parseData(rest, frame.data, error))
        return std::nullopt;
    if (frame.data.size() > kMaxClassicData) {
        error = "classic CAN data has " + std::to_string(frame.data.size()) +
            " bytes; at most 8 (write '##' for CAN FD)";
        return std::nullopt;
    }
    return frame;
}

std::string formatId(std::uint32_t id, bool extended)
{
    std::array<char, 16> buffer{};
    // The padding preserves the kind for parseIdentifier(): standard 5 becomes 005, extended 123
    // becomes 00000123. Both are minimum widths, so a larger value is not cut.
    std::snprintf(buffer.data(), buffer.size(), extended ? "%08X" : "%03X",
                  static_cast<unsigned>(id));
    return buffer.data();
}

std::string formatData(const std::vector<std::uint8_t>& data, std::string_view separator)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The separator goes between bytes only: 11 and 22 with "." give 11.22, which parseData()
        // accepts.
        if (i != 0)
            out.append(separator);
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

std::string formatFrame(const Frame& frame)
{
    std::string out = formatId(frame.id, frame.extended);
    out += '#';
    if (frame.fd) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        out += '#';
        // The digit is written even when it is 0, since parseFrame() requires one after '##'. With
        // both flags set it is 3.
        out += kDigits[(frame.brs ? kFdFlagBrs : 0) | (frame.esi ? kFdFlagEsi : 0)];
    }
    out += formatData(frame.data, "");
    return out;
}

} // namespace zirvo::tool
