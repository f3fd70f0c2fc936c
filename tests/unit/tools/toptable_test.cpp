// zirvo top's table without the screen: rows per bus and identifier,
// periods and jitter, rates and loads over the window, changed bytes and
// their fading, order, filters, marks and clearing.
#include "toptable.h"

#include <gtest/gtest.h>

#include <vector>

namespace zirvo::tool {
namespace {

// Feeds made-up frames to a TopTable and reads back rows, bus totals and the sorted view. Time
// comes only from the frames and from the arguments of tick() and clearCounts(), so the results
// don't depend on how fast the test runs. add() updates counts, gaps and changed bytes at once,
// while rates and loads appear when tick() closes a window of one second. Sorting, marks and
// filters shape what view() returns, and rows() still gives access to the rows themselves.
constexpr std::uint64_t kMs = 1'000'000; // ns

struct Sent {
    unsigned bus;
    std::uint32_t id;
    bool extended;
    std::vector<std::uint8_t> data;
    std::uint64_t atMs; // host and device time alike
    bool fd = false;
    bool brs = false;
};

// Turns milliseconds into the two clocks of a frame: microseconds for the device, nanoseconds for
// the host. The data pointer leads into `s`, often a temporary of the caller, so it holds good
// only during add().
void feed(TopTable& table, const Sent& s)
{
    TopFrame f;
    f.bus = s.bus;
    f.id = s.id;
    f.extended = s.extended;
    f.fd = s.fd;
    f.brs = s.brs;
    f.length = static_cast<std::uint8_t>(s.data.size());
    f.data = s.data.data();
    f.deviceMicros = s.atMs * 1000;
    f.hostNs = s.atMs * kMs;
    table.add(f);
}

// Both buses run at 500 kbit/s, the base for the load figures. The first window begins at time 0,
// so it closes at 1000 ms.
TopTable twoBuses()
{
    TopBus a;
    a.name = "zirvo0.0";
    a.bitRate = 500000;
    TopBus b;
    b.name = "zirvo0.1";
    b.bitRate = 500000;
    return TopTable({a, b}, 0);
}

// Throws when there is no such row, which fails the test instead of leaving a null to check. The
// result refers into the table; the tests that keep it while feeding send only the same
// identifier, so no row is added meanwhile.
const TopRow& rowOf(const TopTable& table, unsigned bus, std::uint32_t id, bool extended = false)
{
    for (const auto& row : table.rows())
        if (row.bus == bus && row.id == id && row.extended == extended)
            return row;
    throw std::runtime_error("no row");
}

TEST(TopTable, PeriodAndJitterOfTheGaps)
{
    struct Case {
        const char* name;
        std::vector<std::uint64_t> timesMs;
        double period;
        double jitter;
    } cases[] = {
        {"one frame has no gap", {5}, 0, 0},
        {"even 20 ms", {0, 20, 40, 60, 80}, 20, 0},
        {"9 and 11 alternating", {0, 9, 20, 29, 40}, 10, 1},
        {"a clock that starts again is no gap", {1000, 1010, 3, 13}, 10, 0},
    };
    for (const auto& c : cases) {
        TopTable table = twoBuses();
        for (const auto t : c.timesMs)
            feed(table, {0, 0x123, false, {1}, t});
        const TopRow& row = rowOf(table, 0, 0x123);
        EXPECT_NEAR(row.periodMs, c.period, 1e-9) << c.name;
        EXPECT_NEAR(row.jitterMs, c.jitter, 1e-9) << c.name;
        EXPECT_EQ(row.count, c.timesMs.size()) << c.name;
    }
}

TEST(TopTable, ChangedBytesAreMarkedForASecond)
{
    TopTable table = twoBuses();
    feed(table, {0, 0x100, false, {0x11, 0x22, 0x33}, 1000});
    const TopRow& row = rowOf(table, 0, 0x100);
    // The first frame has nothing to differ from.
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_FALSE(row.byteChanged(i, 1000 * kMs)) << i;
    // A mark set at 1100 ms lasts through 2099 ms. From 2100 to 3099 ms the byte is fading, at
    // level 1, and at 3100 ms it is back to 0. Bytes that kept their value stay at 0 in the fading
    // period.
    feed(table, {0, 0x100, false, {0x11, 0x2F, 0x33, 0x44}, 1100});
    const std::vector<bool> expected = {false, true, false, true}; // changed, and the new fourth byte
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(row.byteChanged(i, 1100 * kMs), expected[i]) << i;
        EXPECT_EQ(row.byteChanged(i, 2099 * kMs), expected[i]) << i;
        EXPECT_FALSE(row.byteChanged(i, 2100 * kMs)) << "fading " << i;
        EXPECT_EQ(row.changeLevel(i, 2100 * kMs), expected[i] ? 1u : 0u) << i;
        EXPECT_EQ(row.changeLevel(i, 3099 * kMs), expected[i] ? 1u : 0u) << i;
        EXPECT_EQ(row.changeLevel(i, 3100 * kMs), 0u) << "faded " << i;
    }
    // A shorter frame forgets the marks of the bytes it no longer has.
    feed(table, {0, 0x100, false, {0x11, 0x2F}, 1200});
    EXPECT_EQ(row.length, 2);
    EXPECT_FALSE(row.byteChanged(3, 1200 * kMs));
    // 0x33 is the value this byte had two frames ago, but the comparison is with the last frame
    // only, and that one had no third byte.
    feed(table, {0, 0x100, false, {0x11, 0x2F, 0x33}, 1300});
    EXPECT_TRUE(row.byteChanged(2, 1300 * kMs)) << "a byte the last frame lacked is new";
}

TEST(TopTable, RatesAndLoadOverTheWindow)
{
    TopTable table = twoBuses();
    // 200 identifiers at 50 frames/s each: 10,000 frames/s on bus 0 for
    // one second; one identifier at 100 frames/s on bus 1.
    for (std::uint64_t t = 0; t < 1000; t += 20)
        for (std::uint32_t id = 0; id < 200; ++id)
            feed(table, {0, id, false, {1, 2, 3, 4, 5, 6, 7, 8}, t});
    for (std::uint64_t t = 0; t < 1000; t += 10)
        feed(table, {1, 0x7FF, false, {}, t});
    // Rates are worked out when a window closes, not as frames arrive, so 1 ms before the end they
    // are still 0.
    table.tick(999 * kMs);
    EXPECT_EQ(table.rows()[0].rate, 0) << "the window is not over yet";
    table.tick(1000 * kMs);
    for (std::uint32_t id = 0; id < 200; ++id)
        EXPECT_DOUBLE_EQ(rowOf(table, 0, id).rate, 50) << id;
    EXPECT_DOUBLE_EQ(rowOf(table, 1, 0x7FF).rate, 100);
    EXPECT_DOUBLE_EQ(table.buses()[0].rate, 10000);
    // 111 bits a standard 8-byte frame, 47 a standard empty one, without stuff bits.
    EXPECT_DOUBLE_EQ(table.buses()[0].load, 100.0); // 1.11 Mbit/s offered: the bar stops at 100
    // 100 frames of 47 bits are 4700 bits in the second, or 0.94 % of 500 kbit/s.
    EXPECT_NEAR(table.buses()[1].load, 100.0 * 47 * 100 / 500000, 1e-9);
    // A window with nothing in it.
    table.tick(2000 * kMs);
    EXPECT_EQ(rowOf(table, 0, 5).rate, 0);
    EXPECT_EQ(table.buses()[1].load, 0);
}

TEST(TopTable, FrameBitsOfEachKind)
{
    struct Case {
        bool extended, fd, brs;
        unsigned length;
        double nominal, data;
    } cases[] = {
        {false, false, false, 0, 47, 0},
        {false, false, false, 8, 111, 0},
        {true, false, false, 8, 131, 0},
        {false, true, false, 64, 16 + 542 + 13, 0},
        {false, true, true, 12, 16 + 13, 1 + 4 + 96 + 4 + 17},
        {true, true, true, 64, 36 + 13, 1 + 4 + 512 + 4 + 21},
    };
    for (const auto& c : cases) {
        double nominal = 0;
        double data = 0;
        frameBits(c.extended, c.fd, c.brs, c.length, nominal, data);
        EXPECT_EQ(nominal, c.nominal) << c.extended << c.fd << c.brs << " " << c.length;
        EXPECT_EQ(data, c.data) << c.extended << c.fd << c.brs << " " << c.length;
    }
}

TEST(TopTable, OrderFiltersAndMarks)
{
    TopTable table = twoBuses();
    // 0x300 fast and old, 0x100 slow and newest, 0x200 in between;
    // extended 0x100 is another row than standard 0x100.
    for (std::uint64_t t = 0; t < 500; t += 10)
        feed(table, {0, 0x300, false, {1}, t});
    for (std::uint64_t t = 0; t < 800; t += 100)
        feed(table, {0, 0x200, false, {1}, t});
    feed(table, {0, 0x100, false, {1}, 900});
    feed(table, {0, 0x100, true, {1}, 950});
    feed(table, {1, 0x050, false, {1}, 10});
    // Closes the window so that sorting by rate has figures: 50 for 0x300, 8 for 0x200 and 1 for
    // each of the others.
    table.tick(1000 * kMs);

    // Asks for a new view at each call, so it shows the sort, marks and filters of that moment.
    // Identifiers come out in decimal: 256 is 0x100, 512 is 0x200, 768 is 0x300 and 80 is 0x050.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const TopRow* row : table.view())
            out.push_back(std::to_string(row->bus) + ":" + (row->extended ? "x" : "") + std::to_string(row->id));
        return out;
    };
    using V = std::vector<std::string>;
    // The bus comes before any sort key, so bus 1 stays last in all three orders. Within a bus,
    // standard identifiers come before extended ones, which also settles the tie at 1 frame/s
    // below.
    EXPECT_EQ(ids(), (V{"0:256", "0:512", "0:768", "0:x256", "1:80"}));
    table.setSort(TopSort::Rate);
    EXPECT_EQ(ids(), (V{"0:768", "0:512", "0:256", "0:x256", "1:80"}));
    table.setSort(TopSort::Recency);
    EXPECT_EQ(ids(), (V{"0:x256", "0:256", "0:512", "0:768", "1:80"}));

    // Marked rows stay first, in the same order among themselves.
    EXPECT_TRUE(table.toggleMark(0, 0x300, false));
    // The result tells whether the row exists, not whether it is now marked: removing the mark
    // below returns true as well. A mark outranks the bus, which moves 1:80 ahead of the unmarked
    // rows of bus 0.
    EXPECT_TRUE(table.toggleMark(1, 0x050, false));
    EXPECT_FALSE(table.toggleMark(1, 0x999, false));
    EXPECT_EQ(ids(), (V{"0:768", "1:80", "0:x256", "0:256", "0:512"}));
    EXPECT_TRUE(table.toggleMark(1, 0x050, false));

    // Rows are in order of recency here, with 0x300 still marked. A colon keeps identifiers equal
    // under the mask, a tilde those that differ: 100~7FF drops standard and extended 0x100 alike.
    // Of several filters one match is enough, and an empty text shows every row again.
    struct FilterCase {
        const char* text;
        V rows;
    } filters[] = {
        {"100", {"0:x256", "0:256"}}, // a marked row is filtered as any other
        {"200:F00", {"0:512"}},
        {"100~7FF", {"0:768", "0:512", "1:80"}},
        {"50 200, 300", {"0:768", "0:512", "1:80"}},
        {"", {"0:768", "0:x256", "0:256", "0:512", "1:80"}},
    };
    for (const auto& f : filters) {
        std::vector<IdFilter> parsed;
        std::string error;
        ASSERT_TRUE(parseTopFilters(f.text, parsed, error)) << f.text << ": " << error;
        table.setFilters(parsed);
        EXPECT_EQ(ids(), f.rows) << f.text;
    }
}

TEST(TopTable, BadFiltersLeaveTheFiltersAsTheyWere)
{
    std::vector<IdFilter> filters(1);
    filters[0].id = 0x42;
    // "100 12G" begins with a good filter, yet nothing of it may be taken over: the list changes
    // only when the whole text parses.
    for (const char* text : {"xyz", "12:zz", "100 12G", "~7FF"}) {
        std::string error;
        EXPECT_FALSE(parseTopFilters(text, filters, error)) << text;
        EXPECT_NE(error.find("filter '"), std::string::npos) << text << ": " << error;
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].id, 0x42u);
    }
}

TEST(TopTable, ClearingKeepsRowsDataAndMarks)
{
    TopTable table = twoBuses();
    for (std::uint64_t t = 0; t < 1000; t += 10)
        feed(table, {0, 0x123, false, {0xAB, 0xCD}, t});
    table.busError(0, 3);
    table.busError(0, 99);
    table.toggleMark(0, 0x123, false);
    table.tick(1000 * kMs);
    EXPECT_EQ(table.buses()[0].errorTotal, 2u);
    EXPECT_EQ(table.buses()[0].busErrors[3], 1u);
    EXPECT_EQ(table.buses()[0].busErrors[0], 1u) << "an unknown kind counts as other";

    // The rate was 100 and the period 10 ms before this call. Both go to 0 with the counts, while
    // the last data and the user's mark stay.
    table.clearCounts(1000 * kMs);
    const TopRow& row = rowOf(table, 0, 0x123);
    EXPECT_EQ(row.count, 0u);
    EXPECT_EQ(row.rate, 0);
    EXPECT_EQ(row.periodMs, 0);
    EXPECT_EQ(row.gaps, 0u);
    EXPECT_TRUE(row.marked);
    EXPECT_EQ(row.length, 2);
    EXPECT_EQ(row.data[1], 0xCD);
    EXPECT_EQ(table.buses()[0].frames, 0u);
    EXPECT_EQ(table.buses()[0].errorTotal, 0u);
    // Counting starts again from the next frame.
    feed(table, {0, 0x123, false, {0xAB, 0xCD}, 1010});
    feed(table, {0, 0x123, false, {0xAB, 0xCD}, 1030});
    EXPECT_EQ(row.count, 2u);
    // The 99 gaps of 10 ms from before the clearing no longer weigh in; with them the mean would
    // be close to 10.
    EXPECT_DOUBLE_EQ(row.periodMs, 20);
}

TEST(TopTable, RowsStopAtTheLimitAndTheRestIsCounted)
{
    TopTable table = twoBuses();
    // Ten identifiers more than there are rows. Their frames get no row, but they still count in
    // the bus total, as does the extra frame below: kMaxRows + 10 + 1.
    for (std::uint32_t id = 0; id < TopTable::kMaxRows + 10; ++id)
        feed(table, {0, id, true, {1}, 0});
    feed(table, {0, 5, true, {2}, 10}); // a known identifier goes on counting
    EXPECT_EQ(table.rows().size(), TopTable::kMaxRows);
    EXPECT_EQ(rowOf(table, 0, 5, true).count, 2u);
    EXPECT_EQ(table.buses()[0].untracked, 10u);
    EXPECT_EQ(table.buses()[0].frames, TopTable::kMaxRows + 11);
    table.clearCounts(0);
    EXPECT_EQ(table.buses()[0].untracked, 0u);
}

// "CAN" stands only when no flag is set. Otherwise the words of the set flags are joined in the
// fixed order EXT, FD, BRS.
TEST(TopTable, KindColumn)
{
    TopRow row;
    EXPECT_EQ(row.kind(), "CAN");
    row.extended = true;
    EXPECT_EQ(row.kind(), "EXT");
    row.fd = true;
    row.brs = true;
    EXPECT_EQ(row.kind(), "EXT FD BRS");
    row.extended = false;
    EXPECT_EQ(row.kind(), "FD BRS");
}

} // namespace
} // namespace zirvo::tool
