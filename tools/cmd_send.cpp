// zirvo send DEVICE:BUS FRAME — sends one frame (123#DEADBEEF, 1F334455#,
// 123##1AABBCC for CAN FD), or starts / stops a periodic message in one of
// the bus's periodic slots.
#include "core.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>
#include <memory>

namespace zirvo::tool {
namespace {

// A bus has periodic slots 0 to 15.
constexpr unsigned kPeriodicSlots = 16;

// CLI11 writes into these fields while it parses, and runSend reads them afterwards. The -1 in
// stopSlot means that --stop was not given: the option's check admits 0 to 15, so a value from 0
// up is a request to stop.
struct SendOptions {
    std::string target;
    std::string frame;
    std::uint32_t periodMs = 0;
    unsigned slot = 0;
    int stopSlot = -1;
    bool verbose = false;
};

// Returns an empty string for other codes, so that callers can append the result to their message
// without a test.
std::string hintFor(int32_t code, const std::string& target)
{
    if (code == ZIRVO_ERR_BUS_STATUS_1)
        return " (activate it: zirvo config " + target + " --activate)";
    return "";
}

// Takes one of three paths: stop a slot, start a periodic message, or send once. The usage checks
// stand before openDevice, so a contradictory command line is reported without opening a device.
int runSend(const SendOptions& options, bool periodGiven)
{
    const Target target = targetArgument(options.target, true);
    const bool stopping = options.stopSlot >= 0;
    if (stopping && !options.frame.empty())
        usageError("--stop takes no frame");
    if (!stopping && options.frame.empty())
        usageError("the frame to send is missing (for example 123#DEADBEEF)");
    // Stopping needs no frame data, but the library call still takes a frame handle, so a default
    // frame stands in for it below.
    const Frame frame = stopping ? Frame{} : frameArgument(options.frame);
    const OpenBus bus = openBus(openDevice(target.device), *target.bus);
    const zirvo::Frame library = stopping ? zirvo::Frame() : libraryFrame(frame);

    if (stopping) {
        // The same call starts and stops a slot: the argument after the slot number is 0 here and
        // 1 when starting. The period is 0 because nothing is to run.
        const int32_t code = ZIRVO_CAN_Bus_sendPeriodic(bus.handle, library.handle(), options.stopSlot, 0, 0);
        if (code != ZIRVO_OK)
            runtimeError("stopping periodic slot " + std::to_string(options.stopSlot) + " on " + bus.name() +
                         " failed: " + describeCode(code));
        if (options.verbose)
            std::printf("%s periodic slot %d stopped\n", bus.name().c_str(), options.stopSlot);
        return kExitOk;
    }
    if (periodGiven) {
        // The casts keep their values because the option checks cap the slot at 15 and the period
        // at the largest int32_t.
        const int32_t code = ZIRVO_CAN_Bus_sendPeriodic(bus.handle, library.handle(),
                                                        static_cast<int32_t>(options.slot), 1,
                                                        static_cast<int32_t>(options.periodMs));
        if (code != ZIRVO_OK)
            runtimeError("starting " + formatFrame(frame) + " every " + std::to_string(options.periodMs) +
                         " ms on " + bus.name() + " failed: " + describeCode(code) + hintFor(code, options.target));
        if (options.verbose)
            std::printf("%s %s every %u ms (slot %u)\n", bus.name().c_str(), formatFrame(frame).c_str(),
                        options.periodMs, options.slot);
        return kExitOk;
    }
    const int32_t code = ZIRVO_CAN_sendFrame(bus.handle, library.handle());
    if (code != ZIRVO_OK)
        runtimeError("sending " + formatFrame(frame) + " on " + bus.name() + " failed: " + describeCode(code) +
                     hintFor(code, options.target));
    if (options.verbose)
        std::printf("%s %s\n", bus.name().c_str(), formatFrame(frame).c_str());
    return kExitOk;
}

} // namespace

void addSendCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<SendOptions>();
    auto* command = app.add_subcommand("send", "Send one CAN or CAN FD frame, or start / stop a periodic one");
    command->add_option("target", options->target, "DEVICE:BUS")->required();
    command->add_option("frame", options->frame,
                        "123#DEADBEEF (standard id: 3 hex digits), 1F334455#11.22 (extended: 8), "
                        "123##1AABBCC (CAN FD; the digit after ## is 1 BRS, 2 ESI, 3 both)");
    // A period of 0 is refused here, and the upper bound is what lets runSend cast the value to
    // int32_t.
    auto* period = command->add_option("-p,--period", options->periodMs,
                                       "Send the frame every MS milliseconds until stopped")
                       ->check(wholeNumber(1, std::numeric_limits<std::int32_t>::max()));
    auto* slot = command->add_option("--slot", options->slot, "Periodic slot 0-15 (default 0)")
                     ->check(wholeNumber(0, kPeriodicSlots - 1))
                     ->needs(period);
    auto* stop = command->add_option("--stop", options->stopSlot, "Stop the periodic message of slot SLOT (0-15)")
                     ->check(wholeNumber(0, kPeriodicSlots - 1));
    // With these two exclusions CLI11 refuses a mix of starting and stopping, so runSend need not
    // decide which one wins.
    stop->excludes(period);
    stop->excludes(slot);
    command->add_flag("-v,--verbose", options->verbose, "Print what was done");
    command->callback([options, period, &action] {
        // The count is known only once parsing is done, hence it is read inside the callback. The
        // action copies the flag and the shared pointer, which keeps the options alive after this
        // function has returned.
        const bool periodGiven = period->count() > 0;
        action = [options, periodGiven] { return runSend(*options, periodGiven); };
    });
}

} // namespace zirvo::tool
