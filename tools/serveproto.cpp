/*
 * Reads and writes the text messages in angle brackets of a stream protocol. MessageSplitter cuts
 * buffered input into messages, splitCommand turns words into a verb and arguments, and the
 * parsers convert such arguments to values; the format functions build messages for the other
 * direction. Parsers of a single number leave their output untouched on failure.
 */
#include "serveproto.h"

#include "framesyntax.h"

#include <cinttypes>
#include <cstdio>

namespace zirvo::tool::serve {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// Yields one message or one stretch of garbage per call, so callers repeat it until NeedMore. A
// buffer of "abc<x>" gives Garbage, then the message x, then NeedMore.
MessageSplitter::Result MessageSplitter::next(std::string& message)
{
    // Drops what was consumed once it is most of the buffer.
    if (m_start > 4096 && m_start * 2 > m_buffer.size()) {
        // Waiting until over half is consumed means fewer bytes are moved than were already read.
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    std::size_t pos = m_start;
    while (pos < m_buffer.size() && isBlank(m_buffer[pos]))
        ++pos;
    m_start = pos;
    if (pos == m_buffer.size())
        return Result::NeedMore;
    if (m_buffer[pos] != '<') {
        // Garbage runs up to the next message, or to the end of what came.
        const std::size_t open = m_buffer.find('<', pos);
        m_start = open == std::string::npos ? m_buffer.size() : open;
        return Result::Garbage;
    }
    const std::size_t close = m_buffer.find('>', pos);
    if (close == std::string::npos) {
        // An unfinished message is limited too, or the buffer could grow without end. TooLong
        // consumes nothing, so a further call gives TooLong again.
        if (m_buffer.size() - pos > kMaxMessage)
            return Result::TooLong;
        return Result::NeedMore;
    }
    if (close + 1 - pos > kMaxMessage)
        return Result::TooLong;
    message.assign(m_buffer, pos + 1, close - pos - 1);
    m_start = close + 1;
    return Result::Message;
}

Command splitCommand(std::string_view words)
{
    Command command;
    std::size_t pos = 0;
    bool first = true;
    while (pos < words.size()) {
        while (pos < words.size() && isBlank(words[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < words.size() && !isBlank(words[end]))
            ++end;
        // Trailing blanks leave an empty stretch here, which must not become an argument.
        if (end > pos) {
            std::string word(words.substr(pos, end - pos));
            if (first)
                command.verb = std::move(word);
            else
                command.args.push_back(std::move(word));
            first = false;
        }
        pos = end;
    }
    return command;
}

bool parseHex(std::string_view text, std::uint64_t max, std::uint64_t& value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Sixteen hex digits fill exactly 64 bits, so v cannot wrap before it is compared with max.
    if (text.empty() || text.size() > 16)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(digit);
        if (v > max)
            return false;
    }
    value = v;
    return true;
}

bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value)
{
    // Nineteen decimal digits stay below 2^64, so v cannot wrap; leading zeros count towards the
    // limit.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max)
            return false;
    }
    value = v;
    return true;
}

bool parseId(std::string_view text, std::uint32_t& id, bool& extended, std::string& error)
{
    std::uint64_t value = 0;
    if (text.size() > 8 || !parseHex(text, 0x1FFFFFFF, value)) {
        error = "invalid identifier '" + std::string(text.substr(0, 16)) + "' (hex, up to 1FFFFFFF)";
        return false;
    }
    id = static_cast<std::uint32_t>(value);
    // Writing out eight digits makes even a small value 29-bit: 000007E0 is extended, 7E0 is not,
    // and 800 is because it exceeds 7FF.
    extended = text.size() == 8 || value > 0x7FF;
    return true;
}

std::optional<WireFrame> parseFrameWords(const std::vector<std::string>& args, std::size_t first, std::string& error)
{
    if (args.size() < first + 2) {
        error = "missing identifier or length";
        return std::nullopt;
    }
    WireFrame frame;
    if (!parseId(args[first], frame.id, frame.extended, error))
        return std::nullopt;
    std::uint64_t length = 0;
    if (!parseNumber(args[first + 1], 8, length)) {
        error = "invalid length '" + args[first + 1].substr(0, 16) + "' (0 to 8)";
        return std::nullopt;
    }
    // Every word after the length counts as data: "123 2 11 22" with first 0 gives 4 - 0 - 2 = 2.
    // The size check at the top keeps this unsigned subtraction from wrapping.
    if (args.size() - first - 2 != length) {
        error = "length " + std::to_string(length) + " but " + std::to_string(args.size() - first - 2) +
            " data bytes";
        return std::nullopt;
    }
    for (std::size_t i = first + 2; i < args.size(); ++i) {
        std::uint64_t byte = 0;
        if (args[i].size() > 2 || !parseHex(args[i], 0xFF, byte)) {
            error = "invalid data byte '" + args[i].substr(0, 16) + "'";
            return std::nullopt;
        }
        frame.data.push_back(static_cast<std::uint8_t>(byte));
    }
    return frame;
}

// Takes bare digit pairs, without 0x or blanks. After a bad digit, bytes holds the pairs before
// it, so its content counts only when the result is true.
bool parseHexString(std::string_view text, std::vector<std::uint8_t>& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

Stamp stampOfNs(std::uint64_t ns)
{
    // Microseconds are cut, not rounded: 1234567890 ns becomes 1 s and 234567 us.
    return Stamp{ns / 1000000000u, static_cast<std::uint32_t>(ns % 1000000000u / 1000u)};
}

std::string hexString(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0xF];
    }
    return text;
}

std::string formatFrameMessage(const WireFrame& frame, Stamp stamp)
{
    char head[64];
    // The identifier's width tells its kind, eight digits for extended and at least three
    // otherwise, which matches how parseId reads it.
    std::snprintf(head, sizeof head, frame.extended ? "< frame %08" PRIX32 " %" PRIu64 ".%06" PRIu32 " " : "< frame %03" PRIX32 " %" PRIu64 ".%06" PRIu32 " ",
                  frame.id, stamp.secs, stamp.usecs);
    return head + hexString(frame.data.data(), frame.data.size()) + " >";
}

std::string formatPduMessage(const std::vector<std::uint8_t>& data, Stamp stamp)
{
    char head[48];
    std::snprintf(head, sizeof head, "< pdu %" PRIu64 ".%06" PRIu32 " ", stamp.secs, stamp.usecs);
    return head + hexString(data.data(), data.size()) + " >";
}

std::string formatError(std::string_view text)
{
    std::string message = "< error ";
    // A closing bracket inside the text would end the message early for a reader that splits as
    // MessageSplitter does, so brackets and line breaks become blanks.
    for (char c : text)
        message += (c == '<' || c == '>' || c == '\n' || c == '\r') ? ' ' : c;
    return message + " >";
}

} // namespace zirvo::tool::serve
