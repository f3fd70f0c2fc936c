// zirvo isotp-recv DEVICE:BUS -s SRC -d DST — receives ISO 15765-2 messages
// and prints each as one line of hex bytes, with the options of isotprecv.
#include "core.h"
#include "isotpcommon.h"
#include "isotpwatch.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>
#include <zirvo.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace zirvo::tool {
namespace {

struct IsoTpRecvOptions {
    std::string target;
    IsoTpTextOptions common;
    bool loop = false;
    std::uint64_t count = 0;
    double seconds = 0;
};

// Shared with the callbacks on the device's events thread; lives until the
// process ends (a delivery under way may outlast deregistration).
struct RecvState {
    std::mutex mutex;
    ReceiveWatch watch{ReceiveWatch::Settings{}}; // guarded by mutex
    void* channel = nullptr;                      // guarded by mutex; our channel
    IsoTpId messageId;                            // guarded by mutex; the identifier the peer sends on
    std::uint64_t limit = 0;                      // 0 = no limit; set before the callbacks run
    bool loop = false;                            // set before the callbacks run
    std::atomic<std::uint64_t> messages{0};
    std::atomic<bool> failed{false}; // a failure that ends the command (not looping)
    Waiter waiter;
};

RecvState& recvState()
{
    static RecvState* const state = new RecvState; // deliberately never freed (see RecvState)
    return *state;
}

// Reports a failed reception.
void reportFailure(RecvState& state, const std::string& failure)
{
    std::fflush(stdout);
    std::fprintf(stderr, "zirvo: reception failed: %s\n", failure.c_str());
    std::fflush(stderr);
    if (!state.loop)
        state.failed.store(true);
}

// CAN frames of the receiving bus: the peer's data frames and our flow control.
extern "C" void onRecvCanEvent(void* event, void*)
{
    const std::optional<WatchedFrame> watched = watchedFrame(event);
    if (!watched)
        return;
    RecvState& state = recvState();
    {
        std::lock_guard lock(state.mutex);
        state.watch.frame(watched->frame, watched->side, WatchClock::now());
    }
    state.waiter.notify();
}

// Completed messages of the DoCAN bus: ours are printed.
extern "C" void onRecvDoCanEvent(void* event, void*)
{
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || ZIRVO_DOCAN_typeEvent(&info) != ZIRVO_DOCAN_EVENT_RX_COMPLETE)
        return;
    RecvState& state = recvState();
    {
        std::lock_guard lock(state.mutex);
        if (!isOurMessage(event, state.channel, state.messageId))
            return;
        state.watch.complete();
        const std::int32_t size = ZIRVO_DOCAN_getEventDataSize(event);
        std::vector<std::uint8_t> data(size > 0 ? static_cast<std::size_t>(size) : 0);
        std::int32_t capacity = size;
        if (size <= 0 || ZIRVO_DOCAN_getEventData(event, data.data(), &capacity) != ZIRVO_OK)
            return;
        const std::uint64_t seen = state.messages.load() + 1;
        if (state.limit != 0 && seen > state.limit)
            return;
        state.messages.store(seen);
        if (!writeOutput(formatData(data, " ") + "\n"))
            return; // the output was closed: the main thread stops
    }
    state.waiter.notify();
}

// How a receiving session ended.
enum class SessionEnd { Done,
                        Stopped,
                        Lost };

// One session on the channel: opened, listened on until the messages are
// all there, a failure ends the command, the time is up, Ctrl-C, or the
// device is lost (its DoCAN queue's failed record with error -1).
SessionEnd receiveSession(const IsoTpBus& bus, const IsoTpSettings& settings,
                          std::chrono::steady_clock::time_point deadline, bool again)
{
    RecvState& state = recvState();
    zirvo::DoCanChannel channel = openIsoTpChannel(bus, settings, false);
    {
        std::lock_guard lock(state.mutex);
        state.channel = channel.handle();
        state.messageId = settings.destination;
    }
    // Failures come from the channel's queue, with the device's error code;
    // it is open before the line below says the channel listens, so that no
    // failure of a transfer started right after that line is missed.
    // What the watch of the frames concludes is only reported when no such
    // record came within a second (card protocols 1 and 2 send none), and
    // never for a transfer the device has reported on already.
    zirvo::DoCanQueue outcomes;
    try {
        outcomes = channel.openQueue();
    } catch (const zirvo::Error& error) {
        runtimeError(std::string("no DoCAN queue: ") + error.lastError());
    }
    IsoTpCallbacks callbacks(bus, onRecvCanEvent, onRecvDoCanEvent);
    std::fprintf(stderr, "zirvo: receiving%s on %s (logical channel %d) from %s, flow control on %s%s\n",
                 again ? " again" : "", bus.can.name().c_str(), channel.logicalChannel(),
                 formatIsoTpId(settings.destination).c_str(), formatIsoTpId(settings.source).c_str(),
                 again ? "" : " (Ctrl-C to stop)");
    std::fflush(stderr);

    ReceiveWatch::Settings watchSettings;
    {
        std::lock_guard lock(state.mutex);
        watchSettings = state.watch.settings();
    }
    // A guess concluded within this time after the device's own report is
    // about the same transfer: the device's report stands alone.
    const auto reportedWindow = std::chrono::milliseconds(settings.nCr) + std::chrono::seconds(3);
    std::optional<WatchClock::time_point> deviceReported;
    std::vector<std::pair<WatchClock::time_point, std::string>> guesses;
    while (true) {
        ZIRVOX_DoCanRecord record{};
        if (outcomes.read(record, {}, std::chrono::milliseconds(50)) == 1 && record.kind == ZIRVOX_DOCAN_FAILED) {
            guesses.clear();
            reportFailure(state, describeReceiveFailure(record.error, watchSettings));
            if (record.error == -1)
                return SessionEnd::Lost;
            deviceReported = WatchClock::now();
        }
        const auto now = WatchClock::now();
        {
            std::lock_guard lock(state.mutex);
            state.watch.check(now);
            for (auto& failure : state.watch.takeFailures())
                if (!deviceReported || now - *deviceReported >= reportedWindow)
                    guesses.emplace_back(now, std::move(failure));
        }
        while (!guesses.empty() && now - guesses.front().first >= std::chrono::seconds(1)) {
            reportFailure(state, guesses.front().second);
            guesses.erase(guesses.begin());
        }
        if ((state.limit != 0 && state.messages.load() >= state.limit) || state.failed.load())
            return SessionEnd::Done;
        if (stopRequested() || std::chrono::steady_clock::now() >= deadline)
            return SessionEnd::Stopped;
    }
}

int runIsoTpRecv(const IsoTpRecvOptions& options)
{
    const Target target = targetArgument(options.target, true);
    const IsoTpArguments args = isoTpArguments(options.common);
    IsoTpBus bus = openIsoTpBus(target, options.target);

    RecvState& state = recvState();
    const IsoTpSettings& settings = args.settings;
    {
        std::lock_guard lock(state.mutex);
        state.watch = ReceiveWatch(ReceiveWatch::Settings{
            settings.source, settings.destination,
            settings.extension ? std::optional<std::uint8_t>(settings.extension->tx) : std::nullopt,
            settings.extension ? std::optional<std::uint8_t>(settings.extension->rx) : std::nullopt,
            std::chrono::milliseconds(settings.nCr), std::chrono::milliseconds(2000)});
        state.loop = options.loop && options.count == 0;
        state.limit = options.count != 0 ? options.count : (options.loop ? 0 : 1);
    }
    installStopSignals();
    const auto deadline = deadlineAfter(options.seconds);
    SessionEnd end = receiveSession(bus, settings, deadline, false);
    // Looping, a lost device is waited for: once it is back (the service
    // restarted, or the device arrived again) and its bus is active, the
    // channel is taken up again.
    while (end == SessionEnd::Lost && state.loop) {
        std::fprintf(stderr, "zirvo: waiting for %s to come back\n", bus.can.name().c_str());
        std::fflush(stderr);
        // Found again by product and serial number: a device that arrives
        // again may have another list index.
        Target again = target;
        again.device.text = deviceName(bus.device.info);
        std::optional<IsoTpBus> back;
        while (!back && !stopRequested() && std::chrono::steady_clock::now() < deadline) {
            try {
                if (ZIRVO_isServiceRunning() == 1)
                    back = openIsoTpBus(again, again.device.text + ":" + std::to_string(*target.bus));
            } catch (const ToolError&) {
                // Not back yet, or its bus not active yet.
            }
            if (!back)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!back) {
            end = SessionEnd::Stopped;
            break;
        }
        bus = *back;
        {
            std::lock_guard lock(state.mutex);
            state.watch = ReceiveWatch(state.watch.settings());
        }
        end = receiveSession(bus, settings, deadline, true);
    }
    const bool reached = end == SessionEnd::Done;
    std::fflush(stdout);
    if (state.failed.load())
        return kExitFailure;
    if (!reached && !stopRequested()) {
        const std::uint64_t seen = state.messages.load();
        if (seen == 0)
            runtimeError("no message within " + secondsText(options.seconds) + " s");
        runtimeError(std::to_string(seen) + " of " + std::to_string(state.limit) + " messages within " +
                     secondsText(options.seconds) + " s");
    }
    return kExitOk;
}

} // namespace

void addIsoTpRecvCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<IsoTpRecvOptions>();
    auto* command = app.add_subcommand(
        "isotp-recv", "Receive ISO 15765-2 messages and print each as a line of hex bytes");
    command->add_option("target", options->target, "DEVICE:BUS")->required();
    addIsoTpAddressOptions(*command, options->common, false);
    command->add_option("-b,--block-size", options->common.blockSize,
                        "Block size of our flow control (hex, default 0 = no limit)");
    command->add_option("-m,--stmin", options->common.stMin,
                        "STmin of our flow control (hex: 00-7F ms, F1-F9 100-900 us; default 0)");
    command->add_flag("-l,--loop", options->loop, "Keep receiving (default: exit after one message)");
    command->add_option("-n,--count", options->count, "Exit after COUNT messages")->check(wholeNumber(1, kNoUpperLimit));
    command->add_option("-t,--time", options->seconds, "Give up after SECONDS (exit 1 when messages are missing)")
        ->check(finiteNumber(0, kMaxSeconds));
    command->callback([options, &action] { action = [options] { return runIsoTpRecv(*options); }; });
}

} // namespace zirvo::tool
