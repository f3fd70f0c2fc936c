// zirvo dump — received CAN frames and bus events, one line each.
//
// Default line:  (device time) zirvoD.B  RX|TX  ID  CAN|FD [BRS] [ESI]  [LEN]  DATA
//                the device time is the event's time stamp read as microseconds
//                (velmorad counts them from its start)
// With -L:       (host time sec.usec) zirvoD.B 123#DEADBEEF   (log line form)
// Bus events:    (time) zirvoD.B  BUS-STATE  chip C  load L  error 0xEE  (and BUS-ERROR, CHIP-STATE)
#include "core.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/time.h>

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
};

// Shared by every callback of one dump. Read-only after setup except the
// atomic counter and the waiter; lives until the process ends because a
// delivery already under way may still reach it after deregistration.
struct DumpState {
    std::vector<IdFilter> filters;
    bool log = false;
    bool rxOnly = false;
    bool busEvents = true;
    std::uint64_t limit = 0;
    std::atomic<std::uint64_t> frames{0};
    Waiter waiter;
};

struct BusContext {
    DumpState* state;
    std::string name;
};

std::string timeText(const DumpState& state, const ZIRVO_EventInfo& info, bool hasTimestamp) {
    char buffer[64];
    if (state.log) {
        timeval now{};
        gettimeofday(&now, nullptr);
        std::snprintf(buffer, sizeof buffer, "(%lld.%06ld)", static_cast<long long>(now.tv_sec),
                      static_cast<long>(now.tv_usec));
    } else if (!hasTimestamp) {
        std::snprintf(buffer, sizeof buffer, "(%13s)", "-");
    } else {
        std::snprintf(buffer, sizeof buffer, "(%6" PRIu64 ".%06" PRIu64 ")", info.timestamp / 1000000,
                      info.timestamp % 1000000);
    }
    return buffer;
}

bool filtersPass(const DumpState& state, std::uint32_t id) {
    if (state.filters.empty()) return true;
    for (const auto& filter : state.filters)
        if (filter.passes(id)) return true;
    return false;
}

std::string frameLine(const DumpState& state, const std::string& time, const std::string& bus,
                      int type, const Frame& frame) {
    if (state.log) return time + " " + bus + " " + formatFrame(frame) + "\n";
    std::string flags = frame.fd ? "FD" : "CAN";
    if (frame.brs) flags += " BRS";
    if (frame.esi) flags += " ESI";
    char head[160];
    std::snprintf(head, sizeof head, "%s %s  %s  %8s  %-10s %s  ", time.c_str(), bus.c_str(),
                  type == 1 ? "TX" : "RX", formatId(frame.id, frame.extended).c_str(), flags.c_str(),
                  (frame.fd ? "[" + std::string(frame.data.size() < 10 ? "0" : "") +
                                  std::to_string(frame.data.size()) + "]"
                            : "[" + std::to_string(frame.data.size()) + "] ")
                      .c_str());
    return head + formatData(frame.data, " ") + "\n";
}

std::string busEventLine(const std::string& time, const std::string& bus, int type,
                         const ZIRVO_CAN_BusState* busState) {
    const unsigned chip = ZIRVO_CAN_Event_chipState(busState);
    const unsigned load = ZIRVO_CAN_Event_busLoad(busState);
    const unsigned error = ZIRVO_CAN_Event_busError(busState);
    char line[160];
    switch (type) {
    case 3: std::snprintf(line, sizeof line, "%s %s  BUS-ERROR   error 0x%02X\n", time.c_str(), bus.c_str(), error); break;
    case 4: std::snprintf(line, sizeof line, "%s %s  CHIP-STATE  chip %u\n", time.c_str(), bus.c_str(), chip); break;
    default:
        std::snprintf(line, sizeof line, "%s %s  BUS-STATE   chip %u  load %u  error 0x%02X\n",
                      time.c_str(), bus.c_str(), chip, load, error);
        break;
    }
    return line;
}

// Runs on the device's events thread.
extern "C" void onCanEvent(void* event, void* context) {
    auto* bus = static_cast<BusContext*>(context);
    DumpState& state = *bus->state;
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || info.kind != 3) return;
    const int type = ZIRVO_CAN_typeEvent(&info);
    std::string line;
    if (type == 1 || type == 2) {
        if (type == 1 && state.rxOnly) return;
        const Frame frame = readFrame(ZIRVO_CAN_Event_frame(event));
        if (!filtersPass(state, frame.id)) return;
        const std::uint64_t seen = state.frames.fetch_add(1) + 1;
        if (state.limit != 0 && seen > state.limit) return;
        line = frameLine(state, timeText(state, info, true), bus->name, type, frame);
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        if (seen == state.limit) state.waiter.notify();
    } else if (type >= 3 && type <= 5) {
        if (!state.busEvents) return;
        line = busEventLine(timeText(state, info, type != 3), bus->name, type,
                            ZIRVO_CAN_getEventBusInfo(event));
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

// A bus being dumped. `activatedHere`: this dump activated it, so it
// activates it again after a service restart and deactivates it at the end.
// `resuming`: the service came back and the bus is not taken up again yet.
struct DumpBus {
    OpenBus bus;
    BusContext* context;
    bool activatedHere = false;
    bool resuming = false;
};

void noteInactive(const OpenBus& bus) {
    std::fprintf(stderr,
                 "zirvo: note: %s is not activated; frames arrive only on an active bus "
                 "(zirvo config %u:%u --activate, or dump --activate)\n",
                 bus.name().c_str(), bus.device.index, bus.bus);
}

// Takes a bus up again after the service came back: finds it again (its
// handles change when the library made a new device), asks it once, which
// reconnects the device's events pipe, and activates it again when this dump
// had activated it (a restarted service starts with inactive buses).
// Returns false when it should be tried again at the next poll.
bool resume(DumpBus& entry) {
    OpenBus& bus = entry.bus;
    void* device = ZIRVO_getDeviceBySN(bus.device.info.productNumber, bus.device.info.serialNumber);
    void* handle = device ? ZIRVO_CAN_getBusByHardwareId(device, static_cast<int32_t>(bus.bus)) : nullptr;
    if (!handle) return false;
    if (handle != bus.handle) {
        ZIRVO_CAN_deregisterCallback(bus.handle, onCanEvent);
        ZIRVO_CAN_registerCallback(handle, onCanEvent, entry.context);
        bus.device.handle = device;
        bus.handle = handle;
    }
    std::uint32_t termination = 0;
    if (ZIRVO_CAN_Bus_getTermination(handle, &termination) != ZIRVO_OK) return false;
    if (ZIRVO_CAN_Bus_isActivated(handle) == 1) return true;
    if (!entry.activatedHere) {
        noteInactive(bus);
        return true;
    }
    if (ZIRVO_CAN_Bus_activate(handle) != ZIRVO_OK) return false;
    std::fprintf(stderr, "zirvo: %s activated again\n", bus.name().c_str());
    return true;
}

int runDump(const DumpOptions& options) {
    static DumpState* const state = new DumpState;  // deliberately never freed (see DumpState)
    state->log = options.log;
    state->rxOnly = options.rxOnly;
    state->busEvents = !options.noBusEvents;
    state->limit = options.count;
    for (const auto& text : options.filters) {
        std::string error;
        auto filter = parseFilter(text, error);
        if (!filter) usageError(error);
        state->filters.push_back(*filter);
    }

    std::vector<Target> targets;
    for (const auto& text : options.targets) targets.push_back(targetArgument(text, false));
    std::vector<OpenBus> buses;
    if (targets.empty()) {
        const auto devices = listDevices();
        if (devices.empty()) runtimeError("the service has no device");
        for (std::size_t i = 0; i < devices.size(); ++i) {
            DeviceRef ref;
            ref.kind = DeviceRef::Kind::Index;
            ref.index = static_cast<unsigned>(i);
            ref.text = std::to_string(i);
            const OpenDevice device = openDevice(ref);
            const int32_t count = ZIRVO_CAN_getBusCount(device.handle);
            for (int32_t b = 0; b < count; ++b) buses.push_back(openBus(device, static_cast<unsigned>(b)));
        }
        if (buses.empty()) runtimeError("no device has a CAN bus");
    } else {
        for (const auto& target : targets)
            for (auto& bus : openBuses(target)) buses.push_back(std::move(bus));
    }

    installStopSignals();
    std::vector<DumpBus> dumped;
    std::string names;
    static std::vector<BusContext*>* contexts = new std::vector<BusContext*>;  // never freed, as DumpState
    for (const auto& bus : buses) {
        DumpBus entry{bus, new BusContext{state, bus.name()}};
        contexts->push_back(entry.context);
        ZIRVO_CAN_registerCallback(bus.handle, onCanEvent, entry.context);
        names += (names.empty() ? "" : ", ") + bus.name();
        if (ZIRVO_CAN_Bus_isActivated(bus.handle) != 1) {
            if (options.activate) {
                const int32_t code = ZIRVO_CAN_Bus_activate(bus.handle);
                if (code != ZIRVO_OK)
                    runtimeError(bus.name() + " could not be activated: " + describeCode(code));
                entry.activatedHere = true;
            } else {
                noteInactive(bus);
            }
        }
        dumped.push_back(entry);
    }
    std::fprintf(stderr, "zirvo: dumping %s (Ctrl-C to stop)\n", names.c_str());
    std::fflush(stderr);

    // After the service came back, each bus is taken up again until it
    // answers. Meanwhile every bus is asked something once per poll: the
    // service may also close a device's pipes while it keeps running, and
    // only a request opens them again.
    ServiceWatch watch;
    bool resumed = true;
    const bool reached = listenUntil(
        state->waiter, [&] { return state->limit != 0 && state->frames.load() >= state->limit; },
        deadlineAfter(options.seconds), watch, [&](ServiceWatch::Change change) {
            if (change == ServiceWatch::Change::Back) {
                for (auto& entry : dumped) entry.resuming = true;
                resumed = false;
            }
            if (!watch.running()) return;
            bool all = true;
            for (auto& entry : dumped) {
                if (entry.resuming) entry.resuming = !resume(entry);
                else ZIRVO_CAN_Bus_isActivated(entry.bus.handle);
                all = all && !entry.resuming;
            }
            if (all && !resumed) {
                resumed = true;
                std::fprintf(stderr, "zirvo: dumping %s again\n", names.c_str());
                std::fflush(stderr);
            }
        });

    for (const auto& entry : dumped) ZIRVO_CAN_deregisterCallback(entry.bus.handle, onCanEvent);
    for (const auto& entry : dumped)
        if (entry.activatedHere) ZIRVO_CAN_Bus_deactivate(entry.bus.handle, 0);
    std::fflush(stdout);

    if (options.count != 0 && !reached && !stopRequested()) {
        const std::uint64_t seen = std::min(state->frames.load(), state->limit);
        runtimeError(std::to_string(seen) + " of " + std::to_string(options.count) +
                     " frames received before the time limit");
    }
    return kExitOk;
}

}  // namespace

void addDumpCommand(CLI::App& app, Action& action) {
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
    command->add_flag("-L,--log", options->log, "Log line form: (sec.usec) zirvoD.B 123#DEADBEEF");
    command->add_flag("-r,--rx-only", options->rxOnly, "Leave out the bus's own sent frames (TX)");
    command->add_flag("--no-bus-events", options->noBusEvents, "Leave out bus-state and bus-error events");
    command->add_flag("-a,--activate", options->activate,
                      "Activate buses that are not active, and deactivate them again at the end");
    command->callback([options, &action] { action = [options] { return runDump(*options); }; });
}

}  // namespace zirvo::tool
