// Device-level exported functions end to end against velmorad.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.h"

namespace {

// Checks device lookup, enumeration, plugging and service restart through the C functions, and the
// results they give when no service runs. onDeviceEvent appends one Seen for each device event to
// g_seen under g_lock. The tests cause an event with a control command, wait until seenCount() has
// grown, and then read that entry through seenAt(), so entries are matched by arrival order.
// g_seen outlives a single test, so the fixture clears it before each one and deregisters the
// callback afterwards.
struct Seen {
    int32_t subtype;
    std::string product;
    std::string serial;
    bool listedDuringCallback;
};

std::mutex g_lock;
std::vector<Seen> g_seen; // guarded by g_lock

void onDeviceEvent(void* event, void*)
{
    ZIRVO_EventInfo info;
    // info is not initialised, so its kind may be read only once getInfo has returned 0. Events of
    // other kinds are dropped, as they would shift the indices the tests use.
    if (ZIRVO_Event_getInfo(event, &info) != 0 || info.kind != 1) {
        return;
    }
    char product[64];
    char serial[64];
    ZIRVO_Event_GetData(event, product, serial);
    // A walk from inside the callback sees the directory as it is now.
    bool listed = false;
    ZIRVO_DeviceInfo walk;
    for (int32_t r = ZIRVO_getFirstDevice(&walk); r == 0; r = ZIRVO_getNextDevice(&walk)) {
        listed = listed || (std::strcmp(walk.productNumber, product) == 0 && std::strcmp(walk.serialNumber, serial) == 0);
    }
    // Taken only after the library calls above, so nothing in the library runs while this lock is
    // held and the test thread waits for it briefly at most.
    std::lock_guard<std::mutex> guard(g_lock);
    g_seen.push_back({info.subtype, product, serial, listed});
}

size_t seenCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen.size();
}

// Returns a copy, because a later event may make g_seen reallocate and leave a reference dangling.
// at() throws for an index that has not arrived yet, so wait on seenCount() first.
Seen seenAt(size_t i)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_seen.at(i);
}

bool listed(const char* product, const char* serial)
{
    ZIRVO_DeviceInfo info;
    for (int32_t r = ZIRVO_getFirstDevice(&info); r == 0; r = ZIRVO_getNextDevice(&info)) {
        if (std::strcmp(info.productNumber, product) == 0 && std::strcmp(info.serialNumber, serial) == 0) {
            return true;
        }
    }
    return false;
}

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_seen.clear();
    }
    // Runs even when an ASSERT ended the test early. The service object is a local of the test
    // body, so it is already destroyed by now.
    void TearDown() override { ZIRVO_deregisterCallback(&onDeviceEvent); }
};

} // namespace

TEST_F(DevicesTest, ListsTheDefaultDevice)
{
    zirvotest::VelmoradProcess service;
    // Compares with exactly 1 because the count is 0x7FFFFFFF while there is no connection; a test
    // for more than 0 would pass before the service is up.
    ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceCount() == 1; }));
    EXPECT_EQ(ZIRVO_isServiceRunning(), 1);
    EXPECT_GT(ZIRVO_getVelmoraVersion(), 0);
    EXPECT_EQ(ZIRVO_refreshDeviceList(), 0);

    uint32_t count = 0;
    // A null list asks for the size: the call returns 2 and writes the number of devices to count.
    // The second call, with room for that many, returns 0.
    ASSERT_EQ(ZIRVO_getDeviceList(nullptr, &count), 2);
    ASSERT_EQ(count, 1u);
    ZIRVO_DeviceInfo list[1];
    ASSERT_EQ(ZIRVO_getDeviceList(list, &count), 0);
    EXPECT_STREQ(list[0].productNumber, "ZV-4100");
    EXPECT_STREQ(list[0].serialNumber, "000123");

    ZIRVO_DeviceInfo info;
    ASSERT_EQ(ZIRVO_getFirstDevice(&info), 0);
    EXPECT_STREQ(info.productNumber, "ZV-4100");
    // The only device was already returned by getFirstDevice, so the walk ends here with 5. The
    // loops in this file stop on any result other than 0.
    EXPECT_EQ(ZIRVO_getNextDevice(&info), 5);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZirvoCore::getNextDevice : no more device.");

    void* device = ZIRVO_getDeviceBySN("ZV-4100", "000123");
    ASSERT_NE(device, nullptr);
    // The hard id is "zv-", the product number and the serial number joined by a dash, and it
    // leads to the same handle as the lookup by serial.
    EXPECT_EQ(ZIRVO_getDeviceByHardID("zv-ZV-4100-000123"), device);
    EXPECT_EQ(ZIRVO_getDeviceBySN("ZV-4100", "999"), nullptr);
    ASSERT_EQ(ZIRVO_getDeviceInfo(device, &info), 0);
    EXPECT_STREQ(info.text4, "1.0.0");

    uint16_t vendor = 0, product = 0, revision = 0;
    EXPECT_EQ(ZIRVO_Device_getUsbInfo(device, &vendor, &product, &revision), 0);
    EXPECT_EQ(vendor, 0x7A56);
    char name[64];
    int16_t size = sizeof name;
    EXPECT_EQ(ZIRVO_Device_getFriendlyNameEthCard(device, name, &size, 100), 0);
    EXPECT_STREQ(name, "ZV-4100 bench 000123");
}

TEST_F(DevicesTest, PlugAndUnplugReachTheCallbacks)
{
    zirvotest::VelmoradProcess service;
    // Registered before the default device is seen, yet the first recorded event below is for
    // ZV-9: a device found on connecting is not reported as an arrival.
    ASSERT_EQ(ZIRVO_registerCallback(&onDeviceEvent, nullptr), 0);
    ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceCount() == 1; }));

    ASSERT_EQ(service.control("plug ZV-9 42 2"), "ok plugged ZV-9 42");
    // The "ok" reply comes from the service, while the event reaches the callback on its own path,
    // so each command is followed by a wait.
    ASSERT_TRUE(zirvotest::waitFor([] { return seenCount() >= 1; }));
    Seen arrival = seenAt(0);
    EXPECT_EQ(arrival.subtype, ZIRVO_CO_ARRIVAL);
    EXPECT_EQ(arrival.product, "ZV-9");
    EXPECT_EQ(arrival.serial, "42");
    EXPECT_TRUE(arrival.listedDuringCallback);
    void* plugged = ZIRVO_getDeviceBySN("ZV-9", "42");
    ASSERT_NE(plugged, nullptr);

    ASSERT_EQ(service.control("event10 ZV-9 42"), "ok");
    ASSERT_TRUE(zirvotest::waitFor([] { return seenCount() >= 2; }));
    EXPECT_EQ(seenAt(1).subtype, ZIRVO_CO_EVENT10);

    ASSERT_EQ(service.control("unplug ZV-9 42"), "ok");
    ASSERT_TRUE(zirvotest::waitFor([] { return seenCount() >= 3; }));
    Seen removal = seenAt(2);
    EXPECT_EQ(removal.subtype, ZIRVO_CO_REMOVAL);
    EXPECT_TRUE(removal.listedDuringCallback); // erased after the callbacks
    EXPECT_FALSE(listed("ZV-9", "42"));
    ZIRVO_DeviceInfo info;
    EXPECT_EQ(ZIRVO_getDeviceInfo(plugged, &info), 0); // the handle stays usable
    EXPECT_STREQ(info.productNumber, "ZV-9");

    // Plugged again: the same handle comes back.
    ASSERT_EQ(service.control("plug ZV-9 42 2"), "ok plugged ZV-9 42");
    ASSERT_TRUE(zirvotest::waitFor([] { return seenCount() >= 4; }));
    EXPECT_EQ(ZIRVO_getDeviceBySN("ZV-9", "42"), plugged);
}

TEST_F(DevicesTest, ServiceRestartKeepsTheHandleWorking)
{
    zirvotest::VelmoradProcess service;
    ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceCount() == 1; }));
    void* device = ZIRVO_getDeviceBySN("ZV-4100", "000123");
    ASSERT_NE(device, nullptr);

    service.restart();
    ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceCount() == 1; }));
    EXPECT_EQ(ZIRVO_getDeviceBySN("ZV-4100", "000123"), device);
    ZIRVO_DeviceInfo info;
    EXPECT_EQ(ZIRVO_getDeviceInfo(device, &info), 0);
    uint16_t vendor = 0, product = 0, revision = 0;
    EXPECT_EQ(ZIRVO_Device_getUsbInfo(device, &vendor, &product, &revision), 0);
    EXPECT_EQ(vendor, 0x7A56);

    // Device events still arrive, once each.
    ASSERT_EQ(ZIRVO_registerCallback(&onDeviceEvent, nullptr), 0);
    ASSERT_EQ(service.control("event10 ZV-4100 000123"), "ok");
    ASSERT_TRUE(zirvotest::waitFor([] { return seenCount() >= 1; }));
    ASSERT_EQ(service.control("plug ZV-7 1"), "ok plugged ZV-7 1");
    ASSERT_TRUE(zirvotest::waitFor([] { return seenCount() >= 2; }));
    // One event10 and one arrival make 2; if the reconnect had left events delivered twice, the
    // total would be 4.
    EXPECT_EQ(seenCount(), 2u);
}

// Argument checks of the device-level functions; none needs the service.
TEST(DeviceApiTest, OwnChecksAndFixedResults)
{
    zirvotest::TempPipeDir dir; // no service at all
    uint16_t a = 0;
    EXPECT_EQ(ZIRVO_Device_getUsbInfo(nullptr, &a, &a, &a), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Device_getUsbInfo : device param fail");

    // With everything null the size check answers first. Once a size is given, the null device is
    // refused one layer down, which is why the prefix of the text changes.
    EXPECT_EQ(ZIRVO_Device_getFriendlyNameEthCard(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Device_getFriendlyNameEthCard : size is null");
    int16_t size = 10;
    EXPECT_EQ(ZIRVO_Device_getFriendlyNameEthCard(nullptr, nullptr, &size, 0), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZirvoCore::friendlyNameEthCard : device can't be null.");

    // A non-null address that is no device or event. It gets past the null checks, and the calls
    // below must answer without using what it points to.
    int dummy = 0;
    EXPECT_EQ(ZIRVO_Device_getEthInfo(&dummy, nullptr), 4);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Device_getEthInfo : for futur use");
    EXPECT_EQ(ZIRVO_Device_getEthInfo(nullptr, nullptr), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Device_getEthInfo : device param fail");

    ZIRVO_Device_delete(&dummy);
    EXPECT_EQ(ZIRVO_getLastError(), 4);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Device_delete : deprecated");
    // Both calls return 1 without recording an error, so the 4 left by ZIRVO_Device_delete must
    // still be there afterwards.
    EXPECT_EQ(ZIRVO_openDevice(&dummy), 1);
    EXPECT_EQ(ZIRVO_closeDevice(&dummy), 1);
    EXPECT_EQ(ZIRVO_getLastError(), 4); // unchanged
    EXPECT_EQ(ZIRVO_Device_getConnectionMode(&dummy), 0);
    EXPECT_EQ(ZIRVO_getErrorString(), nullptr);

    ZIRVO_EventInfo info;
    EXPECT_EQ(ZIRVO_Event_getInfo(nullptr, nullptr), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Event_getInfo : ZIRVO_EventInfo is null");
    EXPECT_EQ(ZIRVO_Event_getInfo(nullptr, &info), 1);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZIRVO_Event_getInfo : event is null");

    char product[64];
    char serial[64];
    // The arguments are checked in the order event, product, serial. Each row fills in one more of
    // them, so it passes the earlier checks and stops at the next.
    const struct {
        void* event;
        char* product;
        char* serial;
        const char* text;
    } getData[] = {
        {nullptr, nullptr, nullptr, "ZirvoCore::ZIRVO_Event_GetData : event can't be null."},
        {&dummy, nullptr, nullptr, "ZirvoCore::ZIRVO_Event_GetData : productNumber can't be null."},
        {&dummy, product, nullptr, "ZirvoCore::ZIRVO_Event_GetData : serialNumber can't be null."},
    };
    for (const auto& c : getData) {
        EXPECT_EQ(ZIRVO_Event_GetData(c.event, c.product, c.serial), 1);
        EXPECT_STREQ(ZIRVO_getLastErrorString(), c.text);
    }
    (void)serial;

    EXPECT_EQ(ZIRVO_registerCallback(nullptr, nullptr), 0);
    EXPECT_EQ(ZIRVO_deregisterCallback(nullptr), 0);

    // Failure gives the largest int32_t, not 0 or a negative number, so a caller must rule this
    // value out before using the count as a loop bound.
    EXPECT_EQ(ZIRVO_getDeviceCount(), 0x7FFFFFFF);
    EXPECT_EQ(ZIRVO_getLastError(), 7);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZirvoCore::getDeviceCount : no connection to service.");
    EXPECT_EQ(ZIRVO_isServiceRunning(), 0);
    // The text names the parameter although there is no connection either, so the null check comes
    // before the connection check.
    EXPECT_EQ(ZIRVO_getDeviceBySN(nullptr, "x"), nullptr);
    EXPECT_STREQ(ZIRVO_getLastErrorString(), "ZirvoCore::getDeviceBySN : param can't be null.");
}
