// zirvo monitor — device arrivals and removals as the service reports them.
#include "core.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/time.h>

namespace zirvo::tool {
namespace {

struct MonitorOptions {
    std::uint64_t count = 0;
    double seconds = 0;
};

// Shared with the callback on the master events thread; lives until the
// process ends (a delivery under way may outlast deregistration).
struct MonitorState {
    std::uint64_t limit = 0;
    std::atomic<std::uint64_t> events{0};
    Waiter waiter;
};

std::string clockText()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(now.tv_usec / 1000));
    return buffer;
}

void onDeviceEvent(const zirvo::DeviceEvent& event, MonitorState* state)
{
    if (!event.isDeviceEvent())
        return;
    const auto [product, serial] = event.names();
    const char* what = "event";
    switch (event.subtype()) {
    case ZIRVO_CO_ARRIVAL: what = "arrival"; break;
    case ZIRVO_CO_REMOVAL: what = "removal"; break;
    case ZIRVO_CO_EVENT10: what = "event10"; break;
    default: break;
    }
    const std::uint64_t seen = state->events.fetch_add(1) + 1;
    if (state->limit != 0 && seen > state->limit)
        return;
    char line[192];
    std::snprintf(line, sizeof line, "(%s) %-8s %s/%s\n", clockText().c_str(), what, product.c_str(), serial.c_str());
    if (!writeOutput(line)) {
        state->waiter.notify();
        return;
    }
    if (seen == state->limit)
        state->waiter.notify();
}

int runMonitor(const MonitorOptions& options)
{
    static MonitorState* state = new MonitorState; // deliberately never freed (see MonitorState)
    state->limit = options.count;
    installStopSignals();
    requireService(); // connects the master channel, whose events pipe carries the reports
    zirvo::Subscription subscription =
        zirvo::subscribeDevices([](const zirvo::DeviceEvent& event) { onDeviceEvent(event, state); });
    std::fprintf(stderr, "zirvo: monitoring device arrivals and removals (Ctrl-C to stop)\n");
    std::fflush(stderr);

    // Polling the service also reconnects the master channel after a
    // restart, and with it the events pipe; nothing else to take up again.
    ServiceWatch watch;
    const bool reached = listenUntil(
        state->waiter, [] { return state->limit != 0 && state->events.load() >= state->limit; },
        deadlineAfter(options.seconds), watch, [](ServiceWatch::Change) {});
    subscription.reset();
    std::fflush(stdout);
    if (options.count != 0 && !reached && !stopRequested()) {
        runtimeError(std::to_string(std::min(state->events.load(), state->limit)) + " of " +
                     std::to_string(options.count) + " device events before the time limit");
    }
    return kExitOk;
}

} // namespace

void addMonitorCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<MonitorOptions>();
    auto* command = app.add_subcommand("monitor", "Show device arrivals and removals");
    command->add_option("-n,--count", options->count, "Stop after COUNT device events")
        ->check(wholeNumber(0, kNoUpperLimit));
    command->add_option("-t,--time", options->seconds, "Stop after SECONDS")->check(finiteNumber(0, kMaxSeconds));
    command->callback([options, &action] { action = [options] { return runMonitor(*options); }; });
}

} // namespace zirvo::tool
