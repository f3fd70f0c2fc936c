// Shared core of the zirvo tool: exit codes and errors, reaching the service,
// naming devices and buses, frames between their text form and the library,
// and waiting until done or interrupted.
#pragma once

#include "argsyntax.h"
#include "framesyntax.h"

#include <zirvo.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zirvo::tool {

enum ExitCode : int { kExitOk = 0,
                      kExitFailure = 1,
                      kExitUsage = 2 };

// A failure that ends the command: main prints "zirvo: <message>" and exits
// with the code (kExitUsage for bad input, kExitFailure for runtime failures).
class ToolError : public std::runtime_error {
public:
    ToolError(int exitCode, const std::string& message)
        : std::runtime_error(message),
          m_exitCode(exitCode) { }
    int exitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

[[noreturn]] void usageError(const std::string& message);
[[noreturn]] void runtimeError(const std::string& message);

// What a subcommand does once its arguments are parsed; returns the exit code.
using Action = std::function<int()>;

// One registration function per subcommand (one file each).
void addListCommand(CLI::App& app, Action& action);
void addDumpCommand(CLI::App& app, Action& action);
void addSendCommand(CLI::App& app, Action& action);
void addGenCommand(CLI::App& app, Action& action);
void addConfigCommand(CLI::App& app, Action& action);
void addMonitorCommand(CLI::App& app, Action& action);
void addIsoTpSendCommand(CLI::App& app, Action& action);
void addIsoTpRecvCommand(CLI::App& app, Action& action);
void addUdsCommand(CLI::App& app, Action& action);
void addTopCommand(CLI::App& app, Action& action);
void addServeCommand(CLI::App& app, Action& action);

// The path of the service's master pipe in the library's pipe directory
// (zirvo::pipeDirectory()).
std::string masterPipePath();

// Connects to the service; a runtime error naming the pipe directory when
// no service answers (the library's zirvo::noServiceReason()).
void requireService();

// Follows the service for a command that only listens. The library
// reconnects only when it is asked something, so a listener asks about once
// a second; the answers tell when the service went away, came back, or was
// replaced by a new one between two questions (its master pipe is another
// socket then). Each change is reported on stderr.
class ServiceWatch {
public:
    enum class Change { None,
                        Lost,
                        Back };

    // Takes the service as it is now (call after requireService).
    ServiceWatch();
    // Asks once; returns what changed since the last call.
    Change poll();
    bool running() const { return m_running; }

    // How often listeners call poll().
    static constexpr std::chrono::milliseconds kInterval{1000};

private:
    struct PipeIdentity {
        std::uint64_t device = 0, inode = 0;
        std::int64_t changedSeconds = 0, changedNanos = 0;
        bool operator==(const PipeIdentity&) const = default;
    };
    static std::optional<PipeIdentity> pipeIdentity();

    bool m_running = true;
    std::optional<PipeIdentity> m_identity;
};

// The service's device list in its order (the order of the DEVICE indexes).
std::vector<ZIRVO_DeviceInfo> listDevices();

using zirvo::deviceName; // "PRODUCT/SERIAL" of a record

struct OpenDevice {
    ZIRVO_DeviceInfo info{};
    unsigned index = 0;     // position in the device list
    void* handle = nullptr; // library device handle
};

struct OpenBus {
    OpenDevice device;
    unsigned bus = 0;
    void* handle = nullptr; // library CAN bus handle

    // Short name used in output lines: "zirvo<device index>.<bus index>".
    std::string name() const;
};

// Finds a device named on the command line (zirvo::Device::find: list index,
// serial or PRODUCT/SERIAL); a usage error for a malformed or ambiguous
// name, a runtime error for an unknown one.
OpenDevice openDevice(const DeviceRef& ref);

// The CAN bus of a target; runtime error when the index is out of range.
OpenBus openBus(const OpenDevice& device, unsigned bus);

// Every bus a target names: its bus, or all CAN buses of its device.
std::vector<OpenBus> openBuses(const Target& target);

// A queue on a bus that follows its device across service restarts and
// re-plugs (activated first when asked); a runtime error naming the bus
// when it cannot be had.
zirvo::FollowedQueue followOpenBus(const OpenBus& bus, bool activate, std::uint32_t flags);

// Every CAN bus the command line's DEVICE[:BUS] arguments name, or every CAN
// bus of every device when there are none. The arguments are checked before
// the service is asked (usage errors first).
std::vector<OpenBus> openTargetBuses(const std::vector<std::string>& targets);

// Parses a command-line argument with one of the argsyntax parsers, turning a
// failure into a usage error.
Target targetArgument(const std::string& text, bool busRequired);
Frame frameArgument(const std::string& text);

// A frame of the text syntax as a library frame, and back.
zirvo::Frame libraryFrame(const Frame& frame);
Frame readFrame(const zirvo::CanEvent& event);

// "255 (no answer)" and the like.
std::string describeCode(int code);

// Installs SIGINT, SIGTERM and SIGHUP handlers that only raise a flag, and
// ignores SIGPIPE: a closed output is seen as EPIPE (writeOutput) and ends
// the command the same way, so that it takes down what it set up.
void installStopSignals();
bool stopRequested();
// Raises the stop flag (a closed output, say).
void requestStop();

// Writes to stdout; on a closed reader (EPIPE) raises the stop flag and
// returns false. Flushes when `flush`.
bool writeOutput(const std::string& text, bool flush = true);

// Lets the main thread wait for a condition raised by callbacks (on the
// library's reader threads), a deadline or Ctrl-C, whichever comes first.
class Waiter {
public:
    void notify();
    // Returns true when `done` became true; false on deadline or interruption.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// A deadline `seconds` from now, or the far future for 0 or less.
std::chrono::steady_clock::time_point deadlineAfter(double seconds);

// Waits as Waiter::waitUntil does, and meanwhile polls `watch` every
// ServiceWatch::kInterval, handing each change (and each poll while the
// service runs, with Change::None) to `onPoll`.
bool listenUntil(Waiter& waiter, const std::function<bool()>& done,
                 std::chrono::steady_clock::time_point deadline, ServiceWatch& watch,
                 const std::function<void(ServiceWatch::Change)>& onPoll);

} // namespace zirvo::tool
