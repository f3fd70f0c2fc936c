// zirvo isotp-send DEVICE:BUS -s SRC -d DST — sends ISO 15765-2 messages
// (hex bytes from stdin, or -D LEN counting bytes) and waits for each
// transfer to end, with the options of isotpsend.
#include "core.h"
#include "isotpcommon.h"
#include "isotpwatch.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>
#include <zirvo.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

namespace zirvo::tool {
namespace {

struct IsoTpSendOptions {
    std::string target;
    IsoTpTextOptions common;
    std::size_t dataLength = 0;
    unsigned count = 1;
    std::uint64_t gapMicros = 0;
    double seconds = 10;
    bool verbose = false;
};

// Shared with the callbacks on the device's events thread; lives until the
// process ends (a delivery under way may outlast deregistration).
struct SendState {
    std::mutex mutex;
    SendWatch watch{SendWatch::Settings{}}; // guarded by mutex
    void* channel = nullptr;                // guarded by mutex; our channel, whose type-1 events count
    IsoTpId messageId;                      // guarded by mutex; the identifier our frames go out on
    Waiter waiter;
};

SendState& sendState()
{
    static SendState* const state = new SendState; // deliberately never freed (see SendState)
    return *state;
}

// CAN frames of the sender's bus: our data frames and the flow control we get.
extern "C" void onSendCanEvent(void* event, void*)
{
    const std::optional<WatchedFrame> watched = watchedFrame(event);
    if (!watched)
        return;
    SendState& state = sendState();
    {
        std::lock_guard lock(state.mutex);
        state.watch.frame(watched->frame, watched->side, WatchClock::now());
    }
    state.waiter.notify();
}

// Completed messages of the DoCAN bus: ours is the confirmation of the transfer.
extern "C" void onSendDoCanEvent(void* event, void*)
{
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || ZIRVO_DOCAN_typeEvent(&info) != ZIRVO_DOCAN_EVENT_TX_COMPLETE)
        return;
    SendState& state = sendState();
    {
        std::lock_guard lock(state.mutex);
        if (!isOurMessage(event, state.channel, state.messageId))
            return;
        state.watch.complete();
    }
    state.waiter.notify();
}

std::vector<std::uint8_t> readMessageFromStdin()
{
    // Hex text of the largest message with generous room for blanks.
    constexpr std::size_t kMaxText = 16 * kMaxIsoTpMessage;
    std::string text;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        text.append(buffer, got);
        if (text.size() > kMaxText)
            usageError("the message on stdin is longer than " +
                       std::to_string(kMaxIsoTpMessage) + " bytes");
    }
    std::string error;
    auto message = parseHexMessage(text, error);
    if (!message)
        usageError("stdin: " + error);
    return *message;
}

int runIsoTpSend(const IsoTpSendOptions& options, bool lengthGiven)
{
    const Target target = targetArgument(options.target, true);
    const IsoTpArguments args = isoTpArguments(options.common);
    if (lengthGiven && (options.dataLength == 0 || options.dataLength > kMaxIsoTpMessage))
        usageError("-D: the length must be 1 to " + std::to_string(kMaxIsoTpMessage) + " bytes");
    const std::vector<std::uint8_t> message =
        lengthGiven ? countingMessage(options.dataLength) : readMessageFromStdin();

    // The service waits -t for each flow control (N_Bs), and 1 s at most for
    // the confirmation of each frame (N_As).
    IsoTpSettings settings = args.settings;
    settings.nBs = timeoutMillis(options.seconds);
    settings.nAs = std::min<std::uint16_t>(1000, settings.nBs);

    IsoTpBus bus = openIsoTpBus(target, options.target);
    SendState& state = sendState();
    {
        std::lock_guard lock(state.mutex);
        state.watch = SendWatch(SendWatch::Settings{
            settings.source, settings.destination,
            settings.extension ? std::optional<std::uint8_t>(settings.extension->rx) : std::nullopt,
            singleFrameCapacity(settings.txDl, settings.extension.has_value()),
            std::chrono::milliseconds(settings.nAs), std::chrono::milliseconds(settings.nBs),
            std::chrono::milliseconds(2000)});
    }
    installStopSignals();
    zirvo::DoCanChannel channel = openIsoTpChannel(bus, settings, true);
    {
        std::lock_guard lock(state.mutex);
        state.channel = channel.handle();
        state.messageId = settings.source;
    }
    IsoTpCallbacks callbacks(bus, onSendCanEvent, onSendDoCanEvent);
    // The channel's outcomes: the device's own word on each transfer.
    void* const queueHandle = ZIRVOX_DOCAN_Queue_open(channel.handle(), 0, 0);
    if (queueHandle == nullptr)
        runtimeError(std::string("no DoCAN queue: ") + ZIRVO_getLastErrorString());
    const zirvo::DoCanQueue outcomes(queueHandle);
    SendWatch::Settings watchSettings;
    {
        std::lock_guard lock(state.mutex);
        watchSettings = state.watch.settings();
    }
    if (options.verbose) {
        std::fprintf(stderr, "zirvo: sending on %s (logical channel %d) from %s to %s\n", bus.can.name().c_str(),
                     channel.logicalChannel(), formatIsoTpId(settings.source).c_str(),
                     formatIsoTpId(settings.destination).c_str());
        std::fflush(stderr);
    }

    const std::string line = formatData(message, " ");
    for (unsigned i = 0; i < options.count; ++i) {
        if (i > 0 && options.gapMicros > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(options.gapMicros));
        if (stopRequested())
            runtimeError("interrupted after " + std::to_string(i) + " of " +
                         std::to_string(options.count) + " messages");
        {
            std::lock_guard lock(state.mutex);
            state.watch.start(message.size(), WatchClock::now());
        }
        const int32_t code =
            ZIRVO_DOCAN_Channel_send(channel.handle(), static_cast<std::uint32_t>(message.size()), message.data());
        if (code != ZIRVO_OK)
            runtimeError("sending a message of " + std::to_string(message.size()) + " bytes on " +
                         bus.can.name() + " failed: " + describeCode(code));
        // The transfer ends with the queue's record (sent, or failed with the
        // device's error code). The watch of the frames stands in where the
        // device reports no failure: its verdict counts only once a further
        // second has brought no record.
        std::optional<ZIRVOX_DoCanRecord> outcome;
        std::optional<WatchClock::time_point> watchEnded;
        while (!outcome) {
            ZIRVOX_DoCanRecord record{};
            if (outcomes.read(record, {}, std::chrono::milliseconds(100)) == 1 &&
                (record.kind == ZIRVOX_DOCAN_SENT || record.kind == ZIRVOX_DOCAN_FAILED)) {
                outcome = record;
                break;
            }
            if (stopRequested())
                runtimeError("interrupted before the transfer of message " + std::to_string(i + 1) + " ended");
            const auto now = WatchClock::now();
            std::lock_guard lock(state.mutex);
            if (!watchEnded && state.watch.ended(now))
                watchEnded = now;
            if (watchEnded && (state.watch.succeeded() || now - *watchEnded >= std::chrono::seconds(1)))
                break;
        }
        std::string failure;
        if (outcome) {
            if (outcome->kind == ZIRVOX_DOCAN_FAILED)
                failure = describeSendFailure(outcome->error, watchSettings, message.size());
        } else {
            std::lock_guard lock(state.mutex);
            if (!state.watch.succeeded())
                failure = state.watch.failure();
        }
        if (!failure.empty())
            runtimeError("transfer of " + std::to_string(message.size()) + " bytes from " +
                         formatIsoTpId(settings.source) + " to " + formatIsoTpId(settings.destination) +
                         " failed: " + failure);
        if (options.verbose)
            writeOutput(line + "\n"); // a closed output stops the next message, as Ctrl-C does
    }
    return kExitOk;
}

} // namespace

void addIsoTpSendCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<IsoTpSendOptions>();
    auto* command = app.add_subcommand(
        "isotp-send",
        "Send ISO 15765-2 messages (hex bytes from stdin, e.g. '22 F1 90') and wait for each transfer to end");
    command->add_option("target", options->target, "DEVICE:BUS")->required();
    addIsoTpAddressOptions(*command, options->common, true);
    auto* length = command->add_option("-D,--data-length", options->dataLength,
                                       "Send LEN bytes counting up from 00 instead of reading stdin");
    command->add_option("-l,--count", options->count, "Send the message NUM times (default 1)")
        ->check(wholeNumber(1, std::numeric_limits<unsigned>::max()));
    command->add_option("-g,--gap", options->gapMicros, "Wait USECS microseconds between messages")
        ->check(wholeNumber(0, static_cast<std::uint64_t>(kMaxSeconds) * 1000000));
    command->add_option("-t,--timeout", options->seconds,
                        "Seconds to wait for each flow control (N_Bs, default 10); frames must be "
                        "acknowledged within 1 s (N_As)")
        ->check(finiteNumber(0, kMaxSeconds, true));
    command->add_flag("-v,--verbose", options->verbose, "Print each message sent (and the channel used, on stderr)");
    command->callback([options, length, &action] {
        const bool lengthGiven = length->count() > 0;
        action = [options, lengthGiven] { return runIsoTpSend(*options, lengthGiven); };
    });
}

} // namespace zirvo::tool
