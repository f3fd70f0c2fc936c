// The conventions every application shares, from the library, against
// velmorad: the pipe directory, the whole device list, a device by index,
// serial or PRODUCT/SERIAL with its messages, callback tokens, and a bus
// that follows its device across a service restart and a re-plug.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childoutput.h"
#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.hpp"
#include "zirvo_ext.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kProduct = "ZV-4100";
constexpr const char* kSerial = "000123";

std::string pipeDirectory()
{
    char buffer[512];
    uint32_t size = sizeof buffer;
    return ZIRVOX_getPipeDirectory(buffer, &size) == ZIRVO_OK ? std::string(buffer) : "(failed)";
}

// Sets or clears an environment variable for the scope, then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_old = old;
            m_had = true;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { m_had ? ::setenv(m_name, m_old.c_str(), 1) : ::unsetenv(m_name); }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(Conventions, PipeDirectoryFollowsTheEnvironment)
{
    struct Case {
        const char* pipeDir;
        const char* runtimeDir;
        std::string expected;
    };
    const Case cases[] = {
        {"/tmp/x-pipes", "/run/user/7", "/tmp/x-pipes"},
        {"", "/run/user/7", "/run/user/7/zirvo"},
        {nullptr, "/run/user/7", "/run/user/7/zirvo"},
        {nullptr, "", "/tmp/zirvo-" + std::to_string(::getuid())},
        {nullptr, nullptr, "/tmp/zirvo-" + std::to_string(::getuid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv pipes("ZIRVO_PIPE_DIR", c.pipeDir);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(pipeDirectory(), c.expected);
        EXPECT_EQ(zirvo::pipeDirectory(), c.expected);
        // No service there: the reason names the directory.
        EXPECT_NE(zirvo::noServiceReason().find("velmorad does not answer in " + c.expected), std::string::npos);
    }

    ScopedEnv pipes("ZIRVO_PIPE_DIR", "/tmp/abc");
    char small[4] = {'x', 'x', 'x', 'x'};
    uint32_t size = sizeof small;
    EXPECT_EQ(ZIRVOX_getPipeDirectory(small, &size), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 9u); // "/tmp/abc" and its NUL
    EXPECT_EQ(small[0], 'x');
    size = 0;
    EXPECT_EQ(ZIRVOX_getPipeDirectory(nullptr, &size), ZIRVO_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(ZIRVOX_getPipeDirectory(small, nullptr), ZIRVO_ERR_PARAM);
}

// The service keeps its own copy of the rule (it links no library code):
// started without --pipe-dir in the same environment, it listens where the
// library looks.
TEST(Conventions, ServiceAndLibraryAgreeOnThePipeDirectory)
{
    zirvotest::TempPipeDir runtime; // a private directory; used as XDG_RUNTIME_DIR
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    ScopedEnv pipes("ZIRVO_PIPE_DIR", nullptr);
    ASSERT_EQ(pipeDirectory(), runtime.path() + "/zirvo");
    auto child = zirvotest::spawnWithOutput({zirvotest::VelmoradProcess::binary()}, true);
    std::string text;
    EXPECT_EQ(zirvotest::readOutput(child.output, text, std::chrono::steady_clock::now() + 60s,
                                    [](const std::string& t) { return t.find("velmorad ready") != std::string::npos; }),
              zirvotest::OutputEnd::Done)
        << text;
    EXPECT_NE(text.find("velmorad ready " + runtime.path() + "/zirvo"), std::string::npos) << text;
    EXPECT_EQ(ZIRVO_isServiceRunning(), 1);
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.output);
}

class ConventionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceBySN(kProduct, kSerial) != nullptr; }));
    }

    zirvotest::VelmoradProcess m_service;
};

TEST_F(ConventionsTest, FindsADeviceByIndexSerialOrProductAndSerial)
{
    ASSERT_EQ(m_service.control("plug ZV-9 42 2"), "ok plugged ZV-9 42");
    ASSERT_EQ(m_service.control("plug ZV-7 000123 1"), "ok plugged ZV-7 000123");
    ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceBySN("ZV-7", "000123") != nullptr; }));

    ZIRVO_DeviceInfo* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ZIRVOX_getDevices(&list, &count), ZIRVO_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(list[0].serialNumber, kSerial);
    ZIRVOX_freeDevices(list);
    EXPECT_EQ(zirvo::Device::list().size(), 3u);

    struct Case {
        const char* name;
        int32_t code;        // ZIRVO_OK: found
        const char* product; // found: its product
        uint32_t index;      // found: its list position
        const char* message; // not found: part of the sentence
    };
    const Case cases[] = {
        {"0", ZIRVO_OK, kProduct, 0, ""},
        {"1", ZIRVO_OK, "ZV-9", 1, ""},
        {"42", ZIRVO_OK, "ZV-9", 1, ""}, // no device 42: read as a serial
        {"ZV-7/000123", ZIRVO_OK, "ZV-7", 2, ""},
        {"000123", ZIRVO_ERR_PARAM, "", 0, "device '000123' is ambiguous: write PRODUCT/SERIAL"},
        {"7", ZIRVO_ERR_NO_MORE_DEVICE, "", 0,
         "unknown device '7' (devices: 0 = ZV-4100/000123, 1 = ZV-9/42, 2 = ZV-7/000123)"},
        {"ZV-9/43", ZIRVO_ERR_NO_MORE_DEVICE, "", 0, "unknown device 'ZV-9/43'"},
        {"A/B/C", ZIRVO_ERR_PARAM, "", 0, "device 'A/B/C' is not PRODUCT/SERIAL"},
        {"/42", ZIRVO_ERR_PARAM, "", 0, "is not PRODUCT/SERIAL"},
        {"", ZIRVO_ERR_PARAM, "", 0, "the device is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZIRVO_DeviceInfo info{};
        uint32_t index = 99;
        char message[256] = "x";
        void* device = ZIRVOX_findDevice(c.name, &info, &index, message, sizeof message);
        if (c.code == ZIRVO_OK) {
            ASSERT_NE(device, nullptr) << message;
            EXPECT_STREQ(info.productNumber, c.product);
            EXPECT_EQ(index, c.index);
            EXPECT_EQ(device, ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber));
            EXPECT_STREQ(message, "");
            EXPECT_EQ(zirvo::Device::find(c.name).index, c.index);
        } else {
            EXPECT_EQ(device, nullptr);
            EXPECT_EQ(ZIRVO_getLastError(), c.code);
            EXPECT_NE(std::string(message).find(c.message), std::string::npos) << message;
            try {
                zirvo::Device::find(c.name);
                ADD_FAILURE() << "found";
            } catch (const zirvo::Error& error) {
                EXPECT_EQ(error.code(), c.code);
                EXPECT_EQ(std::string(error.what()), message);
            }
        }
    }
    // A short message buffer is cut, and ended.
    char tiny[8];
    EXPECT_EQ(ZIRVOX_findDevice("7", nullptr, nullptr, tiny, sizeof tiny), nullptr);
    EXPECT_STREQ(tiny, "unknown");

    m_service.stop();
    char message[256];
    EXPECT_EQ(ZIRVOX_findDevice("0", nullptr, nullptr, message, sizeof message), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_NO_SERVICE);
    EXPECT_NE(std::string(message).find("no service running: velmorad does not answer in " + m_service.pipeDir()),
              std::string::npos)
        << message;
    EXPECT_EQ(ZIRVOX_getDevices(&list, &count), ZIRVO_ERR_NO_SERVICE);
    EXPECT_EQ(list, nullptr);
}

// Counts received frames only: the bus-state events of the activation may
// still be on their way when the callbacks are registered.
struct Counter {
    std::atomic<int> calls{0};
    static void callback(void* event, void* context)
    {
        ZIRVO_EventInfo info{};
        if (ZIRVO_Event_getInfo(event, &info) == 0 && ZIRVO_CAN_typeEvent(&info) == ZIRVO_CAN_EVENT_RX) {
            ++static_cast<Counter*>(context)->calls;
        }
    }
};

TEST_F(ConventionsTest, CallbackTokenRemovesExactlyItsRegistration)
{
    void* device = ZIRVO_getDeviceBySN(kProduct, kSerial);
    void* sender = ZIRVO_CAN_getBusByHardwareId(device, 0);
    void* receiver = ZIRVO_CAN_getBusByHardwareId(device, 1);
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(sender), ZIRVO_OK);
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(receiver), ZIRVO_OK);
    // The same function twice, with two contexts, and a third registered
    // the old way: removing the first token leaves the later two.
    Counter first, second, old;
    const uint64_t a = ZIRVOX_CAN_addCallback(receiver, &Counter::callback, &first);
    const uint64_t b = ZIRVOX_CAN_addCallback(receiver, &Counter::callback, &second);
    ASSERT_EQ(ZIRVO_CAN_registerCallback(receiver, &Counter::callback, &old), ZIRVO_OK);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, a);
    EXPECT_EQ(ZIRVOX_removeCallback(a), 0);
    EXPECT_EQ(ZIRVOX_removeCallback(a), -1); // spent
    EXPECT_EQ(ZIRVOX_removeCallback(0), -1);

    zirvo::Frame frame(0x123, {1});
    ASSERT_EQ(ZIRVO_CAN_sendFrame(sender, frame.handle()), ZIRVO_OK);
    ASSERT_TRUE(zirvotest::waitFor([&] { return second.calls > 0 && old.calls > 0; }));
    EXPECT_EQ(first.calls, 0);

    // The old interface removes the latest registration of the function:
    // the one without a token, not the token's.
    ASSERT_EQ(ZIRVO_CAN_deregisterCallback(receiver, &Counter::callback), ZIRVO_OK);
    const int before = second.calls;
    ASSERT_EQ(ZIRVO_CAN_sendFrame(sender, frame.handle()), ZIRVO_OK);
    ASSERT_TRUE(zirvotest::waitFor([&] { return second.calls > before; }));

    // A deactivation that clears the callbacks spends the token.
    ASSERT_EQ(ZIRVO_CAN_Bus_deactivate(receiver, 1), ZIRVO_OK);
    EXPECT_EQ(ZIRVOX_removeCallback(b), -1);
    EXPECT_EQ(ZIRVOX_CAN_addCallback(nullptr, &Counter::callback, nullptr), 0u);
    EXPECT_EQ(ZIRVOX_CAN_addCallback(receiver, nullptr, nullptr), 0u);

    // zirvo.hpp: a subscription ends exactly its own registration.
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(receiver), ZIRVO_OK);
    zirvo::CanBus bus(receiver);
    std::atomic<int> kept{0}, ended{0};
    zirvo::Subscription keep = bus.subscribe([&](const zirvo::CanEvent& e) { kept += e.hasFrame() ? 1 : 0; });
    {
        zirvo::Subscription end = bus.subscribe([&](const zirvo::CanEvent&) { ++ended; });
    }
    ASSERT_EQ(ZIRVO_CAN_sendFrame(sender, frame.handle()), ZIRVO_OK);
    ASSERT_TRUE(zirvotest::waitFor([&] { return kept > 0; }));
    EXPECT_EQ(ended, 0);
    ZIRVO_CAN_Bus_deactivate(sender, 1);
    ZIRVO_CAN_Bus_deactivate(receiver, 1);
}

// Reads until a record of `kind` came (other records are skipped).
bool awaitKind(zirvo::CanQueue& queue, uint8_t kind, ZIRVOX_CanRecord& found,
               std::chrono::milliseconds bound = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& record : queue.read(64, 200ms)) {
            if (record.kind == kind) {
                found = record;
                return true;
            }
        }
    }
    return false;
}

// Sends frame `id` on bus 0 (found anew each time: the device may have come
// back with new handles) until `queue` receives it; frames sent while the
// device was away are lost. The kinds of the other records read meanwhile
// go to `others`.
bool sendUntilHeard(zirvo::CanQueue& queue, uint32_t id, std::vector<uint8_t>* others = nullptr)
{
    return zirvotest::waitFor([&] {
        void* device = ZIRVO_getDeviceBySN(kProduct, kSerial);
        void* bus = device != nullptr ? ZIRVO_CAN_getBusByHardwareId(device, 0) : nullptr;
        if (bus == nullptr) {
            return false;
        }
        ZIRVO_CAN_Bus_activate(bus);
        ZIRVO_CAN_sendFrame(bus, zirvo::Frame(id, {2}).handle());
        for (const auto& record : queue.read(64, 50ms)) {
            if (record.kind == ZIRVOX_KIND_RX && record.id == id) {
                return true;
            }
            if (record.kind != ZIRVOX_KIND_RX && others != nullptr) {
                others->push_back(record.kind);
            }
        }
        return false;
    },
                              20s);
}

TEST_F(ConventionsTest, FollowedBusKeepsReceivingAfterARestartAndARePlug)
{
    zirvo::FollowedQueue queue = zirvo::followBus(kProduct, kSerial, 1, true);
    ASSERT_TRUE(queue.activatedHere());
    void* const sender = [] {
        void* bus = ZIRVO_CAN_getBusByHardwareId(ZIRVO_getDeviceBySN(kProduct, kSerial), 0);
        ZIRVO_CAN_Bus_activate(bus);
        return bus;
    }();
    const auto heard = [&](uint32_t id) { return sendUntilHeard(queue, id); };
    ASSERT_TRUE(heard(0x100));
    (void)sender;

    // A crash and a new start: the bus is found again and activated again.
    m_service.killHard();
    m_service.restart();
    ZIRVOX_CanRecord record{};
    ASSERT_TRUE(awaitKind(queue, ZIRVOX_KIND_DEVICE_LOST, record));
    ASSERT_TRUE(awaitKind(queue, ZIRVOX_KIND_RECOVERED, record));
    EXPECT_NE(record.flags & ZIRVOX_RECOVERED_ACTIVATED, 0u);
    EXPECT_EQ(record.busIndex, 1);
    EXPECT_EQ(m_service.control("bus ZV-4100 000123 1").rfind("ok active=1", 0), 0u);
    ASSERT_TRUE(heard(0x101));

    // Removed and arriving again at once (the library may hand out the same
    // handle again, its pipes never seen down): followed by product and
    // serial number, from the service's report of the removal.
    ASSERT_EQ(m_service.control(std::string("unplug ") + kProduct + " " + kSerial), "ok");
    ASSERT_EQ(m_service.control(std::string("plug ") + kProduct + " " + kSerial).rfind("ok plugged", 0), 0u);
    ASSERT_TRUE(awaitKind(queue, ZIRVOX_KIND_DEVICE_LOST, record));
    ASSERT_TRUE(awaitKind(queue, ZIRVOX_KIND_RECOVERED, record));
    EXPECT_NE(record.flags & ZIRVOX_RECOVERED_ACTIVATED, 0u);
    EXPECT_EQ(queue.bus().handle(),
              ZIRVO_CAN_getBusByHardwareId(ZIRVO_getDeviceBySN(kProduct, kSerial), 1));
    ASSERT_TRUE(heard(0x102));

    // Closing deactivates what the follow activated.
    queue.close();
    EXPECT_EQ(m_service.control("bus ZV-4100 000123 1").rfind("ok active=0", 0), 0u);
    EXPECT_EQ(ZIRVOX_CAN_Follow_bus(queue.handle()), nullptr);
}

// The application sends at once after each restart: its own requests
// reconnect the library before the watch looks, and the loss must be seen
// all the same (lost, then recovered and activated again, then frames).
TEST_F(ConventionsTest, FollowedBusRecoversWhenTheApplicationReconnectsFirst)
{
    zirvo::FollowedQueue queue = zirvo::followBus(kProduct, kSerial, 1, true);
    ASSERT_TRUE(queue.activatedHere());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            m_service.restart();
        }
        std::vector<uint8_t> kinds;
        ASSERT_TRUE(sendUntilHeard(queue, 0x200 + static_cast<uint32_t>(round), &kinds));
        if (round > 0) {
            const std::vector<uint8_t> expected = {ZIRVOX_KIND_DEVICE_LOST, ZIRVOX_KIND_RECOVERED};
            EXPECT_EQ(kinds, expected);
        }
    }
}

TEST_F(ConventionsTest, FollowRefusesWhatItCannotFollow)
{
    EXPECT_EQ(ZIRVOX_CAN_Follow_open(nullptr, kSerial, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_PARAM);
    EXPECT_EQ(ZIRVOX_CAN_Follow_open(kProduct, kSerial, 0, 0x80, 0, 0), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_PARAM);
    EXPECT_EQ(ZIRVOX_CAN_Follow_open("ZV-1", "nope", 0, 0, 0, 0), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_NO_MORE_DEVICE);
    EXPECT_EQ(ZIRVOX_CAN_Follow_open(kProduct, kSerial, 9, 0, 0, 0), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_BUS_NULL);
    // Not a followed queue.
    void* plain = ZIRVOX_CAN_Queue_open(ZIRVO_CAN_getBusByHardwareId(ZIRVO_getDeviceBySN(kProduct, kSerial), 0), 0, 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(ZIRVOX_CAN_Follow_bus(plain), nullptr);
    EXPECT_EQ(ZIRVOX_CAN_Follow_activatedHere(plain), -1);
    EXPECT_EQ(ZIRVOX_Queue_close(plain), 0);
}

TEST_F(ConventionsTest, DoCanChannelOnClaimedLogicalChannels)
{
    void* device = ZIRVO_getDeviceBySN(kProduct, kSerial);
    void* can = ZIRVO_CAN_getBusByHardwareId(device, 1);
    void* docan = ZIRVO_DOCAN_getBusByHardwareId(device, 1);
    ASSERT_EQ(ZIRVO_CAN_Bus_activate(can), ZIRVO_OK);
    ZIRVOX_DoCanSettings settings{};
    settings.source = 0x7E8;
    settings.destination = 0x7E0;
    settings.padding = 0xAA;

    struct Bad {
        void (*change)(ZIRVOX_DoCanSettings&);
        const char* message;
    };
    const Bad bad[] = {
        {[](ZIRVOX_DoCanSettings& s) { s.direction = 0; }, "direction"},
        {[](ZIRVOX_DoCanSettings& s) { s.direction = ZIRVOX_DOCAN_RECEIVE, s.destinationExtended = 1; }, "both 29-bit"},
        {[](ZIRVOX_DoCanSettings& s) { s.direction = ZIRVOX_DOCAN_RECEIVE, s.source = 0x800; }, "out of range"},
        {[](ZIRVOX_DoCanSettings& s) { s.direction = ZIRVOX_DOCAN_RECEIVE, s.txDl = 10; }, "TxDL"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        ZIRVOX_DoCanSettings s = settings;
        b.change(s);
        char message[128];
        EXPECT_EQ(ZIRVOX_DOCAN_openChannel(docan, &s, message, sizeof message), nullptr);
        EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_PARAM);
        EXPECT_NE(std::string(message).find(b.message), std::string::npos) << message;
    }

    // A receiver and a transmitter: set up on the device on logical
    // channels of their own, each claimed by a lock file while open.
    settings.direction = ZIRVOX_DOCAN_RECEIVE;
    char message[128];
    void* receiver = ZIRVOX_DOCAN_openChannel(docan, &settings, message, sizeof message);
    ASSERT_NE(receiver, nullptr) << message;
    settings.direction = ZIRVOX_DOCAN_TRANSMIT;
    void* transmitter = ZIRVOX_DOCAN_openChannel(docan, &settings, message, sizeof message);
    ASSERT_NE(transmitter, nullptr) << message;
    const int32_t rx = ZIRVOX_DOCAN_logicalChannel(receiver);
    const int32_t tx = ZIRVOX_DOCAN_logicalChannel(transmitter);
    EXPECT_GE(rx, 0);
    EXPECT_GE(tx, 0);
    EXPECT_NE(rx, tx);
    for (int32_t lc : {rx, tx}) {
        EXPECT_EQ(m_service.control("docan ZV-4100 000123 " + std::to_string(lc)).rfind("ok setup=1", 0), 0u) << lc;
        EXPECT_EQ(::access((m_service.pipeDir() + "/docan-ZV-4100-000123-" + std::to_string(lc) + ".lock").c_str(), F_OK),
                  0);
    }
    EXPECT_EQ(ZIRVOX_DOCAN_logicalChannel(nullptr), -1);
    EXPECT_EQ(ZIRVOX_DOCAN_closeChannel(receiver), 0);
    EXPECT_EQ(ZIRVOX_DOCAN_closeChannel(receiver), -1);
    EXPECT_EQ(ZIRVOX_DOCAN_closeChannel(transmitter), 0);
    for (int32_t lc : {rx, tx}) {
        EXPECT_EQ(m_service.control("docan ZV-4100 000123 " + std::to_string(lc)).rfind("ok setup=0", 0), 0u) << lc;
    }

    // Every logical channel, the last one too (the application's own
    // channels need two free ones), then a refusal.
    settings.direction = ZIRVOX_DOCAN_TRANSMIT;
    const int32_t count = ZIRVO_DOCAN_getChannelCount(device);
    ASSERT_GE(count, 2);
    std::vector<void*> all;
    std::set<int32_t> taken;
    for (int32_t i = 0; i < count; ++i) {
        all.push_back(ZIRVOX_DOCAN_openChannel(docan, &settings, message, sizeof message));
        ASSERT_NE(all.back(), nullptr) << i << ": " << message;
        taken.insert(ZIRVOX_DOCAN_logicalChannel(all.back()));
    }
    EXPECT_EQ(taken.size(), static_cast<size_t>(count));
    EXPECT_EQ(ZIRVOX_DOCAN_openChannel(docan, &settings, message, sizeof message), nullptr);
    EXPECT_EQ(ZIRVO_getLastError(), ZIRVO_ERR_NO_LOGICAL_CHANNEL);
    for (void* channel : all) {
        EXPECT_EQ(ZIRVOX_DOCAN_closeChannel(channel), 0);
    }
    ZIRVO_CAN_Bus_deactivate(can, 1);
}

} // namespace
