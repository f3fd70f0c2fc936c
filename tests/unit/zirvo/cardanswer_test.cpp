// Where an answer on a card's command pipe ends, from its own bytes.

#include <gtest/gtest.h>

#include <vector>

#include "cardanswer.h"

using zirvo::CardAnswerFrame;
using zirvo::frameCardAnswer;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends filler to a header. The filler may run past the end of the answer: withPayload({4, 5, 0,
// 0}, 7) is 11 bytes long, of which the answer takes 9.
Bytes withPayload(Bytes header, size_t payload)
{
    header.resize(header.size() + payload, 0xEE);
    return header;
}

} // namespace

// Byte 0 selects the family and byte 1 the command; bytes 2 and 3 are a little-endian status, so
// {14, 4, 0, 1} carries 256. A non-zero status ends the answer after 4 bytes, whatever follows.
// Otherwise the layout decides. A clock list of 2 entries takes 4 + 4 + 2 * 4 = 16 bytes. A PROP
// answer has its length in bytes 8 to 11, so 0x100 gives 12 + 256 = 268. The filter list counts in
// 16 bits only: its bytes 6 and 7 hold 0x0F and 0 and must not enlarge the count of 2.
TEST(CardAnswerFrame, EndsByHeaderStatusAndLayout)
{
    const struct {
        const char* what;
        Bytes bytes;
        CardAnswerFrame::Kind kind;
        size_t length; // the answer's size, or the bytes needed to tell more
        // True where a count or length inside the answer decides the size. With NeedMore, length
        // is then a first step: 8 until the count of a clock list is readable, 16 once it is known
        // to be 2.
        bool variable;
    } cases[] = {
        {"nothing yet", {}, CardAnswerFrame::NeedMore, 4, false},
        {"half a header", {4, 5}, CardAnswerFrame::NeedMore, 4, false},
        {"a refusal is the header alone", {4, 5, 1, 0, 0xAA}, CardAnswerFrame::Complete, 4, false},
        {"status above 255", {14, 4, 0, 1}, CardAnswerFrame::Complete, 4, false},
        {"no payload", {4, 4, 0, 0}, CardAnswerFrame::Complete, 4, false},
        {"CAN speed in part", {4, 5, 0, 0, 1, 2}, CardAnswerFrame::NeedMore, 9, false},
        {"CAN speed and what follows", withPayload({4, 5, 0, 0}, 7), CardAnswerFrame::Complete, 9, false},
        {"CAN speed limit", withPayload({4, 12, 0, 0}, 20), CardAnswerFrame::Complete, 24, false},
        {"CAN filters count", withPayload({4, 19, 0, 0}, 2), CardAnswerFrame::Complete, 6, false},
        {"DoCAN channel state", withPayload({6, 9, 0, 0}, 14), CardAnswerFrame::Complete, 18, false},
        {"DoCAN timing in part", withPayload({6, 11, 0, 0}, 7), CardAnswerFrame::NeedMore, 12, false},
        {"Ethernet line state", {10, 0, 0, 0}, CardAnswerFrame::Complete, 4, false},
        {"PROP state", {14, 3, 0, 0, 2}, CardAnswerFrame::Complete, 5, false},
        {"clock list, count not here", {4, 14, 0, 0, 2, 0}, CardAnswerFrame::NeedMore, 8, true},
        {"clock list in part", {4, 14, 0, 0, 2, 0, 0, 0, 1}, CardAnswerFrame::NeedMore, 16, true},
        {"termination list", withPayload({4, 27, 0, 0, 1, 0, 0, 0}, 4), CardAnswerFrame::Complete, 12, true},
        {"filter list", withPayload({4, 17, 0, 0, 2, 0, 0x0F, 0}, 8), CardAnswerFrame::Complete, 16, true},
        {"PROP answer, length not here", {14, 4, 0, 0, 9, 9, 9, 9, 0}, CardAnswerFrame::NeedMore, 12, true},
        {"PROP answer in part", {14, 4, 0, 0, 9, 9, 9, 9, 0, 1, 0, 0, 7}, CardAnswerFrame::NeedMore, 268, true},
        {"empty PROP answer", {14, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, CardAnswerFrame::Complete, 12, true},
        {"PROP answer past any sane size", {14, 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, CardAnswerFrame::Unknown, 0, true},
        {"list past any sane size", {4, 14, 0, 0, 0, 0, 0, 0x40}, CardAnswerFrame::Unknown, 0, true},
        {"unknown command", {4, 99, 0, 0, 1}, CardAnswerFrame::Unknown, 0, false},
        {"DoCAN command without a layout", {6, 5, 0, 0}, CardAnswerFrame::Unknown, 0, false},
        {"unknown family", {5, 0, 0, 0}, CardAnswerFrame::Unknown, 0, false},
    };
    for (const auto& c : cases) {
        const CardAnswerFrame frame = frameCardAnswer(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(frame.kind, c.kind) << c.what;
        // An Unknown result has no usable length, so the 0 in those rows is not compared. The
        // variable flag still is: it tells a known list with an excessive count from a command
        // that has no layout.
        if (c.kind != CardAnswerFrame::Unknown) {
            EXPECT_EQ(frame.length, c.length) << c.what;
        }
        EXPECT_EQ(frame.variable, c.variable) << c.what;
    }
}
