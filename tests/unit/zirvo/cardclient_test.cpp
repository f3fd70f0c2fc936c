// Event cutting of the card client, fed directly with chunks of bytes.

#include <gtest/gtest.h>

#include <vector>

#include "canbus.h"
#include "canframeevent.h"
#include "cardclient.h"
#include "protocolclientdocan.h"
#include "routing_support.h"

using namespace zirvo;

namespace {

using Bytes = std::vector<uint8_t>;

// A card client without pipes: only the event side is exercised.
class EventsOnlyClient : public CardClient {
public:
    // The version picks the set of protocol decoders, and it has to be done before the first chunk
    // is fed.
    explicit EventsOnlyClient(uint16_t version) { createProtocols(version); }
    bool connect() override { return true; }
    bool isConnected() const override { return true; }
    // Reports the whole request as written, so a caller that compares sizes sees success although
    // nothing is sent.
    int32_t writeRequest(const Kalvento::ByteArray& request) override { return request.size(); }
    Kalvento::ByteArray readResponse() override { return {}; }
};

// Holds plain values copied out of the event, so the checks need no event object after its
// callback has returned.
struct Seen {
    int chip;
    int busIndex;
    uint64_t timestamp;
};
std::vector<Seen> g_seen;

// The bus hands the event over as void*. It goes back to the ZirvoEvent base first and only then
// down to CanFrameEvent; a direct cast from void* to the derived type would skip any pointer
// adjustment between the two.
void record(void* event, void*)
{
    auto* can = static_cast<CanFrameEvent*>(static_cast<ZirvoEvent*>(event));
    g_seen.push_back({can->busState()->chipState, can->busIndex(), can->timestamp()});
}

// A CAN bus-state event (type 5): bus, chip state, load, error.
Bytes busState(uint8_t bus, uint8_t chip, bool v3 = false, uint32_t low = 0, uint32_t high = 0)
{
    // Version 3 headers carry a 64-bit timestamp, hence 4 more bytes. With the 4-byte body, a
    // message is 12 bytes long, or 16 in version 3.
    const uint8_t header = v3 ? 12 : 8;
    // The leading 16-bit length is little-endian and counts the header too; family and type follow
    // it, then the low half of the timestamp.
    Bytes b{static_cast<uint8_t>(header + 4), 0, 5, 5,
            static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low >> 16),
            static_cast<uint8_t>(low >> 24)};
    if (v3) {
        b.insert(b.end(), {static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high >> 16), static_cast<uint8_t>(high >> 24)});
    }
    b.insert(b.end(), {bus, chip, 2, 3});
    return b;
}

// Builds a family 1 message whose remaining bytes are filler. The high length byte is fixed at 0,
// so header and body together must stay within 255 bytes.
Bytes general(uint8_t bodyLength, uint8_t headerSize = 8)
{
    Bytes b(headerSize + bodyLength, 0xEE);
    b[0] = static_cast<uint8_t>(headerSize + bodyLength);
    b[1] = 0;
    b[2] = 1;
    return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

class CardEventsTest : public ::testing::Test {
protected:
    void SetUp() override { g_seen.clear(); }

    // Connects the client to the sink and registers buses with indexes from 0 that report to
    // record. The routing is given raw pointers, so m_buses keeps the buses alive. A test that
    // calls this twice adds a second set beside the first.
    void attach(CardClient& client, int buses = 2)
    {
        client.setEventSink(&m_sink);
        for (int i = 0; i < buses; ++i) {
            m_buses.push_back(std::make_unique<CanBus>(i, &client, nullptr));
            m_buses.back()->callbacks().append(&record, nullptr);
            m_sink.routing.addCanBus(m_buses.back().get());
        }
    }

    // The caller must pass the v3 flag that fits the bytes, because the two decoders expect
    // headers of different size.
    static void feed(CardClient& client, const Bytes& bytes, bool v3 = false)
    {
        const Kalvento::ByteArray chunk(reinterpret_cast<const char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
        v3 ? client.decodeEventsV3(chunk) : client.decodeEvents(chunk);
    }

    routingtest::RoutingSink m_sink;
    std::vector<std::unique_ptr<CanBus>> m_buses;
};

} // namespace

TEST_F(CardEventsTest, TwoMessagesInOneChunkAreBothDecodedInOrder)
{
    EventsOnlyClient client(1);
    attach(client);
    feed(client, join({busState(0, 1), busState(1, 2)}));
    // This has to be an ASSERT: the lines below index into g_seen and would read past its end if
    // an event were missing.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].chip, 1);
    EXPECT_EQ(g_seen[1].chip, 2);
    EXPECT_EQ(g_seen[1].busIndex, 1);
    EXPECT_EQ(client.bufferedEventBytes(), 0);
}

// Feeds one byte at a time, so the split falls at each possible place, inside the length field and
// the timestamp as well. Nothing may come out before the last byte.
TEST_F(CardEventsTest, SplitMessageIsDecodedWhenItsLastByteArrives)
{
    for (bool v3 : {false, true}) {
        g_seen.clear();
        EventsOnlyClient client(v3 ? 3 : 2);
        attach(client);
        const Bytes message = busState(0, 7, v3, 0x01020304, 5);
        for (size_t i = 0; i + 1 < message.size(); ++i) {
            feed(client, {message[i]}, v3);
            ASSERT_TRUE(g_seen.empty()) << "decoded early at byte " << i;
        }
        feed(client, {message.back()}, v3);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].chip, 7);
        // With low 0x01020304 and high 5, version 3 joins both halves to 0x0000000501020304. The
        // short header has no high half, so the 5 is not in the message at all.
        EXPECT_EQ(g_seen[0].timestamp, v3 ? 0x0000000501020304ull : 0x01020304ull);
    }
}

// Both the general family and a family without a decoder must be stepped over by their length
// field alone. A wrong step would misread the bus-state message placed behind them.
TEST_F(CardEventsTest, GeneralAndUnknownFamiliesAreSkippedWhole)
{
    for (bool v3 : {false, true}) {
        g_seen.clear();
        EventsOnlyClient client(v3 ? 3 : 1);
        attach(client);
        Bytes unknown = general(3, v3 ? 12 : 8);
        unknown[2] = 9; // no decoder for family 9
        feed(client, join({general(5, v3 ? 12 : 8), unknown, busState(0, 4, v3)}), v3);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].chip, 4);
    }
}

// A skipped message whose body comes in a later chunk must not let its tail
// be read as the next header.
TEST_F(CardEventsTest, SkippedMessageSplitOverChunksKeepsTheStreamAligned)
{
    EventsOnlyClient client(1);
    attach(client);
    const Bytes skipped = general(20);
    // 12 of the 28 bytes are the full 8-byte header and 4 bytes of body. The length is thus known
    // while 16 bytes are still to come.
    feed(client, Bytes(skipped.begin(), skipped.begin() + 12));
    feed(client, join({Bytes(skipped.begin() + 12, skipped.end()), busState(1, 9)}));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].chip, 9);
}

// A length of 3 cannot cover the 8-byte header, so there is no way to tell where the next message
// starts. The intact message behind it is therefore lost as well, and decoding resumes with the
// next chunk.
TEST_F(CardEventsTest, CorruptLengthDropsTheBufferAndDecodingGoesOn)
{
    EventsOnlyClient client(2);
    attach(client);
    Bytes corrupt = busState(0, 1);
    corrupt[0] = 3; // shorter than the header itself
    feed(client, join({corrupt, busState(0, 2)}));
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(client.bufferedEventBytes(), 0);
    feed(client, busState(0, 3));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].chip, 3);
}

// Guards against a buffer that grows with the stream. Each message here is 12 bytes, so at most 11
// unread bytes may remain after a chunk has been decoded.
TEST_F(CardEventsTest, BufferHoldsOnlyTheUnreadTailUnderAStream)
{
    EventsOnlyClient client(1);
    attach(client);
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        const Bytes m = busState(static_cast<uint8_t>(i % 2), static_cast<uint8_t>(i));
        stream.insert(stream.end(), m.begin(), m.end());
    }
    // Chunks that never line up with message boundaries.
    for (size_t offset = 0; offset < stream.size(); offset += 7) {
        // 2000 messages make 24000 bytes, which 7 does not divide: the last chunk has 4 bytes and
        // must be cut at the end of the stream.
        const size_t end = std::min(stream.size(), offset + 7);
        feed(client, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(offset), stream.begin() + static_cast<std::ptrdiff_t>(end)));
        ASSERT_LT(client.bufferedEventBytes(), 12);
    }
    EXPECT_EQ(g_seen.size(), 2000u);
    EXPECT_EQ(client.bufferedEventBytes(), 0);
}

// A version without protocols leaves each accessor null, so callers have to check before use. For
// version 3, the dynamic_cast checks the concrete class behind the general pointer.
TEST_F(CardEventsTest, UnknownVersionHasNoProtocols)
{
    EventsOnlyClient client(4);
    EXPECT_EQ(client.protocol(), nullptr);
    EXPECT_EQ(client.canProtocol(), nullptr);
    EXPECT_EQ(client.doCanProtocol(), nullptr);
    EXPECT_EQ(client.ethProtocol(), nullptr);
    EXPECT_EQ(client.propProtocol(), nullptr);
    EventsOnlyClient v3(3);
    EXPECT_NE(dynamic_cast<ProtocolClientDoCanV3*>(v3.doCanProtocol()), nullptr);
}
