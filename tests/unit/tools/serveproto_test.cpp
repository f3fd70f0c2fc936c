// The socketcand text protocol of `zirvo serve`: cutting messages out of a
// byte stream, reading frames and identifiers, and the server's messages.
#include "serveproto.h"

#include <gtest/gtest.h>

namespace {

using namespace zirvo::tool::serve;
using Result = MessageSplitter::Result;

// Checks the text side of the server without a socket: bytes go into a MessageSplitter, the
// message cut out is split into a verb and words, and words become a frame or an error. The other
// direction formats frames, PDUs and errors as messages in angle brackets. The splitter keeps
// state between calls: append() adds a chunk, and next() is called until it returns NeedMore. The
// parsers and formatters are tested one by one with fixed input.
TEST(ServeProto, SplitterCutsMessagesAcrossChunksAndSkipsBlanksAndGarbage)
{
    MessageSplitter splitter;
    std::string message;
    const std::string first = "< hi >\n  <open zirvo0.0";
    splitter.append(first.data(), first.size());
    EXPECT_EQ(splitter.next(message), Result::Message);
    EXPECT_EQ(message, " hi ");
    EXPECT_EQ(splitter.next(message), Result::NeedMore);
    const std::string rest = " >junk< echo >";
    splitter.append(rest.data(), rest.size());
    EXPECT_EQ(splitter.next(message), Result::Message);
    EXPECT_EQ(message, "open zirvo0.0 ");
    EXPECT_EQ(splitter.next(message), Result::Garbage);
    EXPECT_EQ(splitter.next(message), Result::Message);
    EXPECT_EQ(message, " echo ");
    EXPECT_EQ(splitter.next(message), Result::NeedMore);
}

TEST(ServeProto, SplitterRefusesAMessageLongerThanAnyCommand)
{
    MessageSplitter splitter;
    std::string message;
    // Both brackets count towards the limit: 1 + (kMaxMessage - 2) + 1 is exactly kMaxMessage, the
    // longest that passes.
    const std::string longest = "<" + std::string(kMaxMessage - 2, 'a') + ">";
    splitter.append(longest.data(), longest.size());
    EXPECT_EQ(splitter.next(message), Result::Message);
    // There is no closing bracket here: the refusal must come from the length alone, without
    // waiting for an end that may never arrive.
    const std::string tooLong = "<" + std::string(kMaxMessage, 'a');
    splitter.append(tooLong.data(), tooLong.size());
    EXPECT_EQ(splitter.next(message), Result::TooLong);
}

TEST(ServeProto, CommandsSplitAtBlanks)
{
    // Tabs and runs of blanks separate words without leaving empty ones between them, and the
    // words stay text. Input of blanks only gives an empty verb.
    const Command command = splitCommand("  send\t123 2  11 22 ");
    EXPECT_EQ(command.verb, "send");
    EXPECT_EQ(command.args, (std::vector<std::string>{"123", "2", "11", "22"}));
    EXPECT_TRUE(splitCommand("   ").verb.empty());
}

TEST(ServeProto, FrameWordsAndIdentifiers)
{
    struct Case {
        std::vector<std::string> words;
        std::optional<WireFrame> frame;
    };
    // The second word is the number of data bytes and must match the words that follow, from 0 to
    // 8. Identifiers end at 1FFFFFFF, the 29-bit limit, and at 8 digits; a data byte may have one
    // digit but must not exceed FF.
    const Case cases[] = {
        {{"123", "2", "a", "FF"}, WireFrame{0x123, false, {0x0A, 0xFF}}},
        {{"7FF", "0"}, WireFrame{0x7FF, false, {}}},
        {{"00000123", "0"}, WireFrame{0x123, true, {}}}, // 8 digits: extended
        {{"800", "0"}, WireFrame{0x800, true, {}}},      // above 11 bits: extended
        {{"1FFFFFFF", "8", "1", "2", "3", "4", "5", "6", "7", "8"},
         WireFrame{0x1FFFFFFF, true, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {{"20000000", "0"}, std::nullopt},
        {{"123456789", "0"}, std::nullopt},
        {{"12G", "0"}, std::nullopt},
        {{"123", "9"}, std::nullopt},
        {{"123", "2", "11"}, std::nullopt},
        {{"123", "1", "11", "22"}, std::nullopt},
        {{"123", "1", "100"}, std::nullopt},
        {{"123"}, std::nullopt},
        {{"123", "-1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(parseFrameWords(c.words, 0, error), c.frame) << ::testing::PrintToString(c.words);
        if (!c.frame) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ServeProto, ServerMessages)
{
    // Microseconds are padded to six digits, since 12.345 would read as 345 milliseconds. The
    // identifier's width, 3 or 8 digits, tells standard from extended, as it does when reading.
    EXPECT_EQ(formatFrameMessage(WireFrame{0x12, false, {0xDE, 0xAD}}, Stamp{12, 345}), "< frame 012 12.000345 DEAD >");
    // No data: the data field stays, empty, for clients that split at blanks.
    EXPECT_EQ(formatFrameMessage(WireFrame{0x12, true, {}}, Stamp{1, 0}), "< frame 00000012 1.000000  >");
    EXPECT_EQ(formatPduMessage({1, 0xAB}, Stamp{3, 4}), "< pdu 3.000004 01AB >");
    // Brackets and line ends inside the text become blanks, or a client would see the message end
    // too early. Two replaced characters and the blank before the closing bracket make the three
    // blanks.
    EXPECT_EQ(formatError("bad <input>\n"), "< error bad  input   >");
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(parseHexString("00aBff", bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0xAB, 0xFF}));
    EXPECT_FALSE(parseHexString("abc", bytes));
    EXPECT_FALSE(parseHexString("zz", bytes));
    EXPECT_EQ(stampOfNs(1500000123456ull).secs, 1500u);
    // The remaining 123456 ns are 123.456 µs; the fraction is cut off.
    EXPECT_EQ(stampOfNs(1500000123456ull).usecs, 123u);
}

} // namespace
