// The text protocol of `zirvo serve`: socketcand's ASCII messages
// ("< verb arg ... >") cut out of a TCP byte stream, read into commands, and
// the server's messages formatted. Pure text handling: no I/O, no library
// calls, so that it is unit-tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirvo::tool::serve {

// The longest message a client may send, brackets included: a sendpdu of
// the largest ISO-TP message (4095 bytes, 8190 hex digits) and its words,
// with room to spare. Anything longer ends the connection.
inline constexpr std::size_t kMaxMessage = 8400;

// Cuts "< ... >" messages out of the bytes a client sent. Bytes between
// messages (blanks, newlines) are skipped; other bytes outside a message are
// garbage, reported once per run.
class MessageSplitter {
public:
    enum class Result { Message, // `message` holds the words between the brackets
                        Garbage, // bytes outside a message were skipped
                        NeedMore,
                        TooLong }; // the client's message (or garbage) exceeds kMaxMessage

    void append(const char* data, std::size_t size) { m_buffer.append(data, size); }
    Result next(std::string& message);
    std::size_t buffered() const { return m_buffer.size() - m_start; }

private:
    std::string m_buffer;
    std::size_t m_start = 0;
};

// One command: its verb and arguments, split at blanks.
struct Command {
    std::string verb;
    std::vector<std::string> args;
};
Command splitCommand(std::string_view words);

// A classic CAN frame of a command.
struct WireFrame {
    std::uint32_t id = 0;
    bool extended = false;
    std::vector<std::uint8_t> data;
    bool operator==(const WireFrame&) const = default;
};

// An identifier in hex: 8 digits, or a value above 0x7FF, is a 29-bit one.
bool parseId(std::string_view text, std::uint32_t& id, bool& extended, std::string& error);
// A decimal number up to `max`.
bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value);
// A hex number up to `max` (an optional 0x prefix).
bool parseHex(std::string_view text, std::uint64_t max, std::uint64_t& value);
// "ID LEN B0 B1 ..." starting at args[first]; the byte count must be LEN (0-8).
std::optional<WireFrame> parseFrameWords(const std::vector<std::string>& args, std::size_t first, std::string& error);
// A run of hex digit pairs (sendpdu).
bool parseHexString(std::string_view text, std::vector<std::uint8_t>& bytes);

// A time of a frame: seconds and microseconds.
struct Stamp {
    std::uint64_t secs = 0;
    std::uint32_t usecs = 0;
};
Stamp stampOfNs(std::uint64_t ns);

// "< frame 123 12.000345 DEADBEEF >"; the data field stays (empty) for a
// frame without data, as clients split at blanks.
std::string formatFrameMessage(const WireFrame& frame, Stamp stamp);
// "< pdu 12.000345 0102... >".
std::string formatPduMessage(const std::vector<std::uint8_t>& data, Stamp stamp);
// "< error TEXT >" with the text's brackets replaced, so that the message
// stays one message.
std::string formatError(std::string_view text);
// Upper-case hex digits of bytes, no separator.
std::string hexString(const std::uint8_t* data, std::size_t size);

} // namespace zirvo::tool::serve
