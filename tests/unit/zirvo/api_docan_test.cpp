// The exported DoCAN functions' own checks: null handles and outputs give
// each function's failure value, in the order of its checks, without
// touching the last error; counts above 0x7FFFFFFF are refused unread.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "docan_support.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "zirvo.h"

using namespace docantest;

// Each row expects the failure value of its own function: 8 for most bus and channel handles, -1
// for counts, and 0 for pointers, flags and most event values. It isn't uniform, as setSource
// gives 1 where setDestination gives 8. The rows labelled "null value" or "null output" pass a
// null handle as well and expect 1 instead of 8, which shows that the output pointers are checked
// before the handle.
TEST(ApiDoCan, NullHandles)
{
    DoCanAddress address{0, 0x7E0};
    int32_t extension = 0;
    uint8_t byte = 0;
    uint16_t t = 0;
    const uint8_t data[1] = {0};
    // The result type is intptr_t because it has to hold returned pointers as well as codes and
    // the value -1.
    const struct {
        const char* name;
        std::function<intptr_t()> call;
        intptr_t expected;
    } table[] = {
        {"getBusCount", [] { return ZIRVO_DOCAN_getBusCount(nullptr); }, -1},
        {"getBusByHardwareId", [] { return reinterpret_cast<intptr_t>(ZIRVO_DOCAN_getBusByHardwareId(nullptr, 0)); }, 0},
        {"Bus_activate", [] { return ZIRVO_DOCAN_Bus_activate(nullptr); }, 8},
        {"Bus_deactivate", [] { return ZIRVO_DOCAN_Bus_deactivate(nullptr, 1); }, 8},
        {"Bus_isActivated", [] { return ZIRVO_DOCAN_Bus_isActivated(nullptr); }, 0},
        {"registerCallback", [] { return ZIRVO_DOCAN_registerCallback(nullptr, nullptr, nullptr); }, 8},
        {"deregisterCallback", [] { return ZIRVO_DOCAN_deregisterCallback(nullptr, nullptr); }, 8},
        {"getChannelCount", [] { return ZIRVO_DOCAN_getChannelCount(nullptr); }, -1},
        {"getUnusedChannelCount", [] { return ZIRVO_DOCAN_getUnusedChannelCount(nullptr); }, -1},
        {"getChannel", [] { return reinterpret_cast<intptr_t>(ZIRVO_DOCAN_getChannel(nullptr)); }, 0},
        {"getChannelByIndex", [] { return reinterpret_cast<intptr_t>(ZIRVO_DOCAN_getChannelByIndex(nullptr, 0)); }, 0},
        {"releaseChannel", [] { return ZIRVO_DOCAN_releaseChannel(nullptr); }, 8},
        {"clearChannel", [] { return ZIRVO_DOCAN_clearChannel(nullptr); }, 1},
        {"Channel_setup", [] { return ZIRVO_DOCAN_Channel_setup(nullptr, 3, 0, 0); }, 8},
        {"setSource", [&] { return ZIRVO_DOCAN_setSource(nullptr, &address, 1, 0); }, 1},
        {"setDestination", [&] { return ZIRVO_DOCAN_setDestination(nullptr, &address, 1, 0); }, 8},
        {"getSource", [&] { return ZIRVO_DOCAN_getSource(nullptr, &address, &extension, &byte); }, 8},
        {"getDestination", [&] { return ZIRVO_DOCAN_getDestination(nullptr, &address, &extension, &byte); }, 8},
        {"Channel_setBS", [] { return ZIRVO_DOCAN_Channel_setBS(nullptr, 0); }, 8},
        {"Channel_setStMin", [] { return ZIRVO_DOCAN_Channel_setStMin(nullptr, 0); }, 8},
        {"Channel_setPadding", [] { return ZIRVO_DOCAN_Channel_setPadding(nullptr, 0); }, 8},
        {"Channel_setTxDL", [] { return ZIRVO_DOCAN_Channel_setTxDL(nullptr, 0); }, 8},
        {"Channel_BS", [&] { return ZIRVO_DOCAN_Channel_BS(nullptr, &byte); }, 8},
        {"Channel_BS null value", [] { return ZIRVO_DOCAN_Channel_BS(nullptr, nullptr); }, 1},
        {"Channel_StMin", [&] { return ZIRVO_DOCAN_Channel_StMin(nullptr, &byte); }, 8},
        {"Channel_StMin null value", [] { return ZIRVO_DOCAN_Channel_StMin(nullptr, nullptr); }, 1},
        {"Channel_Padding", [&] { return ZIRVO_DOCAN_Channel_Padding(nullptr, &byte); }, 8},
        {"Channel_Padding null value", [] { return ZIRVO_DOCAN_Channel_Padding(nullptr, nullptr); }, 1},
        {"Channel_TxDL", [&] { return ZIRVO_DOCAN_Channel_TxDL(nullptr, &byte); }, 8},
        {"Channel_TxDL null value", [] { return ZIRVO_DOCAN_Channel_TxDL(nullptr, nullptr); }, 1},
        {"Channel_setTimingRx", [] { return ZIRVO_DOCAN_Channel_setTimingRx(nullptr, 1, 2, 3); }, 8},
        {"Channel_setTimingTx", [] { return ZIRVO_DOCAN_Channel_setTimingTx(nullptr, 1, 2, 3); }, 8},
        {"Channel_timingRx", [&] { return ZIRVO_DOCAN_Channel_timingRx(nullptr, &t, &t, &t); }, 8},
        {"Channel_timingRx null output", [&] { return ZIRVO_DOCAN_Channel_timingRx(nullptr, &t, nullptr, &t); }, 1},
        {"Channel_timingTx", [&] { return ZIRVO_DOCAN_Channel_timingTx(nullptr, &t, &t, &t); }, 8},
        {"Channel_timingTx null output", [&] { return ZIRVO_DOCAN_Channel_timingTx(nullptr, &t, &t, nullptr); }, 1},
        {"Channel_isActivated", [] { return ZIRVO_DOCAN_Channel_isActivated(nullptr); }, 0},
        {"Channel_send", [&] { return ZIRVO_DOCAN_Channel_send(nullptr, 1, data); }, 8},
        {"typeEvent", [] { return ZIRVO_DOCAN_typeEvent(nullptr); }, 0},
        {"getEventDataSize", [] { return ZIRVO_DOCAN_getEventDataSize(nullptr); }, 0},
        {"getEventData", [&] { return ZIRVO_DOCAN_getEventData(nullptr, &byte, &extension); }, 1},
        {"getEventChannel", [] { return reinterpret_cast<intptr_t>(ZIRVO_DOCAN_getEventChannel(nullptr)); }, 0},
        {"getEventBusIndex", [] { return ZIRVO_DOCAN_getEventBusIndex(nullptr); }, 0},
        {"getEventId", [] { return ZIRVO_DOCAN_getEventId(nullptr, nullptr); }, 1},
        {"getEventError", [] { return ZIRVO_DOCAN_getEventError(nullptr); }, 0},
    };
    // Read once before the loop, so that the single comparison at the end covers every row.
    const int32_t lastError = ZIRVO_getLastError();
    for (const auto& row : table) {
        // Several rows receive the address of this variable, so it is reset to keep each row
        // independent of what an earlier call may have written.
        extension = 4;
        EXPECT_EQ(row.call(), row.expected) << row.name;
    }
    EXPECT_EQ(ZIRVO_getLastError(), lastError); // this family stores nothing
}

// Follows one channel on a protocol 2 device with two buses and four channels: taken from the bus,
// used for sending, set up, queried and released. The unused count goes from 4 to 3 and back to 4.
TEST(ApiDoCan, DeviceAndChannelFunctions)
{
    TestDevice test = makeDevice(2, 2, 4);
    void* device = test.device.get();
    EXPECT_EQ(ZIRVO_DOCAN_getBusCount(device), 2);
    EXPECT_EQ(ZIRVO_DOCAN_getChannelCount(device), 4);
    void* bus = ZIRVO_DOCAN_getBusByHardwareId(device, 1);
    ASSERT_NE(bus, nullptr);
    // 257 cut to 8 bits would be 1, the id that was just found, so the null shows that the whole
    // number is compared.
    EXPECT_EQ(ZIRVO_DOCAN_getBusByHardwareId(device, 257), nullptr);

    void* channel = ZIRVO_DOCAN_getChannel(bus);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(ZIRVO_DOCAN_getUnusedChannelCount(device), 3);
    // An index finds a channel only while it is taken: index 0 returns the handle handed out
    // above, while the free channel at index 1 gives null.
    EXPECT_EQ(ZIRVO_DOCAN_getChannelByIndex(device, 0), channel);
    EXPECT_EQ(ZIRVO_DOCAN_getChannelByIndex(device, 1), nullptr); // nobody's

    // Protocol 2: no ClearChannels, nothing sent.
    test.client->mark();
    // Refused with code 4. The mark set just before makes the request list start empty, so earlier
    // traffic doesn't count in the check below.
    EXPECT_EQ(ZIRVO_DOCAN_clearChannel(device), 4);
    EXPECT_TRUE(test.client->docanRequests().empty());

    // Counts above 0x7FFFFFFF are refused before the data is read (the
    // pointer here holds a single byte); a null message sends nothing.
    const uint8_t one = 1;
    // 0x80000000 is the first count above the limit and 0xFFFFFFFF the largest possible one; as
    // signed 32-bit numbers they would be negative.
    EXPECT_EQ(ZIRVO_DOCAN_Channel_send(channel, 0x80000000u, &one), 1);
    EXPECT_EQ(ZIRVO_DOCAN_Channel_send(channel, 0xFFFFFFFFu, &one), 1);
    EXPECT_EQ(ZIRVO_DOCAN_Channel_send(channel, 5, nullptr), 255);
    // No new mark was set since clearChannel, so this one check covers all three refused sends.
    EXPECT_TRUE(test.client->docanRequests().empty());
    // The same channel accepts a valid one-byte message, so the refusals above came from the
    // arguments. It must stay below the empty check, which covers only the refused calls.
    EXPECT_EQ(ZIRVO_DOCAN_Channel_send(channel, 1, &one), 0);

    EXPECT_EQ(ZIRVO_DOCAN_Channel_setup(channel, 3, 7, 3), 0);
    EXPECT_EQ(ZIRVO_DOCAN_Channel_isActivated(channel), 1); // state flags 1
    // Only requests whose second byte is 9 get a made-up reply; for the others the script returns
    // std::nullopt.
    test.client->script = [](const Bytes& r) -> std::optional<Bytes> {
        if (r[1] == 9) {
            // The flags byte is 0x02: nonzero, but with bit 0 clear. A plain test for nonzero
            // would report the channel as active, whereas isActivated has to return 0 here.
            return Bytes{6, 9, 0, 0, r[4], 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        }
        return std::nullopt;
    };
    EXPECT_EQ(ZIRVO_DOCAN_Channel_isActivated(channel), 0); // bit 0 clear
    // Removed so that the release below runs without the made-up state reply.
    test.client->script = nullptr;
    EXPECT_EQ(ZIRVO_DOCAN_releaseChannel(channel), 0);
    // The handle is stale after the first release. The second call returns 8, the same code as for
    // a null handle, and the unused count stays at 4 instead of rising twice.
    EXPECT_EQ(ZIRVO_DOCAN_releaseChannel(channel), 8);
    EXPECT_EQ(ZIRVO_DOCAN_getUnusedChannelCount(device), 4);
}

// The counterpart to the protocol 2 case above: the same function returns 0 instead of 4 and does
// reach the device.
TEST(ApiDoCan, ClearChannelsWithProtocolThree)
{
    TestDevice test = makeDevice(3, 1, 2);
    // Leaves out the requests made while the device was being created, so that the comparison sees
    // only what clearChannel sends.
    test.client->mark();
    EXPECT_EQ(ZIRVO_DOCAN_clearChannel(test.device.get()), 0);
    // Comparing the whole list checks the four bytes and also that exactly one request went out,
    // not one for each of the two channels.
    EXPECT_EQ(test.client->docanRequests(), (std::vector<Bytes>{{6, 14, 3, 0}}));
}
