// libFuzzer target: what `zirvo serve` reads from a client. The input is a
// byte stream, handed to the message splitter in chunks whose sizes the
// input picks; every message is split into words and read as each command
// reads its arguments. Checked: no message is longer than the limit, the
// splitter never holds more than the limit plus one chunk without saying
// so, and a frame that parsed formats into one message that parses back to
// the same frame.
#include "serveproto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace zirvo::tool::serve;

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void readCommand(const std::string& message)
{
    const Command command = splitCommand(message);
    for (std::size_t first : {std::size_t{0}, std::size_t{2}}) {
        std::string error;
        const auto frame = parseFrameWords(command.args, first, error);
        if (!frame) {
            check(!error.empty());
            continue;
        }
        check(frame->data.size() <= 8 && frame->id <= 0x1FFFFFFF);
        const std::string text = formatFrameMessage(*frame, Stamp{1, 2});
        MessageSplitter again;
        again.append(text.data(), text.size());
        std::string inner;
        check(again.next(inner) == MessageSplitter::Result::Message);
        const Command back = splitCommand(inner);
        check(back.verb == "frame" && back.args.size() >= 2);
        std::uint32_t id = 0;
        bool extended = false;
        check(parseId(back.args[0], id, extended, error) && id == frame->id && extended == frame->extended);
        std::vector<std::uint8_t> data;
        check(parseHexString(back.args.size() > 2 ? back.args[2] : "", data) && data == frame->data);
    }
    for (const auto& arg : command.args) {
        std::uint32_t id = 0;
        bool extended = false;
        std::string error;
        parseId(arg, id, extended, error);
        std::vector<std::uint8_t> bytes;
        if (parseHexString(arg, bytes))
            check(bytes.size() * 2 == arg.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MessageSplitter splitter;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t chunk = std::min<std::size_t>(size - pos, 1 + data[pos] % 64);
        splitter.append(reinterpret_cast<const char*>(data + pos), chunk);
        pos += chunk;
        std::string message;
        for (;;) {
            const auto result = splitter.next(message);
            if (result == MessageSplitter::Result::TooLong)
                return 0; // the server closes the connection here
            if (result == MessageSplitter::Result::NeedMore)
                break;
            if (result == MessageSplitter::Result::Message) {
                check(message.size() + 2 <= kMaxMessage);
                readCommand(message);
            }
        }
        check(splitter.buffered() <= kMaxMessage + 64);
    }
    return 0;
}
