#pragma once

// Recorded traffic: candump log files (`(seconds.micros) interface id#data`
// lines, classic `123#11223344`, CAN FD `123##<flags><data>`, 8-digit
// extended identifiers) and pcap / pcapng captures of SocketCAN frames
// (capturefile.h), read for replay onto a wire and written while recording
// one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "budget.h"
#include "capturefile.h"
#include "codec.h"

namespace velmora {

// Largest log file a replay reads.
constexpr size_t kMaxReplayFile = 256u << 20;
// Longest line of a log file.
constexpr size_t kMaxLogLine = 4096;

struct LogFrame {
    uint64_t micros = 0; // time stamp of the line
    CanFrame frame;
};

// A parsed log, kept compactly: the frames one after the other in blocks of
// bytes, each frame as its time step from the frame before (a zigzag
// varint of microseconds), the identifier (u32), the flags, the data length
// and the data; about 8 bytes plus the data per frame. The blocks are taken
// from a memory budget when one is given, and given back when the log goes.
class CandumpLog {
public:
    CandumpLog() = default;
    explicit CandumpLog(MemoryBudget* budget)
        : m_budget(budget) { }
    ~CandumpLog();
    CandumpLog(CandumpLog&& other) noexcept;
    CandumpLog& operator=(CandumpLog&& other) noexcept;
    CandumpLog(const CandumpLog&) = delete;
    CandumpLog& operator=(const CandumpLog&) = delete;

    // False when the budget has no room for another block.
    bool append(uint64_t micros, const CanFrame& frame);
    size_t frames() const { return m_frames; }
    bool empty() const { return m_frames == 0; }
    // Bytes held for the frames (what the budget counts).
    size_t bytes() const { return m_bytes; }
    uint64_t firstMicros() const { return m_firstMicros; }

    // A position in the log; the default one is the first frame.
    struct Cursor {
        size_t block = 0;
        size_t offset = 0;
        uint64_t micros = 0; // time stamp of the frame before
    };
    // Reads the frame at the cursor and moves the cursor on; false at the end.
    bool read(Cursor& cursor, LogFrame& out) const;

    size_t skippedRemote = 0; // remote frames (`123#R`): a wire of data frames only
    size_t skippedError = 0;  // error frames (identifier with the error flag)

private:
    void release();

    MemoryBudget* m_budget = nullptr;
    std::vector<Bytes> m_blocks; // each filled up to its capacity, never grown
    size_t m_frames = 0;
    size_t m_bytes = 0; // capacity of the blocks
    uint64_t m_firstMicros = 0;
    uint64_t m_lastMicros = 0;
};

// Parses a log as it is read, in chunks of any size. Empty lines are
// ignored; a line that is not a frame line fails the parse with its line
// number in `error`, and so does a log the budget has no room for.
class CandumpParser {
public:
    explicit CandumpParser(CandumpLog& log)
        : m_log(log) { }
    bool feed(std::string_view chunk, std::string& error);
    // The last line, when it has no newline.
    bool finish(std::string& error);

private:
    bool line(std::string_view line, std::string& error);

    CandumpLog& m_log;
    std::string m_carry; // a line not yet ended
    size_t m_lineNo = 0;
};

// Parses a whole log.
bool parseCandumpLog(std::string_view text, CandumpLog& out, std::string& error);

// Reads a replay file a slice at a time, so that the service goes on serving
// while a large log is parsed: an absolute path to a regular file of at most
// kMaxReplayFile bytes (a FIFO or device is refused, never waited on). A
// file that begins like a pcap or pcapng capture is read as one (whatever
// its name), anything else as a candump log.
class LogFileReader {
public:
    LogFileReader() = default;
    ~LogFileReader();
    LogFileReader(const LogFileReader&) = delete;
    LogFileReader& operator=(const LogFileReader&) = delete;

    bool open(const std::string& path, MemoryBudget* budget, std::string& error);
    enum class Step { More,
                      Done,
                      Failed };
    // Reads and parses up to `maxBytes` of the file.
    Step step(size_t maxBytes, std::string& error);
    // The parsed log, once step() answered Done.
    CandumpLog take() { return std::move(m_log); }

private:
    Step captureStep(size_t maxBytes, std::string& error);

    int m_fd = -1;
    std::string m_path;
    size_t m_read = 0;
    CandumpLog m_log;
    std::unique_ptr<CandumpParser> m_parser;    // on m_log, for a candump log
    std::unique_ptr<capture::Reader> m_capture; // for a capture (owns the file then)
};

// Reads and parses a whole replay file at once (LogFileReader to the end).
bool readLogFile(const std::string& path, CandumpLog& log, std::string& error);

// One log line, newline included: `(seconds.micros) name id#data`, the
// identifier with 3 hex digits (standard) or 8 (extended), FD frames as
// `id##<flags><data>` (flags: 1 bit-rate switch, 2 error state indicator).
std::string candumpLine(uint64_t epochMicros, const std::string& name, const CanFrame& frame);

// A wire's frame as a capture frame (time in nanoseconds since 1970), and a
// capture frame as a wire's: Parsed-like answers, remote and error frames
// are not frames of the wire.
capture::Frame captureFrame(uint64_t epochMicros, const CanFrame& frame);
enum class CaptureKind { Frame,
                         Remote,
                         Error };
CaptureKind wireFrame(const capture::Frame& in, CanFrame& out);

// Creates or truncates the record file named by an absolute path: a regular
// file of the service's user only, no symbolic link followed as the last
// component (a FIFO, socket or device of that name, another user's file and
// the files of /proc and /sys are refused and left alone). Returns the
// descriptor, or -1 with `error`.
int openRecordFile(const std::string& path, std::string& error);

// The schedule of a replay: frame i is due at start + (t_i - t_0) / speed;
// with loop the log starts over right after its last frame. Times are
// absolute, so a late run never moves later frames.
class Replay {
public:
    Replay(CandumpLog log, uint64_t startMicros, double speed, bool loop);

    // Due time of the next frame; none when the replay is over.
    std::optional<uint64_t> nextDue() const;
    const CanFrame& next() const { return m_next.frame; }
    void advance();
    uint64_t played() const { return m_played; }
    const CandumpLog& log() const { return m_log; }

private:
    CandumpLog m_log;
    uint64_t m_base;
    double m_speed;
    bool m_loop;
    CandumpLog::Cursor m_cursor; // after m_next
    LogFrame m_next;
    bool m_have = false; // m_next is a frame still to play
    uint64_t m_played = 0;
};

} // namespace velmora
