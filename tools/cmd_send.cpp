// zirvo send DEVICE:BUS FRAME — sends one frame (123#DEADBEEF, 1F334455#,
// 123##1AABBCC for CAN FD).
#include "core.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

namespace zirvo::tool {
namespace {

struct SendOptions {
    std::string target;
    std::string frame;
    bool verbose = false;
};

int runSend(const SendOptions& options) {
    const Target target = targetArgument(options.target, true);
    const Frame frame = frameArgument(options.frame);
    const OpenBus bus = openBus(openDevice(target.device), *target.bus);

    LibraryFrame libraryFrame(frame);
    const int32_t code = ZIRVO_CAN_sendFrame(bus.handle, libraryFrame.handle());
    if (code != ZIRVO_OK) {
        std::string hint;
        if (code == ZIRVO_ERR_BUS_STATUS_1)
            hint = " (activate it: zirvo config " + options.target + " --activate)";
        runtimeError("sending " + formatFrame(frame) + " on " + bus.name() + " failed: " +
                     describeCode(code) + hint);
    }
    if (options.verbose) std::printf("%s %s\n", bus.name().c_str(), formatFrame(frame).c_str());
    return kExitOk;
}

}  // namespace

void addSendCommand(CLI::App& app, Action& action) {
    auto options = std::make_shared<SendOptions>();
    auto* command = app.add_subcommand("send", "Send one CAN or CAN FD frame");
    command->add_option("target", options->target, "DEVICE:BUS")->required();
    command->add_option("frame", options->frame,
                        "123#DEADBEEF (standard id: 3 hex digits), 1F334455#11.22 (extended: 8), "
                        "123##1AABBCC (CAN FD; the digit after ## is 1 BRS, 2 ESI, 3 both)")
        ->required();
    command->add_flag("-v,--verbose", options->verbose, "Print the frame sent");
    command->callback([options, &action] { action = [options] { return runSend(*options); }; });
}

}  // namespace zirvo::tool
