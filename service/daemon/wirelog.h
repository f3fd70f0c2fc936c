#pragma once

// The replays and recordings running on the wires, by wire name: replayed
// logs put their frames on the wire as an outside node when they fall due,
// and the frames a recorded wire carries are written as candump lines, or
// as a pcap / pcapng capture when the file is named so.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "capturefile.h"
#include "clock.h"
#include "replay.h"

namespace velmora {

class Replays {
public:
    Replays(const Clock& clock, CanWire& wire)
        : m_clock(clock),
          m_wire(wire) { }

    // The budget the logs are counted in (none: not counted).
    void setBudget(MemoryBudget* budget) { m_budget = budget; }

    // Starts reading a log for a replay on `wire`, for the control
    // connection `control`; pumpLoads() reads it a slice at a time and
    // starts the replay when the whole log is in. False, with `error`, when
    // the file cannot be opened.
    struct Options {
        bool loop = false;
        double speed = 1.0;
    };
    bool load(uint64_t control, const std::string& wire, const std::string& path, Options options,
              std::string& error);
    // What a finished load answers its control connection.
    struct Finished {
        uint64_t control = 0;
        std::string reply;
    };
    // Reads the next slice of every log being loaded; the loads that ended
    // (replay started, or an error) are appended to `finished`. True when
    // a load still has more to read.
    bool pumpLoads(std::vector<Finished>& finished);
    // Drops the loads of a control connection that went away.
    void cancelLoads(uint64_t control);

    // Starts a replay on the wire, in place of the one running there.
    void start(const std::string& wire, Replay replay);
    // Ends the replay on the wire and the loads for it (each answered
    // "error replay stopped" at the next pumpLoads); false when there was
    // none.
    bool stop(const std::string& wire);
    // Ends everything (the service ends).
    void clear();
    // Puts the replayed frames that are due on their wires; true when it
    // stopped with more due.
    bool pump();
    // When the next replayed frame falls due. A replay whose wire has no
    // room for another frame is left out: it waits for room, and the wire's
    // own deadlines (a frame leaving the wire) bring the next pump.
    std::optional<uint64_t> nextDue() const;

private:
    struct Loading {
        uint64_t control = 0;
        std::string wire;
        std::string path;
        Options options;
        std::unique_ptr<LogFileReader> reader; // none: stopped before it was read
    };
    bool roomOn(const Network& net) const;

    const Clock& m_clock;
    CanWire& m_wire;
    MemoryBudget* m_budget = nullptr;
    std::map<std::string, Replay> m_replays;
    std::vector<Loading> m_loads;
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
    // Records the wire into the opened file `fd` (named `path` in messages):
    // a capture when the name ends in .pcap or .pcapng, one interface per
    // sending node in pcapng; a candump log otherwise. False, with the file
    // closed and `error` set, when the capture writer cannot be set up.
    bool start(const std::string& wire, int fd, std::string path, std::string& error);
    struct Stopped {
        uint64_t frames = 0; // frames written to the file
        std::string error;   // why writing failed; empty when every frame was written
    };
    // Writes what is pending and closes the file; none when the wire was
    // not recorded. A recording whose file failed earlier reports that
    // failure here (it stays until stopped, recording nothing more).
    std::optional<Stopped> stop(const std::string& wire);
    // A frame the wire carried, sent by `node`; written at the next flush.
    void add(const std::string& wire, const std::string& node, const CanFrame& frame, uint64_t timestamp);
    // Writes the pending lines; a recording whose file fails says so on
    // stderr and records nothing more.
    void flush();

private:
    struct Recording {
        int fd = -1;
        std::string path;
        std::string pending;        // lines not yet written
        uint64_t pendingFrames = 0; // lines in `pending`
        uint64_t frames = 0;        // lines written
        std::string error;          // the write that failed, once one did
        // A capture: the writer holds what is pending instead, and the
        // pcapng interface of each sending node.
        std::unique_ptr<capture::Writer> capture;
        std::map<std::string, uint32_t, std::less<>> interfaces;
    };
    static bool writeCapture(Recording& r);
    // Writes the recording's pending lines; false (and `error` set) when
    // the file refuses them.
    static bool write(Recording& r);
    uint64_t m_epochOrigin = 0; // wall clock (micros since 1970) at clock time 0
    std::map<std::string, Recording> m_records;
};

} // namespace velmora
