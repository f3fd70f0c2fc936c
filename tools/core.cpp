#include "core.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zirvo::tool {
namespace {

std::atomic<bool> gStopRequested{false};

extern "C" void onStopSignal(int)
{
    gStopRequested.store(true);
}

std::string fieldText(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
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

std::string pipeDirectory()
{
    if (const char* dir = std::getenv("ZIRVO_PIPE_DIR"); dir && *dir)
        return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/zirvo";
    return "/tmp/zirvo-" + std::to_string(getuid());
}

std::string masterPipePath()
{
    return pipeDirectory() + "/io.zirvo.muxdll.service";
}

std::string noServiceText()
{
    // The library treats a peer of another user as no pipe at all; the owner
    // of the socket file tells that case apart from an empty directory.
    const std::string path = masterPipePath();
    struct stat info { };
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid != ::getuid() &&
        info.st_uid != 0) {
        return "a service of another user (uid " + std::to_string(info.st_uid) + ") answered at " + path +
            ", and only a service of this user or root is used (start velmorad as this user, or set "
            "ZIRVO_PIPE_DIR to the pipe directory of such a service)";
    }
    return "velmorad does not answer in " + pipeDirectory() +
        " (start velmorad, or set ZIRVO_PIPE_DIR to its pipe directory)";
}

void requireService()
{
    if (ZIRVO_isServiceRunning() != 1)
        runtimeError("no service running: " + noServiceText());
}

ServiceWatch::ServiceWatch()
    : m_identity(pipeIdentity()) { }

std::optional<ServiceWatch::PipeIdentity> ServiceWatch::pipeIdentity()
{
    struct stat info { };
    if (::lstat(masterPipePath().c_str(), &info) != 0)
        return std::nullopt;
    return PipeIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_ctim.tv_sec),
                        static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

ServiceWatch::Change ServiceWatch::poll()
{
    // The question itself reconnects the master channel when it was lost.
    const bool running = ZIRVO_isServiceRunning() == 1;
    const auto identity = pipeIdentity();
    Change change = Change::None;
    if (m_running && !running) {
        std::fprintf(stderr, "zirvo: the service stopped answering in %s; waiting for it to come back\n",
                     pipeDirectory().c_str());
        change = Change::Lost;
    } else if (!m_running && running) {
        std::fprintf(stderr, "zirvo: the service answers again in %s\n", pipeDirectory().c_str());
        change = Change::Back;
    } else if (running && identity && m_identity && !(*identity == *m_identity)) {
        // Stopped and started again between two questions.
        std::fprintf(stderr, "zirvo: the service in %s was restarted\n", pipeDirectory().c_str());
        change = Change::Back;
    }
    std::fflush(stderr);
    m_running = running;
    if (running && identity)
        m_identity = identity;
    return change;
}

std::vector<ZIRVO_DeviceInfo> listDevices()
{
    requireService();
    // The list may grow between the two requests when a device arrives: ask
    // again with the larger count until it fits.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t count = 0;
        int32_t result = ZIRVO_getDeviceList(nullptr, &count);
        if (result == ZIRVO_ERR_NO_SERVICE)
            requireService();
        if (result != ZIRVO_ERR_BUFFER_TOO_SMALL && result != ZIRVO_OK)
            runtimeError("the device list could not be read: " + describeCode(result));
        if (count == 0)
            return {};
        std::vector<ZIRVO_DeviceInfo> devices(count);
        uint32_t capacity = count;
        result = ZIRVO_getDeviceList(devices.data(), &capacity);
        if (result == ZIRVO_OK)
            return devices;
        if (result != ZIRVO_ERR_BUFFER_TOO_SMALL)
            runtimeError("the device list could not be read: " + describeCode(result));
    }
    runtimeError("the device list keeps changing; try again");
}

std::string deviceName(const ZIRVO_DeviceInfo& info)
{
    return fieldText(info.productNumber, sizeof info.productNumber) + "/" +
        fieldText(info.serialNumber, sizeof info.serialNumber);
}

std::string OpenBus::name() const
{
    return "zirvo" + std::to_string(device.index) + "." + std::to_string(bus);
}

OpenDevice openDevice(const DeviceRef& ref)
{
    const auto devices = listDevices();
    std::vector<std::size_t> matches;
    if (ref.kind == DeviceRef::Kind::Index && ref.index < devices.size()) {
        matches.push_back(ref.index);
    } else {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& info = devices[i];
            const bool serialMatches =
                fieldText(info.serialNumber, sizeof info.serialNumber) == ref.serial;
            const bool productMatches =
                ref.kind != DeviceRef::Kind::ProductSerial ||
                fieldText(info.productNumber, sizeof info.productNumber) == ref.product;
            if (serialMatches && productMatches)
                matches.push_back(i);
        }
    }
    if (matches.empty()) {
        std::string known;
        for (std::size_t i = 0; i < devices.size(); ++i)
            known += (i ? ", " : "") + std::to_string(i) + " = " + deviceName(devices[i]);
        runtimeError("unknown device '" + ref.text + "' (" +
                     (devices.empty() ? std::string("the service has no device") : "devices: " + known) + ")");
    }
    if (matches.size() > 1)
        usageError("device '" + ref.text + "' is ambiguous: write PRODUCT/SERIAL");

    OpenDevice device;
    device.index = static_cast<unsigned>(matches.front());
    device.info = devices[matches.front()];
    device.handle = ZIRVO_getDeviceBySN(device.info.productNumber, device.info.serialNumber);
    if (!device.handle)
        runtimeError("device " + deviceName(device.info) + " could not be opened: " +
                     ZIRVO_getLastErrorString());
    return device;
}

OpenBus openBus(const OpenDevice& device, unsigned bus)
{
    const int32_t count = ZIRVO_CAN_getBusCount(device.handle);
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
    for (int32_t i = 0; i < count; ++i)
        buses.push_back(openBus(device, static_cast<unsigned>(i)));
    if (buses.empty())
        runtimeError("device " + deviceName(device.info) + " has no CAN bus");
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

LibraryFrame::LibraryFrame()
    : m_handle(ZIRVO_CAN_Frame_new())
{
    if (!m_handle)
        runtimeError("no memory for a frame");
}

LibraryFrame::LibraryFrame(const Frame& frame)
    : LibraryFrame()
{
    set(frame);
}

LibraryFrame::~LibraryFrame()
{
    ZIRVO_CAN_Frame_delete(m_handle);
}

void LibraryFrame::set(const Frame& frame)
{
    const ZIRVO_CAN_Id id{frame.extended ? 1u : 0u, frame.id};
    ZIRVO_CAN_Frame_setId(m_handle, &id);
    ZIRVO_CAN_Frame_setFDF(m_handle, frame.fd ? 1 : 0, frame.esi ? 1 : 0, frame.brs ? 1 : 0);
    ZIRVO_CAN_Frame_setData(m_handle, frame.data.data(), static_cast<int64_t>(frame.data.size()));
}

Frame readFrame(void* frameHandle)
{
    Frame frame;
    ZIRVO_CAN_Id id{};
    if (ZIRVO_CAN_Frame_id(frameHandle, &id) == ZIRVO_OK) {
        frame.extended = id.isExtendedId != 0;
        frame.id = id.id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
    }
    frame.fd = ZIRVO_CAN_Frame_fdf(frameHandle) == 1;
    frame.brs = frame.fd && ZIRVO_CAN_Frame_brs(frameHandle) == 1;
    frame.esi = frame.fd && ZIRVO_CAN_Frame_esi(frameHandle) == 1;
    const int64_t size = ZIRVO_CAN_Frame_dataSize(frameHandle);
    if (size > 0) {
        frame.data.resize(static_cast<std::size_t>(size));
        if (ZIRVO_CAN_Frame_data(frameHandle, frame.data.data(), size) != ZIRVO_OK)
            frame.data.clear();
    }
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
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested()
{
    return gStopRequested.load();
}

void Waiter::notify()
{
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

bool Waiter::waitUntil(const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    std::unique_lock lock(m_mutex);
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
    if (seconds <= 0)
        return steady_clock::time_point::max();
    return steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
}

void BusRecovery::onPoll(const ServiceWatch& watch, ServiceWatch::Change change)
{
    if (change == ServiceWatch::Change::Back) {
        for (auto& entry : m_buses)
            entry.resuming = true;
        m_allResumed = false;
    }
    if (!watch.running())
        return;
    bool all = true;
    for (auto& entry : m_buses) {
        if (entry.resuming)
            entry.resuming = !resume(entry);
        else
            ZIRVO_CAN_Bus_isActivated(entry.bus.handle);
        all = all && !entry.resuming;
    }
    if (all && !m_allResumed) {
        m_allResumed = true;
        std::fprintf(stderr, "zirvo: %s\n", m_resumed.c_str());
        std::fflush(stderr);
    }
}

// Returns false when the bus should be tried again at the next poll.
bool BusRecovery::resume(Bus& entry)
{
    OpenBus& bus = entry.bus;
    void* device = ZIRVO_getDeviceBySN(bus.device.info.productNumber, bus.device.info.serialNumber);
    void* handle = device ? ZIRVO_CAN_getBusByHardwareId(device, static_cast<int32_t>(bus.bus)) : nullptr;
    if (!handle)
        return false;
    if (handle != bus.handle) {
        void* old = bus.handle;
        bus.device.handle = device;
        bus.handle = handle;
        m_moved(entry, old);
    }
    std::uint32_t termination = 0;
    if (ZIRVO_CAN_Bus_getTermination(handle, &termination) != ZIRVO_OK)
        return false;
    if (ZIRVO_CAN_Bus_isActivated(handle) == 1)
        return true;
    if (!entry.activatedHere) {
        m_inactive(bus);
        return true;
    }
    if (ZIRVO_CAN_Bus_activate(handle) != ZIRVO_OK)
        return false;
    std::fprintf(stderr, "zirvo: %s activated again\n", bus.name().c_str());
    return true;
}

bool listenUntil(Waiter& waiter, const std::function<bool()>& done,
                 std::chrono::steady_clock::time_point deadline, ServiceWatch& watch,
                 const std::function<void(ServiceWatch::Change)>& onPoll)
{
    using namespace std::chrono;
    while (true) {
        const auto now = steady_clock::now();
        const auto slice = deadline - now > ServiceWatch::kInterval ? now + ServiceWatch::kInterval : deadline;
        if (waiter.waitUntil(done, slice))
            return true;
        if (stopRequested() || steady_clock::now() >= deadline)
            return false;
        const ServiceWatch::Change change = watch.poll();
        if (change != ServiceWatch::Change::None || watch.running())
            onPoll(change);
    }
}

} // namespace zirvo::tool
