// zirvo — command-line access to vehicle-bus interface devices through the
// zirvo library and the velmorad service.
#include "core.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace {

// "list, dump, send, ...": the subcommands in the order of --help.
std::string subcommandNames(CLI::App& app)
{
    std::string names;
    for (const CLI::App* command : app.get_subcommands({}))
        names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace zirvo::tool;

    CLI::App app{"zirvo: list vehicle-bus interface devices, watch and send CAN frames, exchange ISO 15765-2 messages"};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(ZIRVO_getVersionString()));
    app.footer(
        "DEVICE is a device list index (0, 1, ...), a serial number or PRODUCT/SERIAL; "
        "BUS is the CAN bus index.\n"
        "Exit codes: 0 ok, 1 runtime failure, 2 usage error.");

    Action action;
    addListCommand(app, action);
    addDumpCommand(app, action);
    addSendCommand(app, action);
    addGenCommand(app, action);
    addConfigCommand(app, action);
    addMonitorCommand(app, action);
    addIsoTpSendCommand(app, action);
    addIsoTpRecvCommand(app, action);
    addUdsCommand(app, action);
    addTopCommand(app, action);
    addServeCommand(app, action);

    // Usage errors read like every other message of the tool.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "zirvo: " + std::string(e.what()) + "\nRun with --help for more information.\n";
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        // Without a subcommand, the first word was not one (it is left over
        // as an argument nobody took), or there was none.
        if (app.get_subcommands().empty()) {
            const auto rest = app.remaining();
            if (!rest.empty() && !rest.front().empty() && rest.front().front() != '-')
                std::fprintf(stderr, "zirvo: unknown subcommand '%s' (subcommands: %s)\n", rest.front().c_str(),
                             subcommandNames(app).c_str());
            else
                std::fprintf(stderr, "zirvo: a subcommand is required: %s\n", subcommandNames(app).c_str());
            return kExitUsage;
        }
        app.exit(e);
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "zirvo: %s\n", e.what());
        return e.exitCode();
    }

    if (!action)
        return kExitUsage;
    try {
        return action();
    } catch (const ToolError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "zirvo: %s\n", e.what());
        return e.exitCode();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "zirvo: %s\n", e.what());
        return kExitFailure;
    }
}
