// candump logs: parsing for replay, the lines a recording writes, the replay
// schedule, and how the files named over the control socket are opened.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "replay.h"

using namespace velmora;

namespace {

// Reads a log from its start through a cursor of its own, so the log stays const and can be read
// again. Each frame is copied out before f is reused for the next one.
std::vector<LogFrame> framesOf(const CandumpLog& log)
{
    std::vector<LogFrame> out;
    CandumpLog::Cursor cursor;
    LogFrame f;
    while (log.read(cursor, f)) {
        out.push_back(f);
    }
    return out;
}

// Counts what a log takes; refuses past `limit`.
class CountingBudget : public MemoryBudget {
public:
    explicit CountingBudget(size_t limit)
        : limit(limit) { }
    bool take(size_t bytes) override
    {
        // Reaching the limit exactly is still allowed. A refusal leaves used unchanged, so there
        // is nothing to give back for it.
        if (used + bytes > limit) {
            return false;
        }
        used += bytes;
        return true;
    }
    // used is unsigned: giving back more than was taken wraps to a huge number, which the
    // comparisons with log.bytes() and 0 would show.
    void give(size_t bytes) override { used -= bytes; }
    size_t limit;
    size_t used = 0;
};

} // namespace

TEST(CandumpLog, ParsesFrameLinesAndSkipsRemoteAndErrorFrames)
{
    // Eight frame lines and a blank one: five are kept, two are remote and one is an error frame.
    // In the last line the R after the space marks direction, while an R right after # makes a
    // remote frame.
    const std::string text = "(1436509052.249713) vcan0 044#2A366C2BBA\n"
                             "\n"
                             "(1436509052.250000) can1 18DAF110#0102030405060708\n"
                             "(1436509052.3) can1 123##1AABB\r\n"
                             "(1436509053.000001) can1 7FF##3\n"
                             "(1436509053.000002) can1 123#R\n"
                             "(1436509053.000003) can1 123#R4 T\n"
                             "(1436509053.000004) can1 20000080#0000000000000000\n"
                             "(1436509053.000005) can1 001# R\n";
    CandumpLog log;
    std::string error;
    ASSERT_TRUE(parseCandumpLog(text, log, error)) << error;
    const std::vector<LogFrame> frames = framesOf(log);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(log.skippedRemote, 2u);
    EXPECT_EQ(log.skippedError, 1u);

    // Seconds and fraction join into microseconds: 1436509052 * 1000000 + 249713.
    EXPECT_EQ(frames[0].micros, 1436509052249713ull);
    EXPECT_EQ(frames[0].frame.id, 0x044u);
    EXPECT_EQ(frames[0].frame.data, (Bytes{0x2A, 0x36, 0x6C, 0x2B, 0xBA}));
    EXPECT_FALSE(frames[0].frame.extended());

    // Eight identifier digits make the frame extended; three make it standard.
    EXPECT_EQ(frames[1].frame.id, 0x18DAF110u);
    EXPECT_TRUE(frames[1].frame.extended());
    EXPECT_EQ(frames[1].frame.data.size(), 8u);

    EXPECT_EQ(frames[2].micros, 1436509052300000ull) << "a short fraction is tenths";
    EXPECT_TRUE(frames[2].frame.fd());
    // The digit after ## holds the FD flags, here 1 for BRS, and the data starts after it. The
    // carriage return at the end of this line does not count as data.
    EXPECT_EQ(frames[2].frame.flags & FrameFlag::Brs, FrameFlag::Brs);
    EXPECT_EQ(frames[2].frame.data, (Bytes{0xAA, 0xBB}));

    // Flag digit 3 sets both BRS and ESI, and nothing follows it, so the data is empty.
    EXPECT_EQ(frames[3].frame.flags & (FrameFlag::Brs | FrameFlag::Esi), FrameFlag::Brs | FrameFlag::Esi);
    EXPECT_TRUE(frames[3].frame.data.empty());
    EXPECT_TRUE(frames[4].frame.data.empty()) << "the last line: an empty classic frame, received";

    const std::string bad[] = {
        "vcan0 123#11\n",                                   // no time
        "(1.0) vcan0 1234#11\n",                            // 4 hex digits
        "(1.0) vcan0 800#11\n",                             // standard identifier beyond 0x7FF
        "(1.0) vcan0 123#112\n",                            // odd number of digits
        "(1.0) vcan0 123#112233445566778899\n",             // 9 bytes classic
        "(1.0) vcan0 123##1" + std::string(26, 'A') + "\n", // 13 bytes: not an FD length
        "(1.0) vcan0 123#11 extra words\n",
    };
    for (const std::string& line : bad) {
        EXPECT_FALSE(parseCandumpLog("(0.5) x 001#\n" + line, log, error)) << line;
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
}

// Two lines are compared literally to pin the written format, then all five frames go through
// candumpLine and parseCandumpLog and must come back with the same identifier, flags and data.
TEST(CandumpLog, WrittenLinesReadBack)
{
    // The Data flag is added here because the flags are compared whole with those the parser sets.
    auto frame = [](uint32_t id, uint8_t flags, Bytes data) {
        CanFrame f;
        f.id = id;
        f.flags = static_cast<uint8_t>(FrameFlag::Data | flags);
        f.data = std::move(data);
        return f;
    };
    // The extended 0x42 would fit in three digits. It must be written with eight, or it would read
    // back as a standard frame.
    const CanFrame frames[] = {
        frame(0x005, 0, {}),
        frame(0x123, 0, {0x11, 0x22, 0x33, 0x44}),
        frame(0x00000042, FrameFlag::Extended, {0xFF}),
        frame(0x456, FrameFlag::Fdf | FrameFlag::Brs, Bytes(64, 0x5A)),
        frame(0x457, FrameFlag::Fdf | FrameFlag::Esi, Bytes(12, 0x01)),
    };
    EXPECT_EQ(candumpLine(1'700'000'000'000'042ull, "ZV-4100.000123.0", frames[1]),
              "(1700000000.000042) ZV-4100.000123.0 123#11223344\n");
    // The fraction is padded to six digits: 5 us becomes 0.000005. Without the zeros it would read
    // back as half a second.
    EXPECT_EQ(candumpLine(5, "n", frames[2]), "(0.000005) n 00000042#FF\n");
    std::string text;
    for (size_t i = 0; i < std::size(frames); ++i) {
        // Each frame gets its own time, 1000 + i, so a swapped or lost line shows up in the times
        // as well.
        text += candumpLine(1000 + i, "bus", frames[i]);
    }
    CandumpLog log;
    std::string error;
    ASSERT_TRUE(parseCandumpLog(text, log, error)) << error;
    const std::vector<LogFrame> read = framesOf(log);
    // This must stop the test on a mismatch, since the loop below indexes read by the positions of
    // frames.
    ASSERT_EQ(read.size(), std::size(frames));
    for (size_t i = 0; i < std::size(frames); ++i) {
        EXPECT_EQ(read[i].micros, 1000 + i);
        EXPECT_EQ(read[i].frame.id, frames[i].id) << i;
        EXPECT_EQ(read[i].frame.flags, frames[i].flags) << i;
        EXPECT_EQ(read[i].frame.data, frames[i].data) << i;
    }
}

TEST(CandumpLog, ReplayScheduleKeepsGapsScaledAndLoops)
{
    auto log = [] {
        CandumpLog l;
        // The gaps are 10000 us and 500 us. Only they matter to the schedule: the first frame is
        // due at the replay's start, whatever its own time stamp says.
        for (uint64_t t : {1'000'000u, 1'010'000u, 1'010'500u}) {
            l.append(t, CanFrame{});
        }
        return l;
    };
    // Start 500 and speed 2.0 give 500, then 500 + 5000 = 5500, then 5500 + 250 = 5750. With
    // looping on, the next round's first frame is due at 5750 too.
    Replay twice(log(), 500, 2.0, true);
    std::vector<uint64_t> due;
    for (int i = 0; i < 7; ++i) {
        due.push_back(*twice.nextDue());
        twice.advance();
    }
    // Gaps halved; each round starts right after the last frame of the one before.
    EXPECT_EQ(due, (std::vector<uint64_t>{500, 5500, 5750, 5750, 10750, 11000, 11000}));

    // Without looping, three advances use up the three frames, and nextDue then has no value.
    Replay once(log(), 0, 1.0, false);
    for (int i = 0; i < 3; ++i) {
        once.advance();
    }
    EXPECT_FALSE(once.nextDue());
}

TEST(CandumpLog, FilesNamedFromOutsideAreOpenedSafely)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
        ("velmora-replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string keep = (dir / "keep.log").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. Its line is 15 bytes long, the size checked further down.
    std::ofstream(keep) << "(1.0) x 123#11\n";
    std::filesystem::create_symlink(keep, dir / "link.log");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    const std::string others = (dir / "others.log").string();
    std::ofstream(others) << "theirs\n";
    // Another user's file (only root can make one here).
    const bool othersMade = ::chown(others.c_str(), 65534, 65534) == 0;

    // /proc/self/comm is absolute and shows up as a regular file, so neither the relative path
    // check nor the file type check is enough to refuse it.
    std::vector<std::string> refused = {"relative.log", (dir / "link.log").string(), (dir / "fifo").string(),
                                        (dir / "sub").string(), "/proc/self/comm"};
    if (othersMade) {
        refused.push_back(others);
    }
    std::string error;
    for (const std::string& path : refused) {
        const int fd = openRecordFile(path, error);
        EXPECT_LT(fd, 0) << path;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Opening the link for recording would have followed it to keep.log and truncated that to 0
    // bytes.
    EXPECT_EQ(std::filesystem::file_size(keep), 15u) << "the symbolic link's target is left alone";
    EXPECT_EQ(std::filesystem::file_size(others), 7u) << "another user's file is left alone";

    // A new file is created; an existing regular file is truncated.
    for (const std::string& path : {(dir / "new.log").string(), keep}) {
        const int fd = openRecordFile(path, error);
        ASSERT_GE(fd, 0) << path << ": " << error;
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        // For keep.log this proves the truncation: writing one byte over the start of the old
        // contents would leave 15 bytes.
        EXPECT_EQ(std::filesystem::file_size(path), 1u);
    }

    // Reading: a FIFO is refused at once (never waited on), so is a relative path.
    std::ofstream(keep) << "(2.5) x 123#11\n";
    CandumpLog log;
    EXPECT_FALSE(readLogFile((dir / "fifo").string(), log, error));
    EXPECT_FALSE(readLogFile("keep.log", log, error));
    // Reading follows a symbolic link that openRecordFile refuses for writing. The one frame found
    // below is the line just written to keep.log.
    EXPECT_TRUE(readLogFile((dir / "link.log").string(), log, error)) << error;
    EXPECT_EQ(log.frames(), 1u);
    std::filesystem::remove_all(dir);
}

// A log is kept in a few bytes per frame, however it arrives in chunks, and
// every block of it is counted in the memory budget: a log that does not
// fit is refused, and what it took is given back.
TEST(CandumpLog, KeptCompactlyAndCountedInTheBudget)
{
    std::string text;
    for (int i = 0; i < 100'000; ++i) {
        // Time stamps need not grow: a step back is kept as such.
        const uint64_t t = 1'700'000'000'000'000ull + static_cast<uint64_t>(i) * 250 - (i % 7 == 3 ? 900 : 0);
        CanFrame f;
        // Identifiers run from 0 to 0x7FF and start over, so every frame is a standard one.
        f.id = static_cast<uint32_t>(i % 0x800);
        f.flags = FrameFlag::Data;
        f.data.assign(8, static_cast<uint8_t>(i));
        text += candumpLine(t, "can0", f);
    }
    // 64 MiB is far more than the log needs, so no take is refused in this part; the small budget
    // at the end tests refusal.
    CountingBudget budget(64u << 20);
    {
        // The log lives in an inner scope so that its destructor has run before the budget is
        // checked for 0.
        CandumpLog log(&budget);
        CandumpParser parser(log);
        std::string error;
        // Chunks that end inside lines.
        for (size_t at = 0; at < text.size(); at += 4093) {
            ASSERT_TRUE(parser.feed(std::string_view(text).substr(at, 4093), error)) << error;
        }
        // The parser is told that the input has ended before the frames are counted.
        ASSERT_TRUE(parser.finish(error)) << error;
        ASSERT_EQ(log.frames(), 100'000u);
        EXPECT_LT(log.bytes(), 100'000u * 24) << "more than 24 bytes per 8-byte frame";
        EXPECT_EQ(budget.used, log.bytes());

        // The same text parsed in one piece, with no budget attached, is the reference for the log
        // fed in chunks.
        CandumpLog whole;
        ASSERT_TRUE(parseCandumpLog(text, whole, error)) << error;
        const std::vector<LogFrame> a = framesOf(log);
        const std::vector<LogFrame> b = framesOf(whole);
        ASSERT_EQ(a.size(), b.size());
        // Steps of 997 sample 101 of the frames. As 997 is not a multiple of 7, the samples also
        // hit frames whose time steps back.
        for (size_t i = 0; i < a.size(); i += 997) {
            EXPECT_EQ(a[i].micros, b[i].micros) << i;
            EXPECT_EQ(a[i].frame.id, b[i].frame.id) << i;
            EXPECT_EQ(a[i].frame.data, b[i].frame.data) << i;
        }
        // Frame 3 is stamped 750 - 900 = -150 us from the base, before both frame 2 at +500 and
        // the first frame. An unsigned difference between neighbours would not hold this.
        EXPECT_EQ(a[3].micros, 1'700'000'000'000'000ull + 3 * 250 - 900);

        // Both objects are destroyed at the end of this scope, yet the bytes must be given back
        // once; twice would take used below zero.
        CandumpLog moved = std::move(log);
        EXPECT_EQ(budget.used, moved.bytes()) << "counted once after a move";
    }
    EXPECT_EQ(budget.used, 0u) << "given back when the log goes";

    // The frames carry 800000 data bytes between them, far beyond 256 KiB, so feed itself must
    // fail partway through the text.
    CountingBudget small(256u << 10);
    CandumpLog log(&small);
    CandumpParser parser(log);
    std::string error;
    EXPECT_FALSE(parser.feed(text, error));
    EXPECT_NE(error.find("memory budget"), std::string::npos) << error;
}

// What an error reply echoes of a log stays one short line.
TEST(CandumpLog, ErrorsEchoShortPrintableWords)
{
    CandumpLog log;
    std::string error;
    EXPECT_FALSE(parseCandumpLog("(1.0) x 123#" + std::string(1u << 20, 'Z') + "\n", log, error));
    // The bad word is 1 MiB long, so the message has to cut it rather than echo it whole.
    EXPECT_LT(error.size(), 200u);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(error.rfind("line 1: bad frame 123#ZZZ", 0), 0u) << error;
    EXPECT_FALSE(parseCandumpLog("(1.0) x 12\x01\x1b#11\r\n", log, error));
    // Control bytes are echoed as \x and two upper case hex digits, and the carriage return that
    // ends the line is left out of the word.
    EXPECT_EQ(error, "line 1: bad frame 12\\x01\\x1B#11");
    // A line longer than any frame line, even without its newline yet.
    CandumpParser parser(log);
    // One character over the limit and no newline: the parser must refuse at once instead of
    // buffering on until a line end comes.
    EXPECT_FALSE(parser.feed(std::string(kMaxLogLine + 1, ' '), error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}
