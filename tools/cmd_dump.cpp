// zirvo dump — received CAN frames and bus events, one line each.
//
// Default line:  (device time) zirvoD.B  RX|TX  ID  CAN|FD [BRS] [ESI]  [LEN]  DATA
//                the device time is the event's time stamp read as microseconds
//                (velmorad counts them from its start)
// With -L:       (host time sec.usec) zirvoD.B 123#DEADBEEF   (log line form)
// Bus events:    (time) zirvoD.B  BUS-STATE  chip C  load L  error 0xEE  (and BUS-ERROR, CHIP-STATE)
// With -w FILE:  nothing on stdout; the frames (and bus errors and chip states
//                as error frames) go into a pcap or pcapng capture
#include "core.h"
#include "dumpcapture.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>
#include <zirvo.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <poll.h>

namespace zirvo::tool {
namespace {

struct DumpOptions {
    std::vector<std::string> targets;
    std::uint64_t count = 0;
    double seconds = 0;
    std::vector<std::string> filters;
    bool log = false;
    bool rxOnly = false;
    bool noBusEvents = false;
    bool activate = false;
    std::string write; // -w: the capture file
};

// What one dump prints. Used by the main thread only: the records come
// through one CAN queue per bus.
struct DumpState {
    std::vector<IdFilter> filters;
    bool log = false;
    bool rxOnly = false;
    bool busEvents = true;
    std::uint64_t limit = 0;
    std::uint64_t frames = 0;
    DumpCapture* capture = nullptr; // -w: records go there instead of stdout
    std::string captureError;       // why the capture file failed
};

std::string timeText(const DumpState& state, const ZIRVOX_CanRecord& record, bool hasTimestamp)
{
    char buffer[64];
    if (state.log) {
        // The host time at which the library received the event.
        std::snprintf(buffer, sizeof buffer, "(%lld.%06ld)", static_cast<long long>(record.hostTimeNs / 1000000000u),
                      static_cast<long>(record.hostTimeNs % 1000000000u / 1000u));
    } else if (!hasTimestamp) {
        std::snprintf(buffer, sizeof buffer, "(%13s)", "-");
    } else {
        std::snprintf(buffer, sizeof buffer, "(%6" PRIu64 ".%06" PRIu64 ")", record.deviceTime / 1000000,
                      record.deviceTime % 1000000);
    }
    return buffer;
}

bool filtersPass(const DumpState& state, std::uint32_t id)
{
    if (state.filters.empty())
        return true;
    for (const auto& filter : state.filters)
        if (filter.passes(id))
            return true;
    return false;
}

std::string frameLine(const DumpState& state, const std::string& time, const std::string& bus,
                      bool tx, const Frame& frame)
{
    if (state.log)
        return time + " " + bus + " " + formatFrame(frame) + "\n";
    std::string flags = frame.fd ? "FD" : "CAN";
    if (frame.brs)
        flags += " BRS";
    if (frame.esi)
        flags += " ESI";
    char head[160];
    std::snprintf(head, sizeof head, "%s %s  %s  %8s  %-10s %s  ", time.c_str(), bus.c_str(),
                  tx ? "TX" : "RX", formatId(frame.id, frame.extended).c_str(), flags.c_str(),
                  (frame.fd ? "[" + std::string(frame.data.size() < 10 ? "0" : "") +
                           std::to_string(frame.data.size()) + "]"
                            : "[" + std::to_string(frame.data.size()) + "] ")
                      .c_str());
    return head + formatData(frame.data, " ") + "\n";
}

std::string busEventLine(const std::string& time, const std::string& bus, const ZIRVOX_CanRecord& record)
{
    char line[160];
    switch (record.kind) {
    case ZIRVOX_KIND_BUS_ERROR:
        std::snprintf(line, sizeof line, "%s %s  BUS-ERROR   error 0x%02X\n", time.c_str(), bus.c_str(),
                      static_cast<unsigned>(record.busError));
        break;
    case ZIRVOX_KIND_CHIP_STATE:
        std::snprintf(line, sizeof line, "%s %s  CHIP-STATE  chip %u\n", time.c_str(), bus.c_str(),
                      static_cast<unsigned>(record.chipState));
        break;
    default:
        std::snprintf(line, sizeof line, "%s %s  BUS-STATE   chip %u  load %u  error 0x%02X\n", time.c_str(),
                      bus.c_str(), static_cast<unsigned>(record.chipState), static_cast<unsigned>(record.busLoad),
                      static_cast<unsigned>(record.busError));
        break;
    }
    return line;
}

// Prints one record of bus `bus` and counts the frames shown. The queue's
// flags already leave out what -r and --no-bus-events leave out. Returns
// false when the output was closed.
bool printRecord(DumpState& state, const std::string& bus, std::size_t busIndex, const ZIRVOX_CanRecord& record)
{
    std::string line;
    if (state.capture != nullptr) {
        const bool frame = record.kind == ZIRVOX_KIND_RX || record.kind == ZIRVOX_KIND_TX;
        if (frame && ((state.limit != 0 && state.frames >= state.limit) || !filtersPass(state, record.id)))
            return true;
        state.frames += frame;
        return state.capture->add(busIndex, record, state.captureError);
    }
    if (record.kind == ZIRVOX_KIND_RX || record.kind == ZIRVOX_KIND_TX) {
        if (state.limit != 0 && state.frames >= state.limit)
            return true;
        Frame frame;
        frame.id = record.id;
        frame.extended = (record.flags & ZIRVOX_FLAG_EXTENDED) != 0;
        frame.fd = (record.flags & ZIRVOX_FLAG_FD) != 0;
        frame.brs = (record.flags & ZIRVOX_FLAG_BRS) != 0;
        frame.esi = (record.flags & ZIRVOX_FLAG_ESI) != 0;
        frame.data.assign(record.data, record.data + record.length);
        if (!filtersPass(state, frame.id))
            return true;
        ++state.frames;
        line = frameLine(state, timeText(state, record, true), bus, record.kind == ZIRVOX_KIND_TX, frame);
    } else if (record.kind >= ZIRVOX_KIND_BUS_ERROR && record.kind <= ZIRVOX_KIND_BUS_STATE) {
        line = busEventLine(timeText(state, record, record.kind != ZIRVOX_KIND_BUS_ERROR), bus, record);
    } else {
        return true;
    }
    return writeOutput(line, false);
}

void noteInactive(const OpenBus& bus)
{
    std::fprintf(stderr,
                 "zirvo: note: %s is not activated; frames arrive only on an active bus "
                 "(zirvo config %u:%u --activate, or dump --activate)\n",
                 bus.name().c_str(), bus.device.index, bus.bus);
}

// A bus's followed queue (the library keeps it on the bus across service
// restarts and re-plugs) and the name its lines carry.
struct DumpQueue {
    OpenBus bus;
    zirvo::FollowedQueue queue;
    bool lost = false;     // a device-lost record came, no recovered one yet
    std::size_t index = 0; // among the dumped buses (the capture's interface)
};

std::uint32_t queueFlags(const DumpState& state)
{
    std::uint32_t flags = 0;
    if (!state.rxOnly)
        flags |= ZIRVOX_QUEUE_TX;
    if (state.busEvents)
        flags |= ZIRVOX_QUEUE_BUS_EVENTS;
    return flags;
}

// What a dump reports of its buses' interruptions: each bus's loss and
// recovery come as records of its queue; once every bus is taken up again
// after a loss, "dumping ... again".
//
// The service watch is asked first, so that what it says of the service
// (stopped answering, answers again, restarted) comes before the buses'
// lines.
class Interruptions {
public:
    Interruptions(std::string names, ServiceWatch& watch)
        : m_names(std::move(names)),
          m_watch(watch) { }

    void record(DumpQueue& entry, const ZIRVOX_CanRecord& record, const std::vector<DumpQueue*>& all)
    {
        if (record.kind == ZIRVOX_KIND_DEVICE_LOST || record.kind == ZIRVOX_KIND_RECOVERED)
            m_watch.poll();
        if (record.kind == ZIRVOX_KIND_DEVICE_LOST) {
            if (!entry.lost) {
                entry.lost = true;
                m_pending = true;
            }
            return;
        }
        if (record.kind != ZIRVOX_KIND_RECOVERED)
            return;
        entry.lost = false;
        if ((record.flags & ZIRVOX_RECOVERED_ACTIVATED) != 0)
            std::fprintf(stderr, "zirvo: %s activated again\n", entry.bus.name().c_str());
        if ((record.flags & ZIRVOX_RECOVERED_INACTIVE) != 0)
            noteInactive(entry.bus);
        if (m_pending && std::none_of(all.begin(), all.end(), [](const DumpQueue* q) { return q->lost; })) {
            m_pending = false;
            std::fprintf(stderr, "zirvo: dumping %s again\n", m_names.c_str());
        }
        std::fflush(stderr);
    }

private:
    std::string m_names;
    ServiceWatch& m_watch;
    bool m_pending = false;
};

// Prints what waits in a bus's queue, up to 256 records a call; the number
// of records read (0 when none waited), -1 when the output was closed.
int32_t drain(DumpState& state, DumpQueue& entry, Interruptions& interruptions, const std::vector<DumpQueue*>& all)
{
    ZIRVOX_CanRecord records[256];
    const int32_t n = entry.queue.read(records, std::chrono::milliseconds(0));
    for (int32_t i = 0; i < n; ++i) {
        interruptions.record(entry, records[i], all);
        if (!printRecord(state, entry.bus.name(), entry.index, records[i]))
            return -1;
    }
    return n;
}

// How long a stopping dump goes on printing what its queues still hold.
constexpr std::chrono::seconds kDrainTime{1};

int runDump(const DumpOptions& options)
{
    DumpState state;
    state.log = options.log;
    state.rxOnly = options.rxOnly;
    state.busEvents = !options.noBusEvents;
    state.limit = options.count;
    for (const auto& text : options.filters) {
        std::string error;
        auto filter = parseFilter(text, error);
        if (!filter)
            usageError(error);
        state.filters.push_back(*filter);
    }

    const std::vector<OpenBus> buses = openTargetBuses(options.targets);

    installStopSignals();
    std::string names;
    std::vector<std::string> busNames;
    for (const auto& bus : buses) {
        names += (names.empty() ? "" : ", ") + bus.name();
        busNames.push_back(bus.name());
    }
    DumpCapture capture;
    if (!options.write.empty()) {
        std::string error;
        if (!capture.open(options.write, busNames, error))
            runtimeError(error);
        state.capture = &capture;
    }
    const std::uint32_t flags = queueFlags(state);
    std::vector<std::unique_ptr<DumpQueue>> queues;
    std::vector<DumpQueue*> all;
    for (const auto& bus : buses) {
        queues.push_back(std::make_unique<DumpQueue>(DumpQueue{bus, followOpenBus(bus, options.activate, flags)}));
        queues.back()->index = all.size();
        all.push_back(queues.back().get());
        if (!options.activate && ZIRVO_CAN_Bus_isActivated(bus.handle) != 1)
            noteInactive(bus);
    }
    std::fprintf(stderr, "zirvo: dumping %s (Ctrl-C to stop)\n", names.c_str());
    std::fflush(stderr);

    // Waits on the queues' descriptors in short slices, so that Ctrl-C (a
    // flag raised by the signal handler), the time limit and the look at the
    // service once every ServiceWatch::kInterval all come in time. The
    // library takes the buses up again after a restart or a re-plug; the
    // service watch only says on stderr when the service went away and came
    // back.
    using std::chrono::steady_clock;
    const auto deadline = deadlineAfter(options.seconds);
    ServiceWatch watch;
    auto nextLook = steady_clock::now() + ServiceWatch::kInterval;
    std::vector<pollfd> fds;
    for (const auto& entry : queues)
        fds.push_back(pollfd{entry->queue.fd(), POLLIN, 0});
    Interruptions interruptions(names, watch);
    constexpr std::chrono::milliseconds kCaptureFlush{200};
    auto nextCaptureFlush = steady_clock::now() + kCaptureFlush;
    bool reached = false;
    bool closed = false; // the output's reader went away
    while (!(reached = state.limit != 0 && state.frames >= state.limit)) {
        const auto now = steady_clock::now();
        if (stopRequested() || now >= deadline)
            break;
        if (now >= nextLook) {
            nextLook = now + ServiceWatch::kInterval;
            watch.poll();
            continue;
        }
        if (::poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        for (std::size_t q = 0; q < queues.size() && !closed; ++q)
            if ((fds[q].revents & POLLIN) != 0)
                closed = drain(state, *queues[q], interruptions, all) < 0;
        if (closed || !writeOutput("", true))
            break;
        if (state.capture != nullptr && now >= nextCaptureFlush) {
            // The capture reaches its file at least every kCaptureFlush.
            nextCaptureFlush = now + kCaptureFlush;
            if (!capture.flush(state.captureError))
                break;
        }
    }

    // What is still queued when the dump stops on its time limit or Ctrl-C
    // is printed for up to kDrainTime more, not thrown away; what a closed
    // output, a reached count or a slow output leaves is counted and named.
    std::uint64_t dropped = 0;
    std::uint64_t unshown = 0;
    const auto drainUntil = steady_clock::now() + kDrainTime;
    for (auto& entry : queues) {
        while (!closed && !reached && steady_clock::now() < drainUntil &&
               drain(state, *entry, interruptions, all) > 0) {
            reached = state.limit != 0 && state.frames >= state.limit;
        }
        closed = closed || !writeOutput("", true);
        ZIRVOX_CanRecord rest[256];
        std::int32_t n;
        while ((n = entry->queue.read(rest, std::chrono::milliseconds(0))) > 0)
            unshown += static_cast<std::uint64_t>(n);
        dropped += entry->queue.stats().dropped;
        // Closing a followed queue deactivates the bus when the dump activated it.
        entry->queue.close();
    }
    writeOutput("", true);
    if (state.capture != nullptr) {
        std::string error = state.captureError;
        if (!capture.close(error) || !state.captureError.empty())
            runtimeError(error + " (" + std::to_string(capture.frames()) + " records written before)");
        std::fprintf(stderr, "zirvo: %" PRIu64 " records written to %s\n", capture.frames(), options.write.c_str());
        std::fflush(stderr);
    }
    if (dropped != 0) {
        std::fprintf(stderr, "zirvo: %" PRIu64 " records dropped: the output did not keep up\n", dropped);
        std::fflush(stderr);
    }
    if (unshown != 0 && !reached) {
        std::fprintf(stderr, "zirvo: %" PRIu64 " records were still queued and not shown\n", unshown);
        std::fflush(stderr);
    }

    if (options.count != 0 && !reached && !stopRequested()) {
        const std::uint64_t seen = std::min(state.frames, state.limit);
        runtimeError(std::to_string(seen) + " of " + std::to_string(options.count) +
                     " frames received before the time limit");
    }
    return kExitOk;
}

} // namespace

void addDumpCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<DumpOptions>();
    auto* command = app.add_subcommand(
        "dump", "Show received frames and bus events (all CAN buses of all devices by default)");
    command->add_option("targets", options->targets, "DEVICE:BUS, or DEVICE for all its buses");
    command->add_option("-n,--count", options->count, "Stop after COUNT frames")
        ->check(wholeNumber(0, kNoUpperLimit));
    command->add_option("-t,--time", options->seconds, "Stop after SECONDS")->check(finiteNumber(0, kMaxSeconds));
    command->add_option("-f,--filter", options->filters,
                        "Only identifiers with id & MASK == ID & MASK (ID:MASK, hex), or not (ID~MASK); "
                        "repeat for several");
    auto* log = command->add_flag("-L,--log", options->log, "Log line form: (sec.usec) zirvoD.B 123#DEADBEEF");
    command
        ->add_option("-w,--write", options->write,
                     "Write a capture Wireshark reads instead of lines: FILE.pcap or FILE.pcapng (one interface "
                     "per bus); bus errors and chip states as error frames")
        ->excludes(log);
    command->add_flag("-r,--rx-only", options->rxOnly, "Leave out the bus's own sent frames (TX)");
    command->add_flag("--no-bus-events", options->noBusEvents, "Leave out bus-state and bus-error events");
    command->add_flag("-a,--activate", options->activate,
                      "Activate buses that are not active, and deactivate them again at the end");
    command->callback([options, &action] { action = [options] { return runDump(*options); }; });
}

} // namespace zirvo::tool
