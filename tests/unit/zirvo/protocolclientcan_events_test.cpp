// CAN event decoding: every event type for both header sizes, data carried or
// not, bodies split over several reads, skipped types, unknown buses and
// bodies that do not hold their record.

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "cardevent.h"
#include "eventrouting.h"
#include "protocolclientcan.h"

using Kalvento::ByteArray;
using zirvo::CanBus;
using zirvo::CanFrameEvent;
using zirvo::CardEventHeader;

namespace {

using Bytes = std::vector<uint8_t>;

// What a callback saw; copied out because the event dies after delivery.
struct Seen {
    int32_t kind = 0, subtype = 0, value = 0;
    uint64_t timestamp = 0;
    uint8_t busIndex = 0;
    ZIRVO_CAN_BusState busState{};
    zirvo::CanFrame frame;
};

// Matches the callback signature the bus list expects: the context is the address of the fixture's
// m_seen, registered in SetUp. The bus state and frame come back as pointers, so they are
// dereferenced here to take copies that outlive the event.
void record(void* event, void* context)
{
    auto* e = static_cast<CanFrameEvent*>(event);
    Seen seen;
    seen.kind = e->kind();
    seen.subtype = e->subtype();
    seen.value = e->value();
    seen.timestamp = e->timestamp();
    seen.busIndex = e->busIndex();
    seen.busState = *e->busState();
    seen.frame = *e->frame();
    static_cast<std::vector<Seen>*>(context)->push_back(seen);
}

void append(ByteArray& buffer, const Bytes& bytes)
{
    buffer.append(reinterpret_cast<const char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

// Copies the unread bytes only: after the decoder consumes a body, constData() starts at the first
// byte left over. The size check avoids pointer arithmetic on an empty buffer.
Bytes live(const ByteArray& buffer)
{
    const auto* p = reinterpret_cast<const uint8_t*>(buffer.constData());
    return buffer.size() > 0 ? Bytes(p, p + buffer.size()) : Bytes{};
}

// Buses 0 and 1 registered; events for other indices have nowhere to go.
class CanEventTest : public ::testing::TestWithParam<uint16_t> {
protected:
    // Runs before each test, so no callback result or routing entry carries over. The callbacks
    // keep the address of m_seen itself, which stays valid when the vector reallocates its
    // elements.
    void SetUp() override
    {
        for (int i = 0; i < 2; ++i) {
            m_buses[i] = std::make_unique<CanBus>(i, nullptr, nullptr);
            m_buses[i]->callbacks().append(&record, &m_seen);
            m_routing.addCanBus(m_buses[i].get());
        }
        m_protocol = zirvo::createCanProtocol(version());
    }

    uint16_t version() const { return GetParam(); }
    // Size of the event header that totalLength includes: 12 bytes for protocol 3, 8 bytes for
    // protocols 1 and 2.
    uint32_t headerSize() const { return version() == 3 ? 12 : 8; }

    CardEventHeader header(uint8_t type, uint32_t bodyLength) const
    {
        CardEventHeader h;
        // The length field counts header and body together, so the decoder has to subtract its own
        // header size to find the body. An 11-byte body gives 19 for protocols 1 and 2, and 23 for
        // protocol 3.
        h.totalLength = static_cast<uint16_t>(headerSize() + bodyLength);
        h.family = 5;
        h.code = type;
        h.timestamp = 0x11223344;
        h.timestampHigh = version() == 3 ? 0x55 : 0;
        return h;
    }

    // Protocol 3 places timestampHigh above the low 32 bits: 0x55 shifted by 32, joined with
    // 0x11223344. The other protocols have only the low word.
    uint64_t expectedTime() const { return version() == 3 ? 0x0000005511223344ull : 0x11223344ull; }

    // Decodes one event whose body is `body` (followed by `tail` bytes of
    // the next message) through the decoder of the object's generation, and
    // routes what it decoded to the buses.
    bool decode(const CardEventHeader& h, ByteArray& buffer)
    {
        // Reset before each call, so a 1 seen afterwards was set by this decode. The tests expect
        // 2 to remain while a body is incomplete and 1 once the message is finished.
        m_state = 2;
        // A new event for each attempt: nothing decoded in an incomplete attempt is kept, so a
        // retry has to work from the buffer alone.
        CanFrameEvent event;
        return route(m_protocol->decodeOwnEvent(h, buffer, m_state, event), event);
    }

    // True when the decoder consumed the message; a decoded event goes to
    // its bus.
    bool route(zirvo::EventDecoding result, CanFrameEvent& event)
    {
        // Only Decoded reaches the buses. Any other result except Incomplete still returns true,
        // because the message is finished even though there is nothing to deliver. Delivery must
        // be over before the caller's local event goes out of scope.
        if (result == zirvo::EventDecoding::Decoded) {
            zirvo::CardEvent card = zirvo::CardEvent::ofCan(event);
            m_routing.route(card);
        }
        return result != zirvo::EventDecoding::Incomplete;
    }

    std::unique_ptr<CanBus> m_buses[2];
    // Holds raw pointers to the buses owned by m_buses. Being declared after them, it is destroyed
    // first and does not outlive what it points to.
    zirvo::EventRouting m_routing;
    std::unique_ptr<zirvo::protocolClientCan> m_protocol;
    std::vector<Seen> m_seen;
    int32_t m_state = 2;
};

TEST_P(CanEventTest, DataFrameIsDeliveredToItsBus)
{
    ByteArray buffer;
    // Bytes 0 to 3 are the little-endian identifier 0x123, byte 4 the bus, byte 6 the flags and
    // byte 7 the data length. Three data bytes follow the 8-byte fixed part.
    const Bytes body{0x23, 0x01, 0x00, 0x00, 1, 0, 0x20, 3, 0xAA, 0xBB, 0xCC};
    append(buffer, body);
    // One byte of a following message, which must still be in the buffer after the 11-byte body is
    // consumed.
    append(buffer, {0x77});
    EXPECT_TRUE(decode(header(2, static_cast<uint32_t>(body.size())), buffer));
    EXPECT_EQ(m_state, 1);
    EXPECT_EQ(live(buffer), Bytes{0x77});
    ASSERT_EQ(m_seen.size(), 1u);
    const Seen& s = m_seen[0];
    EXPECT_EQ(s.kind, 3);
    EXPECT_EQ(s.subtype, 2);
    EXPECT_EQ(s.value, 1);
    EXPECT_EQ(s.timestamp, expectedTime());
    EXPECT_EQ(s.busIndex, 1);
    EXPECT_EQ(s.frame.id().isExtendedId, 0u);
    EXPECT_EQ(s.frame.id().id, 0x123u);
    EXPECT_EQ(s.frame.flags(), 0x20);
    // No byte of the body is 0xFF, so this value is set while decoding and not copied from the
    // wire.
    EXPECT_EQ(s.frame.reserved(), 0xFF);
    EXPECT_EQ(s.frame.frameType(), 0);
    uint8_t data[3] = {};
    ASSERT_EQ(s.frame.dataSize(), 3);
    s.frame.data(data, 3);
    EXPECT_EQ(Bytes(data, data + 3), (Bytes{0xAA, 0xBB, 0xCC}));
    // A frame event leaves the bus state at zero, just as a bus state event leaves the frame
    // empty.
    EXPECT_EQ(s.busState.chipState, 0);
    EXPECT_EQ(s.busState.busError, 0);
}

TEST_P(CanEventTest, TypeOneCarriesDataOnlyUnderProtocolThreeWithTheDataFlag)
{
    // Type 1, length byte 8, declared body 16: protocols 1/2 ignore the
    // length; protocol 3 carries data only with flag bit 5.
    const struct {
        uint8_t flags;
        uint8_t type;
        // Expected data sizes. For protocols 1 and 2 the type decides: 1 gives none, 2 gives the 8
        // bytes. For protocol 3 flag 0x20 decides, so type 2 without it yields no data.
        size_t v12Data, v3Data;
    } table[] = {
        {0x00, 1, 0, 0},
        {0x20, 1, 0, 8},
        {0x01, 2, 8, 0},
        {0x21, 2, 8, 8},
    };
    for (const auto& row : table) {
        m_seen.clear();
        ByteArray buffer;
        // All identifier bits are set to expose the mask: flag bit 0 selects an extended
        // identifier, which keeps 29 bits (0x1FFFFFFF), while a standard one keeps 11 (0x7FF).
        Bytes body{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, row.flags, 8, 1, 2, 3, 4, 5, 6, 7, 8};
        append(buffer, body);
        EXPECT_TRUE(decode(header(row.type, 16), buffer));
        EXPECT_TRUE(buffer.isEmpty()); // the whole declared body is consumed
        ASSERT_EQ(m_seen.size(), 1u);
        const size_t expected = version() == 3 ? row.v3Data : row.v12Data;
        EXPECT_EQ(m_seen[0].frame.dataSize(), static_cast<int64_t>(expected)) << int(row.flags) << " type " << int(row.type);
        EXPECT_EQ(m_seen[0].frame.flags(), row.flags);
        const bool extended = row.flags & 1;
        EXPECT_EQ(m_seen[0].frame.id().isExtendedId, extended ? 1u : 0u);
        EXPECT_EQ(m_seen[0].frame.id().id, extended ? 0x1FFFFFFFu : 0x7FFu);
    }
}

TEST_P(CanEventTest, BusStateEventsFillTheirFields)
{
    // The first body byte is the bus index in each row. Type 3 carries just the bus error, and its
    // event keeps value and timestamp at 0 although the header holds a time; types 4 and 5 take
    // the header's time.
    const struct {
        uint8_t type;
        Bytes body;
        ZIRVO_CAN_BusState state;
        int32_t value;
        bool timed;
    } table[] = {
        {3, {1, 0x7F}, {0, 0, 0x7F}, 0, false},
        {4, {1, 3}, {3, 0, 0}, 1, true},
        {5, {1, 2, 50, 9}, {2, 50, 9}, 1, true},
    };
    for (const auto& row : table) {
        m_seen.clear();
        ByteArray buffer;
        append(buffer, row.body);
        EXPECT_TRUE(decode(header(row.type, static_cast<uint32_t>(row.body.size())), buffer));
        ASSERT_EQ(m_seen.size(), 1u) << int(row.type);
        const Seen& s = m_seen[0];
        EXPECT_EQ(s.subtype, row.type);
        EXPECT_EQ(s.busIndex, 1);
        EXPECT_EQ(s.busState.chipState, row.state.chipState);
        EXPECT_EQ(s.busState.busLoad, row.state.busLoad);
        EXPECT_EQ(s.busState.busError, row.state.busError);
        EXPECT_EQ(s.value, row.value);
        EXPECT_EQ(s.timestamp, row.timed ? expectedTime() : 0u);
        EXPECT_EQ(s.frame.dataSize(), 0);
        EXPECT_EQ(s.frame.id().id, 0u);
    }
}

TEST_P(CanEventTest, IncompleteBodyWaitsAndLeavesTheBufferAlone)
{
    // Bus state with 3 of its 4 bytes, then a frame with half its data.
    ByteArray buffer;
    append(buffer, {1, 2, 50});
    // The header declares 4 body bytes and 3 have arrived. The decoder must leave them in place,
    // because the next call reads the body again from its first byte.
    EXPECT_FALSE(decode(header(5, 4), buffer));
    EXPECT_EQ(m_state, 2);
    EXPECT_EQ(live(buffer), (Bytes{1, 2, 50}));
    EXPECT_TRUE(m_seen.empty());
    append(buffer, {9});
    EXPECT_TRUE(decode(header(5, 4), buffer));
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(m_seen[0].busState.busError, 9);

    ByteArray frame;
    // The fixed part announces 4 data bytes but only the first is here, so 9 of the 12 declared
    // bytes are present. A complete fixed part alone is not enough to start consuming.
    append(frame, {0x23, 0x01, 0, 0, 0, 0, 0x20, 4, 0xA0});
    EXPECT_FALSE(decode(header(2, 12), frame));
    EXPECT_EQ(frame.size(), 9);
    append(frame, {0xA1, 0xA2, 0xA3});
    EXPECT_TRUE(decode(header(2, 12), frame));
    ASSERT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_seen[1].frame.dataSize(), 4);
    EXPECT_TRUE(frame.isEmpty());
}

TEST_P(CanEventTest, SkippedTypesAndUnknownBusesDeliverNothing)
{
    // Two ways to deliver nothing: types 0 and 7 are skipped without being decoded, while the last
    // two rows hold complete records for buses 9 and 200, which routing does not know.
    const struct {
        uint8_t type;
        Bytes body;
    } table[] = {
        {0, {1, 2, 3}},
        {7, {0, 1, 2, 3, 4}},
        {2, {0x23, 0x01, 0, 0, 9, 0, 0x20, 1, 0xAA}}, // bus 9 is not registered
        {5, {200, 1, 2, 3}},
    };
    for (const auto& row : table) {
        ByteArray buffer;
        append(buffer, row.body);
        append(buffer, {0x42});
        EXPECT_TRUE(decode(header(row.type, static_cast<uint32_t>(row.body.size())), buffer));
        EXPECT_EQ(m_state, 1);
        EXPECT_EQ(live(buffer), Bytes{0x42}) << int(row.type);
    }
    EXPECT_TRUE(m_seen.empty());
}

TEST_P(CanEventTest, RecordLongerThanItsDeclaredBodyIsDroppedNotReadFromTheNextMessage)
{
    // Each body is shorter than its record, and the next message's bytes
    // follow in the buffer: nothing is delivered and only the declared body
    // is consumed.
    const struct {
        uint8_t type;
        Bytes body;
    } table[] = {
        {2, {0x23, 0x01, 0, 0}},                     // fixed part cut short
        {2, {0x23, 0x01, 0, 0, 0, 0, 0x20, 200, 1}}, // data length beyond the body
        {5, {0, 1, 2}},
        {3, {0}},
        {4, {}},
    };
    for (const auto& row : table) {
        ByteArray buffer;
        append(buffer, row.body);
        // Enough bytes to complete the short fixed parts if the decoder measured against the
        // buffer instead of the declared body. All 20 must remain.
        append(buffer, Bytes(20, 0x42));
        // True means finished, not waiting: the declared body is already complete, so more input
        // could not repair the record. Waiting for the 200 announced data bytes would hold up the
        // messages behind it.
        EXPECT_TRUE(decode(header(row.type, static_cast<uint32_t>(row.body.size())), buffer));
        EXPECT_EQ(buffer.size(), 20) << int(row.type);
        EXPECT_EQ(m_state, 1);
    }
    EXPECT_TRUE(m_seen.empty());
}

TEST_P(CanEventTest, TotalLengthBelowTheHeaderSizeConsumesNothing)
{
    ByteArray buffer;
    append(buffer, {0, 1, 2});
    CardEventHeader h = header(5, 0);
    // Smaller than either header size, so an unsigned subtraction of 8 or 12 would wrap to a huge
    // body length. The message has to end with a body of zero bytes instead.
    h.totalLength = 3;
    EXPECT_TRUE(decode(h, buffer));
    EXPECT_EQ(buffer.size(), 3);
    EXPECT_EQ(m_state, 1);
    EXPECT_TRUE(m_seen.empty());
}

TEST_P(CanEventTest, GenerationDispatchersUseTheirOwnHeaderSize)
{
    // A header declaring 20 bytes in all: the body is 12 bytes with the
    // 8-byte header and 8 bytes with the 12-byte header.
    ByteArray buffer;
    append(buffer, {0x23, 0x01, 0, 0, 0, 0, 0x00, 0, 1, 2, 3, 4});
    CardEventHeader h = header(1, 0);
    h.totalLength = 20;
    int32_t state = 2;
    CanFrameEvent event;
    // The cast makes the call start from the protocol 3 class. It is valid because the factory
    // builds that class for version 3.
    if (version() == 3)
        EXPECT_TRUE(route(static_cast<const zirvo::ProtocolClientCanV3&>(*m_protocol).decodeEvent(h, buffer, state, event), event));
    else
        EXPECT_TRUE(route(m_protocol->decodeEvent(h, buffer, state, event), event));
    // Protocol 3 takes 20 - 12 = 8 of the 12 bytes and leaves 4; the others take 20 - 8 = 12 and
    // leave none.
    EXPECT_EQ(buffer.size(), version() == 3 ? 4 : 0);
    EXPECT_EQ(m_seen.size(), 1u);
}

// Each parameterised test above runs three times. Versions 1 and 2 share the same expectations.
INSTANTIATE_TEST_SUITE_P(Versions, CanEventTest, ::testing::Values(1, 2, 3));

TEST(CanFrameRecord, ParsedDirectlyFromABody)
{
    auto v1 = zirvo::createCanProtocol(1);
    auto v3 = zirvo::createCanProtocol(3);
    // The identifier reads 0xF1223344 and loses its top three bits to the 29-bit mask, giving
    // 0x11223344. Bus 5, flags 0xBD and length 2 follow, then the two data bytes.
    const Bytes record{0x44, 0x33, 0x22, 0xF1, 5, 0xEE, 0xBD, 2, 0xAB, 0xCD};
    const ByteArray body(reinterpret_cast<const char*>(record.data()), static_cast<int64_t>(record.size()));

    auto event = v1->parseFrameEvent(body, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->busIndex(), 5);
    EXPECT_EQ(event->frame()->id().isExtendedId, 1u);
    EXPECT_EQ(event->frame()->id().id, 0x11223344u);
    EXPECT_EQ(event->frame()->flags(), 0xBD); // every bit of the flags byte
    EXPECT_EQ(event->frame()->fdf(), 1);
    EXPECT_EQ(event->frame()->brs(), 1);
    EXPECT_EQ(event->frame()->esi(), 1);
    EXPECT_EQ(event->frame()->dataSize(), 2);
    EXPECT_EQ(event->kind(), 3);
    // The record itself holds no event type, so a directly parsed event has subtype 0; through the
    // decoder a type 2 event has subtype 2.
    EXPECT_EQ(event->subtype(), 0);

    // True asks protocols 1 and 2 for a frame without data: the length byte still says 2, but the
    // result holds none.
    auto noData = v1->parseFrameEvent(body, true);
    ASSERT_NE(noData, nullptr);
    EXPECT_EQ(noData->frame()->dataSize(), 0);

    // Protocol 3 ignores the second argument and follows the data flag (set in 0xBD).
    auto v3Event = v3->parseFrameEvent(body, true);
    ASSERT_NE(v3Event, nullptr);
    EXPECT_EQ(v3Event->frame()->dataSize(), 2);

    // One byte short of the 8-byte fixed part, so the result is null even when no data is wanted.
    const ByteArray shortRecord(reinterpret_cast<const char*>(record.data()), 7);
    EXPECT_EQ(v1->parseFrameEvent(shortRecord, true), nullptr);
    EXPECT_EQ(v3->parseFrameEvent(shortRecord, true), nullptr);
    // The fixed part is complete but only one of its two announced data bytes is present. The
    // record is refused as a whole, not returned with shorter data.
    const ByteArray missingData(reinterpret_cast<const char*>(record.data()), 9);
    EXPECT_EQ(v1->parseFrameEvent(missingData, false), nullptr);
    EXPECT_EQ(v3->parseFrameEvent(missingData, false), nullptr);
    EXPECT_EQ(v1->parseFrameEvent(ByteArray(), true), nullptr);
}

} // namespace
