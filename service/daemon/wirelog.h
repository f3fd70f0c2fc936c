#pragma once

// The replays and recordings running on the wires, by wire name: replayed
// logs put their frames on the wire as an outside node when they fall due,
// and the frames a recorded wire carries are written as candump lines.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bus.h"
#include "clock.h"
#include "replay.h"

namespace velmora {

class Replays {
public:
    Replays(const Clock& clock, CanWire& wire)
        : m_clock(clock),
          m_wire(wire) { }

    // Starts a replay on the wire, in place of the one running there.
    void start(const std::string& wire, Replay replay);
    // False when no replay ran on the wire.
    bool stop(const std::string& wire);
    // Puts the replayed frames that are due on their wires; true when it
    // stopped with more due.
    bool pump();
    // When the next replayed frame falls due.
    std::optional<uint64_t> nextDue() const;

private:
    const Clock& m_clock;
    CanWire& m_wire;
    std::map<std::string, Replay> m_replays;
};

class Recordings {
public:
    // Lines are stamped with the wall clock: the clock's time 0 is taken as
    // the wall clock now less the clock's time.
    explicit Recordings(const Clock& clock);
    // Writes what is pending and closes the files.
    ~Recordings();
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    bool active(const std::string& wire) const { return m_records.count(wire) != 0; }
    // Records the wire into the opened file `fd` (named `path` in messages).
    void start(const std::string& wire, int fd, std::string path);
    // Writes what is pending and closes the file; the frames recorded until
    // then, none when the wire was not recorded.
    std::optional<uint64_t> stop(const std::string& wire);
    // A frame the wire carried, sent by `node`; written at the next flush.
    void add(const std::string& wire, const std::string& node, const CanFrame& frame, uint64_t timestamp);
    // Writes the pending lines; a recording whose file fails is stopped.
    void flush();

private:
    struct Recording {
        int fd = -1;
        std::string path;
        std::string pending; // lines not yet written
        uint64_t frames = 0;
    };
    uint64_t m_epochOrigin = 0; // wall clock (micros since 1970) at clock time 0
    std::map<std::string, Recording> m_records;
};

} // namespace velmora
