// DoCAN buses, channels and logical channels on a device built over a
// scripted card client: the pool, the taking rules of each channel
// operation, setup directions, addresses, reassembly, callbacks and the
// event accessors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "debugcapture.h"
#include "docan_support.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"
#include "protocolclientdocan.h"
#include "testutil.h"
#include "zirvo.h"

using namespace zirvo;
using namespace docantest;

namespace {

class DoCanPool : public ::testing::Test {
protected:
    void SetUp() override { open(3, 2, 4); }
    // Tests call this again to start over with another device. m_bus must then be looked up anew,
    // and channel pointers taken earlier belong to the former device. Bus 1 is used so that the
    // bus byte in the requests differs from logical channel 0. With a single CAN bus there is no
    // bus 1, and the test has to fetch bus 0 itself.
    void open(uint16_t version, uint8_t canBuses, uint8_t logicalChannels)
    {
        m_test = makeDevice(version, canBuses, logicalChannels);
        m_bus = m_test.device->doCanBusByHardwareId(1);
    }
    Device& device() { return *m_test.device; }
    ScriptedCardClient& client() { return *m_test.client; }
    DoCanLogicalChannel* lc(int i) { return device().logicalChannelAt(i); }
    // Returns the DoCAN requests sent since the last call and moves the mark past them. Each call
    // therefore consumes its result, and a bare call simply drops what the preparation of a test
    // has sent.
    std::vector<Bytes> requests()
    {
        auto r = client().docanRequests();
        client().mark();
        return r;
    }

    TestDevice m_test;
    DoCanBus* m_bus = nullptr;
};

Bytes header(uint8_t command)
{
    return {6, command, 0x03, 0x00};
}

// Spells out the 20-byte command 8 request: logical channel, bus, flags, 0xCC, both addresses in
// little-endian order, the two extension bytes and two zeros. Releasing a logical channel uses the
// same command with flags and addresses at 0, so configure(0, 1, 0, 0, 0) is the release of
// logical channel 0 on bus 1.
Bytes configure(uint8_t lc, uint8_t bus, uint8_t flags, uint32_t source, uint32_t destination, uint8_t sx = 0,
                uint8_t dx = 0)
{
    Bytes b = cat(header(8), {lc, bus, flags, 0xCC});
    put32(b, source);
    put32(b, destination);
    return cat(b, {sx, dx, 0, 0});
}

} // namespace

// Creating a channel takes one logical channel, its transmitter, but requires two to be free, so a
// receiver is still available at that moment. With 4 in the pool, a, b and c leave one, and a
// fourth channel is refused.
TEST_F(DoCanPool, ChannelsNeedTwoFreeLogicalChannels)
{
    DoCanChannel* a = m_bus->createChannel();
    DoCanChannel* b = m_bus->createChannel();
    DoCanChannel* c = m_bus->createChannel();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->transmitter(), lc(0));
    EXPECT_EQ(b->transmitter(), lc(1));
    EXPECT_EQ(c->transmitter(), lc(2));
    EXPECT_EQ(lc(2)->bus(), m_bus);
    EXPECT_EQ(device().unusedLogicalChannelCount(), 1);
    EXPECT_EQ(m_bus->createChannel(), nullptr); // only one free
    EXPECT_TRUE(requests().empty());            // taking asks nothing

    // Releasing the first: one release request, its logical channel is free
    // again, the next channel gets index 2 (the index c already has).
    EXPECT_EQ(m_bus->releaseChannel(a), 0);
    EXPECT_EQ(requests(), (std::vector<Bytes>{configure(0, 1, 0, 0, 0)}));
    EXPECT_EQ(device().unusedLogicalChannelCount(), 2);
    DoCanChannel* d = m_bus->createChannel();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->index(), 2);
    EXPECT_EQ(d->transmitter(), lc(0));
    EXPECT_EQ(device().doCanChannelByLogicalChannel(0), d);

    // The released handle stays readable: a second release says the device
    // does not hold it, and its operations neither send nor take.
    EXPECT_EQ(m_bus->releaseChannel(a), 8);
    EXPECT_EQ(a->setBS(1), 8);
    EXPECT_EQ(a->setup(3, false, 0), 8);
    // Still 1, as after d was created: setBS and setup(3) on the released handle took nothing from
    // the pool, although one logical channel was free.
    EXPECT_EQ(device().unusedLogicalChannelCount(), 1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(DoCanPool, ChannelWithoutFreeLogicalChannelHasNoTransmitter)
{
    for (int i = 0; i < 4; ++i) {
        lc(i)->take(m_bus);
    }
    // Constructed directly because createChannel would refuse with an empty pool. The constructor
    // copes with finding nothing to take, and sending then answers 10.
    DoCanChannel lone(0, &client(), &device(), m_bus);
    EXPECT_EQ(lone.transmitter(), nullptr);
    EXPECT_EQ(lone.send(1, reinterpret_cast<const uint8_t*>("x")), 10);
}

namespace {

// One row runs one operation on a new channel. Direction 1 sets up transmit only and 2 receive
// only, while -1 skips setup, which leaves the channel unconfigured and its setters free to take a
// missing receiver.
struct TakingCase {
    const char* name;
    int setupDirection; // -1: unconfigured
    std::function<int32_t(DoCanChannel&)> operation;
    int32_t result;
    Bytes request; // empty: none sent
};

// Targets for the read operations. Their values are not compared: the rows check the result code
// and the request.
uint8_t g_byte;
uint16_t g_t1, g_t2, g_t3;

// The byte after the 4-byte header names the logical channel and so shows which side was used. On
// a new device, 0 is the transmitter and 1 the next free one, so a 1 in the first rows proves that
// a receiver was taken. After a receive-only setup the roles shift: 1 receives and 0 is free
// again, which is why TxDL, which always takes, asks about 0.
std::vector<TakingCase> takingCases()
{
    // Expects the values 1, 2 and 3 in each row. The setTimingRx row passes 0x10003 and still
    // matches, since only the low 16 bits are sent.
    auto setTiming = [](uint8_t lc) {
        // The kept first timing value (0 before any Timing answer), then the values.
        return cat(header(10), {lc, 0xDA, 0xFA, 0xDA, 0, 0, 1, 0, 2, 0, 3, 0});
    };
    // Command 12 sets a parameter and 13 reads it. The byte behind the logical channel selects
    // which: 0 for TxDL, 1 for padding, 2 for StMin and 3 for BS. Values are cut to one byte, so
    // setBS(0x108) sends 0x08.
    return {
        // Unconfigured: setters take a missing receiver (logical channel 1).
        {"setBS", -1, [](auto& c) { return c.setBS(0x108); }, 0, cat(header(12), {1, 3, 0x08})},
        {"setStMin", -1, [](auto& c) { return c.setStMin(0xF5); }, 0, cat(header(12), {1, 2, 0xF5})},
        {"setPadding", -1, [](auto& c) { return c.setPadding(0xAA); }, 0, cat(header(12), {0, 1, 0xAA})},
        {"setTxDL", -1, [](auto& c) { return c.setTxDL(64); }, 0, cat(header(12), {0, 0, 64})},
        {"setTimingRx", -1, [](auto& c) { return c.setTimingRx(1, 2, 0x10003); }, 0, setTiming(1)},
        {"setTimingTx", -1, [](auto& c) { return c.setTimingTx(1, 2, 3); }, 0, setTiming(0)},
        {"BS", -1, [](auto& c) { return c.BS(&g_byte); }, 0, cat(header(13), {1, 3})},
        {"StMin", -1, [](auto& c) { return c.StMin(&g_byte); }, 0, cat(header(13), {1, 2})},
        {"TxDL", -1, [](auto& c) { return c.TxDL(&g_byte); }, 0, cat(header(13), {0, 0})},
        {"Padding", -1, [](auto& c) { return c.Padding(&g_byte); }, 0, cat(header(13), {0, 1})},
        {"timingRx never takes", -1, [](auto& c) { return c.timingRx(&g_t1, &g_t2, &g_t3); }, 11, {}},
        {"timingTx", -1, [](auto& c) { return c.timingTx(&g_t1, &g_t2, &g_t3); }, 0, cat(header(11), {0})},
        {"isActivated", -1, [](auto& c) { return c.isActivated(&g_byte); }, 0, cat(header(9), {0})},
        // Transmit only: the receive-side setters no longer take.
        {"setBS after tx setup", 1, [](auto& c) { return c.setBS(1); }, 10, {}},
        {"setStMin after tx setup", 1, [](auto& c) { return c.setStMin(1); }, 10, {}},
        {"setTimingRx after tx setup", 1, [](auto& c) { return c.setTimingRx(1, 2, 3); }, 11, {}},
        {"BS after tx setup still takes", 1, [](auto& c) { return c.BS(&g_byte); }, 0, cat(header(13), {1, 3})},
        {"send after tx setup", 1, [](auto& c) { return c.send(2, reinterpret_cast<const uint8_t*>("\x01\x02")); }, 0,
         cat(header(4), {0, 0xDE, 0xFE, 0xCA, 2, 0, 0, 0, 1, 2})},
        // Receive only (logical channel 1 receives, the transmitter is gone).
        {"send after rx setup", 2, [](auto& c) { return c.send(1, reinterpret_cast<const uint8_t*>("x")); }, 10, {}},
        {"setPadding after rx setup", 2, [](auto& c) { return c.setPadding(1); }, 10, {}},
        {"setTxDL after rx setup", 2, [](auto& c) { return c.setTxDL(8); }, 10, {}},
        {"setTimingTx after rx setup", 2, [](auto& c) { return c.setTimingTx(1, 2, 3); }, 11, {}},
        {"timingTx after rx setup", 2, [](auto& c) { return c.timingTx(&g_t1, &g_t2, &g_t3); }, 11, {}},
        {"Padding falls back to the receiver", 2, [](auto& c) { return c.Padding(&g_byte); }, 0,
         cat(header(13), {1, 1})},
        {"isActivated falls back to the receiver", 2, [](auto& c) { return c.isActivated(&g_byte); }, 0,
         cat(header(9), {1})},
        {"TxDL always takes", 2, [](auto& c) { return c.TxDL(&g_byte); }, 0, cat(header(13), {0, 0})},
    };
}

} // namespace

TEST_F(DoCanPool, TakingRulesPerOperation)
{
    for (const TakingCase& c : takingCases()) {
        // Each row needs a new device, because an operation that takes a logical channel would
        // change what the next row finds free.
        open(3, 2, 4);
        DoCanChannel* channel = m_bus->createChannel();
        ASSERT_NE(channel, nullptr);
        if (c.setupDirection >= 0) {
            ASSERT_EQ(channel->setup(c.setupDirection, false, 0), 0) << c.name;
        }
        // Drops the requests that setup sent, so the comparison below sees those of the operation
        // alone.
        requests();
        EXPECT_EQ(c.operation(*channel), c.result) << c.name;
        const std::vector<Bytes> sent = requests();
        if (c.request.empty()) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            EXPECT_EQ(sent, std::vector<Bytes>{c.request}) << c.name;
        }
    }
}

TEST_F(DoCanPool, MissingLogicalChannelCodes)
{
    // With one CAN bus, the lookup inside open finds no bus 1, so m_bus is set again on the next
    // line.
    open(3, 1, 2);
    m_bus = device().doCanBusByHardwareId(0);
    DoCanChannel* channel = m_bus->createChannel(); // takes 0; 1 is the last free one
    ASSERT_NE(channel, nullptr);
    // Taking the last logical channel directly empties the pool while the channel keeps its
    // transmitter.
    lc(1)->take(m_bus);
    requests();
    // Unconfigured setters find nothing to take: 10 or 11 as their rows say.
    EXPECT_EQ(channel->setBS(1), 10);
    EXPECT_EQ(channel->setStMin(1), 10);
    EXPECT_EQ(channel->setTimingRx(1, 2, 3), 11);
    EXPECT_EQ(channel->BS(&g_byte), 11);
    EXPECT_EQ(channel->StMin(&g_byte), 11);
    // A receiver cannot be had, so this fails with 11, yet the transmitter is given up all the
    // same. A failed setup can therefore leave the channel with neither side.
    EXPECT_EQ(channel->setup(2, false, 0), 11);
    EXPECT_FALSE(requests().empty()); // setup(2) released the transmitter
    EXPECT_EQ(channel->transmitter(), nullptr);
    // Logical channel 0 is free again by now, but none of the calls below takes it, because the
    // channel counts as configured. They report the missing side with their own codes and send
    // nothing.
    EXPECT_EQ(channel->send(1, reinterpret_cast<const uint8_t*>("x")), 10);
    EXPECT_EQ(channel->isActivated(&g_byte), 10);
    EXPECT_EQ(channel->Padding(&g_byte), 11);
    DoCanAddress address{0, 0x7E0};
    EXPECT_EQ(channel->setSource(address, false, 0), 11); // configured, both sides missing
    EXPECT_TRUE(requests().empty());
}

TEST_F(DoCanPool, SetupBuildsFlagsAndAddresses)
{
    DoCanChannel* channel = m_bus->createChannel();
    ASSERT_NE(channel, nullptr);
    // An 11-bit source with bits above bit 10, a 29-bit destination with all
    // bits set, an extension byte on the destination.
    EXPECT_EQ(channel->setSource(DoCanAddress{0, 0xFFFF}, false, 0x11), 0);
    EXPECT_EQ(channel->setDestination(DoCanAddress{1, 0xFFFFFFFF}, true, 0x22), 0);
    EXPECT_EQ(channel->receiver(), lc(1)); // setters took the receiver
    requests();

    // Both sides, option 7 (not 1: no 0x10), variant 3 (0x60), 29-bit (4),
    // extension (8).
    EXPECT_EQ(channel->setup(3, false, 3), 0);
    // The transmitter's 0x6F is 0x60 + 8 + 4 + 2 + 1. The receiver lacks the 2, which gives 0x6D.
    // Addresses are masked to their width: 0xFFFF becomes 0x7FF and 0xFFFFFFFF becomes 0x1FFFFFFF.
    // The source's extension byte 0x11 is sent although its extension flag is off.
    EXPECT_EQ(requests(), (std::vector<Bytes>{configure(0, 1, 0x6F, 0x7FF, 0x1FFFFFFF, 0x11, 0x22), configure(1, 1, 0x6D, 0x7FF, 0x1FFFFFFF, 0x11, 0x22)}));
    EXPECT_TRUE(channel->configured());

    // Transmit only with option and variant 2: the receiver is released.
    EXPECT_EQ(channel->setup(1, true, 2), 0);
    // 0x3F is 0x20 for variant 2, 0x10 for the option, and 0x0F as before. Variant 3 gave 0x60, so
    // the variant bits are not the number shifted by 5. The side that stays is configured first,
    // then the other is released.
    EXPECT_EQ(requests(), (std::vector<Bytes>{configure(0, 1, 0x3F, 0x7FF, 0x1FFFFFFF, 0x11, 0x22), configure(1, 1, 0, 0, 0)}));
    EXPECT_EQ(channel->receiver(), nullptr);
    EXPECT_FALSE(lc(1)->inUse());

    // Receive only: a new receiver copies the transmitter's addressing.
    EXPECT_EQ(channel->setup(2, false, 0), 0);
    // The receiver is configured before the transmitter is released, so the addressing can still
    // be copied from it. Flags 0x0D are 8 + 4 + 1, with neither variant nor option bits.
    EXPECT_EQ(requests(), (std::vector<Bytes>{configure(1, 1, 0x0D, 0x7FF, 0x1FFFFFFF, 0x11, 0x22), configure(0, 1, 0, 0, 0)}));
    EXPECT_EQ(channel->transmitter(), nullptr);
    EXPECT_EQ(channel->receiver(), lc(1));

    // An unknown direction is refused before anything changes. Direction 0 further down also
    // answers 6, but only after releasing both sides, so that code alone does not mean that
    // nothing was done.
    EXPECT_EQ(channel->setup(5, false, 0), 6);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(channel->setup(3, false, 0), 0);
    requests();
    EXPECT_EQ(channel->setup(0, false, 0), 6); // two releases
    EXPECT_EQ(requests(), (std::vector<Bytes>{configure(0, 1, 0, 0, 0), configure(1, 1, 0, 0, 0)}));
    EXPECT_EQ(device().unusedLogicalChannelCount(), 4);
    EXPECT_TRUE(channel->configured());
    // The channel stays configured after setup(0), so the setter no longer takes a receiver from
    // the pool and answers 10, even with four logical channels free.
    EXPECT_EQ(channel->setBS(1), 10);
}

// Works on a logical channel directly, without a channel object. It has no bus until take gives it
// one, and the requests that configure or release it need the bus byte.
TEST_F(DoCanPool, LogicalChannelRequests)
{
    DoCanLogicalChannel* logical = lc(2);
    // No bus attached: setup and release answer 8 without a request.
    EXPECT_EQ(logical->setup(true, false, 0), 8);
    EXPECT_EQ(logical->release(), 8);
    EXPECT_TRUE(requests().empty());

    // Timing keeps the first value and SetTiming sends it back; the values
    // are cut to 16 bits.
    uint16_t t1 = 0, t2 = 0, t3 = 0;
    EXPECT_EQ(logical->timing(&t1, &t2, &t3), 0);
    EXPECT_EQ((std::vector<uint16_t>{t1, t2, t3}), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(logical->setTiming(0x10005, -1, 7), 0);
    // The 0x34, 0x12 pair is the first value kept from the timing answer, in little-endian order.
    // Behind it 0x10005 is cut to 5, and -1 becomes 0xFFFF.
    EXPECT_EQ(requests().back(), cat(header(10), {2, 0xDA, 0xFA, 0xDA, 0x34, 0x12, 5, 0, 0xFF, 0xFF, 7, 0}));

    // The state request names the logical channel itself; the answer's bit 0
    // becomes its in-use flag.
    client().script = [](const Bytes& r) -> std::optional<Bytes> {
        // Answers the state request only, echoing the logical channel from byte 4. The state byte
        // is 0x03, so the expected 1 proves that bit 0 is picked out and not the whole byte. Other
        // commands fall through to the scripted client's default.
        if (r[1] == 9) {
            return Bytes{6, 9, 0, 0, r[4], 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        }
        return std::nullopt;
    };
    uint8_t active = 0;
    EXPECT_EQ(logical->state(&active), 0);
    EXPECT_EQ(active, 1);
    EXPECT_TRUE(logical->inUse());
    EXPECT_EQ(requests().back(), cat(header(9), {2}));

    // A failed release still frees the logical channel.
    logical->take(m_bus);
    // An empty reply makes the release fail with 255. The logical channel must become free
    // regardless, or each failed request would shrink the pool for good.
    client().script = [](const Bytes&) -> std::optional<Bytes> { return Bytes{}; };
    EXPECT_EQ(logical->release(), 255);
    EXPECT_FALSE(logical->inUse());
    EXPECT_EQ(logical->bus(), m_bus); // kept after release

    zirvotest::DebugCapture capture;
    client().script = nullptr;
    EXPECT_EQ(logical->setSTMin(0x1F5), 0);
    EXPECT_EQ(requests().back(), cat(header(12), {2, 2, 0xF5}));
    // The message is matched as literal text, including its number and the two spaces, so a change
    // to the log line in setSTMin has to be repeated here.
    EXPECT_TRUE(capture.contains("DoCanLogicalChannel::setSTMin:90 set stmin on  2 "));
}

// Pins which argument is checked first when several are bad. The setters differ on a null channel:
// setSource answers 1 and setDestination 8. The getters look at their output pointers first and
// reach the channel check, with 8, only when those are valid.
TEST_F(DoCanPool, AddressCheckOrderAndReadBack)
{
    DoCanChannel* channel = m_bus->createChannel();
    ASSERT_NE(channel, nullptr);
    const DoCanAddress address{1, 0x18DA00F1};
    DoCanAddress out{7, 7};
    int32_t extension = 5;
    uint8_t extensionByte = 9;
    EXPECT_EQ(ZIRVO_DOCAN_setSource(nullptr, &address, 1, 0), 1);
    EXPECT_EQ(ZIRVO_DOCAN_setDestination(nullptr, &address, 1, 0), 8);
    EXPECT_EQ(ZIRVO_DOCAN_setDestination(channel, nullptr, 1, 0), 1);
    EXPECT_EQ(ZIRVO_DOCAN_getSource(nullptr, &out, nullptr, &extensionByte), 1); // outputs first
    EXPECT_EQ(ZIRVO_DOCAN_getSource(nullptr, nullptr, &extension, &extensionByte), 1);
    EXPECT_EQ(ZIRVO_DOCAN_getDestination(nullptr, &out, &extension, nullptr), 1);
    EXPECT_EQ(ZIRVO_DOCAN_getSource(nullptr, &out, &extension, &extensionByte), 8);
    // The check for a null channel comes before any output is written, so the earlier value 5
    // survives. A read that fails later, with 11, does clear the flag, as the end of this test
    // shows.
    EXPECT_EQ(extension, 5);

    // Not yet configured: no receiver and no way to read one.
    EXPECT_EQ(ZIRVO_DOCAN_setSource(channel, &address, 1, 0x1F3), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getSource(channel, &out, &extension, &extensionByte), 0);
    EXPECT_EQ(out.isExtendedId, 1u);
    EXPECT_EQ(out.id, 0x18DA00F1u);
    EXPECT_EQ(extension, 1);
    EXPECT_EQ(extensionByte, 0xF3);
    // The transmitter's values are the ones left when the sides differ.
    ASSERT_NE(channel->receiver(), nullptr);
    // The public setters write both sides alike, so the two are set apart by hand to show which
    // one a read returns.
    channel->receiver()->setDestination(DoCanAddress{0, 0x111}, true, 1);
    channel->transmitter()->setDestination(DoCanAddress{0, 0x222}, false, 2);
    EXPECT_EQ(ZIRVO_DOCAN_getDestination(channel, &out, &extension, &extensionByte), 0);
    EXPECT_EQ(out.id, 0x222u);
    EXPECT_EQ(extension, 0);
    EXPECT_EQ(extensionByte, 2);

    // A failing read writes the flag as 0.
    channel->setup(0, false, 0);
    extension = 5;
    EXPECT_EQ(ZIRVO_DOCAN_getDestination(channel, &out, &extension, &extensionByte), 11);
    EXPECT_EQ(extension, 0);
}

// ---- reassembly ----

namespace {

// Without an explicit length, the event's length is the size of its data. For a first segment that
// announces, length is the size of the whole message: 20 for a piece of 6 bytes.
std::unique_ptr<DoCanFrameEvent> piece(int type, const Bytes& data, uint32_t length = 0, bool announces = false)
{
    auto event = std::make_unique<DoCanFrameEvent>(length != 0 ? length : static_cast<uint32_t>(data.size()), 0,
                                                   toArray(data));
    event->setSubtype(type);
    event->setAnnouncesLength(announces);
    return event;
}

// Gives consecutive byte values, so a lost, repeated or swapped segment changes the joined message
// and not just its size.
Bytes range(uint8_t from, uint8_t count)
{
    Bytes b;
    for (uint8_t i = 0; i < count; ++i) {
        b.push_back(static_cast<uint8_t>(from + i));
    }
    return b;
}

struct Step {
    int type;
    Bytes data;
    uint32_t announced; // first segments: the announced length (0: none)
};

// Only the result of the last step is compared. Results of the earlier steps are overwritten in
// the loop.
struct ReassemblyCase {
    const char* name;
    std::vector<Step> steps;
    bool delivered; // what the last (complete) step gives
    Bytes message;
};

} // namespace

// Types 7, 9, 6 carry the first, middle and last segment of a received message, and 2, 4, 1 those
// of a sent one. Types 8 and 3 may come in between, but their bytes are not part of the message: 6
// + 7 + 7 gives the 20 announced. When 6 + 7 = 13 bytes exceed an announced 10, the message is
// dropped and the pieces up to its last segment are swallowed. The next single segment is
// delivered normally again.
TEST(DoCanReassembly, Sequences)
{
    const ReassemblyCase cases[] = {
        {"receive 7 9 6", {{7, range(0, 6), 20}, {8, {0x30, 0, 0}, 0}, {9, range(6, 7), 0}, {6, range(13, 7), 0}}, true, range(0, 20)},
        {"transmit 2 4 1", {{2, range(0, 6), 20}, {3, {0x30}, 0}, {4, range(6, 7), 0}, {1, range(13, 7), 0}}, true, range(0, 20)},
        {"single frame", {{6, range(1, 5), 0}}, true, range(1, 5)},
        {"next segment without a first", {{9, range(0, 3), 0}, {6, range(3, 2), 0}}, true, range(0, 5)},
        {"first segment discards a stale message",
         {{7, range(50, 6), 100}, {9, range(56, 7), 0}, {7, range(0, 6), 8}, {6, range(6, 2), 0}},
         true,
         range(0, 8)},
        {"pieces past the announced length are dropped",
         {{7, range(0, 6), 10}, {9, range(6, 7), 0}, {6, range(13, 1), 0}},
         false,
         {}},
        {"a dropped message does not spill into the next",
         {{7, range(0, 6), 10}, {9, range(6, 7), 0}, {6, range(13, 1), 0}, {6, range(9, 3), 0}},
         true,
         range(9, 3)},
        {"an error drops the partial message", {{7, range(0, 6), 20}, {10, {}, 0}, {6, range(7, 2), 0}}, true, range(7, 2)},
    };
    for (const ReassemblyCase& c : cases) {
        // Reassembly is tested alone: with null for the other two arguments, the test calls just
        // processEvent and pendingSize.
        DoCanLogicalChannel logical(0, nullptr, nullptr);
        bool delivered = false;
        std::unique_ptr<DoCanFrameEvent> last;
        for (const Step& s : c.steps) {
            last = piece(s.type, s.data, s.announced, s.announced != 0);
            // Returns true when a message is complete. The joined bytes are then placed in the
            // event that completed it, so last->data() holds the whole message and not its final
            // segment.
            delivered = logical.processEvent(last.get());
        }
        EXPECT_EQ(delivered, c.delivered) << c.name;
        if (c.delivered) {
            EXPECT_EQ(toBytes(last->data()), c.message) << c.name;
        }
        // Nothing may stay buffered after the last step, whether the message was delivered or
        // dropped, or it would leak into the next one.
        EXPECT_EQ(logical.pendingSize(), 0u) << c.name;
    }
}

TEST(DoCanReassembly, UnannouncedMessagesAreBoundedToo)
{
    DoCanLogicalChannel logical(0, nullptr, nullptr);
    const Bytes chunk(64 * 1024, 0x5A);
    auto first = piece(2, chunk);
    logical.processEvent(first.get()); // no announced length: the fixed bound
    // The first piece is already stored, so the loop below starts at 1. The exact match after it
    // requires the bound to be a multiple of 64 KiB.
    const size_t pieces = DoCanLogicalChannel::maxMessageSize / chunk.size();
    for (size_t i = 1; i < pieces; ++i) {
        auto next = piece(4, chunk);
        logical.processEvent(next.get());
    }
    // A message of exactly the maximum size is still held. One more byte throws the whole buffer
    // away, and its last segment is then swallowed without a delivery.
    EXPECT_EQ(logical.pendingSize(), DoCanLogicalChannel::maxMessageSize);
    auto over = piece(4, Bytes{1});
    logical.processEvent(over.get());
    EXPECT_EQ(logical.pendingSize(), 0u);
    auto done = piece(1, Bytes{2});
    EXPECT_FALSE(logical.processEvent(done.get()));
}

// ---- bus: callbacks and delivery ----

namespace {
// Adds 1 where otherCall adds 100, so a counter's value tells which of the two functions ran and
// how often.
void countCall(void*, void* context)
{
    ++*static_cast<int*>(context);
}
void otherCall(void*, void* context)
{
    *static_cast<int*>(context) += 100;
}
} // namespace

// Entries are removed by function alone, the latest one first, and the context plays no part. Of
// the two countCall entries, the one with &second goes first and the one with &first next.
TEST_F(DoCanPool, CallbacksAndActivation)
{
    int first = 0, second = 0;
    EXPECT_EQ(ZIRVO_DOCAN_registerCallback(m_bus, &countCall, &first), 0);
    EXPECT_EQ(ZIRVO_DOCAN_registerCallback(m_bus, &otherCall, &first), 0);
    EXPECT_EQ(ZIRVO_DOCAN_registerCallback(m_bus, &countCall, &second), 0);
    EXPECT_EQ(ZIRVO_DOCAN_registerCallback(m_bus, nullptr, &second), 0); // not stored
    EXPECT_EQ(ZIRVO_DOCAN_deregisterCallback(m_bus, &countCall), 0);     // the later one only
    EXPECT_EQ(ZIRVO_DOCAN_deregisterCallback(m_bus, &countCall), 0);
    EXPECT_EQ(ZIRVO_DOCAN_deregisterCallback(m_bus, &countCall), 0); // none left: still 0
    EXPECT_EQ(ZIRVO_DOCAN_registerCallback(m_bus, &countCall, &second), 0);

    auto event = std::make_unique<DoCanFrameEvent>(2, 3, toArray({1, 2}));
    event->setSubtype(6);
    m_bus->handleEvent(event.get());
    // 100 means that otherCall ran once and that no countCall entry with this context is left. The
    // 1 in second comes from the entry registered again just above.
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, 1);

    requests();
    // The second argument decides about the callbacks: 2 keeps them and 1 clears them. The card
    // gets the same command 2 either way, as the list of requests below shows.
    EXPECT_EQ(ZIRVO_DOCAN_Bus_deactivate(m_bus, 2), 0); // keeps the callbacks
    // Two entries, otherCall and countCall: the null callback registered earlier got result 0 but
    // was not stored.
    EXPECT_EQ(m_bus->callbacks().size(), 2u);
    EXPECT_EQ(ZIRVO_DOCAN_Bus_deactivate(m_bus, 1), 0);
    EXPECT_EQ(m_bus->callbacks().size(), 0u);
    EXPECT_EQ(ZIRVO_DOCAN_Bus_activate(m_bus), 0);
    EXPECT_EQ(ZIRVO_DOCAN_Bus_isActivated(m_bus), 1);
    EXPECT_EQ(requests(), (std::vector<Bytes>{cat(header(2), {1}), cat(header(2), {1}), cat(header(1), {1}), cat(header(3), {1})}));
    client().script = [](const Bytes&) -> std::optional<Bytes> { return Bytes{6, 3, 0, 0, 5}; };
    EXPECT_EQ(ZIRVO_DOCAN_Bus_isActivated(m_bus), 0); // state 5 reads as 0
}

// ---- event accessors ----

TEST(DoCanAccessors, EventData)
{
    // The event states a length of 7 but holds 20 bytes. The size checks below expect 20, so they
    // follow the data and not the length field.
    DoCanFrameEvent event(7, 3, toArray(range(0, 20)));
    event.setSubtype(6);
    uint8_t buffer[32] = {};
    int32_t size = 5;
    // A buffer that is too small gives 2, and the needed size is written back, so the same call
    // can be repeated with the updated size.
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(&event, buffer, &size), 2);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(buffer[0], 0);
    // This is the byte that proves nothing was copied. The first byte of the data is 0 anyway, so
    // buffer[0] could not tell.
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(&event, buffer, &size), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 20), range(0, 20));
    // A size of 0 counts as a bad argument and is not updated, so it cannot be used to ask for the
    // needed size.
    size = 0;
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(&event, buffer, &size), 1);
    EXPECT_EQ(size, 0);
    size = 20;
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(nullptr, buffer, &size), 1);
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(&event, nullptr, &size), 1);
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(&event, buffer, nullptr), 1);

    EXPECT_EQ(ZIRVO_DOCAN_getEventDataSize(&event), 20);
    event.setSubtype(2); // a piece: no size, but its data can still be copied
    EXPECT_EQ(ZIRVO_DOCAN_getEventDataSize(&event), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getEventData(&event, buffer, &size), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getEventDataSize(nullptr), 0);
}

TEST(DoCanAccessors, TypeFrameAndError)
{
    // Subtypes from 0 to 10 are the valid range. 11 and -1 lie just outside it and must read as 0.
    for (auto [subtype, type] : {std::pair{0, 0}, {1, 1}, {6, 6}, {10, 10}, {11, 0}, {-1, 0}}) {
        ZIRVO_EventInfo info{4, subtype, 0, 0, 0};
        EXPECT_EQ(ZIRVO_DOCAN_typeEvent(&info), type) << subtype;
    }
    EXPECT_EQ(ZIRVO_DOCAN_typeEvent(nullptr), 0);

    DoCanFrameEvent event(2, 0, toArray({1, 2}));
    auto frame = std::make_unique<CanFrameEvent>();
    frame->frame()->setId(ZIRVO_CAN_Id{1, 0x18DAF110});
    frame->setBusIndex(3);
    // The event takes ownership in the next line. The raw pointer stays valid as long as the event
    // holds the frame, and the error table below uses it to change the bus error in place.
    CanFrameEvent* raw = frame.get();
    event.setCanFrameEvent(std::move(frame));
    ZIRVO_CAN_Id id{9, 9};
    // The output pointer is checked before the event, so a call with both null gives 1 and not 8.
    EXPECT_EQ(ZIRVO_DOCAN_getEventId(nullptr, nullptr), 1);
    EXPECT_EQ(ZIRVO_DOCAN_getEventId(nullptr, &id), 8);
    EXPECT_EQ(ZIRVO_DOCAN_getEventId(&event, &id), 0);
    EXPECT_EQ(id.isExtendedId, 1u);
    EXPECT_EQ(id.id, 0x18DAF110u);
    EXPECT_EQ(ZIRVO_DOCAN_getEventBusIndex(&event), 3);
    EXPECT_EQ(ZIRVO_DOCAN_getEventBusIndex(nullptr), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getEventChannel(&event), nullptr);
    EXPECT_EQ(ZIRVO_DOCAN_getEventChannel(nullptr), nullptr);

    // Words 0 to 5 map to the word plus 1, which keeps 0 free for an unknown word or an event
    // without one.
    for (auto [word, mapped] : {std::pair{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 0}, {0xFFFF, 0}}) {
        raw->setBusError(static_cast<uint16_t>(word));
        EXPECT_EQ(ZIRVO_DOCAN_getEventError(&event), mapped) << word;
    }
    EXPECT_EQ(ZIRVO_DOCAN_getEventError(nullptr), 0);
    // This event has no CAN frame event attached. The accessors answer 0 in that case, and
    // getEventId even reports success, overwriting the identifier left in id from above with
    // zeros.
    DoCanFrameEvent error(1, 4);
    EXPECT_EQ(ZIRVO_DOCAN_getEventError(&error), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getEventBusIndex(&error), 0);
    EXPECT_EQ(ZIRVO_DOCAN_getEventId(&error, &id), 0);
    EXPECT_EQ(id.id, 0u);
}

// ---- concurrency: events reassembled while channels come and go ----

TEST_F(DoCanPool, ChannelsChangeWhileEventsArrive)
{
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    // Runs on the event thread while the test thread reads the counter, so the counter has to be
    // atomic.
    m_bus->registerCallback([](void*, void* context) { ++*static_cast<std::atomic<int>*>(context); }, &delivered);
    std::thread events([&] {
        uint8_t lcIndex = 0;
        while (!stop.load()) {
            // Goes through the four logical channels whether or not a channel holds them, so
            // events also arrive for logical channels that are just being taken or released.
            const uint8_t lc = lcIndex++ % 4;
            // A first segment announcing 13 bytes: its frame has two leading bytes, 0x10 and 13,
            // so the data starts at offset 2 and is 6 bytes long. The next frame has one leading
            // byte and 7 of data, and 6 + 7 completes the message.
            Bytes stream = eventV3(7, firstSegmentV3(lc, 2, 6, 13, frameRecord(0x7E8, 1, 0x20, {0x10, 13, 1, 2, 3, 4, 5, 6})));
            stream = cat(stream, eventV3(6, pieceV3(lc, 1, 7, frameRecord(0x7E8, 1, 0x20, {0x21, 1, 2, 3, 4, 5, 6, 7}))));
            m_test.client->decodeEventsV3(toArray(stream));
        }
    });
    // Rounds go on until many messages were delivered meanwhile (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs at least 300 rounds, then goes on until 200 messages have been delivered or 10 seconds
    // are over. On a slow machine, 300 rounds alone might overlap with few events.
    for (int round = 0; round < 300 || (delivered.load() < 200 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        DoCanChannel* channel = m_bus->createChannel();
        ASSERT_NE(channel, nullptr);
        channel->setSource(DoCanAddress{0, 0x7E0}, false, 0);
        // Cycles through directions 0 to 3. Some of these calls and the setter behind them are
        // meant to fail, direction 0 with 6 for example, so their results are not compared. Only
        // creating and releasing must succeed in each round.
        channel->setup(round % 4, false, 0);
        channel->setBS(8);
        uint8_t active = 0;
        channel->isActivated(&active);
        EXPECT_EQ(m_bus->releaseChannel(channel), 0);
    }
    stop.store(true);
    events.join();
    // Checked after the event thread has ended: each round has to give back what its channel took,
    // receiver included, or the count would fall below 4.
    EXPECT_EQ(device().unusedLogicalChannelCount(), 4);
    EXPECT_GE(delivered.load(), 200);
}

// ---- callback removal against a delivery in progress ----

namespace {

// Lets the test hold a callback open. The callback sets inside on entry and waits for release,
// which the test sets; finished is its last action, so a true value means that the context is no
// longer touched.
struct Gate {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void blockingCall(void*, void* context)
{
    auto* gate = static_cast<Gate*>(context);
    gate->inside.store(true);
    while (!gate->release.load()) {
        std::this_thread::yield();
    }
    gate->finished.store(true);
}

// Per-test state (no globals), so repeated runs start from zero calls.
struct SelfRemoval {
    DoCanBus* bus = nullptr;
    int calls = 0;
};

void removesItself(void*, void* context)
{
    auto* self = static_cast<SelfRemoval*>(context);
    ++self->calls;
    ZIRVO_DOCAN_deregisterCallback(self->bus, &removesItself); // must not wait for itself
}

} // namespace

// Once deregisterCallback has returned, the owner may destroy the context, so the removal has to
// wait for a delivery that is already running on another thread. A removal from within the
// callback itself is the exception, as waiting there would never end.
TEST_F(DoCanPool, RemovedCallbackNeverRunsAfterRemovalReturned)
{
    Gate gate;
    m_bus->registerCallback(&blockingCall, &gate);
    std::thread events([&] {
        DoCanFrameEvent event(1, 0, toArray({1}));
        event.setSubtype(6);
        m_bus->handleEvent(&event);
    });
    // The removal must start while the callback is running. Without this wait it could come before
    // the delivery, and the test would prove nothing.
    ASSERT_TRUE(zirvotest::waitFor([&] { return gate.inside.load(); }));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        m_bus->deregisterCallback(&blockingCall);
        removed.store(true);
        // Once the removal returned, the callback has finished.
        EXPECT_TRUE(gate.finished.load());
    });
    // The entry is gone: the remover now waits for the running callback.
    ASSERT_TRUE(zirvotest::waitFor([&] { return m_bus->callbacks().size() == 0; }));
    // Opened only after the entry has left the list, so the removal is known to have been under
    // way while the callback was still blocked.
    gate.release.store(true);
    remover.join();
    events.join();
    EXPECT_TRUE(removed.load());

    // A callback removing itself during its delivery returns at once.
    SelfRemoval self;
    self.bus = m_bus;
    m_bus->registerCallback(&removesItself, &self);
    DoCanFrameEvent event(1, 0, toArray({1}));
    event.setSubtype(1);
    // The first delivery runs the callback, which removes itself. The second finds no entry, so
    // the count stays at 1.
    m_bus->handleEvent(&event);
    m_bus->handleEvent(&event);
    EXPECT_EQ(self.calls, 1);
}
