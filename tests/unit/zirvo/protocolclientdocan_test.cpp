// DoCAN protocol: request bytes of every command in both generations, the
// response readers and their status table, and event decoding (protocol 3
// and protocols 1/2) down to the callbacks of a device built on a scripted
// card client.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "docan_support.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanframeevent.h"
#include "docanlogicalchannel.h"
#include "protocolclientdocan.h"
#include "zirvo.h"

using namespace zirvo;
using namespace docantest;

namespace {

// One row of the request table. The builder is a callable that takes the protocol, so the same row
// can be run against each version. The command is the second byte of the request, and the body is
// what follows the four-byte header.
struct RequestCase {
    const char* name;
    std::function<Kalvento::ByteArray(const protocolClientDoCan&)> build;
    uint8_t command;
    Bytes body;
};

const uint8_t sendData[] = {0xAA, 0xBB, 0xCC};

// Bodies leave out the header because the header is the part that depends on the version; the same
// body has to come out of versions 1, 2 and 3.
std::vector<RequestCase> requestCases()
{
    // Multi-byte values go out lowest byte first: 0x12345678 becomes 78 56 34 12, and a send count
    // of 3 becomes 3, 0, 0, 0. Selectors are not simply passed through: BS goes out as 3 and StMin
    // as 2, while the unknown values 7 and -1 both go out as 0. SendEmpty passes a valid pointer
    // with count 0 and still gets a complete request that just carries no data.
    return {
        {"LogicalChannelCount", [](auto& p) { return p.buildLogicalChannelCount(); }, 0, {}},
        {"ActivateBus", [](auto& p) { return p.buildActivateBus(3); }, 1, {3}},
        {"DeactivateBus", [](auto& p) { return p.buildDeactivateBus(3); }, 2, {3}},
        {"BusState", [](auto& p) { return p.buildBusState(1); }, 3, {1}},
        {"Send", [](auto& p) { return p.buildSend(2, 3, sendData); }, 4, {2, 0xDE, 0xFE, 0xCA, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
        {"SendEmpty", [](auto& p) { return p.buildSend(2, 0, sendData); }, 4, {2, 0xDE, 0xFE, 0xCA, 0, 0, 0, 0}},
        {"ConfigureLogicalChannel",
         [](auto& p) { return p.buildConfigureLogicalChannel(1, 2, 0x17, 0x12345678, 0x7E8, 5, 6); },
         8,
         {1, 2, 0x17, 0xCC, 0x78, 0x56, 0x34, 0x12, 0xE8, 0x07, 0, 0, 5, 6, 0, 0}},
        {"LogicalChannelState", [](auto& p) { return p.buildLogicalChannelState(4); }, 9, {4}},
        {"SetTiming", [](auto& p) { return p.buildSetTiming(5, 0x1234, 0x0102, 0xFFFF, 7); }, 10, {5, 0xDA, 0xFA, 0xDA, 0x34, 0x12, 0x02, 0x01, 0xFF, 0xFF, 7, 0}},
        {"Timing", [](auto& p) { return p.buildTiming(5); }, 11, {5}},
        {"SetParameter", [](auto& p) { return p.buildSetParameter(6, BS, 0x20); }, 12, {6, 3, 0x20}},
        {"SetParameterUnknownSelector", [](auto& p) { return p.buildSetParameter(6, 7, 0xF5); }, 12, {6, 0, 0xF5}},
        {"Parameter", [](auto& p) { return p.buildParameter(6, StMin); }, 13, {6, 2}},
        {"ParameterUnknownSelector", [](auto& p) { return p.buildParameter(6, -1); }, 13, {6, 0}},
        {"ClearChannels", [](auto& p) { return p.buildClearChannels(); }, 14, {}},
    };
}

// Puts together a card answer: family, command, 16-bit status with the lowest byte first, then the
// body. Status 0x1234 becomes 0x34, 0x12. The family is a parameter so that a test can also
// produce an answer from a family other than 6.
Bytes answer(uint8_t command, uint16_t status, const Bytes& body = {}, uint8_t family = 6)
{
    Bytes a{family, command, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
    return cat(a, body);
}

} // namespace

TEST(ProtocolClientDoCan, RequestBytesPerVersion)
{
    for (uint16_t version : {1, 2, 3}) {
        auto protocol = createDoCanProtocol(version);
        ASSERT_NE(protocol, nullptr);
        // Version 3 puts its own number into header bytes 2 and 3; versions 1 and 2 both send
        // 0xFE, 0xCA there, so these two cannot be told apart by their requests.
        const Bytes marker = version == 3 ? Bytes{0x03, 0x00} : Bytes{0xFE, 0xCA};
        for (const RequestCase& c : requestCases()) {
            // For ActivateBus on bus 3 this gives 6, 1, 0xFE, 0xCA, 3 under version 2 and 6, 1, 3,
            // 0, 3 under version 3.
            const Bytes expected = cat(cat(Bytes{6, c.command}, marker), c.body);
            EXPECT_EQ(toBytes(c.build(*protocol)), expected) << c.name << " version " << version;
        }
    }
    EXPECT_EQ(createDoCanProtocol(0), nullptr);
    EXPECT_EQ(createDoCanProtocol(4), nullptr);
    // The factory returns its result through a common type, so the cast is what shows which class
    // was built. The temporary owner lives until the end of the statement, which keeps the raw
    // pointer valid for the comparison.
    EXPECT_NE(dynamic_cast<ProtocolClientDoCanV3*>(createDoCanProtocol(3).get()), nullptr);
    EXPECT_EQ(dynamic_cast<ProtocolClientDoCanV3*>(createDoCanProtocol(2).get()), nullptr);
}

TEST(ProtocolClientDoCan, SendWithoutMessageBuildsNothing)
{
    protocolClientDoCan protocol(2);
    // A null message is refused whatever the count, even 0. That differs from the SendEmpty row,
    // where a valid pointer with count 0 yields an eight-byte body.
    EXPECT_TRUE(protocol.buildSend(0, 3, nullptr).isEmpty());
    EXPECT_TRUE(protocol.buildSend(0, 0, nullptr).isEmpty());
    // A count whose request would not fit a byte array is refused, not
    // allocated or read.
    EXPECT_TRUE(protocol.buildSend(0, 0x7FFFFFFF, sendData).isEmpty());
    EXPECT_EQ(protocol.readSend(Kalvento::ByteArray()), 255);
}

TEST(ProtocolClientDoCan, StatusTable)
{
    // Pairs of wire status and library error code. Several statuses share a code (2 and 5 both
    // give 1), so the status cannot be recovered from the result. Values without a meaning of
    // their own, such as 254 and 0x1234, end up as 6.
    const struct {
        uint16_t status;
        int32_t code;
    } table[] = {{0, 0}, {1, 15}, {2, 1}, {3, 4}, {4, 16}, {5, 1}, {6, 6}, {254, 6}, {255, 7}, {0x1234, 6}};
    for (uint16_t version : {2, 3}) {
        auto protocol = createDoCanProtocol(version);
        for (const auto& row : table) {
            EXPECT_EQ(protocol->toErrorCode(row.status), row.code) << row.status;
            // The same row goes through a complete answer as well, so the reader must take the
            // status from bytes 2 and 3 and translate it by the same table. Activation needs no
            // body, which is why a bare header is enough for success.
            EXPECT_EQ(protocol->readActivateBus(toArray(answer(1, row.status))), row.code) << row.status;
        }
    }
}

TEST(ProtocolClientDoCan, ResponseHeaderChecks)
{
    protocolClientDoCan protocol(2);
    // The value 9 is none of the states the reader hands out, so any write during the failures
    // below would show at the end.
    uint8_t state = 9;
    EXPECT_EQ(protocol.readBusState(Kalvento::ByteArray(), &state), 255);       // no answer
    EXPECT_EQ(protocol.readBusState(toArray({6, 3}), &state), 13);              // shorter than the header
    EXPECT_EQ(protocol.readBusState(toArray(answer(2, 0, {2})), &state), 7);    // another command
    EXPECT_EQ(protocol.readBusState(toArray(answer(3, 0, {2}, 4)), &state), 7); // another family
    EXPECT_EQ(protocol.readBusState(toArray(answer(3, 0)), &state), 255);       // body missing
    EXPECT_EQ(protocol.readBusState(toArray(answer(3, 2, {2})), &state), 1);    // failed status
    EXPECT_EQ(state, 9);                                                        // untouched by every failure
}

TEST(ProtocolClientDoCan, ResponseBodies)
{
    ProtocolClientDoCanV3 protocol;
    uint8_t byte = 0;
    // Only 1 and 2 come through as they are; the other wire values tried here, 5 and 0xFF, read as
    // state 0 while the call still succeeds.
    for (auto [wire, read] : {std::pair<uint8_t, uint8_t>{1, 1}, {2, 2}, {0, 0}, {5, 0}, {0xFF, 0}}) {
        // Refilled in each round so that a reader that reports success without storing anything
        // cannot pass on the value of the previous round.
        byte = 0x77;
        EXPECT_EQ(protocol.readBusState(toArray(answer(3, 0, {wire})), &byte), 0);
        EXPECT_EQ(byte, read) << int(wire);
    }
    EXPECT_EQ(protocol.readLogicalChannelCount(toArray(answer(0, 0, {12})), &byte), 0);
    EXPECT_EQ(byte, 12);
    EXPECT_EQ(protocol.readParameter(toArray(answer(13, 0, {0xF3})), &byte), 0);
    EXPECT_EQ(byte, 0xF3);

    // Only byte 1 of the state answer is handed on; all 14 bytes must be there.
    const Bytes stateBody{0xEE, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(protocol.readLogicalChannelState(toArray(answer(9, 0, stateBody)), &byte), 0);
    EXPECT_EQ(byte, 0x03);
    byte = 0x77;
    // One byte short, 13 instead of 14: the call fails although byte 1, the one it would hand on,
    // is present. The output must keep its 0x77.
    EXPECT_EQ(protocol.readLogicalChannelState(toArray(answer(9, 0, Bytes(stateBody.begin(), stateBody.end() - 1))),
                                               &byte),
              255);
    EXPECT_EQ(byte, 0x77);

    uint16_t first = 0, t1 = 0, t2 = 0, t3 = 0;
    // Four 16-bit values, lowest byte first, fill the eight bytes: 0x34, 0x12 reads as 0x1234 and
    // 0, 0x80 as 0x8000. The order on the wire is the order of the output parameters.
    EXPECT_EQ(protocol.readTiming(toArray(answer(11, 0, {0x34, 0x12, 1, 0, 0xFF, 0xFF, 0, 0x80})), &first, &t1, &t2,
                                  &t3),
              0);
    EXPECT_EQ(first, 0x1234);
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(t2, 0xFFFF);
    EXPECT_EQ(t3, 0x8000);
    // A complete body does not help when the status reports a failure: status 4 becomes 16 and the
    // earlier timing values stay in place.
    EXPECT_EQ(protocol.readTiming(toArray(answer(11, 4, {1, 2, 3, 4, 5, 6, 7, 8})), &first, &t1, &t2, &t3), 16);
    EXPECT_EQ(first, 0x1234);
    // Each of these answers has a good status, so only the command byte separates them. The reader
    // must accept 14 and give 7 for the rest.
    for (uint8_t command : {2, 4, 8, 10, 12, 14}) {
        EXPECT_EQ(protocol.readClearChannels(toArray(answer(command, 0))), command == 14 ? 0 : 7);
    }
}

// ---- events ----

namespace {

// Records what reaches the DoCAN and CAN callbacks of a device's buses.
struct Seen {
    struct DoCan {
        int32_t subtype;
        int32_t kind;
        uint64_t timestamp;
        Bytes data;
        uint8_t logicalChannel;
        uint32_t length;
        // Kept for comparing addresses only; nothing in these tests reads through it.
        void* channel;
        // The subtype of the CAN event carried inside, or -1 when there is none.
        int32_t canSubtype;
        uint8_t error;
    };
    struct Can {
        int32_t subtype;
        uint8_t bus;
        uint32_t id;
        Bytes data;
        uint64_t timestamp;
    };
    std::vector<DoCan> docan;
    std::vector<Can> can;

    // The context is the Seen object given to attach(). The event goes from void* to ZirvoEvent*
    // first and only then down to the DoCAN type, because a void* has to be turned back into the
    // type it was made from.
    static void onDoCan(void* event, void* context)
    {
        auto* e = static_cast<DoCanFrameEvent*>(static_cast<ZirvoEvent*>(event));
        static_cast<Seen*>(context)->docan.push_back(
            {e->subtype(), e->kind(), e->timestamp(), toBytes(e->data()), e->logicalChannel(), e->length(),
             e->channel(), e->canFrameEvent() ? e->canFrameEvent()->subtype() : -1, e->docanError()});
    }
    static void onCan(void* event, void* context)
    {
        auto* e = static_cast<CanFrameEvent*>(static_cast<ZirvoEvent*>(event));
        static_cast<Seen*>(context)->can.push_back(
            {e->subtype(), e->busIndex(), e->frame()->id().id, toBytes(e->frame()->bytes()), e->timestamp()});
    }

    // Registers both recorders on each DoCAN bus and on the CAN bus with the same hardware id. The
    // device keeps the address of this object, so it must stay where it is while events are being
    // fed.
    void attach(Device& device)
    {
        for (int i = 0; i < device.doCanBusCount(); ++i) {
            device.doCanBusByHardwareId(i)->registerCallback(&Seen::onDoCan, this);
            device.canBusByHardwareId(i)->callbacks().append(&Seen::onCan, this);
        }
    }
};

// Feeds raw event bytes into the scripted client and looks at what arrives at the callbacks. A
// test calls open() first, since feed() and channelOn() both work on the device made there.
class DoCanEvents : public ::testing::Test {
protected:
    void open(uint16_t version, uint8_t canBuses = 2, uint8_t logicalChannels = 4)
    {
        m_test = makeDevice(version, canBuses, logicalChannels);
        m_seen.attach(*m_test.device);
        m_version = version;
    }
    // One call stands for one read from the card. The bytes need not be a whole message: the
    // client keeps an incomplete one until the next call. The version given to open() picks the
    // decoder, because the two event layouts differ.
    void feed(const Bytes& bytes)
    {
        if (m_version == 3) {
            m_test.client->decodeEventsV3(toArray(bytes));
        } else {
            m_test.client->decodeEvents(toArray(bytes));
        }
    }
    DoCanChannel* channelOn(int bus)
    {
        return m_test.device->doCanBusByHardwareId(bus)->createChannel();
    }

    TestDevice m_test;
    Seen m_seen;
    uint16_t m_version = 3;
};

} // namespace

TEST_F(DoCanEvents, V3MessageInThreePieces)
{
    open(3);
    DoCanChannel* channel = channelOn(1); // transmitter: logical channel 0
    ASSERT_NE(channel, nullptr);
    // 20 bytes on logical channel 0, received on bus 1: 6 + 7 + 7 bytes.
    const Bytes message{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    const Bytes ff{0x10, 20, 0, 1, 2, 3, 4, 5};
    const Bytes cf1{0x21, 6, 7, 8, 9, 10, 11, 12};
    const Bytes cf2{0x22, 13, 14, 15, 16, 17, 18, 19};
    // The offset and count in the event select the message bytes within the frame. Here offset 2
    // skips 0x10, 20 and count 6 takes the bytes 0 to 5; the total of 20 is announced alongside.
    feed(eventV3(7, firstSegmentV3(0, 2, 6, 20, frameRecord(0x7E8, 1, 0x20, ff)), 100));
    // A type 8 frame arriving in the middle of a transfer adds nothing to the message, yet it is
    // passed on to the CAN callbacks as the second of four frames.
    feed(eventV3(8, pieceV3(0, 0, 0, frameRecord(0x7E0, 1, 0x20, {0x30, 0, 0})), 101));
    feed(eventV3(9, pieceV3(0, 1, 7, frameRecord(0x7E8, 1, 0x20, cf1)), 102));
    EXPECT_TRUE(m_seen.docan.empty());
    // Type 6 closes the message. Offset 1 skips 0x22, and 6 + 7 + 7 gives the announced 20 bytes.
    feed(eventV3(6, pieceV3(0, 1, 7, frameRecord(0x7E8, 1, 0x20, cf2)), 103));

    ASSERT_EQ(m_seen.docan.size(), 1u);
    const Seen::DoCan& e = m_seen.docan[0];
    EXPECT_EQ(e.subtype, 6);
    EXPECT_EQ(e.kind, 4);
    EXPECT_EQ(e.timestamp, 103u);
    EXPECT_EQ(e.data, message);
    // The data is the whole message, but length and timestamp belong to the piece that completed
    // it, hence 7 and 103 rather than 20 and 100.
    EXPECT_EQ(e.length, 7u);
    EXPECT_EQ(e.logicalChannel, 0);
    EXPECT_EQ(e.channel, channel);
    EXPECT_EQ(e.canSubtype, 2);

    // Every frame of the transfer reached the CAN callbacks of bus 1.
    ASSERT_EQ(m_seen.can.size(), 4u);
    for (const Seen::Can& c : m_seen.can) {
        EXPECT_EQ(c.subtype, 2);
        EXPECT_EQ(c.bus, 1);
    }
    EXPECT_EQ(m_seen.can[0].data, ff);
    EXPECT_EQ(m_seen.can[1].id, 0x7E0u);
    EXPECT_EQ(m_seen.can[3].timestamp, 103u);
}

TEST_F(DoCanEvents, V3TransmitSideAndSlices)
{
    open(3);
    ASSERT_NE(channelOn(0), nullptr);
    // Transmit side (types 2, 4, 1): CAN subtype 1; a slice reaching past
    // the frame's data is cut at its end, an offset past it gives nothing.
    feed(eventV3(2, firstSegmentV3(0, 2, 200, 9, frameRecord(0x7E0, 0, 0x20, {0x10, 9, 1, 2, 3}))));
    // Offset 9 lies past the two data bytes, so this piece adds nothing, but the transfer goes on.
    feed(eventV3(4, pieceV3(0, 9, 5, frameRecord(0x7E0, 0, 0x20, {0x21, 4}))));
    feed(eventV3(1, pieceV3(0, 1, 4, frameRecord(0x7E0, 0, 0x20, {0x22, 4, 5, 6, 7, 0xCC, 0xCC}))));
    // The pieces are 3, 0 and 4 bytes long, 7 in all, although 9 were announced. The closing type
    // 1 event triggers delivery, not the announced total.
    ASSERT_EQ(m_seen.docan.size(), 1u);
    EXPECT_EQ(m_seen.docan[0].subtype, 1);
    EXPECT_EQ(m_seen.docan[0].data, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m_seen.docan[0].canSubtype, 1);
    ASSERT_EQ(m_seen.can.size(), 3u);
    EXPECT_EQ(m_seen.can[0].subtype, 1);
    EXPECT_EQ(m_seen.can[0].timestamp, 0x1122334455667788u);
}

TEST_F(DoCanEvents, V3SplitBodyGivesOneEventAfterTheSecondRead)
{
    open(3);
    ASSERT_NE(channelOn(0), nullptr);
    const Bytes single = eventV3(1, pieceV3(0, 1, 3, frameRecord(0x123, 0, 0x20, {0x03, 7, 8, 9})));
    for (size_t cut : {size_t{5}, size_t{12}, size_t{14}, single.size() - 1}) {
        // Each cut has to produce exactly one event of its own, so the event of the previous round
        // is removed first.
        m_seen.docan.clear();
        feed(Bytes(single.begin(), single.begin() + static_cast<long>(cut)));
        EXPECT_TRUE(m_seen.docan.empty()) << cut;
        feed(Bytes(single.begin() + static_cast<long>(cut), single.end()));
        ASSERT_EQ(m_seen.docan.size(), 1u) << cut;
        EXPECT_EQ(m_seen.docan[0].data, (Bytes{7, 8, 9}));
    }
    // After four split messages nothing may be left over, or the next read would start in the
    // wrong place.
    EXPECT_EQ(m_test.client->bufferedEventBytes(), 0);
}

TEST_F(DoCanEvents, UnknownTypesAreSkippedAndTheNextMessageDecoded)
{
    open(3);
    ASSERT_NE(channelOn(0), nullptr);
    const Bytes next = eventV3(1, pieceV3(0, 1, 1, frameRecord(0x1, 0, 0x20, {0x01, 0x55})));
    // Two types without a decoder, with bodies of five bytes and one byte, come before a good
    // message. Each must be skipped by exactly its own body length for the last one to be found.
    feed(cat(cat(eventV3(11, {1, 2, 3, 4, 5}), eventV3(0, {9})), next));
    ASSERT_EQ(m_seen.docan.size(), 1u);
    EXPECT_EQ(m_seen.docan[0].data, Bytes{0x55});

    // A body too short for its layout is dropped whole; the stream stays aligned.
    feed(cat(eventV3(1, {0, 1, 1, 0, 0x01, 0, 0}), next));
    // One event from the first feed and one from this one. The CAN count matches, so neither the
    // skipped nor the shortened messages reached the CAN callbacks.
    EXPECT_EQ(m_seen.docan.size(), 2u);
    EXPECT_EQ(m_seen.can.size(), 2u);
}

TEST_F(DoCanEvents, EventsWithoutABusOrLogicalChannelHaveNoEffect)
{
    open(3, 2, 4);
    ASSERT_NE(channelOn(0), nullptr);
    // Bus 5 does not exist; logical channel 9 does not exist.
    feed(eventV3(1, pieceV3(0, 1, 1, frameRecord(0x1, 5, 0x20, {0x01, 0x55}))));
    // Bus 0 does exist here, yet the frame does not reach its CAN callbacks either: an unknown
    // logical channel stops the whole event.
    feed(eventV3(1, pieceV3(9, 1, 1, frameRecord(0x1, 0, 0x20, {0x01, 0x55}))));
    EXPECT_TRUE(m_seen.docan.empty());
    EXPECT_TRUE(m_seen.can.empty());
}

TEST_F(DoCanEvents, ErrorEventDropsThePartialMessageOfItsLogicalChannel)
{
    open(3);
    DoCanChannel* channel = channelOn(1);
    ASSERT_NE(channel, nullptr);
    feed(eventV3(7, firstSegmentV3(0, 2, 6, 20, frameRecord(0x7E8, 1, 0x20, {0x10, 20, 1, 2, 3, 4, 5, 6}))));
    // Six of the 20 announced bytes are waiting in the transmitter, which owns logical channel 0.
    EXPECT_EQ(channel->transmitter()->pendingSize(), 6u);
    feed(eventV3(10, {0, 3})); // logical channel 0 (attached to bus 1), error 3
    EXPECT_EQ(channel->transmitter()->pendingSize(), 0u);
    EXPECT_TRUE(m_seen.docan.empty());
    EXPECT_EQ(m_seen.can.size(), 1u); // the first frame only: an error carries none
    // The next single frame arrives alone.
    feed(eventV3(6, pieceV3(0, 1, 2, frameRecord(0x7E8, 1, 0x20, {0x02, 0xAB, 0xCD}))));
    ASSERT_EQ(m_seen.docan.size(), 1u);
    // Had the six earlier bytes survived the error, this message would be eight bytes long.
    EXPECT_EQ(m_seen.docan[0].data, (Bytes{0xAB, 0xCD}));
}

TEST(DoCanEventParsing, V3ErrorAndControlFrameFields)
{
    ProtocolClientDoCanV3 protocol;
    CardEventHeader header;
    header.code = 5;
    header.timestamp = 7;
    auto error = protocol.parseEvent(header, Bytes{3, 4});
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), 0);
    EXPECT_EQ(error->subtype(), 5);
    EXPECT_EQ(error->logicalChannel(), 3);
    EXPECT_EQ(error->docanError(), 4);
    EXPECT_EQ(error->canFrameEvent(), nullptr);
    EXPECT_TRUE(error->data().isEmpty());
    header.code = 10;
    // An error body needs two bytes, logical channel and error; with one of them missing there is
    // no event at all.
    EXPECT_EQ(protocol.parseEvent(header, Bytes{3}), nullptr);

    header.code = 8;
    const Bytes fc{0x30, 0x08, 0x14};
    // The offset and count of 9 are ignored for type 8: the frame's three bytes are taken whole
    // and the length becomes 3. Flag value 0x21 instead of 0x20 marks the identifier as extended.
    auto control = protocol.parseEvent(header, pieceV3(2, 9, 9, frameRecord(0x7E0, 1, 0x21, fc)));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(toBytes(control->data()), fc);
    EXPECT_EQ(control->length(), 3u);
    EXPECT_EQ(control->canFrameEvent()->subtype(), 2);
    EXPECT_TRUE(control->canFrameEvent()->frame()->isExtended());

    // Without the data flag the protocol-3 frame carries no data: a first
    // segment then has an empty piece.
    header.code = 2;
    auto first = protocol.parseEvent(header, firstSegmentV3(1, 2, 6, 4096, frameRecord(0x7E0, 0, 0x00, {})));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->data().isEmpty());
    // For a first segment the length is the announced total, not the size of the piece, so it
    // stays 4096 with no data present.
    EXPECT_EQ(first->length(), 4096u);
    EXPECT_TRUE(first->announcesLength());
}

TEST_F(DoCanEvents, V12MessageReachesItsLogicalChannel)
{
    open(2);
    DoCanChannel* channel = channelOn(1);
    ASSERT_NE(channel, nullptr);
    // The logical channel travels in byte 5 of the frame record (0 here).
    Bytes ff{0, 0, 0, 0};
    put32(ff, 10);
    // In this layout the offset 2 and the total 10 come before the frame record and no piece
    // length is sent, so the piece runs from offset 2 to the end of the frame: 1 to 6.
    feed(eventV12(7, cat({2, 0, 0, 0, 10, 0, 0, 0}, frameRecord(0x7E8, 1, 0, {0x10, 10, 1, 2, 3, 4, 5, 6}, 0)), 55));
    feed(eventV12(8, {0, 0, 0, 0})); // skipped in these versions
    feed(eventV12(5, {0, 1}));       // skipped
    // Offset 1 and length 4 select 7, 8, 9, 10, which completes the ten bytes.
    feed(eventV12(6, cat({1, 4, 0, 0}, frameRecord(0x7E8, 1, 0, {0x21, 7, 8, 9, 10}, 0)), 56));
    ASSERT_EQ(m_seen.docan.size(), 1u);
    const Seen::DoCan& e = m_seen.docan[0];
    EXPECT_EQ(e.subtype, 6);
    EXPECT_EQ(e.data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(e.length, 4u);
    EXPECT_EQ(e.timestamp, 56u);
    EXPECT_EQ(e.canSubtype, 2);
    EXPECT_EQ(e.channel, nullptr); // these versions do not look the channel up
    EXPECT_EQ(m_seen.can.size(), 2u);

    // Types 1 to 4 take all of the frame's data; logical channel 3 is nobody's
    // but exists, so it still reassembles and delivers.
    feed(eventV12(1, frameRecord(0x7E0, 0, 0, {0x02, 0x11, 0x22}, 3)));
    ASSERT_EQ(m_seen.docan.size(), 2u);
    // The leading 0x02 stays in the data because this event carries no offset to cut it off with;
    // the protocol 3 tests above lose that byte through offset 1.
    EXPECT_EQ(m_seen.docan[1].data, (Bytes{0x02, 0x11, 0x22}));
    EXPECT_EQ(m_seen.docan[1].length, 3u);
    EXPECT_EQ(m_seen.docan[1].canSubtype, 1);
    EXPECT_EQ(m_seen.docan[1].logicalChannel, 3);
}

TEST(DoCanEventParsing, V12OffsetPastTheDataGivesAnEmptyPiece)
{
    protocolClientDoCan protocol(1);
    CardEventHeader header;
    header.code = 9;
    auto e = protocol.parseEvent(header, cat({12, 7, 0, 0}, frameRecord(0x1, 0, 0, {1, 2, 3}, 2)));
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->data().isEmpty());
    // The length is reported as it was sent, 7, even though no byte could be taken from the frame.
    EXPECT_EQ(e->length(), 7u);
    EXPECT_EQ(e->logicalChannel(), 2);
    header.code = 3;
    EXPECT_EQ(protocol.parseEvent(header, Bytes{1, 2, 3, 4, 5, 6, 7}), nullptr); // record incomplete
}

TEST_F(DoCanEvents, V12SplitBodiesAndSkippedTypes)
{
    for (uint16_t version : {1, 2}) {
        // Assigned in place, so the object keeps its address while its lists start empty for the
        // next version; open() then registers it with a new device.
        m_seen = Seen();
        open(version);
        ASSERT_NE(channelOn(0), nullptr);
        const Bytes single = eventV12(1, frameRecord(0x7E0, 0, 0, {0x02, 0x11, 0x22}, 0));
        // Types 5, 8 and 10, a type above 10 and type 0 are skipped whole;
        // the message behind them is decoded.
        feed(cat(cat(cat(cat(cat(eventV12(5, {0, 1}), eventV12(8, frameRecord(0x7E8, 0, 0, {0x30, 0, 0}, 0))),
                             eventV12(10, {0, 3})),
                         eventV12(11, {1, 2, 3})),
                     eventV12(0, {})),
                 single));
        ASSERT_EQ(m_seen.docan.size(), 1u) << version;
        EXPECT_EQ(m_seen.docan[0].data, (Bytes{0x02, 0x11, 0x22}));
        EXPECT_EQ(m_seen.docan[0].timestamp, 0x01020304u);
        // Only the type 1 message counts. Under protocol 3 the type 8 frame would have reached the
        // CAN callbacks too.
        EXPECT_EQ(m_seen.can.size(), 1u) << version; // the skipped control frame reaches nobody

        // A body split anywhere gives one event, after its last byte.
        for (size_t cut : {size_t{3}, size_t{8}, size_t{12}, single.size() - 1}) {
            m_seen.docan.clear();
            feed(Bytes(single.begin(), single.begin() + static_cast<long>(cut)));
            EXPECT_TRUE(m_seen.docan.empty()) << version << " cut " << cut;
            feed(Bytes(single.begin() + static_cast<long>(cut), single.end()));
            EXPECT_EQ(m_seen.docan.size(), 1u) << version << " cut " << cut;
        }
        EXPECT_EQ(m_test.client->bufferedEventBytes(), 0);
    }
}
