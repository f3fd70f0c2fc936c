// The device directory, its walk and lookups, the device-level requests and
// the global events, against the in-test fake service.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cardclient.h"
#include "device.h"
#include "fakepeer.h"
#include "localmasterclient.h"
#include "testutil.h"
#include "zirvo.h"
#include "zirvocore.h"
#include "zirvolib.h"

using namespace zirvo;
using zirvotest::Bytes;
using zirvotest::FakeDevice;
using zirvotest::FakeService;

namespace {

// Makes a device record for the fake service. The text4 argument is what getDeviceByHardID
// searches, so a test that uses this lookup gives its devices different values; text5 is the same
// for all of them.
FakeDevice fake(const std::string& product, const std::string& serial, const std::string& text4 = "HW")
{
    FakeDevice d;
    d.productNumber = product;
    d.serialNumber = serial;
    d.text4 = text4;
    d.text5 = "T5";
    return d;
}

// What one callback saw, copied out while the event was being delivered, so the test can look at
// it after the callback has returned. The directory size is taken at that moment, too, which shows
// whether the directory changed before or after the callbacks ran.
struct Seen {
    ZIRVO_EventInfo info;
    std::string product;
    std::string serial;
    size_t directorySize;
};

struct Recorder {
    // Must be set before recordEvent is registered, because the callback uses it without a null
    // check; the fixture's constructor does this.
    ZirvoCore* core = nullptr;
    std::mutex lock;
    std::vector<Seen> events; // guarded by lock

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
    // Returns a copy, so nothing refers into the vector once the lock is released and a later
    // push_back may move the elements. An index past the end throws, so tests wait on count()
    // first.
    Seen at(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock);
        return events.at(i);
    }
};

// The context must be a Recorder that outlives the registration. The core is asked for its size
// before the recorder's lock is taken, so that lock is not held during a call into the core.
void recordEvent(void* event, void* context)
{
    auto* recorder = static_cast<Recorder*>(context);
    Seen seen{};
    EXPECT_EQ(ZIRVO_Event_getInfo(event, &seen.info), 0);
    char product[64];
    char serial[64];
    EXPECT_EQ(ZIRVO_Event_GetData(event, product, serial), 0);
    seen.product = product;
    seen.serial = serial;
    seen.directorySize = recorder->core->directorySize();
    std::lock_guard<std::mutex> guard(recorder->lock);
    recorder->events.push_back(seen);
}

// Filled by contextA without a lock. The test that uses it registers recordEvent last and reads
// this list only after the recorder has counted the event.
std::vector<std::string> g_order;

// The card clients reported as reconnected (the reconnect observer).
std::mutex g_reconnectedLock;
std::vector<CardClient*> g_reconnected; // guarded by g_reconnectedLock
void recordReconnected(CardClient* client)
{
    std::lock_guard<std::mutex> guard(g_reconnectedLock);
    g_reconnected.push_back(client);
}
std::vector<CardClient*> reconnected()
{
    std::lock_guard<std::mutex> guard(g_reconnectedLock);
    return g_reconnected;
}
// Ignores the event and appends its context string, so two registrations of this one function can
// be told apart by their contexts.
void contextA(void*, void* context)
{
    g_order.push_back(static_cast<const char*>(context));
}

// The length is given explicitly because the second byte is zero: a length taken from a C string
// would stop after one byte. The casts are needed since 0xFE and 0xCA do not fit a signed char and
// braces forbid narrowing.
Kalvento::ByteArray canCountRequest()
{
    const char bytes[] = {4, 0, static_cast<char>(0xFE), static_cast<char>(0xCA)};
    return Kalvento::ByteArray(bytes, 4);
}

// A core next to a fake service that lists two devices, PA/S1 and PB/S2, with hard IDs HWA and
// HWB. Nothing is registered for events here: a test that needs them registers recordEvent with
// m_recorder itself.
class CoreTest : public ::testing::Test {
protected:
    explicit CoreTest(uint16_t version = 2)
        : m_service(version)
    {
        // Both devices are listed before the test body makes its first call, so the first
        // connection already finds them.
        m_service.addDevice(fake("PA", "S1", "HWA"));
        m_service.addDevice(fake("PB", "S2", "HWB"));
        m_recorder.core = &m_core;
    }

    // The last error belongs to the process-wide ZirvoLib instance, not to a core. Call this right
    // after the failing call, before another failure replaces the code and text.
    void expectError(int32_t code, const char* text)
    {
        EXPECT_EQ(ZirvoLib::instance()->lastError(), code);
        EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), text);
    }

    // Members are built in this order and destroyed in reverse: the temporary pipe directory is
    // there before the service and the core, and goes away after both.
    zirvotest::TempPipeDir m_dir;
    FakeService m_service;
    ZirvoCore m_core;
    Recorder m_recorder;
};

// The same fixture with the fake service speaking version 1, for the behaviour that differs from
// version 2.
class CoreV1Test : public CoreTest {
protected:
    CoreV1Test()
        : CoreTest(1) { }
};

} // namespace

TEST(CoreNoServiceTest, ReportsNoConnection)
{
    zirvotest::TempPipeDir dir;
    ZirvoCore core;
    // This call returns a count, so failure is shown by the largest int32 value and the code 7 has
    // to be read from the last error. getDeviceList returns the 7 itself, and velmoraVersion
    // returns -1.
    EXPECT_EQ(core.getDeviceCount(), 0x7FFFFFFF);
    EXPECT_EQ(ZirvoLib::instance()->lastError(), 7);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::getDeviceCount : no connection to service.");
    EXPECT_EQ(core.isServiceRunning(), 0);
    uint32_t count = 0;
    EXPECT_EQ(core.getDeviceList(nullptr, &count), 7);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::getDeviceList : no connection to service.");
    EXPECT_EQ(core.velmoraVersion(), -1);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::velmoraVersion : no connection to service.");
    ZIRVO_DeviceInfo info;
    // The argument is checked before the connection: a null pointer gives 1 even though there is
    // no service, and only a valid pointer gets as far as 7.
    EXPECT_EQ(core.getFirstDevice(nullptr), 1);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::getFirstDevice : device can't be null.");
    EXPECT_EQ(core.getFirstDevice(&info), 7);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::getFirstDevice : no connection to service.");
}

TEST_F(CoreTest, WalkTheDirectory)
{
    EXPECT_EQ(m_core.isServiceRunning(), 1);
    EXPECT_EQ(m_core.getDeviceCount(), 2);
    // Baseline for the list requests, taken after getDeviceCount has filled the directory. An
    // unchanged number further down shows that the walk used the stored entries.
    const size_t lists = m_service.requests(4);

    ZIRVO_DeviceInfo info;
    // Before any getFirstDevice, getNextDevice starts at the first entry
    // without asking the service.
    ASSERT_EQ(m_core.getNextDevice(&info), 0);
    EXPECT_STREQ(info.productNumber, "PA");
    EXPECT_STREQ(info.text5, "T5");
    EXPECT_EQ(m_service.requests(4), lists);
    ASSERT_EQ(m_core.getNextDevice(&info), 0);
    EXPECT_STREQ(info.serialNumber, "S2");
    // Runs twice to show that the cursor stays at the end and does not wrap to PA. The error is
    // reset in each round, so the second check cannot pass on what the first round stored.
    for (int i = 0; i < 2; ++i) {
        ZirvoLib::instance()->setError(0, "");
        EXPECT_EQ(m_core.getNextDevice(&info), 5);
        expectError(5, "ZirvoCore::getNextDevice : no more device.");
        EXPECT_EQ(info.productNumber[0], '0');
    }
    // getFirstDevice puts the cursor back to the start after the walk has run out.
    ASSERT_EQ(m_core.getFirstDevice(&info), 0);
    EXPECT_STREQ(info.productNumber, "PA");
    EXPECT_EQ(m_core.getNextDevice(nullptr), 1);
    expectError(1, "ZirvoCore::getNextDevice : device can't be null.");
}

TEST_F(CoreTest, GetDeviceListCountThenFill)
{
    uint32_t count = 0;
    // A null list only asks for the size: count goes in as 0 and comes back as 2. The second call
    // passes that count with a buffer of as many records and returns 0.
    EXPECT_EQ(m_core.getDeviceList(nullptr, &count), 2);
    EXPECT_EQ(count, 2u);
    std::vector<ZIRVO_DeviceInfo> list(count);
    EXPECT_EQ(m_core.getDeviceList(list.data(), &count), 0);
    EXPECT_STREQ(list[1].productNumber, "PB");
    EXPECT_EQ(m_core.getDeviceList(list.data(), nullptr), 1);
}

TEST_F(CoreTest, EmptyServiceGivesTheNoDevicePattern)
{
    m_service.removeDevice("PA", "S1");
    m_service.removeDevice("PB", "S2");
    EXPECT_EQ(m_core.getDeviceCount(), 0); // connects and rebuilds
    const size_t lists = m_service.requests(4);
    // A marker error. getFirstDevice returns 5 for an empty directory but leaves the stored error
    // alone, whereas getNextDevice at the end of the walk stores 5 with a text.
    ZirvoLib::instance()->setError(42, "before");
    ZIRVO_DeviceInfo info;
    // Filled with 0xFF so that bytes the call does not write can be recognised afterwards.
    std::memset(&info, 0xFF, sizeof info);
    EXPECT_EQ(m_core.getFirstDevice(&info), 5);
    expectError(42, "before");
    // The list is asked for the count, then once more into that many records.
    EXPECT_EQ(m_service.requests(4), lists + 2);
    // In these four fields only the first character is set, to '0'. The second byte is still 0xFF,
    // so no terminator is written and the fields must not be read as strings here. text5 is not
    // touched at all, while the numbers are set to zero.
    for (const char* field : {info.text1, info.productNumber, info.serialNumber, info.text4}) {
        EXPECT_EQ(field[0], '0');
        EXPECT_EQ(static_cast<uint8_t>(field[1]), 0xFF);
    }
    EXPECT_EQ(static_cast<uint8_t>(info.text5[0]), 0xFF);
    EXPECT_EQ(info.number1, 0u);
    EXPECT_EQ(info.number2, 0u);
    EXPECT_EQ(info.byte1, 0);
}

TEST_F(CoreTest, FirstDeviceAddsListedDevicesTheDirectoryLacks)
{
    m_service.removeDevice("PA", "S1");
    m_service.removeDevice("PB", "S2");
    EXPECT_EQ(m_core.getDeviceCount(), 0);
    EXPECT_EQ(m_core.directorySize(), 0u);
    m_service.addDevice(fake("PA", "S1")); // listed, but no arrival event
    ZIRVO_DeviceInfo info;
    // getFirstDevice asks the service for its list instead of relying on the directory, so it
    // finds PA without an arrival event and the directory grows from 0 to 1.
    ASSERT_EQ(m_core.getFirstDevice(&info), 0);
    EXPECT_STREQ(info.productNumber, "PA");
    EXPECT_EQ(m_core.directorySize(), 1u);
}

TEST_F(CoreTest, LookupsAndDeviceRequests)
{
    Device* a = m_core.getDeviceBySN("PA", "S1");
    ASSERT_NE(a, nullptr);
    // Repeated lookups, by serial number or by hard ID, return the same Device pointer, so callers
    // can compare handles by address.
    EXPECT_EQ(m_core.getDeviceBySN("PA", "S1"), a);
    EXPECT_EQ(a->canBusCount(), 2);
    EXPECT_EQ(m_core.getDeviceBySN("PX", "S9"), nullptr);
    EXPECT_EQ(m_core.getDeviceByHardID("HWA"), a);
    EXPECT_EQ(m_core.getDeviceByHardID("nothing"), nullptr);

    // Clears the stored error, so the text checked next must come from the null argument and not
    // from the failed lookups above.
    ZirvoLib::instance()->setError(0, "");
    EXPECT_EQ(m_core.getDeviceBySN(nullptr, "S1"), nullptr);
    expectError(1, "ZirvoCore::getDeviceBySN : param can't be null.");
    EXPECT_EQ(m_core.getDeviceByHardID(nullptr), nullptr);
    expectError(1, "ZirvoCore::getDeviceByHardID : param can't be null.");

    ZIRVO_DeviceInfo info;
    ASSERT_EQ(m_core.getDeviceInfo(a, &info), 0);
    EXPECT_STREQ(info.text1, "Interface");
    EXPECT_STREQ(info.text4, "HWA");
    EXPECT_EQ(info.number1, 11u);
    EXPECT_EQ(info.byte1, 7);
    EXPECT_EQ(m_core.getDeviceInfo(nullptr, &info), 1);
    expectError(1, "ZirvoCore::getDeviceInfo : device can't be null.");
    EXPECT_EQ(m_core.getDeviceInfo(a, nullptr), 1);
    expectError(1, "ZirvoCore::getDeviceInfo : deviceInfo can't be null.");

    uint16_t v1 = 0, v2 = 0, v3 = 0;
    EXPECT_EQ(m_core.getUsbInfo(a, &v1, &v2, &v3), 0);
    EXPECT_EQ(v3, 0x0303);
    EXPECT_EQ(m_core.getUsbInfo(nullptr, &v1, &v2, &v3), 1);
    expectError(1, "ZirvoCore::getUsbInfo : device can't be null.");

    m_service.setServiceVersion(0x00020001);
    EXPECT_EQ(m_core.velmoraVersion(), 0x00020001);
    // A refresh with an unchanged service list adds no duplicates: the directory still has two
    // entries.
    EXPECT_EQ(m_core.refreshDeviceList(), 0);
    EXPECT_EQ(m_core.directorySize(), 2u);
}

TEST_F(CoreTest, FriendlyName)
{
    Device* a = m_core.getDeviceBySN("PA", "S1");
    ASSERT_NE(a, nullptr);
    m_service.setFriendlyName("ABCDE");
    char name[16];
    // One short: "ABCDE" needs 6 bytes with its terminator. The call returns 2 and writes the
    // needed 6 into size.
    int16_t size = 5;
    EXPECT_EQ(m_core.friendlyNameEthCard(a, name, &size, 0), 2);
    EXPECT_EQ(size, 6);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::friendlyNameEthCard : not enough memory in name.");
    // Size query with a null buffer. The 6 it stores is then passed on unchanged to the next call,
    // where it is an exact fit.
    size = 0;
    EXPECT_EQ(m_core.friendlyNameEthCard(a, nullptr, &size, 0), 2);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(m_core.friendlyNameEthCard(a, name, &size, 0), 0);
    EXPECT_STREQ(name, "ABCDE");
    EXPECT_EQ(size, 6);

    EXPECT_EQ(m_core.friendlyNameEthCard(nullptr, name, &size, 0), 1);
    expectError(1, "ZirvoCore::friendlyNameEthCard : device can't be null.");
    EXPECT_EQ(m_core.friendlyNameEthCard(a, name, nullptr, 0), 1);
    expectError(1, "ZirvoCore::friendlyNameEthCard : size can't be null.");
}

TEST_F(CoreTest, FriendlyNameTimeOutCountsAttempts)
{
    Device* a = m_core.getDeviceBySN("PA", "S1");
    ASSERT_NE(a, nullptr);
    m_service.setFriendlyName("");
    // The counts fit one attempt per started 50 of the time-out, and at least one. For example,
    // 100 gives 2, while 120 is two full steps and a started third, so 3.
    const struct {
        uint32_t timeout;
        size_t attempts;
    } cases[] = {{0, 1}, {50, 1}, {100, 2}, {120, 3}};
    for (const auto& c : cases) {
        // The service's request counter keeps growing over the loop, so each case compares against
        // its own starting value.
        const size_t before = m_service.requests(11);
        int16_t size = 16;
        char name[16];
        EXPECT_EQ(m_core.friendlyNameEthCard(a, name, &size, c.timeout), 3);
        EXPECT_EQ(m_service.requests(11) - before, c.attempts) << "time-out " << c.timeout;
    }
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::friendlyNameEthCard : timeout.");
}

TEST_F(CoreTest, ArrivalRemovalAndEventTen)
{
    m_core.registerCallback(&recordEvent, &m_recorder);
    EXPECT_EQ(m_core.getDeviceCount(), 2);
    // The events connection is made separately from the request connection. An event sent before
    // it has registered could be missed, so tests wait for the registration before sending.
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 1; }));

    // The service must know PC before the event goes out, because an arrival makes the core ask
    // for the device's record.
    m_service.addDevice(fake("PC", "S3"));
    m_service.sendMasterEvent(6, "PC", "S3", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 1; }));
    Seen arrival = m_recorder.at(0);
    EXPECT_EQ(arrival.info.kind, 1);
    EXPECT_EQ(arrival.info.subtype, ZIRVO_CO_ARRIVAL);
    EXPECT_EQ(arrival.info.value, 1);
    EXPECT_EQ(arrival.info.reserved, 0);
    EXPECT_NE(arrival.info.timestamp, 0u);
    // The event field has 64 bits, but the time of a connection event stays within 32.
    EXPECT_LT(arrival.info.timestamp, 1ull << 32);
    EXPECT_EQ(arrival.product, "PC");
    EXPECT_EQ(arrival.serial, "S3");
    EXPECT_EQ(arrival.directorySize, 3u); // added before the callbacks run
    Device* c = m_core.getDeviceBySN("PC", "S3");
    ASSERT_NE(c, nullptr);

    m_service.sendMasterEvent(7, "PC", "S3", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 2; }));
    EXPECT_EQ(m_recorder.at(1).info.subtype, ZIRVO_CO_REMOVAL);
    EXPECT_EQ(m_recorder.at(1).directorySize, 3u); // erased after the callbacks
    EXPECT_EQ(m_core.directorySize(), 2u);
    ZIRVO_DeviceInfo info;
    EXPECT_EQ(m_core.getDeviceInfo(c, &info), 0); // the handle stays usable
    EXPECT_STREQ(info.productNumber, "PC");

    // Event 10 reaches the callbacks like the others but neither adds nor removes an entry.
    m_service.sendMasterEvent(10, "PA", "S1", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 3; }));
    EXPECT_EQ(m_recorder.at(2).info.subtype, ZIRVO_CO_EVENT10);
    EXPECT_EQ(m_core.directorySize(), 2u);
}

TEST_F(CoreTest, EventsReadTogetherAreAllHandled)
{
    m_core.registerCallback(&recordEvent, &m_recorder);
    EXPECT_EQ(m_core.getDeviceCount(), 2);
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 1; }));
    Bytes both = zirvotest::MasterWriter(2, 10).str("PA").str("S1").str("T5").finish();
    const Bytes second = zirvotest::MasterWriter(2, 10).str("PB").str("S2").str("T5").finish();
    both.insert(both.end(), second.begin(), second.end());
    // The first write ends inside the first message; the second carries its rest and the whole
    // second message. The reader must therefore keep an incomplete message and continue after
    // completing one.
    m_service.sendRawMasterEvent(Bytes(both.begin(), both.begin() + 5)); // a split first message
    m_service.sendRawMasterEvent(Bytes(both.begin() + 5, both.end()));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 2; }));
    EXPECT_EQ(m_recorder.at(0).product, "PA");
    EXPECT_EQ(m_recorder.at(1).product, "PB");
}

TEST_F(CoreTest, ArrivalOfAKnownDeviceAsksOnceAndChangesNothing)
{
    m_core.registerCallback(&recordEvent, &m_recorder);
    Device* a = m_core.getDeviceBySN("PA", "S1");
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 1; }));
    const size_t infos = m_service.requests(2);
    m_service.sendMasterEvent(6, "PA", "S1", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 1; }));
    // The core asks for the record once even though it knows the device, then keeps the existing
    // entry: same size and same handle.
    EXPECT_EQ(m_service.requests(2), infos + 1);
    EXPECT_EQ(m_core.directorySize(), 2u);
    EXPECT_EQ(m_core.getDeviceBySN("PA", "S1"), a);
}

TEST_F(CoreTest, SameFunctionTwiceThenDeregisteredOnce)
{
    g_order.clear();
    m_core.registerCallback(&contextA, const_cast<char*>("A"));
    m_core.registerCallback(&contextA, const_cast<char*>("B"));
    // Removes one registration per call, and the latest one: B goes and A stays, as g_order shows
    // at the end.
    m_core.deregisterCallback(&contextA);
    m_core.deregisterCallback(&recordEvent); // never registered: no change
    // Registered last so that its count also tells that contextA has already run for this event.
    m_core.registerCallback(&recordEvent, &m_recorder);
    EXPECT_EQ(m_core.getDeviceCount(), 2);
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 1; }));
    m_service.sendMasterEvent(10, "PA", "S1", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 1; }));
    EXPECT_EQ(g_order, (std::vector<std::string>{"A"}));
}

TEST_F(CoreTest, CursorSurvivesRemovalOfItsEntry)
{
    EXPECT_EQ(m_core.getDeviceCount(), 2);
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 1; }));
    ZIRVO_DeviceInfo info;
    ASSERT_EQ(m_core.getFirstDevice(&info), 0);
    EXPECT_STREQ(info.productNumber, "PA");
    m_service.sendMasterEvent(7, "PA", "S1", std::string("T5"));
    // No callback is registered here, so the directory size is what shows that the removal was
    // handled.
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_core.directorySize() == 1; }));
    // The cursor had moved past PA before PA was erased. The walk goes on with PB, neither
    // skipping it nor reporting the end.
    ASSERT_EQ(m_core.getNextDevice(&info), 0);
    EXPECT_STREQ(info.productNumber, "PB");
}

TEST_F(CoreTest, ServiceRestartKeepsHandlesAndRetiresUnlistedDevices)
{
    m_core.registerCallback(&recordEvent, &m_recorder);
    Device* a = m_core.getDeviceBySN("PA", "S1");
    Device* b = m_core.getDeviceBySN("PB", "S2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    CardClient* aClient = a->cardClient();
    // The first connections are no reconnection; the ones after the drop
    // are, once for the device, whichever call made them.
    CardClient::setReconnectObserver(&recordReconnected);
    EXPECT_FALSE(aClient->sendRequest(canCountRequest()).isEmpty());
    EXPECT_TRUE(reconnected().empty());

    m_service.removeDevice("PB", "S2");
    m_service.dropConnections();
    // Waits until the core's client has noticed the drop; otherwise the next call could still take
    // the old connection for a live one.
    ASSERT_TRUE(zirvotest::waitFor([&] { return !m_core.masterClient()->isConnected(); }));

    EXPECT_EQ(m_core.getDeviceCount(), 1); // reconnects and rebuilds
    EXPECT_EQ(m_core.getDeviceBySN("PA", "S1"), a);
    EXPECT_EQ(a->cardClient(), aClient);
    EXPECT_FALSE(a->isRetired());
    EXPECT_FALSE(a->cardClient()->sendRequest(canCountRequest()).isEmpty());
    // The events pipe's end may be noticed after the request's connect.
    EXPECT_TRUE(zirvotest::waitFor([&] {
        aClient->sendRequest(canCountRequest());
        return !reconnected().empty();
    }));
    // Exactly one entry, although the polling above may have sent several requests.
    EXPECT_EQ(reconnected(), std::vector<CardClient*>{aClient});
    // The observer is process-wide, so it is taken out again before other tests open card
    // connections.
    CardClient::setReconnectObserver(nullptr);

    // PB was missing from the list when the directory was rebuilt, so its device is retired but
    // not freed: the handle still answers with its stored data.
    EXPECT_TRUE(b->isRetired());
    ZIRVO_DeviceInfo info;
    EXPECT_EQ(m_core.getDeviceInfo(b, &info), 0); // memory still valid
    EXPECT_STREQ(info.productNumber, "PB");
    EXPECT_EQ(b->canBusCount(), 2);

    // One events handler: each event after the reconnection arrives once.
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 2; }));
    m_service.sendMasterEvent(10, "PA", "S1", std::string("T5"));
    m_service.sendMasterEvent(10, "PA", "S1", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() >= 2; }));
    // Sent after the two events under test, so a second handler's duplicates would push the count
    // beyond 3. It also shows that the removal of an unknown device is still reported.
    m_service.sendMasterEvent(7, "PX", "SX", std::string("T5")); // marker
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() >= 3; }));
    EXPECT_EQ(m_recorder.count(), 3u);

    // The device comes back: the same handle is handed out again.
    m_service.addDevice(fake("PB", "S2", "HWB"));
    m_service.sendMasterEvent(6, "PB", "S2", std::string("T5"));
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_core.directorySize() == 2; }));
    EXPECT_EQ(m_core.getDeviceBySN("PB", "S2"), b);
    // Has its own wait, since a directory size of 2 does not by itself show that the retired mark
    // has been cleared.
    ASSERT_TRUE(zirvotest::waitFor([&] { return !b->isRetired(); }));
    EXPECT_FALSE(b->cardClient()->sendRequest(canCountRequest()).isEmpty());
}

TEST_F(CoreV1Test, VersionOneServiceRemovalAndOutdatedLookup)
{
    m_core.registerCallback(&recordEvent, &m_recorder);
    // This lookup is refused with 12 on a version 1 service, although a device with HWA is listed.
    EXPECT_EQ(m_core.getDeviceByHardID("HWA"), nullptr);
    EXPECT_EQ(ZirvoLib::instance()->lastError(), 12);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ZirvoCore::getDeviceByHardID : service must be updated.");
    Device* a = m_core.getDeviceBySN("PA", "S1");
    ASSERT_NE(a, nullptr);
    // The fake's own text5 is "T5", but over version 1 the record reads "10".
    EXPECT_EQ(a->record().text5, "10");
    ZIRVO_DeviceInfo info;
    m_core.getDeviceInfo(a, &info);
    EXPECT_STREQ(info.text5, "10");

    ASSERT_TRUE(zirvotest::waitFor([&] { return m_service.registrations() == 1; }));
    // A version 1 event has one string less; the removal must still be recognised from product and
    // serial number alone.
    m_service.sendMasterEvent(7, "PA", "S1"); // no fifth string
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_recorder.count() == 1; }));
    EXPECT_EQ(m_recorder.at(0).info.subtype, ZIRVO_CO_REMOVAL);
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_core.directorySize() == 1; }));
    EXPECT_EQ(m_core.getDeviceBySN("PA", "S1"), nullptr);
}
