// zirvo config DEVICE:BUS — sets speed, data speed, clock, mode, termination
// and acknowledge, activates or deactivates the bus, and shows its settings.
#include "core.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>

namespace zirvo::tool {
namespace {

// Adds the config subcommand and carries it out on one CAN bus. Parsing fills the option texts,
// parseSettings turns them into typed values, and runConfig then opens the bus, sends one request
// for each value given and prints what the bus reports. A text left empty means the option was not
// given, and that setting is not touched. The order of the requests matters: deactivation comes
// first, the settings follow, and activation is last.
struct ConfigOptions {
    std::string target;
    std::string speed;
    std::string dataSpeed;
    std::string clock;
    std::string mode;
    std::string termination;
    std::string ack;
    bool activate = false;
    bool deactivate = false;
    bool busOn = false;
    bool quiet = false;
};

// An empty optional means "leave as it is", which differs from a zero: termination text "0" is
// stored as 0 and sent, while no termination option sends nothing.
struct Settings {
    std::optional<std::uint32_t> speed, dataSpeed, clock, termination;
    std::optional<std::int32_t> mode;
    std::optional<bool> ack;
};

// Every value is checked before the first request, so that a typo changes nothing.
Settings parseSettings(const ConfigOptions& options)
{
    Settings settings;
    std::string error;
    // Shared by the three rates: empty text gives nullopt without an error, "500k" gives 500000,
    // and a bad text is reported with the name of the option it came from.
    auto rate = [&](const std::string& text, const char* what) -> std::optional<std::uint32_t> {
        if (text.empty())
            return std::nullopt;
        auto value = parseBitRate(text, error);
        if (!value)
            usageError(std::string(what) + ": " + error);
        return value;
    };
    settings.speed = rate(options.speed, "speed");
    settings.dataSpeed = rate(options.dataSpeed, "data speed");
    settings.clock = rate(options.clock, "clock");
    if (!options.termination.empty()) {
        auto value = parseUnsigned(options.termination, error);
        if (!value)
            usageError("termination: " + error);
        settings.termination = value;
    }
    // The names become the numbers 1, 2 and 4, and other text is read as a number, so
    // "listen-only", "2" and "0x2" all give 2. Names and numbers then meet the same check, which
    // takes one mode at a time: 3 is refused, not read as 1 and 2 combined.
    if (!options.mode.empty()) {
        std::optional<std::uint32_t> value;
        if (options.mode == "normal")
            value = 1;
        else if (options.mode == "listen-only" || options.mode == "listen")
            value = 2;
        else if (options.mode == "loopback")
            value = 4;
        else
            value = parseUnsigned(options.mode, error);
        if (!value || (*value != 1 && *value != 2 && *value != 4))
            usageError("mode '" + options.mode + "' is not normal (1), listen-only (2) or loopback (4)");
        // The value is 1, 2 or 4 here, so the change to a signed type cannot alter it.
        settings.mode = static_cast<std::int32_t>(*value);
    }
    if (!options.ack.empty()) {
        auto value = parseSwitch(options.ack, error);
        if (!value)
            usageError("acknowledge: " + error);
        settings.ack = value;
    }
    return settings;
}

// Names of the values velmorad reports (see service/README.md).
const char* stateName(int32_t state)
{
    switch (state) {
    case 1: return "error active";
    case 2: return "error passive";
    case 3: return "bus off";
    default: return "unavailable";
    }
}

// Matches single modes only; a value such as 3 or 0 reads "unknown", and showBus prints the number
// beside the name.
const char* modeName(int32_t mode)
{
    switch (mode) {
    case 1: return "normal";
    case 2: return "listen-only";
    case 4: return "loopback";
    default: return "unknown";
    }
}

// Turns a failed request into a runtime error that names the step and the bus, in the form
// "setting the speed of BUS failed: reason"; ZIRVO_OK passes silently.
void check(const OpenBus& bus, const char* what, int32_t code)
{
    if (code != ZIRVO_OK)
        runtimeError(std::string(what) + " of " + bus.name() + " failed: " + describeCode(code));
}

// Asks the bus for every value instead of echoing the options, so after a change the listing shows
// what the bus now reports.
void showBus(const OpenBus& bus)
{
    std::printf("%s (%s, bus %u)\n", bus.name().c_str(), deviceName(bus.device.info).c_str(), bus.bus);
    // Only a result of 1 prints as "yes"; any other result prints as "no".
    const int32_t active = ZIRVO_CAN_Bus_isActivated(bus.handle);
    std::printf("  activated    %s\n", active == 1 ? "yes" : "no");
    const int32_t state = ZIRVO_CAN_Bus_state(bus.handle);
    std::printf("  state        %d (%s)\n", state, stateName(state));
    std::printf("  speed        %u bit/s\n", ZIRVO_CAN_Bus_speed(bus.handle));
    std::printf("  data speed   %u bit/s\n", ZIRVO_CAN_Bus_dataSpeed(bus.handle));
    std::printf("  clock        %u Hz\n", ZIRVO_CAN_Bus_clock(bus.handle));
    const int32_t mode = ZIRVO_CAN_Bus_mode(bus.handle);
    std::printf("  mode         %d (%s; supported 0x%02X)\n", mode, modeName(mode),
                static_cast<unsigned>(ZIRVO_CAN_Bus_supportedModes(bus.handle)));
    uint32_t termination = 0;
    // This call returns a status apart from the value, so a failure is printed in place of the
    // number and the rest of the listing still follows.
    const int32_t code = ZIRVO_CAN_Bus_getTermination(bus.handle, &termination);
    if (code == ZIRVO_OK)
        std::printf("  termination  %u\n", termination);
    else
        std::printf("  termination  unknown: %s\n", describeCode(code).c_str());
    std::printf("  acknowledge  %s\n", ZIRVO_CAN_Bus_ackEnabled(bus.handle) == 1 ? "on" : "off");
    std::printf("  periodic     %d\n", ZIRVO_CAN_Bus_getPeriodicCount(bus.handle));
}

int runConfig(const ConfigOptions& options)
{
    // The bus is required here because its index is dereferenced when the bus is opened.
    const Target target = targetArgument(options.target, true);
    const Settings settings = parseSettings(options);
    const OpenBus bus = openBus(openDevice(target.device), *target.bus);
    void* h = bus.handle;

    // Deactivating before the settings lets them be applied to a bus that has been told to stop.
    // Requests run one after another, and nothing here rolls back those already made when a later
    // one fails.
    if (options.deactivate)
        check(bus, "deactivating", ZIRVO_CAN_Bus_deactivate(h, 0));
    if (settings.speed)
        check(bus, "setting the speed", ZIRVO_CAN_Bus_setSpeed(h, *settings.speed));
    if (settings.dataSpeed)
        check(bus, "setting the data speed", ZIRVO_CAN_Bus_setDataSpeed(h, *settings.dataSpeed));
    if (settings.clock)
        check(bus, "setting the clock", ZIRVO_CAN_Bus_setClock(h, *settings.clock));
    if (settings.mode)
        check(bus, "setting the mode", ZIRVO_CAN_Bus_setMode(h, *settings.mode));
    if (settings.termination)
        check(bus, "setting the termination", ZIRVO_CAN_Bus_setTermination(h, *settings.termination));
    if (settings.ack)
        check(bus, "setting the acknowledge", ZIRVO_CAN_Bus_setAckEnabled(h, *settings.ack ? 1 : 0));
    if (options.busOn)
        check(bus, "bus-on", ZIRVO_CAN_Bus_BusOn(h));
    // Comes last so that the new settings are in place when the bus is activated.
    if (options.activate)
        check(bus, "activating", ZIRVO_CAN_Bus_activate(h));

    // Quiet drops only the listing; the requests above have been made either way. Without any
    // setting option, this listing is all the command does.
    if (!options.quiet)
        showBus(bus);
    return kExitOk;
}

} // namespace

void addConfigCommand(CLI::App& app, Action& action)
{
    // CLI11 writes into these fields during parsing, after this function has returned, so the
    // callback shares ownership of them. The callback only stores the action; runConfig runs when
    // the caller invokes it. The action is held by reference and must outlive parsing.
    auto options = std::make_shared<ConfigOptions>();
    auto* command = app.add_subcommand(
        "config", "Configure a CAN bus and show its settings (with no option: only show them)");
    command->add_option("target", options->target, "DEVICE:BUS")->required();
    command->add_option("-s,--speed", options->speed, "Nominal bit rate (500000, 500k, 1M)");
    command->add_option("-d,--data-speed", options->dataSpeed, "CAN FD data bit rate (2M)");
    command->add_option("--clock", options->clock, "Controller clock in Hz (80M)");
    command->add_option("-m,--mode", options->mode, "Bus mode: normal (1), listen-only (2) or loopback (4)");
    command->add_option("-T,--termination", options->termination, "Termination value (velmorad: 0 or 120)");
    command->add_option("-k,--ack", options->ack, "Acknowledge frames of other nodes: on or off");
    auto* activate = command->add_flag("-a,--activate", options->activate, "Activate the bus (after the settings)");
    auto* deactivate = command->add_flag("-D,--deactivate", options->deactivate, "Deactivate the bus (before the settings)");
    // Giving both is refused during parsing; runConfig would otherwise carry out both, one before
    // and one after the settings.
    activate->excludes(deactivate);
    command->add_flag("--bus-on", options->busOn, "Request bus-on (recovery from bus-off)");
    command->add_flag("-q,--quiet", options->quiet, "Do not show the settings afterwards");
    command->callback([options, &action] { action = [options] { return runConfig(*options); }; });
}

} // namespace zirvo::tool
