#pragma once

// Recorded traffic: candump log files (`(seconds.micros) interface id#data`
// lines, classic `123#11223344`, CAN FD `123##<flags><data>`, 8-digit
// extended identifiers) read for replay onto a wire and written while
// recording one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"

namespace velmora {

// Largest log file a replay reads.
constexpr size_t kMaxReplayFile = 256u << 20;

struct LogFrame {
    uint64_t micros = 0; // time stamp of the line
    CanFrame frame;
};

struct CandumpLog {
    std::vector<LogFrame> frames;
    size_t skippedRemote = 0; // remote frames (`123#R`): a wire of data frames only
    size_t skippedError = 0;  // error frames (identifier with the error flag)
};

// Parses a whole log. Empty lines are ignored; a line that is not a frame
// line fails the parse with its line number in `error`.
bool parseCandumpLog(std::string_view text, CandumpLog& out, std::string& error);

// One log line, newline included: `(seconds.micros) name id#data`, the
// identifier with 3 hex digits (standard) or 8 (extended), FD frames as
// `id##<flags><data>` (flags: 1 bit-rate switch, 2 error state indicator).
std::string candumpLine(uint64_t epochMicros, const std::string& name, const CanFrame& frame);

// Reads a replay file: an absolute path to a regular file of at most
// kMaxReplayFile bytes (a FIFO or device is refused, never waited on).
bool readLogFile(const std::string& path, std::string& text, std::string& error);

// Creates or truncates the record file named by an absolute path: a regular
// file only, no symbolic link followed as the last component (a FIFO,
// socket or device of that name is refused and left alone). Returns the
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
    const CanFrame& next() const { return m_log.frames[m_index].frame; }
    void advance();
    uint64_t played() const { return m_played; }
    const CandumpLog& log() const { return m_log; }

private:
    CandumpLog m_log;
    uint64_t m_base;
    double m_speed;
    bool m_loop;
    size_t m_index = 0;
    uint64_t m_played = 0;
};

} // namespace velmora
