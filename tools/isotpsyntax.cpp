/*
 * Turns ISO-TP option and message text into checked values, and works out test messages and
 * single-frame sizes. The parsers return nothing on failure and leave a sentence in `error`.
 * Single numbers go through hexValue, which strips a 0x prefix and limits the digits; the parsers
 * for colon-separated forms split the text first and put their own context in front of the inner
 * error. parseHexMessage reads digit pairs itself, because a message does not fit in one integer.
 */
#include "isotpsyntax.h"

#include "framesyntax.h"

#include <cstdio>

namespace zirvo::tool {
namespace {

// Strips the prefix only if something follows it. A bare "0x" stays whole and is then rejected at
// the 'x'. The result is a view into the caller's text.
std::string_view withoutPrefix(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    return text;
}

// Up to `maxDigits` hex digits (after an optional 0x).
std::optional<std::uint32_t> hexValue(std::string_view text, std::size_t maxDigits)
{
    // The prefix goes first so that it does not count towards the digit limit.
    text = withoutPrefix(text);
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        // Each digit moves the value up four bits: 7E0 grows as 7, 7E, 7E0. Callers allow at most
        // 8 digits, which just fill the 32 bits.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

bool isBlank(char c)
{
    // Spelled out, the test does not depend on the locale and takes negative char values, which
    // std::isspace does not.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::optional<IsoTpId> parseIsoTpId(std::string_view text, std::string& error)
{
    const std::string_view digits = withoutPrefix(text);
    const auto value = hexValue(text, 8);
    if (!value) {
        error = "identifier '" + std::string(text) + "' is not hexadecimal (at most 8 digits, e.g. 7E0 or 18DA10F1)";
        return std::nullopt;
    }
    // Eight digits can reach FFFFFFFF, but an extended identifier has only 29 bits.
    if (*value > 0x1FFFFFFFu) {
        error = "identifier '" + std::string(text) + "' is above 1FFFFFFF";
        return std::nullopt;
    }
    // Either eight digits or a value above 7FF makes the identifier extended: 7E0 is standard,
    // while 000007E0 and 800 are extended. The prefix is not counted, so 0x7E0 remains standard.
    return IsoTpId{*value, digits.size() == 8 || *value > 0x7FFu};
}

std::string formatIsoTpId(const IsoTpId& id)
{
    char text[16];
    // The full eight digits let parseIsoTpId read an extended identifier back as extended even
    // when its value is small.
    std::snprintf(text, sizeof text, id.extended ? "%08X" : "%03X", id.id);
    return text;
}

std::optional<std::uint8_t> parseHexByte(std::string_view text, std::string& error)
{
    // One digit is enough, so "A" gives 0A; an empty text fails.
    const auto value = hexValue(text, 2);
    if (!value) {
        error = "'" + std::string(text) + "' is not a hexadecimal byte (00-FF)";
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*value);
}

std::optional<ExtendedAddressing> parseExtendedAddressing(std::string_view text, std::string& error)
{
    const auto colon = text.find(':');
    // Without a colon the length is npos and substr takes the whole text.
    const auto tx = parseHexByte(text.substr(0, colon), error);
    if (!tx) {
        error = "extended addressing '" + std::string(text) + "': " + error;
        return std::nullopt;
    }
    // The rx byte starts as a copy of tx: "F1" gives F1 for both, "F1:10" replaces rx with 10.
    // "F1:" is an error, because the empty second part is still parsed.
    ExtendedAddressing result{*tx, *tx};
    if (colon != std::string_view::npos) {
        const auto rx = parseHexByte(text.substr(colon + 1), error);
        if (!rx) {
            error = "extended addressing '" + std::string(text) + "': " + error;
            return std::nullopt;
        }
        result.rx = *rx;
    }
    return result;
}

std::optional<Padding> parsePadding(std::string_view text, std::string& error)
{
    const auto colon = text.find(':');
    const std::string_view txText = text.substr(0, colon);
    const std::string_view rxText = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    // A lone ":" fails here, while "AA:" passes and means the same as "AA".
    if (txText.empty() && rxText.empty()) {
        error = "padding '" + std::string(text) + "' names no byte (TX, TX:RX or :RX, hexadecimal)";
        return std::nullopt;
    }
    Padding result;
    // Each part is paired with the field it fills, and an empty part leaves its field unset so the
    // caller can tell it was not given.
    for (auto [part, slot] : {std::pair{txText, &result.tx}, std::pair{rxText, &result.rx}}) {
        if (part.empty())
            continue;
        const auto value = parseHexByte(part, error);
        if (!value) {
            error = "padding '" + std::string(text) + "': " + error;
            return std::nullopt;
        }
        *slot = *value;
    }
    return result;
}

std::optional<LinkLayer> parseLinkLayer(std::string_view text, std::string& error)
{
    const auto first = text.find(':');
    if (first == std::string_view::npos) {
        error = "link layer '" + std::string(text) + "' is not MTU:TXDL[:FLAGS] (e.g. 16:8 or 72:64)";
        return std::nullopt;
    }
    const std::string_view mtuText = text.substr(0, first);
    // For "72:64:1" the MTU is "72", the rest "64:1" and the TXDL text "64". Without a second
    // colon the TXDL text is the whole rest.
    std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(':');
    const std::string_view txDlText = rest.substr(0, second);
    LinkLayer result;
    if (mtuText == "16") {
        result.mtu = 16;
    } else if (mtuText == "72") {
        result.mtu = 72;
    } else {
        error = "link layer '" + std::string(text) + "': MTU must be 16 (classic CAN) or 72 (CAN FD)";
        return std::nullopt;
    }
    // 0 means no match. TXDL is compared as decimal text, so "64" matches but "064" and "0x40" do
    // not.
    unsigned txDl = 0;
    for (unsigned allowed : {8u, 12u, 16u, 20u, 24u, 32u, 48u, 64u})
        if (txDlText == std::to_string(allowed))
            txDl = allowed;
    if (txDl == 0) {
        error = "link layer '" + std::string(text) + "': TXDL must be 8, 12, 16, 20, 24, 32, 48 or 64";
        return std::nullopt;
    }
    // Thus 16:64 is refused, while 72:8 is accepted.
    if (result.mtu == 16 && txDl != 8) {
        error = "link layer '" + std::string(text) + "': classic CAN (MTU 16) carries TXDL 8 only";
        return std::nullopt;
    }
    result.txDl = txDl;
    if (second != std::string_view::npos) {
        // A trailing colon with nothing after it is an error, since hexValue rejects empty text.
        const auto flags = hexValue(rest.substr(second + 1), 8);
        if (!flags) {
            error = "link layer '" + std::string(text) + "': FLAGS must be hexadecimal";
            return std::nullopt;
        }
        result.flags = *flags;
    }
    return result;
}

std::optional<std::uint8_t> parseStMin(std::string_view text, std::string& error)
{
    const auto value = hexValue(text, 2);
    // The gaps 80-F0 and FA-FF are refused. The digits are hexadecimal, so 14 means 20 ms and F3
    // means 300 microseconds.
    if (!value || !(*value <= 0x7F || (*value >= 0xF1 && *value <= 0xF9))) {
        error = "STmin '" + std::string(text) +
            "' is not 00-7F (milliseconds) or F1-F9 (100-900 microseconds), hexadecimal";
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint8_t> parseBlockSize(std::string_view text, std::string& error)
{
    const auto value = parseHexByte(text, error);
    // Replaces the byte parser's message instead of extending it. The value is hexadecimal, so 10
    // means 16.
    if (!value)
        error = "block size '" + std::string(text) + "' is not 00-FF (hexadecimal; 0 = no limit)";
    return value;
}

// Splits the text at blanks and appends each token's bytes, so "22 F190 5" gives 22 F1 90 05.
// Tokens may hold one byte or many.
std::optional<std::vector<std::uint8_t>> parseHexMessage(std::string_view text, std::string& error)
{
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isBlank(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isBlank(text[end]))
            ++end;
        const std::string_view token = text.substr(at, end - at);
        // Checking the whole token first means that the conversions below never see a -1.
        for (char c : token) {
            if (hexDigitValue(c) < 0) {
                // At most 40 characters are quoted, which keeps the message short when a long
                // token is wrong.
                error = "'" + std::string(token.substr(0, 40)) + "' is not hexadecimal";
                return std::nullopt;
            }
        }
        // A single digit is a whole byte, but a longer odd token such as 123 is refused because it
        // could be split as 1 23 or 12 3.
        if (token.size() == 1) {
            bytes.push_back(static_cast<std::uint8_t>(hexDigitValue(token[0])));
        } else if (token.size() % 2 != 0) {
            error = "'" + std::string(token.substr(0, 40)) + "' has an odd number of hex digits";
            return std::nullopt;
        } else {
            for (std::size_t i = 0; i < token.size(); i += 2)
                bytes.push_back(static_cast<std::uint8_t>(hexDigitValue(token[i]) << 4 | hexDigitValue(token[i + 1])));
        }
        // Checked after each token, so the vector can pass the limit by one token's bytes before
        // the text is refused.
        if (bytes.size() > kMaxIsoTpMessage) {
            error = "the message is longer than " + std::to_string(kMaxIsoTpMessage) + " bytes";
            return std::nullopt;
        }
        at = end;
    }
    if (bytes.empty()) {
        error = "no message bytes (hex bytes such as 22 F1 90)";
        return std::nullopt;
    }
    return bytes;
}

std::vector<std::uint8_t> countingMessage(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    // The cast wraps after FF, so byte 256 is 00 again and a 300-byte message ends in 2B.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

std::size_t singleFrameCapacity(unsigned txDl, bool extendedAddressing)
{
    // The address extension takes one payload byte from either form.
    const std::size_t extension = extendedAddressing ? 1 : 0;
    const std::size_t classic = 7 - extension;
    // Frames longer than 8 bytes need a two-byte header instead of one: TXDL 64 holds 62 bytes, or
    // 61 with an extension, against 7 or 6 for TXDL 8. The condition also keeps the unsigned
    // subtraction from wrapping for small values.
    const std::size_t escaped = txDl > 8 ? txDl - 2 - extension : 0;
    return escaped > classic ? escaped : classic;
}

} // namespace zirvo::tool
