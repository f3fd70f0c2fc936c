// DoCAN end to end through velmorad: a message sent on a channel of one bus
// arrives whole on a channel of the other bus of the same wire, exactly
// once, while the CAN callbacks of both buses see the frames that carried
// it; classic and CAN FD, normal and extended addressing, card protocols 3
// and 2.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testutil.h"
#include "velmorad_process.h"
#include "zirvo.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Message {
    int32_t type;
    Bytes data;
    void* channel;
    int32_t bus;
    ZIRVO_CAN_Id id;
};

// What the callbacks of one bus saw. Callbacks run on the events thread;
// the test thread reads under the lock.
struct BusLog {
    std::mutex lock;
    std::vector<Message> docan;       // guarded by lock
    std::vector<Bytes> canFrames;     // guarded by lock: data of each CAN event with a frame
    std::vector<int32_t> canSubtypes; // guarded by lock

    size_t docanCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return docan.size();
    }
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> guard(lock);
        return docan;
    }
};

void onDoCan(void* event, void* context)
{
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != 0) {
        return;
    }
    Message m{};
    m.type = ZIRVO_DOCAN_typeEvent(&info);
    const int32_t size = ZIRVO_DOCAN_getEventDataSize(event);
    m.data.resize(static_cast<size_t>(size));
    int32_t capacity = size;
    if (size > 0 && ZIRVO_DOCAN_getEventData(event, m.data.data(), &capacity) != 0) {
        m.data.clear();
    }
    m.channel = ZIRVO_DOCAN_getEventChannel(event);
    m.bus = ZIRVO_DOCAN_getEventBusIndex(event);
    ZIRVO_DOCAN_getEventId(event, &m.id);
    auto* log = static_cast<BusLog*>(context);
    std::lock_guard<std::mutex> guard(log->lock);
    log->docan.push_back(std::move(m));
}

void onCan(void* event, void* context)
{
    ZIRVO_EventInfo info{};
    ZIRVO_Event_getInfo(event, &info);
    const int32_t type = ZIRVO_CAN_typeEvent(&info);
    if (type != 1 && type != 2) {
        return; // bus states
    }
    void* frame = ZIRVO_CAN_Event_frame(event);
    Bytes data(static_cast<size_t>(ZIRVO_CAN_Frame_dataSize(frame)));
    ZIRVO_CAN_Frame_data(frame, data.data(), static_cast<int64_t>(data.size()));
    auto* log = static_cast<BusLog*>(context);
    std::lock_guard<std::mutex> guard(log->lock);
    log->canFrames.push_back(std::move(data));
    log->canSubtypes.push_back(type);
}

Bytes pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return b;
}

// The protocol control byte's frame type (0 single, 1 first, 2
// consecutive, 3 flow control) after `skip` addressing bytes.
int frameType(const Bytes& data, size_t skip = 0)
{
    return data.size() > skip ? data[skip] >> 4 : -1;
}

struct Address {
    uint32_t id;
    bool extended;
    bool extension;
    uint8_t extensionByte;
};

class DoCanEndToEnd : public ::testing::Test {
protected:
    void start(const std::string& config = {}, const char* product = "ZV-4100", const char* serial = "000123")
    {
        m_service = std::make_unique<zirvotest::VelmoradProcess>(config);
        ASSERT_TRUE(zirvotest::waitFor([&] { return ZIRVO_getDeviceBySN(product, serial) != nullptr; }));
        m_device = ZIRVO_getDeviceBySN(product, serial);
        ASSERT_EQ(ZIRVO_DOCAN_getBusCount(m_device), 2);
        for (int i = 0; i < 2; ++i) {
            m_can[i] = ZIRVO_CAN_getBusByHardwareId(m_device, i);
            m_docan[i] = ZIRVO_DOCAN_getBusByHardwareId(m_device, i);
            ASSERT_NE(m_can[i], nullptr);
            ASSERT_NE(m_docan[i], nullptr);
            ASSERT_EQ(ZIRVO_CAN_Bus_activate(m_can[i]), 0);
            ASSERT_EQ(ZIRVO_DOCAN_Bus_activate(m_docan[i]), 0);
            ASSERT_EQ(ZIRVO_DOCAN_Bus_isActivated(m_docan[i]), 1);
            ASSERT_EQ(ZIRVO_CAN_registerCallback(m_can[i], &onCan, &m_log[i]), 0);
            ASSERT_EQ(ZIRVO_DOCAN_registerCallback(m_docan[i], &onDoCan, &m_log[i]), 0);
        }
    }

    void TearDown() override
    {
        for (int i = 0; i < 2; ++i) {
            if (m_docan[i] != nullptr) {
                ZIRVO_DOCAN_deregisterCallback(m_docan[i], &onDoCan);
                ZIRVO_CAN_deregisterCallback(m_can[i], &onCan);
            }
        }
        for (void* channel : m_channels) {
            ZIRVO_DOCAN_releaseChannel(channel);
        }
        if (m_service) {
            m_service->stop();
        }
    }

    // A channel on DoCAN bus `bus` sending from `source` to `destination`,
    // set up for both directions.
    void* channel(int bus, const Address& source, const Address& destination)
    {
        void* c = ZIRVO_DOCAN_getChannel(m_docan[bus]);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) {
            return nullptr;
        }
        m_channels.push_back(c);
        const DoCanAddress s{source.extended ? 1u : 0u, source.id};
        const DoCanAddress d{destination.extended ? 1u : 0u, destination.id};
        EXPECT_EQ(ZIRVO_DOCAN_setSource(c, &s, source.extension ? 1 : 0, source.extensionByte), 0);
        EXPECT_EQ(ZIRVO_DOCAN_setDestination(c, &d, destination.extension ? 1 : 0, destination.extensionByte), 0);
        EXPECT_EQ(ZIRVO_DOCAN_Channel_setup(c, 3, 0, 0), 0);
        EXPECT_EQ(ZIRVO_DOCAN_Channel_isActivated(c), 1);
        return c;
    }

    // Sends `message` and waits until the receiving bus has delivered one
    // message more than before.
    Message transfer(void* from, int toBus, const Bytes& message,
                     std::chrono::milliseconds bound = std::chrono::seconds(30))
    {
        const size_t before = m_log[toBus].docanCount();
        EXPECT_EQ(ZIRVO_DOCAN_Channel_send(from, static_cast<uint32_t>(message.size()), message.data()), 0);
        EXPECT_TRUE(zirvotest::waitFor([&] { return m_log[toBus].docanCount() > before; }, bound));
        const auto all = m_log[toBus].messages();
        return all.size() > before ? all[before] : Message{};
    }

    std::unique_ptr<zirvotest::VelmoradProcess> m_service;
    void* m_device = nullptr;
    void* m_can[2] = {};
    void* m_docan[2] = {};
    BusLog m_log[2];
    std::vector<void*> m_channels;
};

} // namespace

TEST_F(DoCanEndToEnd, ClassicMessagesBothWays)
{
    start();
    void* tester = channel(0, {0x7E0, false, false, 0}, {0x7E8, false, false, 0});
    void* ecu = channel(1, {0x7E8, false, false, 0}, {0x7E0, false, false, 0});
    ASSERT_TRUE(tester && ecu);
    ASSERT_EQ(ZIRVO_DOCAN_getUnusedChannelCount(m_device), 4);

    // The largest classic message: one first frame and 585 consecutive frames.
    const Bytes request = pattern(4095, 3);
    const Message got = transfer(tester, 1, request);
    EXPECT_EQ(got.type, 6);
    EXPECT_EQ(got.data, request);
    EXPECT_EQ(got.channel, ecu);
    EXPECT_EQ(got.bus, 1);
    EXPECT_EQ(got.id.id, 0x7E0u);
    EXPECT_EQ(got.id.isExtendedId, 0u);

    // The sender's bus confirms the whole message once (type 1).
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_log[0].docanCount() == 1; }));
    const Message confirmation = m_log[0].messages()[0];
    EXPECT_EQ(confirmation.type, 1);
    EXPECT_EQ(confirmation.data, request);
    EXPECT_EQ(confirmation.channel, tester);

    // Both buses' CAN callbacks saw the data frames that carried it: received
    // (subtype 2) on bus 1, sent (subtype 1) on bus 0, and bus 1's flow
    // control going the other way.
    for (int bus : {0, 1}) {
        std::lock_guard<std::mutex> guard(m_log[bus].lock);
        size_t first = 0, consecutive = 0, flowControl = 0;
        for (size_t i = 0; i < m_log[bus].canFrames.size(); ++i) {
            const int t = frameType(m_log[bus].canFrames[i]);
            EXPECT_EQ(m_log[bus].canSubtypes[i], bus == 0 ? 1 : 2);
            first += t == 1;
            consecutive += t == 2;
            flowControl += t == 3;
        }
        EXPECT_EQ(first, 1u) << bus;
        EXPECT_EQ(consecutive, 585u) << bus;
        EXPECT_GE(flowControl, 1u) << bus;
    }

    // A single-frame answer the other way, on the same channels.
    const Bytes answer{0x62, 0xF1, 0x90};
    const Message reply = transfer(ecu, 0, answer);
    EXPECT_EQ(reply.type, 6);
    EXPECT_EQ(reply.data, answer);
    EXPECT_EQ(reply.channel, tester);
    // Bus 1: the 4095 bytes received, then the answer confirmed.
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_log[1].docanCount() == 2; }));
    const Message answered = m_log[1].messages()[1];
    EXPECT_EQ(answered.type, 1);
    EXPECT_EQ(answered.data, answer);
}

TEST_F(DoCanEndToEnd, LargeCanFdMessage)
{
    start();
    void* tester = channel(0, {0x18DA10F1, true, false, 0}, {0x18DAF110, true, false, 0});
    void* ecu = channel(1, {0x18DAF110, true, false, 0}, {0x18DA10F1, true, false, 0});
    ASSERT_TRUE(tester && ecu);
    ASSERT_EQ(ZIRVO_DOCAN_Channel_setTxDL(tester, 64), 0);
    uint8_t txdl = 0;
    ASSERT_EQ(ZIRVO_DOCAN_Channel_TxDL(tester, &txdl), 0);
    EXPECT_EQ(txdl, 64);

    const Bytes message = pattern(1024 * 1024, 11);
    const Message got = transfer(tester, 1, message, std::chrono::seconds(180));
    EXPECT_EQ(got.type, 6);
    EXPECT_EQ(got.data.size(), message.size());
    EXPECT_TRUE(got.data == message);
    EXPECT_EQ(got.id.isExtendedId, 1u);
    EXPECT_EQ(got.id.id, 0x18DA10F1u);
    EXPECT_EQ(m_log[1].docanCount(), 1u);
    std::lock_guard<std::mutex> guard(m_log[1].lock);
    ASSERT_FALSE(m_log[1].canFrames.empty());
    EXPECT_EQ(m_log[1].canFrames.front().size(), 64u); // the escaped first frame, FD-sized
}

TEST_F(DoCanEndToEnd, MessageAboveTheDeviceLimitIsRefusedAndTheChannelGoesOn)
{
    start();
    void* tester = channel(0, {0x7E0, false, false, 0}, {0x7E8, false, false, 0});
    void* ecu = channel(1, {0x7E8, false, false, 0}, {0x7E0, false, false, 0});
    ASSERT_TRUE(tester && ecu);
    const Bytes tooLarge((1u << 20) + 1, 0x5A);
    EXPECT_EQ(ZIRVO_DOCAN_Channel_send(tester, static_cast<uint32_t>(tooLarge.size()), tooLarge.data()),
              ZIRVO_ERR_PARAM); // the service's "invalid parameter"
    const Bytes message = pattern(100, 5);
    const Message got = transfer(tester, 1, message);
    EXPECT_TRUE(got.data == message);
    EXPECT_EQ(m_log[1].docanCount(), 1u);
}

TEST_F(DoCanEndToEnd, ExtendedAddressingWithBlockSizeAndPadding)
{
    start();
    void* tester = channel(0, {0x6F1, false, true, 0x10}, {0x610, false, true, 0xF1});
    void* ecu = channel(1, {0x610, false, true, 0xF1}, {0x6F1, false, true, 0x10});
    ASSERT_TRUE(tester && ecu);
    ASSERT_EQ(ZIRVO_DOCAN_Channel_setBS(ecu, 3), 0);
    ASSERT_EQ(ZIRVO_DOCAN_Channel_setStMin(ecu, 1), 0);
    ASSERT_EQ(ZIRVO_DOCAN_Channel_setPadding(tester, 0x55), 0);
    uint8_t value = 0;
    ASSERT_EQ(ZIRVO_DOCAN_Channel_BS(ecu, &value), 0);
    EXPECT_EQ(value, 3);

    const Bytes message = pattern(100, 1);
    const Message got = transfer(tester, 1, message);
    EXPECT_EQ(got.data, message);

    std::lock_guard<std::mutex> guard(m_log[1].lock);
    size_t flowControls = 0;
    for (const Bytes& frame : m_log[1].canFrames) {
        ASSERT_EQ(frame.size(), 8u); // padded
        flowControls += frameType(frame, 1) == 3;
    }
    // 100 bytes with extended addressing: 5 in the first frame, 95 in 16
    // consecutive frames of 6; a flow control after the first frame and after
    // each block of 3.
    EXPECT_EQ(flowControls, 1u + 16u / 3u);
    EXPECT_EQ(m_log[1].canFrames.back().back(), 0x55);
}

TEST_F(DoCanEndToEnd, CardProtocolTwo)
{
    start(R"({"devices": [{"productNumber": "ZV-2", "serialNumber": "7", "cardProtocol": 2}]})", "ZV-2", "7");
    void* tester = channel(0, {0x7E0, false, false, 0}, {0x7E8, false, false, 0});
    void* ecu = channel(1, {0x7E8, false, false, 0}, {0x7E0, false, false, 0});
    ASSERT_TRUE(tester && ecu);
    // Protocol 2 delivers the whole message on the receiving logical channel
    // too (no channel handle in these events).
    for (size_t size : {size_t{5}, size_t{300}}) {
        const Bytes message = pattern(size, 5);
        const Message got = transfer(tester, 1, message);
        EXPECT_EQ(got.type, 6);
        EXPECT_EQ(got.data, message) << size;
        EXPECT_EQ(got.channel, nullptr);
    }
}
