// CanFrame and CanFrameEvent: initial values, identifier and CAN FD flag
// bookkeeping, data copy rules and deep copies.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "canframe.h"
#include "canframeevent.h"

using zirvo::CanFrame;
using zirvo::CanFrameEvent;

namespace {

using Bytes = std::vector<uint8_t>;

// Each value the constructor sets is pinned here. The reserved byte is the odd one out: it starts
// at 0xFF where the rest start at zero.
TEST(CanFrame, NewFrameIsEmptyClassicStandard)
{
    CanFrame frame;
    EXPECT_EQ(frame.dataSize(), 0);
    EXPECT_EQ(frame.id().isExtendedId, 0u);
    EXPECT_EQ(frame.id().id, 0u);
    EXPECT_EQ(frame.frameType(), 0);
    EXPECT_EQ(frame.flags(), 0);
    // The getters give 0 or 1, so a sum of 0 proves that none of the three bits is set.
    EXPECT_EQ(frame.fdf() + frame.brs() + frame.esi(), 0);
    EXPECT_EQ(frame.reserved(), 0xFF);
}

// Only an fdf of exactly 1 turns the flag on, and brs and esi then count only when they too are
// exactly 1. Any other fdf clears the three together, so {2, 1, 1} ends as 0, 0, 0. Mind the
// order: the call takes fdf, esi, brs, while the expected columns run fdf, brs, esi.
TEST(CanFrame, SetFdfFollowsOnlyAnFdfOfOne)
{
    const struct {
        int32_t fdf, esi, brs;
        int32_t wantFdf, wantBrs, wantEsi;
    } table[] = {
        {1, 0, 1, 1, 1, 0},
        {1, 1, 0, 1, 0, 1},
        {1, 1, 1, 1, 1, 1},
        {1, 2, 2, 1, 0, 0},
        {0, 1, 1, 0, 0, 0},
        {2, 1, 1, 0, 0, 0},
        {-1, 1, 1, 0, 0, 0},
    };
    for (const auto& row : table) {
        CanFrame frame;
        // Starting with the three bits set makes a missing clear visible. From a zero word, the
        // rows that expect 0 would pass even if setFDF did nothing.
        frame.setFlags(0x1C | 0x01 | 0x20); // FDF, BRS, ESI already set, plus others
        frame.setFDF(row.fdf, row.esi, row.brs);
        EXPECT_EQ(frame.fdf(), row.wantFdf) << row.fdf << row.esi << row.brs;
        EXPECT_EQ(frame.brs(), row.wantBrs) << row.fdf << row.esi << row.brs;
        EXPECT_EQ(frame.esi(), row.wantEsi) << row.fdf << row.esi << row.brs;
        EXPECT_EQ(frame.flags() & 0x21, 0x21); // other bits untouched
    }
}

// Bit 0 of the flags mirrors whether the identifier is extended, and setId has to update it on
// each call, in both directions.
TEST(CanFrame, SetIdKeepsTheExtendedBitInStep)
{
    CanFrame frame;
    frame.setId({1, 0xE0000123});
    EXPECT_EQ(frame.flags() & 1, 1);
    frame.setFlags(0xFFFF);
    frame.setId({0, 0xE0000456});
    EXPECT_EQ(frame.flags(), 0x7E); // bit 0 and everything above bit 6 cleared
    EXPECT_EQ(frame.id().isExtendedId, 0u);
    EXPECT_EQ(frame.id().id, 0xE0000456u); // stored as given, top bits too
    // Any non-zero isExtendedId sets bit 0, taking 0x7E to 0x7F, but the field itself keeps the 7
    // it was given.
    frame.setId({7, 5});
    EXPECT_EQ(frame.flags(), 0x7F);
    EXPECT_EQ(frame.id().isExtendedId, 7u);
}

// Result 1 stands for a bad pointer or a negative size, 3 for asking more bytes than the frame
// holds. A null pointer is accepted when the size is 0, in both directions.
TEST(CanFrame, DataCopyRules)
{
    CanFrame frame;
    const Bytes data{1, 2, 3, 4, 5};
    EXPECT_EQ(frame.setData(nullptr, 5), 1);
    EXPECT_EQ(frame.setData(data.data(), -1), 1);
    EXPECT_EQ(frame.dataSize(), 0);
    EXPECT_EQ(frame.setData(data.data(), 5), 0);
    EXPECT_EQ(frame.dataSize(), 5);

    uint8_t out[8] = {};
    EXPECT_EQ(frame.data(out, 6), 3); // more than there is: nothing copied
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(frame.data(nullptr, 0), 0);
    EXPECT_EQ(frame.data(nullptr, 2), 1);
    EXPECT_EQ(frame.data(out, -1), 1);
    // Asking for fewer bytes than the frame holds is allowed. The third output byte must stay 0,
    // which shows that the copy stops at the requested size.
    EXPECT_EQ(frame.data(out, 2), 0);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 0}));

    // A null pointer with size 0 is the way to empty a frame that already holds data.
    EXPECT_EQ(frame.setData(nullptr, 0), 0);
    EXPECT_EQ(frame.dataSize(), 0);
}

TEST(CanFrame, CopiesAreDeepAndComplete)
{
    CanFrameEvent event;
    CanFrame* inner = event.frame();
    const Bytes data{9, 8, 7};
    inner->setData(data.data(), 3);
    inner->setId({1, 0x1ABCDEF});
    inner->setFlags(0x21);
    inner->setFrameType(7);

    std::unique_ptr<CanFrame> copy = inner->copy();
    // The original gets other bytes and another length after the copy was made, so shared storage
    // would show up in the checks below.
    const Bytes other{0, 0, 0, 0};
    inner->setData(other.data(), 4);
    inner->setFrameType(1);

    EXPECT_EQ(copy->dataSize(), 3);
    uint8_t out[3];
    copy->data(out, 3);
    EXPECT_EQ(Bytes(out, out + 3), data);
    EXPECT_EQ(copy->id().id, 0x1ABCDEFu);
    EXPECT_EQ(copy->flags(), 0x21);
    EXPECT_EQ(copy->frameType(), 7);
    EXPECT_EQ(copy->reserved(), 0xFF);

    CanFrame assigned;
    assigned = *copy;
    // Destroying the source before reading the assigned frame shows that assignment left nothing
    // pointing into it.
    copy.reset();
    EXPECT_EQ(assigned.dataSize(), 3);
    EXPECT_EQ(assigned.flags(), 0x21);
}

TEST(CanFrameEvent, NewEventAndTypeFromKind)
{
    CanFrameEvent event;
    EXPECT_EQ(event.kind(), 3);
    EXPECT_EQ(event.subtype(), 0);
    EXPECT_EQ(event.timestamp(), 0u);
    EXPECT_EQ(event.value(), 0);
    EXPECT_EQ(event.reserved(), 0);
    EXPECT_EQ(event.busIndex(), 0);
    EXPECT_EQ(event.busState()->chipState, 0);
    EXPECT_EQ(event.busState()->busLoad, 0);
    EXPECT_EQ(event.busState()->busError, 0);
    EXPECT_EQ(event.frame()->dataSize(), 0);

    const struct {
        int32_t kind, subtype;
    } table[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 0}, {-1, 0}};
    // One event serves all rows, so order matters: 6 comes right after 5 and must overwrite the
    // stored 5 with 0, not leave it in place.
    for (const auto& row : table) {
        event.setTypeFromKind(row.kind);
        EXPECT_EQ(event.subtype(), row.subtype) << row.kind;
    }

    // The bus-state record reads as chip state, bus load, 16-bit bus error.
    event.setChipState(1);
    event.setBusLoad(2);
    event.setBusError(0x0304);
    uint8_t raw[4];
    // Copying the raw bytes checks the layout of the record, not just its getters. The 16-bit
    // error is read back through memcpy too, so the test depends neither on alignment nor on the
    // host's byte order.
    std::memcpy(raw, event.busState(), 4);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 2);
    uint16_t error;
    std::memcpy(&error, raw + 2, 2);
    EXPECT_EQ(error, 0x0304);
}

} // namespace
