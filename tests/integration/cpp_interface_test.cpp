// The C++ interface (zirvo.hpp) against velmorad: devices, buses, frames,
// callbacks as std::function, queues and DoCAN channels, errors, and what
// moving and destroying the owning types do.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.hpp"

namespace {

// Runs the C++ wrapper classes against a service process that the fixture owns, after SetUp has
// seen device ZV-4100 000123. Traffic goes out on bus 0 and is checked on bus 1, through queues
// read by the test thread and callbacks that fill shared state. The traffic tests activate both
// buses and open their queues and subscriptions before the first send, as the checks count from
// the first frame. Raw handles passed to the C functions show what a wrapper's destructor did.
class CppInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m_service is built before SetUp runs, and a fatal failure here makes gtest skip the test
        // body, so the bodies look the device up without waiting.
        ASSERT_TRUE(zirvotest::waitFor([] { return ZIRVO_getDeviceBySN("ZV-4100", "000123") != nullptr; }));
    }
    zirvotest::VelmoradProcess m_service;
};

} // namespace

TEST_F(CppInterfaceTest, FramesCallbacksAndQueuesOnTwoBuses)
{
    const auto devices = zirvo::Device::list();
    ASSERT_EQ(devices.size(), 1u);
    zirvo::Device device = zirvo::Device::bySerial(devices[0].productNumber, devices[0].serialNumber);
    EXPECT_STREQ(device.info().serialNumber, "000123");
    ASSERT_EQ(device.canBusCount(), 2);
    zirvo::CanBus sender = device.canBus(0);
    zirvo::CanBus receiver = device.canBus(1);

    // Declared before the subscriptions because locals are destroyed in reverse order: the
    // callbacks capture these by reference and must end first.
    std::mutex lock;
    std::vector<uint32_t> seen; // guarded by lock
    std::atomic<int> thrown{0};
    zirvo::Subscription recording = receiver.subscribe([&](const zirvo::CanEvent& event) {
        if (event.type() == ZIRVO_CAN_EVENT_RX) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(event.id().id);
        }
    });
    // A callback that throws: the exception stays on the C++ side and the
    // other callbacks and the queue still get every event.
    zirvo::Subscription throwing = receiver.subscribe([&](const zirvo::CanEvent&) {
        ++thrown;
        throw std::runtime_error("from a callback");
    });
    zirvo::CanQueue queue = receiver.openQueue(16);
    sender.activate();
    receiver.activate();

    zirvo::Frame classic(0x123, {1, 2, 3});
    zirvo::Frame fd(0x18DAF110, std::vector<uint8_t>(20, 7), {true, true, true});
    zirvo::Frame copy = classic;
    copy.setId(0x124, false);
    EXPECT_EQ(classic.id(), 0x123u);
    EXPECT_EQ(copy.data(), (zirvo::Bytes{1, 2, 3}));
    EXPECT_TRUE(fd.fd() && fd.extended());
    zirvo::Frame moved = std::move(copy);
    EXPECT_EQ(copy.handle(), nullptr);
    // Pointers, because an initializer list of Frame would copy each frame. The order here fixes
    // which frame lands in records[0] to records[2].
    for (const zirvo::Frame* frame : {&classic, &fd, &moved}) {
        sender.send(*frame);
    }

    std::vector<ZIRVOX_CanRecord> records;
    // One read may return fewer records than asked for, so batches are gathered until there are
    // three. An empty batch after 20 seconds ends the test instead of looping forever.
    while (records.size() < 3) {
        const auto batch = queue.read(8, std::chrono::seconds(20));
        ASSERT_FALSE(batch.empty());
        records.insert(records.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(records[0].id, 0x123u);
    EXPECT_EQ(records[1].id, 0x18DAF110u);
    EXPECT_EQ(records[1].flags, ZIRVOX_FLAG_EXTENDED | ZIRVOX_FLAG_FD | ZIRVOX_FLAG_BRS);
    EXPECT_EQ(records[1].length, 20);
    EXPECT_EQ(records[2].id, 0x124u);
    EXPECT_EQ(queue.stats().received, 3u);
    ASSERT_TRUE(zirvotest::waitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size() == 3;
    }));
    // This callback counts events of every type, while seen takes only RX events, so the count may
    // exceed the three frames.
    EXPECT_GE(thrown.load(), 3);

    // Once a subscription ended, its callback runs no more.
    throwing.reset();
    const int thrownBefore = thrown;
    sender.send(classic);
    // Reading the frame from the queue proves that it reached bus 1; otherwise an unchanged count
    // could mean that it was still on its way.
    ASSERT_EQ(queue.read(1, std::chrono::seconds(20)).size(), 1u);
    EXPECT_EQ(thrown.load(), thrownBefore);

    // A moved-from queue owns nothing; the new owner reads and closes.
    zirvo::CanQueue other = std::move(queue);
    EXPECT_FALSE(queue.isOpen());
    EXPECT_EQ(queue.fd(), -1);
    void* handle = other.handle();
    EXPECT_GE(ZIRVOX_Queue_fd(handle), 0);
    {
        // Moving into an inner scope runs the destructor at the closing brace, while the raw
        // handle is still at hand to ask for the descriptor.
        zirvo::CanQueue last = std::move(other);
    }
    EXPECT_EQ(ZIRVOX_Queue_fd(handle), -1) << "the destructor closed the queue";

    receiver.deactivate();
    sender.deactivate();
}

TEST_F(CppInterfaceTest, ErrorsCarryCodeNameAndLastErrorText)
{
    try {
        zirvo::Device::bySerial("ZV-0000", "nothing");
        FAIL() << "no exception";
    } catch (const zirvo::Error& e) {
        EXPECT_NE(e.code(), ZIRVO_OK);
        EXPECT_STREQ(e.name(), ZIRVOX_errorName(e.code()));
        EXPECT_NE(std::string(e.what()).find(e.name()), std::string::npos);
    }
    zirvo::Device device = zirvo::Device::bySerial("ZV-4100", "000123");
    zirvo::CanBus bus = device.canBus(0);
    try {
        bus.openQueue(0, 0x100);
        FAIL() << "no exception";
    } catch (const zirvo::Error& e) {
        EXPECT_EQ(e.code(), ZIRVO_ERR_PARAM);
        EXPECT_STREQ(e.name(), "ZIRVO_ERR_PARAM");
        EXPECT_EQ(e.lastError(), "ZIRVOX_CAN_Queue_open : unknown flags");
    }
    // Sending on an inactive bus: the service's refusal as an exception.
    try {
        // The frame is well formed and this test never activates the bus, so only the bus state
        // can cause the refusal.
        bus.send(zirvo::Frame(0x1, {1}));
        FAIL() << "no exception";
    } catch (const zirvo::Error& e) {
        EXPECT_EQ(e.code(), ZIRVO_ERR_BUS_STATUS_1);
    }
    EXPECT_THROW(device.canBus(7), zirvo::Error);
}

TEST_F(CppInterfaceTest, DoCanChannelsAndTheirQueues)
{
    zirvo::Device device = zirvo::Device::bySerial("ZV-4100", "000123");
    const int32_t unused = ZIRVO_DOCAN_getUnusedChannelCount(device.handle());
    {
        zirvo::DoCanBus docan0 = device.doCanBus(0);
        zirvo::DoCanBus docan1 = device.doCanBus(1);
        for (int i = 0; i < 2; ++i) {
            device.canBus(i).activate();
        }
        docan0.activate();
        docan1.activate();
        zirvo::DoCanChannel tester = docan0.channel();
        zirvo::DoCanChannel ecu = docan1.channel();
        // The addresses mirror each other: what the tester sends as 0x7E0 is the ecu's
        // destination, and the ecu's 0x7E8 is the tester's.
        tester.setSource({0x7E0});
        tester.setDestination({0x7E8});
        ecu.setSource({0x7E8});
        ecu.setDestination({0x7E0});
        tester.setup();
        ecu.setup();
        zirvo::DoCanQueue sent = tester.openQueue();
        zirvo::DoCanQueue received = ecu.openQueue();
        const zirvo::Bytes message(100, 0x42);
        // Too long for one classic frame: 6 bytes go in the first frame and the other 94 in 14
        // consecutive frames of up to 7, so the ecu must answer with flow control.
        tester.send(message);
        const auto in = received.next(std::chrono::seconds(20));
        ASSERT_TRUE(in && in->received());
        EXPECT_EQ(in->data, message);
        EXPECT_EQ(in->record.direction, 2u);
        const auto out = sent.next(std::chrono::seconds(20));
        ASSERT_TRUE(out && out->sent());
        EXPECT_EQ(out->record.size, message.size());
        EXPECT_FALSE(sent.next(std::chrono::milliseconds(0)));

        zirvo::DoCanChannel moved = std::move(tester);
        EXPECT_EQ(tester.handle(), nullptr);
        EXPECT_LT(ZIRVO_DOCAN_getUnusedChannelCount(device.handle()), unused);
    }
    // The destructors released both channels.
    EXPECT_EQ(ZIRVO_DOCAN_getUnusedChannelCount(device.handle()), unused);
}
