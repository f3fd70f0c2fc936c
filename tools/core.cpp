/*
 * Holds the steps the commands share: reaching the service, turning command-line text into open
 * devices and buses, writing output, and waiting until something is done, a deadline passes or a
 * stop is asked for. Failures while parsing or opening leave as a ToolError with its exit code, so
 * callers need no check of the returned value. One stop flag links the signal handler, a closed
 * output and the wait loops: the first two raise it and the loops look at it between short sleeps.
 * ServiceWatch keeps the last known state of the service from one poll to the next, and
 * listenUntil drives it between waits.
 */
#include "core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zirvo::tool {
namespace {

// Nothing here lowers the flag again, so a stop is final for the process. The handler does no more
// than this atomic store; the cleanup is left to the code that reads the flag, because few calls
// are allowed inside a signal handler.
std::atomic<bool> gStopRequested{false};

extern "C" void onStopSignal(int)
{
    gStopRequested.store(true);
}

} // namespace

void usageError(const std::string& message)
{
    throw ToolError(kExitUsage, message);
}
void runtimeError(const std::string& message)
{
    throw ToolError(kExitFailure, message);
}

std::string masterPipePath()
{
    return zirvo::pipeDirectory() + "/io.zirvo.muxdll.service";
}

void requireService()
{
    // Only 1 counts as running; any other value ends the command here.
    if (ZIRVO_isServiceRunning() != 1)
        runtimeError("no service running: " + zirvo::noServiceReason());
}

// The identity may be empty when the pipe can't be examined. The first poll() that can read it
// then adopts it without reporting a restart.
ServiceWatch::ServiceWatch()
    : m_identity(pipeIdentity()) { }

std::optional<ServiceWatch::PipeIdentity> ServiceWatch::pipeIdentity()
{
    struct stat info { };
    if (::lstat(masterPipePath().c_str(), &info) != 0)
        return std::nullopt;
    // Device and inode numbers alone are not enough, since a file system may give a freed inode
    // number to the next socket. The change time tells the two apart, though it also moves when
    // the same socket has its mode changed.
    return PipeIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_ctim.tv_sec),
                        static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

ServiceWatch::Change ServiceWatch::poll()
{
    // The question itself reconnects the master channel when it was lost.
    const bool running = ZIRVO_isServiceRunning() == 1;
    // An empty identity means "unknown", not "changed": the restart test below needs both the old
    // and the new one.
    const auto identity = pipeIdentity();
    Change change = Change::None;
    // Compares with the previous poll, so each transition is reported once. With answers yes, no,
    // no, yes the results are None, Lost, None, Back, provided the pipe stayed the same before the
    // loss.
    if (m_running && !running) {
        std::fprintf(stderr, "zirvo: the service stopped answering in %s; waiting for it to come back\n",
                     zirvo::pipeDirectory().c_str());
        change = Change::Lost;
    } else if (!m_running && running) {
        std::fprintf(stderr, "zirvo: the service answers again in %s\n", zirvo::pipeDirectory().c_str());
        change = Change::Back;
    } else if (running && identity && m_identity && !(*identity == *m_identity)) {
        // Stopped and started again between two questions.
        std::fprintf(stderr, "zirvo: the service in %s was restarted\n", zirvo::pipeDirectory().c_str());
        change = Change::Back;
    }
    std::fflush(stderr);
    m_running = running;
    // The old identity is kept while the service is away or its pipe can't be read, so a later
    // poll still has something to compare with. Storing the new one after Back keeps the next poll
    // from reporting the same restart again.
    if (running && identity)
        m_identity = identity;
    return change;
}

std::vector<ZIRVO_DeviceInfo> listDevices()
{
    requireService();
    try {
        return zirvo::Device::list();
    } catch (const zirvo::Error& error) {
        // Asking again gives the usual message with its reason. If the service answers by now, the
        // call returns and the general message below is used instead.
        if (error.code() == ZIRVO_ERR_NO_SERVICE)
            requireService();
        // This case is recognised by the wording of the library's error text; with other wording
        // the failure falls through to the general message.
        if (error.code() == ZIRVO_ERR_COMM && error.lastError().find("keeps changing") != std::string::npos)
            runtimeError("the device list keeps changing; try again");
        runtimeError("the device list could not be read: " + describeCode(error.code()));
    }
}

std::string OpenBus::name() const
{
    return "zirvo" + std::to_string(device.index) + "." + std::to_string(bus);
}

OpenDevice openDevice(const DeviceRef& ref)
{
    try {
        const zirvo::FoundDevice found = zirvo::Device::find(ref.text);
        return OpenDevice{found.info, found.index, found.device.handle()};
    } catch (const zirvo::Error& error) {
        // A name the library rejects as a parameter is the user's mistake and exits with
        // kExitUsage; every other library error exits with kExitFailure.
        if (error.code() == ZIRVO_ERR_PARAM)
            usageError(error.what());
        runtimeError(error.what());
    }
}

OpenBus openBus(const OpenDevice& device, unsigned bus)
{
    const int32_t count = ZIRVO_CAN_getBusCount(device.handle);
    // The test for zero or less must come before the cast, because a negative count would turn
    // into a huge unsigned limit. With a count of 2, bus 2 is refused with "has 2 CAN buses
    // (0-1)".
    if (count <= 0 || bus >= static_cast<unsigned>(count)) {
        runtimeError("bus index " + std::to_string(bus) + " out of range: device " +
                     std::to_string(device.index) + " (" + deviceName(device.info) + ") has " +
                     (count <= 0 ? std::string("no CAN bus")
                                 : std::to_string(count) + " CAN bus" + (count == 1 ? "" : "es") +
                              " (0-" + std::to_string(count - 1) + ")"));
    }
    OpenBus result;
    result.device = device;
    result.bus = bus;
    result.handle = ZIRVO_CAN_getBusByHardwareId(device.handle, static_cast<int32_t>(bus));
    if (!result.handle)
        runtimeError("bus " + std::to_string(bus) + " of device " + deviceName(device.info) +
                     " could not be opened");
    return result;
}

std::vector<OpenBus> openBuses(const Target& target)
{
    const OpenDevice device = openDevice(target.device);
    if (target.bus)
        return {openBus(device, *target.bus)};
    std::vector<OpenBus> buses;
    const int32_t count = ZIRVO_CAN_getBusCount(device.handle);
    // A negative count skips the loop and ends in the same error as a count of zero.
    for (int32_t i = 0; i < count; ++i)
        buses.push_back(openBus(device, static_cast<unsigned>(i)));
    if (buses.empty())
        runtimeError("device " + deviceName(device.info) + " has no CAN bus");
    return buses;
}

zirvo::FollowedQueue followOpenBus(const OpenBus& bus, bool activate, std::uint32_t flags)
{
    // The library opens the queue before it activates the bus, so that
    // nothing is missed.
    try {
        return zirvo::followBus(bus.device.info, static_cast<std::int32_t>(bus.bus), activate, 0, flags);
    } catch (const zirvo::Error& error) {
        // One library call both opens the queue and activates the bus, so the error code decides
        // which step to name. Without `activate`, or on a communication failure, the queue is
        // named.
        if (activate && error.code() != ZIRVO_ERR_COMM)
            runtimeError(bus.name() + " could not be activated: " + describeCode(error.code()));
        runtimeError(bus.name() + ": no queue: " + error.lastError());
    }
}

std::vector<OpenBus> openTargetBuses(const std::vector<std::string>& texts)
{
    std::vector<Target> targets;
    for (const auto& text : texts)
        targets.push_back(targetArgument(text, false));
    std::vector<OpenBus> buses;
    if (targets.empty()) {
        const auto devices = listDevices();
        if (devices.empty())
            runtimeError("the service has no device");
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // The list position is passed as text, so these devices take the same path as a typed
            // index.
            const OpenDevice device = openDevice(DeviceRef{std::to_string(i)});
            const int32_t count = ZIRVO_CAN_getBusCount(device.handle);
            // A device without CAN buses adds nothing here, whereas naming it as an argument is an
            // error in openBuses().
            for (int32_t b = 0; b < count; ++b)
                buses.push_back(openBus(device, static_cast<unsigned>(b)));
        }
        if (buses.empty())
            runtimeError("no device has a CAN bus");
    } else {
        // Buses keep the order of the arguments, and a bus named twice appears twice.
        for (const auto& target : targets)
            for (auto& bus : openBuses(target))
                buses.push_back(std::move(bus));
    }
    return buses;
}

Target targetArgument(const std::string& text, bool busRequired)
{
    std::string error;
    auto target = parseTarget(text, busRequired, error);
    if (!target)
        usageError(error);
    return *target;
}

Frame frameArgument(const std::string& text)
{
    std::string error;
    auto frame = parseFrame(text, error);
    if (!frame)
        usageError("malformed frame '" + text + "': " + error);
    return *frame;
}

zirvo::Frame libraryFrame(const Frame& frame)
{
    return zirvo::Frame(frame.id, frame.data, zirvo::FrameOptions{frame.extended, frame.fd, frame.brs, frame.esi});
}

Frame readFrame(const zirvo::CanEvent& event)
{
    Frame frame;
    const ZIRVO_CAN_Id id = event.id();
    frame.extended = id.isExtendedId != 0;
    // Keeps 29 or 11 bits, so anything above the identifier is dropped: an extended 0x98DAF110
    // becomes 0x18DAF110.
    frame.id = id.id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
    frame.fd = event.fd();
    // Both bits exist only in CAN FD frames, so a classic frame gets false whatever the event
    // says.
    frame.brs = frame.fd && event.brs();
    frame.esi = frame.fd && event.esi();
    frame.data = event.data();
    return frame;
}

std::string describeCode(int code)
{
    const char* name = "unknown code";
    switch (code) {
    case ZIRVO_OK: name = "ok"; break;
    case ZIRVO_ERR_PARAM: name = "invalid parameter"; break;
    case ZIRVO_ERR_BUFFER_TOO_SMALL: name = "buffer too small"; break;
    case ZIRVO_ERR_TIMEOUT: name = "timeout"; break;
    case ZIRVO_ERR_NOT_IMPLEMENTED: name = "not supported"; break;
    case ZIRVO_ERR_NO_MORE_DEVICE: name = "no more device"; break;
    case ZIRVO_ERR_COMM: name = "communication failure"; break;
    case ZIRVO_ERR_NO_SERVICE: name = "no service"; break;
    case ZIRVO_ERR_BUS_NULL: name = "no bus"; break;
    case ZIRVO_ERR_CARD_STATUS: name = "device refused"; break;
    case ZIRVO_ERR_CHANNEL_NOT_SET: name = "channel not set"; break;
    case ZIRVO_ERR_NO_LOGICAL_CHANNEL: name = "no logical channel"; break;
    case ZIRVO_ERR_SERVICE_OUTDATED: name = "service outdated"; break;
    case ZIRVO_ERR_BAD_RESPONSE: name = "bad answer"; break;
    case ZIRVO_ERR_BUS_STATUS_1: name = "bus not activated"; break;
    case ZIRVO_ERR_BUS_STATUS_4: name = "bus busy or off"; break;
    case ZIRVO_ERR_NO_ANSWER: name = "no answer"; break;
    default: break;
    }
    return std::to_string(code) + " (" + name + ")";
}

void installStopSignals()
{
    struct sigaction action { };
    action.sa_handler = onStopSignal;
    // Writes blocked on a slow output go on after the signal (the command
    // stops at its next look at the flag); waits return early anyway.
    action.sa_flags = SA_RESTART;
    // With an empty mask, one stop signal may interrupt the handler of another. That does no harm,
    // as both store the same value.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    struct sigaction ignore { };
    // The default action of SIGPIPE would kill the process inside the write, before any cleanup.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool stopRequested()
{
    return gStopRequested.load();
}

void requestStop()
{
    gStopRequested.store(true);
}

bool writeOutput(const std::string& text, bool flush)
{
    // Without `flush` the bytes may stay in the stdio buffer, so a closed reader may show only at
    // a later call. errno is read straight after the failing call, before anything can overwrite
    // it. Failures other than EPIPE leave the stop flag alone, and the caller sees them only
    // through the result.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || (flush && std::fflush(stdout) != 0)) {
        if (errno == EPIPE) {
            // The reader went away (`| head -1`): stop as on Ctrl-C.
            std::clearerr(stdout);
            requestStop();
        }
        return false;
    }
    return true;
}

void Waiter::notify()
{
    // waitUntil() holds this mutex from its check of `done` until it sleeps, so a notification
    // can't slip in between. Change the state that `done` reads before calling this, and never
    // call it from inside `done`, which would lock the mutex twice.
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

bool Waiter::waitUntil(const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    std::unique_lock lock(m_mutex);
    // `done` is tested first, so a condition that already holds wins over a stop or a deadline
    // that has passed.
    while (!done()) {
        if (stopRequested())
            return false;
        const auto now = steady_clock::now();
        if (now >= deadline)
            return false;
        // Short slices so that Ctrl-C (a flag raised by the signal handler) is seen promptly.
        m_cv.wait_for(lock, std::min<steady_clock::duration>(deadline - now, milliseconds(50)));
    }
    return true;
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds)
{
    using namespace std::chrono;
    // time_point::max() works as a deadline because the wait loops subtract the current time from
    // it and never add to it.
    if (seconds <= 0)
        return steady_clock::time_point::max();
    return steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
}

bool listenUntil(Waiter& waiter, const std::function<bool()>& done,
                 std::chrono::steady_clock::time_point deadline, ServiceWatch& watch,
                 const std::function<void(ServiceWatch::Change)>& onPoll)
{
    using namespace std::chrono;
    while (true) {
        const auto now = steady_clock::now();
        // Waits in slices of at most one interval. With 2.5 s left the slices are 1 s, 1 s and 0.5
        // s, and the service is polled after the first two.
        const auto slice = deadline - now > ServiceWatch::kInterval ? now + ServiceWatch::kInterval : deadline;
        if (waiter.waitUntil(done, slice))
            return true;
        // waitUntil() returns false for a stop as well as for the end of a slice, so the two are
        // told apart here, before the service is asked again.
        if (stopRequested() || steady_clock::now() >= deadline)
            return false;
        const ServiceWatch::Change change = watch.poll();
        // While the service stays away, `onPoll` gets Lost once and is then left alone until Back.
        // It runs without the waiter's mutex, so it may call notify().
        if (change != ServiceWatch::Change::None || watch.running())
            onPoll(change);
    }
}

} // namespace zirvo::tool
