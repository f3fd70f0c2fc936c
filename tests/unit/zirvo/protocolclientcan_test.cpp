// CAN request bytes for every command and protocol version, and the answer
// parsers against well-formed, short, foreign, refused and empty answers.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "canframe.h"
#include "protocolclientcan.h"
#include "zirvo.h"

using Kalvento::ByteArray;
using zirvo::protocolClientCan;

using zirvotest::arrayOf;
using zirvotest::bytesOf;

namespace {

using Bytes = std::vector<uint8_t>;

// An answer: family, command, status word, payload.
ByteArray answer(uint8_t command, uint16_t status, const Bytes& payload = {}, uint8_t family = 4)
{
    // The status word is little-endian: 0x100 goes out as 00 01. The payload starts at byte 4. The
    // default family 4 is the one the CAN parsers accept.
    Bytes all{family, command, static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8)};
    all.insert(all.end(), payload.begin(), payload.end());
    return arrayOf(all);
}

// The four bytes before a request's payload. Versions 1 and 2 share the same last two bytes, while
// version 3 writes its own number there, low byte first.
Bytes header(uint16_t version, uint8_t command)
{
    if (version == 3)
        return {4, command, 0x03, 0x00};
    return {4, command, 0xFE, 0xCA};
}

// The identifier is handed over unmasked, so cases can pass more bits than the frame format holds
// and check what reaches the wire.
zirvo::CanFrame makeFrame(uint32_t extended, uint32_t id, const Bytes& data)
{
    zirvo::CanFrame frame;
    frame.setId(ZIRVO_CAN_Id{extended, id});
    frame.setData(data.data(), static_cast<int64_t>(data.size()));
    return frame;
}

struct RequestCase {
    const char* name;
    uint8_t command;
    // Receives the protocol as an argument, so one shared table of cases serves the objects of all
    // three versions.
    std::function<ByteArray(const protocolClientCan&)> build;
    Bytes payload; // after the header; identical for every version
};

// Built on the first call and returned by reference. Command 31 is absent because its payload
// depends on the version; it has a test of its own below.
const std::vector<RequestCase>& requestCases()
{
    // Static so that the captureless lambda in the periodic row can name it.
    static const zirvo::CanFrame periodicFrame = makeFrame(0, 0x123, {0xAA, 0xBB});
    // Expected bytes are written as literals, low byte first. SetSpeed with 500000, which is
    // 0x0007A120, ends in 20 A1 07 00, and SetFilterCount with 0x0203 ends in 03 02. The first
    // payload byte is the bus index, 2, in each row that has a payload.
    static const std::vector<RequestCase> cases = {
        {"BusCount", 0, [](auto& p) { return p.build(zirvo::CanBusCount); }, {}},
        {"Activate", 1, [](auto& p) { return p.build(zirvo::CanActivate, {2}); }, {2}},
        {"Deactivate", 2, [](auto& p) { return p.build(zirvo::CanDeactivate, {2}); }, {2}},
        {"IsActivated", 3, [](auto& p) { return p.build(zirvo::CanIsActivated, {2}); }, {2}},
        {"SetSpeed", 4, [](auto& p) { return p.build(zirvo::CanSetSpeed, {2, 500000}); }, {2, 0x50, 0xAC, 0x00, 0x20, 0xA1, 0x07, 0x00}},
        {"Speed", 5, [](auto& p) { return p.build(zirvo::CanSpeed, {2}); }, {2}},
        {"SetDataSpeed", 6, [](auto& p) { return p.build(zirvo::CanSetDataSpeed, {2, 2000000}); }, {2, 0x50, 0xCA, 0x00, 0x80, 0x84, 0x1E, 0x00}},
        {"DataSpeed", 7, [](auto& p) { return p.build(zirvo::CanDataSpeed, {2}); }, {2}},
        {"SetSpeedExpert", 8, [](auto& p) { return p.build(zirvo::CanSetSpeedExpert, {2, 0x0102, 0x0304, 0x0506, 0x0708}); }, {2, 0xCA, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}},
        {"SpeedExpert", 9, [](auto& p) { return p.build(zirvo::CanSpeedExpert, {2}); }, {2}},
        {"SetDataSpeedExpert", 10, [](auto& p) { return p.build(zirvo::CanSetDataSpeedExpert, {2, 0xFFFF, 1, 0x8000, 0}); }, {2, 0xCA, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00}},
        {"DataSpeedExpert", 11, [](auto& p) { return p.build(zirvo::CanDataSpeedExpert, {2}); }, {2}},
        {"SpeedLimit", 12, [](auto& p) { return p.build(zirvo::CanSpeedLimit, {2}); }, {2}},
        {"SpeedDataLimit", 13, [](auto& p) { return p.build(zirvo::CanSpeedDataLimit, {2}); }, {2}},
        {"SupportedClock", 14, [](auto& p) { return p.build(zirvo::CanSupportedClock, {2}); }, {2}},
        {"SetClock", 15, [](auto& p) { return p.build(zirvo::CanSetClock, {2, 0x11223344}); }, {2, 0xCA, 0xFE, 0xCA, 0x44, 0x33, 0x22, 0x11}},
        {"Clock", 16, [](auto& p) { return p.build(zirvo::CanClock, {2}); }, {2}},
        {"SupportedFilters", 17, [](auto& p) { return p.build(zirvo::CanSupportedFilters, {2}); }, {2}},
        {"SetFilterCount", 18, [](auto& p) { return p.build(zirvo::CanSetFilterCount, {2, 1, 0x0203}); }, {2, 1, 0x03, 0x02}},
        {"FiltersCount", 19, [](auto& p) { return p.build(zirvo::CanFiltersCount, {2, 0}); }, {2, 0}},
        {"SetFilter", 20, [](auto& p) { return p.build(zirvo::CanSetFilter, {2, 0x0E, 0x0102, 0x11223344, 0x55667788}); }, {2, 0x0E, 0x02, 0x01, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {"Reject", 21, [](auto& p) { return p.build(zirvo::CanReject, {2, 0x33}); }, {2, 0x33}},
        {"SetAckEnabled", 22, [](auto& p) { return p.build(zirvo::CanSetAckEnabled, {2, 2}); }, {2, 2}},
        {"AckEnabled", 23, [](auto& p) { return p.build(zirvo::CanAckEnabled, {2}); }, {2}},
        {"SupportedModes", 24, [](auto& p) { return p.build(zirvo::CanSupportedModes, {2}); }, {2}},
        {"SetMode", 25, [](auto& p) { return p.build(zirvo::CanSetMode, {2, 4}); }, {2, 4}},
        {"Mode", 26, [](auto& p) { return p.build(zirvo::CanMode, {2}); }, {2}},
        {"SupportedTermination", 27, [](auto& p) { return p.build(zirvo::CanSupportedTermination, {2}); }, {2}},
        {"SetTermination", 28, [](auto& p) { return p.build(zirvo::CanSetTermination, {2, 120}); }, {2, 0xCA, 0xFE, 0xCA, 120, 0, 0, 0}},
        {"Termination", 29, [](auto& p) { return p.build(zirvo::CanTermination, {2}); }, {2}},
        {"State", 30, [](auto& p) { return p.build(zirvo::CanState, {2}); }, {2}},
        {"PeriodicCount", 33, [](auto& p) { return p.build(zirvo::CanPeriodicCount, {2}); }, {2}},
        {"SendPeriodic", 34, [](auto& p) { return p.build(zirvo::CanSendPeriodic, periodicFrame, {2, 0x11, 0x22, 0x01020304}); }, {2, 0x11, 0x22, 0x00, 0x04, 0x03, 0x02, 0x01, 0x23, 0x01, 0x00, 0x00, 0x20, 0x00, 0x02, 0x00, 0xAA, 0xBB}},
        // Bus-on and send-frame are built by the version's own slots; their
        // bytes are checked separately below. Send-frame is the same on the
        // wire for every version.
        {"SendFrameStandardNoData", 32, [](auto& p) { return p.build(zirvo::CanSendFrame, makeFrame(0, 0xF923, {}), {2}); }, {2, 0, 0, 0, 0x23, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}},
        {"SendFrameExtendedFd", 32, [](auto& p) {
             // All 32 identifier bits are set, and the wire shows FF FF FF 1F: an extended
             // identifier is cut to 29 bits. The standard row above is cut to 11, so 0xF923
             // becomes 0x123.
             zirvo::CanFrame frame = makeFrame(1, 0xFFFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8});
             // Adds two bits to the flags byte: 0x2D is the 0x20 seen in the other frame rows,
             // 0x01 for the extended identifier, and 0x0C from this call.
             frame.setFDF(1, 0, 1);
             return p.build(zirvo::CanSendFrame, frame, {2});
         },
         {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0x2D, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    return cases;
}

class CanRequestTest : public ::testing::TestWithParam<uint16_t> { };

TEST_P(CanRequestTest, EveryCommandHasItsExactBytes)
{
    const uint16_t version = GetParam();
    auto protocol = zirvo::createCanProtocol(version);
    // Stops the test here, since the loop below dereferences the pointer.
    ASSERT_NE(protocol, nullptr);
    for (const RequestCase& c : requestCases()) {
        // Only the header depends on the version. Appending the shared payload gives the complete
        // message, so a missing or surplus byte fails as well as a wrong one.
        Bytes expected = header(version, c.command);
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(bytesOf(c.build(*protocol)), expected) << c.name << " version " << version;
    }
}

TEST_P(CanRequestTest, BusOnCarriesTheIndexAsTheVersionSays)
{
    const uint16_t version = GetParam();
    auto protocol = zirvo::createCanProtocol(version);
    // Bus 7 travels as one byte in version 3, making a 5-byte request, and as a 32-bit
    // little-endian number in versions 1 and 2, making 8 bytes.
    Bytes expected = header(version, 31);
    if (version == 3)
        expected.push_back(7);
    else
        expected.insert(expected.end(), {7, 0, 0, 0});
    EXPECT_EQ(bytesOf(protocol->build(zirvo::CanBusOn, {7})), expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, CanRequestTest, ::testing::Values(1, 2, 3));

TEST(CanRequest, FactoryPicksTheClassByVersion)
{
    // Versions on either side of 1 to 3 yield a null pointer, so a caller has to check the result
    // before using it.
    EXPECT_EQ(zirvo::createCanProtocol(0), nullptr);
    EXPECT_EQ(zirvo::createCanProtocol(4), nullptr);
    for (uint16_t v : {1, 2}) {
        auto p = zirvo::createCanProtocol(v);
        ASSERT_NE(p, nullptr);
        // Versions 1 and 2 share one class, and the object remembers which of the two it was
        // created for. A null cast shows it is not the version 3 class.
        EXPECT_EQ(dynamic_cast<zirvo::ProtocolClientCanV3*>(p.get()), nullptr);
        EXPECT_EQ(p->version(), v);
    }
    auto v3 = zirvo::createCanProtocol(3);
    ASSERT_NE(dynamic_cast<zirvo::ProtocolClientCanV3*>(v3.get()), nullptr);
    // Eight bytes, the same size as the fixed part that stands ahead of the data in an event's
    // frame record.
    EXPECT_EQ(v3->frameRecordSize(), 8u);
}

TEST(CanRequest, FrameDataBeyondTheLengthFieldGivesAnEmptyRequest)
{
    // The length travels in 16 bits: a longer payload would desynchronise
    // the service's reading of the message.
    auto protocol = zirvo::createCanProtocol(3);
    // 65536 bytes is the first size that does not fit: cut to 16 bits it would be announced as 0
    // with all the data still following.
    Bytes big(0x10000, 0x55);
    zirvo::CanFrame frame = makeFrame(0, 1, big);
    EXPECT_TRUE(protocol->build(zirvo::CanSendFrame, frame, {0}).isEmpty());
    EXPECT_TRUE(protocol->build(zirvo::CanSendPeriodic, frame, {0, 0, 0, 0}).isEmpty());
    // The largest length the field can hold must still be accepted, which pins the limit from the
    // other side.
    big.resize(0xFFFF);
    frame = makeFrame(0, 1, big);
    // The 16 bytes are the 4-byte header plus 12 ahead of the data: bus and three zero bytes, four
    // for the identifier, two for the flags and two for the length.
    EXPECT_EQ(protocol->build(zirvo::CanSendFrame, frame, {0}).size(), 16 + 0xFFFF);
}

TEST(CanRequest, RequestsThatDoNotFitTheirLayoutAreNotWritten)
{
    auto p = zirvo::createCanProtocol(1);
    const zirvo::CanFrame frame = makeFrame(0, 1, {1});
    const struct {
        const char* name;
        // The lambdas capture the protocol and the frame by reference, which is fine because they
        // run inside this test while both are alive.
        std::function<ByteArray()> build;
    } table[] = {
        {"unknown command", [&] { return p->build(35, {2}); }},
        {"argument missing", [&] { return p->build(zirvo::CanSetSpeed, {2}); }},
        {"argument too many", [&] { return p->build(zirvo::CanActivate, {2, 3}); }},
        {"frame command without a frame", [&] { return p->build(zirvo::CanSendFrame, {2}); }},
        {"frame given to another command", [&] { return p->build(zirvo::CanActivate, frame, {2}); }},
    };
    // An empty array is the only sign of a refused request. Checking for emptiness also proves
    // that no header was written before the mismatch was found.
    for (const auto& row : table)
        EXPECT_TRUE(row.build().isEmpty()) << row.name;
}

TEST(CanRequest, TableRowsMatchTheirCommandByte)
{
    const auto table = protocolClientCan::commandTable();
    // Commands 0 to 34, one row each. An assertion, so that a table of another size ends the test
    // before the loop runs.
    ASSERT_EQ(table.size(), 35u);
    for (size_t i = 0; i < table.size(); ++i) {
        // A row's position must equal its command number. Adding a command in the middle, or
        // reordering rows, breaks this rule.
        EXPECT_EQ(table[i].command, i);
        // Compares addresses, not contents: the lookup must return the row inside the shared
        // table, so the pointer does not depend on a temporary copy.
        EXPECT_EQ(protocolClientCan::layoutOf(static_cast<uint8_t>(i)), &table[i]);
    }
    // The first number past the table gives null, not a pointer beyond the last row.
    EXPECT_EQ(protocolClientCan::layoutOf(35), nullptr);
}

// ---------------------------------------------------------------------------
// Answers

// Every parser, with an answer it accepts.
struct ParserCase {
    const char* name;
    uint8_t command;
    // Exactly as long as the layout needs, because a test below removes the last byte and expects
    // a failure. Empty for commands whose answer is just header and status.
    Bytes payload; // enough for the layout
    // Returns only the result code. The lambdas leave their output variables uninitialised, since
    // the decoded values are checked in later tests.
    std::function<int32_t(const protocolClientCan&, const ByteArray&)> parse;
};

const std::vector<ParserCase>& parserCases()
{
    // Payload sizes follow the layouts: a speed answer has 5 bytes although its value takes 4, the
    // expert timings are four 16-bit numbers, and a speed limit is 4 bytes plus eight 16-bit
    // numbers, 20 in all. The clock and termination lists start with a 32-bit count.
    static const std::vector<ParserCase> cases = {
        {"BusCount", 0, {3}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanBusCount, a, &v); }},
        {"Activate", 1, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanActivate, a); }},
        {"Deactivate", 2, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanDeactivate, a); }},
        {"IsActivated", 3, {2}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanIsActivated, a, &v); }},
        {"SetSpeed", 4, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetSpeed, a); }},
        {"Speed", 5, {1, 2, 3, 4, 0}, [](auto& p, auto& a) { uint32_t v; return p.parse(zirvo::CanSpeed, a, &v); }},
        {"SetDataSpeed", 6, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetDataSpeed, a); }},
        {"DataSpeed", 7, {1, 2, 3, 4, 0}, [](auto& p, auto& a) { uint32_t v; return p.parse(zirvo::CanDataSpeed, a, &v); }},
        {"SetSpeedExpert", 8, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetSpeedExpert, a); }},
        {"SpeedExpert", 9, Bytes(8, 1),
         [](auto& p, auto& a) { uint16_t t[4]; return p.parse(zirvo::CanSpeedExpert, a, &t); }},
        {"SetDataSpeedExpert", 10, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetDataSpeedExpert, a); }},
        {"DataSpeedExpert", 11, Bytes(8, 1),
         [](auto& p, auto& a) { uint16_t t[4]; return p.parse(zirvo::CanDataSpeedExpert, a, &t); }},
        {"SpeedLimit", 12, Bytes(20, 1),
         [](auto& p, auto& a) { zirvo::CanSpeedLimitValues v; return p.parse(zirvo::CanSpeedLimit, a, &v); }},
        {"SpeedDataLimit", 13, Bytes(20, 1),
         [](auto& p, auto& a) { zirvo::CanSpeedLimitValues v; return p.parse(zirvo::CanSpeedDataLimit, a, &v); }},
        {"SupportedClock", 14, {1, 0, 0, 0, 9, 0, 0, 0}, [](auto& p, auto& a) { std::vector<uint32_t> v; return p.parseList(zirvo::CanSupportedClock, a, v); }},
        {"SetClock", 15, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetClock, a); }},
        {"Clock", 16, {1, 2, 3, 4}, [](auto& p, auto& a) { uint32_t v; return p.parse(zirvo::CanClock, a, &v); }},
        {"SupportedFilters", 17, {1, 0, 5, 0, 1, 0, 2, 0}, [](auto& p, auto& a) {
             // The filter list differs from the other two: a 16-bit count, then a 16-bit word with
             // its own output, then entries of two 16-bit numbers. Here that is count 1, word 5
             // and the entry (1, 2).
             uint16_t w;
             std::vector<zirvo::CanFilterEntry> e;
             return p.parseList(zirvo::CanSupportedFilters, a, e, &w);
         }},
        {"SetFilterCount", 18, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetFilterCount, a); }},
        {"FiltersCount", 19, {2, 0}, [](auto& p, auto& a) { uint16_t v; return p.parse(zirvo::CanFiltersCount, a, &v); }},
        {"SetFilter", 20, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetFilter, a); }},
        {"Reject", 21, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanReject, a); }},
        {"SetAckEnabled", 22, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetAckEnabled, a); }},
        {"AckEnabled", 23, {2}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanAckEnabled, a, &v); }},
        {"SupportedModes", 24, {7}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanSupportedModes, a, &v); }},
        {"SetMode", 25, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetMode, a); }},
        {"Mode", 26, {4}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanMode, a, &v); }},
        {"SupportedTermination", 27, {1, 0, 0, 0, 9, 0, 0, 0}, [](auto& p, auto& a) { std::vector<uint32_t> v; return p.parseList(zirvo::CanSupportedTermination, a, v); }},
        {"SetTermination", 28, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSetTermination, a); }},
        {"Termination", 29, {1, 2, 3, 4}, [](auto& p, auto& a) { uint32_t v; return p.parse(zirvo::CanTermination, a, &v); }},
        {"State", 30, {1}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanState, a, &v); }},
        {"BusOn", 31, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanBusOn, a); }},
        {"SendFrame", 32, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSendFrame, a); }},
        {"PeriodicCount", 33, {5}, [](auto& p, auto& a) { uint8_t v; return p.parse(zirvo::CanPeriodicCount, a, &v); }},
        {"SendPeriodic", 34, {}, [](auto& p, auto& a) { return p.parse(zirvo::CanSendPeriodic, a); }},
    };
    return cases;
}

// The three list commands report a failed header or status check as 6, whatever the cause, where
// the other parsers give a more specific code. Tests that walk all parsers need to tell them
// apart.
bool isList(uint8_t command)
{
    return command == 14 || command == 17 || command == 27;
}

TEST(CanAnswer, EveryParserChecksItsOwnCommandAndFamily)
{
    // Versions 1 and 2 use the same class, so 1 and 3 cover both implementations.
    for (uint16_t version : {1, 3}) {
        auto p = zirvo::createCanProtocol(version);
        for (const ParserCase& c : parserCases()) {
            SCOPED_TRACE(c.name);
            const int32_t mismatch = isList(c.command) ? 6 : 7;
            EXPECT_EQ(c.parse(*p, answer(c.command, 0, c.payload)), 0);
            // A neighbouring command's answer with a payload of the right size: only the command
            // byte can give it away. For the last command this sends 35, which is outside the
            // table.
            EXPECT_EQ(c.parse(*p, answer(static_cast<uint8_t>(c.command + 1), 0, c.payload)), mismatch);
            EXPECT_EQ(c.parse(*p, answer(c.command, 0, c.payload, 6)), mismatch);
            // An empty answer gives 255 for lists as well, so emptiness is tested ahead of the
            // check that gives them 6.
            EXPECT_EQ(c.parse(*p, ByteArray()), 255);
            // Three bytes are too few to hold the status word. That has its own code, 13, which
            // the list parsers again report as 6.
            EXPECT_EQ(c.parse(*p, arrayOf({4, c.command, 0})), isList(c.command) ? 6 : 13);
            // Commands without payload fields are left out, as there is no byte to take away.
            if (!c.payload.empty()) {
                // One byte short of the layout: never read past the end.
                Bytes shorter(c.payload.begin(), c.payload.end() - 1);
                EXPECT_EQ(c.parse(*p, answer(c.command, 0, shorter)), 255);
            }
        }
    }
}

TEST(CanAnswer, StatusWordsMapThroughTheCanTable)
{
    // Statuses 0 to 4 and 255 have their own codes; the other values tried all become 6. Status
    // 0x100 has a zero low byte, so a parser that read one byte of the word would take it for
    // success.
    const struct {
        uint16_t status;
        int32_t code;
    } table[] = {{0, 0}, {1, 15}, {2, 1}, {3, 4}, {4, 16}, {5, 6}, {9, 6}, {254, 6}, {255, 7}, {0x100, 6}, {0xFFFF, 6}};
    auto p = zirvo::createCanProtocol(1);
    for (const auto& row : table) {
        EXPECT_EQ(p->toErrorCode(row.status), row.code) << row.status;
        // The same mapping must come out of a complete answer, which ties the parser to
        // toErrorCode.
        EXPECT_EQ(p->parse(zirvo::CanActivate, answer(1, row.status)), row.code) << row.status;
    }
}

TEST(CanAnswer, CommandAndFamilySwappedGivesNoService)
{
    auto p = zirvo::createCanProtocol(1);
    // Bytes 0 and 1 exchanged: family 5 / command 4 against command 5 / family 4.
    EXPECT_EQ(p->parse(zirvo::CanSpeed, arrayOf({5, 4, 0, 0, 1, 2, 3, 4, 0})), 7);
}

TEST(CanAnswer, RefusedOrShortAnswersLeaveOutputsUntouched)
{
    auto p = zirvo::createCanProtocol(3);
    // A marker value: still finding it after three failed calls shows that none of them wrote to
    // the output.
    uint32_t speed = 0xDEADBEEF;
    // The payload is complete and readable, but status 2 wins and is returned as code 1.
    EXPECT_EQ(p->parse(zirvo::CanSpeed, answer(5, 2, {1, 2, 3, 4, 0}), &speed), 1);
    // Four bytes would be enough for the speed itself. The answer is still refused, because the
    // layout has a fifth byte and its full length is checked before anything is stored.
    EXPECT_EQ(p->parse(zirvo::CanSpeed, answer(5, 0, {1, 2, 3, 4}), &speed), 255);
    EXPECT_EQ(p->parse(zirvo::CanSpeed, ByteArray(), &speed), 255);
    EXPECT_EQ(speed, 0xDEADBEEFu);
    // 20 A1 07 00 is 0x0007A120, or 500000. The fifth byte must be present but its value, 0x99
    // here, does not reach the output.
    EXPECT_EQ(p->parse(zirvo::CanSpeed, answer(5, 0, {0x20, 0xA1, 0x07, 0x00, 0x99}), &speed), 0);
    EXPECT_EQ(speed, 500000u);

    uint16_t t[4] = {9, 9, 9, 9};
    // Three of four numbers are present, yet the first output stays 9: the length check covers the
    // whole array, so it is not filled in part.
    EXPECT_EQ(p->parse(zirvo::CanSpeedExpert, answer(9, 0, {1, 0, 2, 0, 3, 0}), &t), 255);
    EXPECT_EQ(t[0], 9);
    // The last pair, 04 80, gives 0x8004, which shows that the high bit survives as part of an
    // unsigned number.
    EXPECT_EQ(p->parse(zirvo::CanSpeedExpert, answer(9, 0, {1, 0, 2, 0, 3, 0, 4, 0x80}), &t), 0);
    EXPECT_EQ((std::vector<uint16_t>{t[0], t[1], t[2], t[3]}), (std::vector<uint16_t>{1, 2, 3, 0x8004}));
}

TEST(CanAnswer, AnswerReadFromTheLiveBytesOfAConsumedBuffer)
{
    auto p = zirvo::createCanProtocol(1);
    ByteArray a = arrayOf({0xEE, 0xEE, 4, 16, 0, 0, 0x40, 0x42, 0x0F, 0x00});
    // Drops the two leading 0xEE bytes. The parser has to count its offsets from the first unread
    // byte: header 4, 16, status 0, then 0x000F4240, which is 1000000. Offsets from the start of
    // the storage would see family 0xEE.
    a.consume(2);
    uint32_t clock = 0;
    EXPECT_EQ(p->parse(zirvo::CanClock, a, &clock), 0);
    EXPECT_EQ(clock, 1000000u);
}

TEST(CanAnswer, ValueMappings)
{
    auto p = zirvo::createCanProtocol(1);
    // Covers how single-byte answers are translated. IsActivated turns 3 into 0, AckEnabled turns
    // 0xFF into 0, and State turns 9 into 2. Mode refuses 3 and 8 with code 1, while
    // SupportedModes and the two counts pass through unchanged.
    const struct {
        const char* name;
        uint8_t wire;
        int32_t code;
        uint8_t value;
        std::function<int32_t(const ByteArray&, uint8_t*)> parse;
        uint8_t command;
    } table[] = {
        {"IsActivated", 1, 0, 1, [&](auto& a, auto* v) { return p->parse(zirvo::CanIsActivated, a, v); }, 3},
        {"IsActivated", 2, 0, 2, [&](auto& a, auto* v) { return p->parse(zirvo::CanIsActivated, a, v); }, 3},
        {"IsActivated", 3, 0, 0, [&](auto& a, auto* v) { return p->parse(zirvo::CanIsActivated, a, v); }, 3},
        {"AckEnabled", 2, 0, 2, [&](auto& a, auto* v) { return p->parse(zirvo::CanAckEnabled, a, v); }, 23},
        {"AckEnabled", 0, 0, 0, [&](auto& a, auto* v) { return p->parse(zirvo::CanAckEnabled, a, v); }, 23},
        {"AckEnabled", 0xFF, 0, 0, [&](auto& a, auto* v) { return p->parse(zirvo::CanAckEnabled, a, v); }, 23},
        {"State", 0, 0, 0, [&](auto& a, auto* v) { return p->parse(zirvo::CanState, a, v); }, 30},
        {"State", 1, 0, 1, [&](auto& a, auto* v) { return p->parse(zirvo::CanState, a, v); }, 30},
        {"State", 2, 0, 2, [&](auto& a, auto* v) { return p->parse(zirvo::CanState, a, v); }, 30},
        {"State", 9, 0, 2, [&](auto& a, auto* v) { return p->parse(zirvo::CanState, a, v); }, 30},
        {"Mode", 0, 0, 0, [&](auto& a, auto* v) { return p->parse(zirvo::CanMode, a, v); }, 26},
        {"Mode", 2, 0, 2, [&](auto& a, auto* v) { return p->parse(zirvo::CanMode, a, v); }, 26},
        {"Mode", 4, 0, 4, [&](auto& a, auto* v) { return p->parse(zirvo::CanMode, a, v); }, 26},
        {"Mode", 3, 1, 0xAA, [&](auto& a, auto* v) { return p->parse(zirvo::CanMode, a, v); }, 26},
        {"Mode", 8, 1, 0xAA, [&](auto& a, auto* v) { return p->parse(zirvo::CanMode, a, v); }, 26},
        {"SupportedModes", 0x17, 0, 0x17, [&](auto& a, auto* v) { return p->parse(zirvo::CanSupportedModes, a, v); }, 24},
        {"PeriodicCount", 200, 0, 200, [&](auto& a, auto* v) { return p->parse(zirvo::CanPeriodicCount, a, v); }, 33},
        {"BusCount", 4, 0, 4, [&](auto& a, auto* v) { return p->parse(zirvo::CanBusCount, a, v); }, 0},
    };
    for (const auto& row : table) {
        // Preset anew for each row, so a refused Mode row can expect 0xAA and prove that the
        // output was not written.
        uint8_t out = 0xAA;
        EXPECT_EQ(row.parse(answer(row.command, 0, {row.wire}), &out), row.code) << row.name << " " << int(row.wire);
        EXPECT_EQ(out, row.value) << row.name << " " << int(row.wire);
    }
}

TEST(CanAnswer, SixteenAndThirtyTwoBitValues)
{
    auto p = zirvo::createCanProtocol(3);
    // 34 12 must come out as 0x1234, so a swapped byte order shows at once.
    uint16_t filters = 0;
    EXPECT_EQ(p->parse(zirvo::CanFiltersCount, answer(19, 0, {0x34, 0x12}), &filters), 0);
    EXPECT_EQ(filters, 0x1234);
    uint32_t termination = 0, clock = 0, dataSpeed = 0;
    EXPECT_EQ(p->parse(zirvo::CanTermination, answer(29, 0, {0x78, 0, 0, 0}), &termination), 0);
    EXPECT_EQ(termination, 120u);
    // 00 09 3D 00 reads as 0x003D0900, which is 4000000.
    EXPECT_EQ(p->parse(zirvo::CanClock, answer(16, 0, {0x00, 0x09, 0x3D, 0x00}), &clock), 0);
    EXPECT_EQ(clock, 4000000u);
    // The data speed has the same 5-byte layout as the speed: 0x001E8480 is 2000000, and the last
    // byte is not part of it.
    EXPECT_EQ(p->parse(zirvo::CanDataSpeed, answer(7, 0, {0x80, 0x84, 0x1E, 0x00, 0}), &dataSpeed), 0);
    EXPECT_EQ(dataSpeed, 2000000u);
}

TEST(CanAnswer, SpeedLimitKeepsWireOrder)
{
    auto p = zirvo::createCanProtocol(1);
    Bytes payload{0x04, 0x03, 0x02, 0x01};
    // Adds eight 16-bit numbers, 0x1001 to 0x1008. Each is different, so an exchange of two halves
    // or two pairs is noticed.
    for (uint8_t i = 1; i <= 8; ++i)
        payload.insert(payload.end(), {i, 0x10});
    // Both limit commands share one payload layout and one output type; only the command byte in
    // the answer differs.
    for (uint8_t command : {12, 13}) {
        zirvo::CanSpeedLimitValues v;
        const int32_t code = command == 12 ? p->parse(zirvo::CanSpeedLimit, answer(command, 0, payload), &v)
                                           : p->parse(zirvo::CanSpeedDataLimit, answer(command, 0, payload), &v);
        ASSERT_EQ(code, 0);
        EXPECT_EQ(v.limit, 0x01020304u);
        // Entries run pair by pair with the first half ahead of the second. For example
        // pairs[2][1] is the sixth number, 0x1000 + 2 * 2 + 1 + 1 = 0x1006.
        for (int pair = 0; pair < 4; ++pair)
            for (int half = 0; half < 2; ++half)
                EXPECT_EQ(v.pairs[pair][half], 0x1000 + pair * 2 + half + 1);
    }
}

TEST(CanAnswer, OutputOfTheWrongSizeOrKindIsRefusedUntouched)
{
    // A caller whose output does not match the delivered fields gets 1 and
    // nothing is written past its object.
    auto p = zirvo::createCanProtocol(1);
    // One byte for a value of four. The call has to compare sizes before copying, or it would
    // overwrite whatever lies next to this variable.
    uint8_t small = 0xAA;
    EXPECT_EQ(p->parse(zirvo::CanSpeed, answer(5, 0, {1, 2, 3, 4, 0}), &small), 1);
    EXPECT_EQ(small, 0xAA);
    // The opposite mismatch: this answer delivers no field at all, so supplying an output is
    // refused too.
    uint32_t big = 7;
    EXPECT_EQ(p->parse(zirvo::CanActivate, answer(1, 0), &big), 1);
    // The answer is a well-formed empty list, but list commands have to go through parseList; the
    // plain parser returns 1 for them.
    EXPECT_EQ(p->parse(zirvo::CanSupportedClock, answer(14, 0, {0, 0, 0, 0})), 1);
    // Entries of 16 bits where the command delivers 32. Unlike a scalar output, the list is not
    // left as it was: the old entry is removed even though the call is refused.
    std::vector<uint16_t> wrongEntries{9};
    EXPECT_EQ(p->parseList(zirvo::CanSupportedClock, answer(14, 0, {1, 0, 0, 0, 9, 0, 0, 0}), wrongEntries), 1);
    EXPECT_TRUE(wrongEntries.empty());
    std::vector<uint32_t> values;
    // The reverse of the earlier case: a single-value command is not accepted by the list parser.
    EXPECT_EQ(p->parseList(zirvo::CanClock, answer(16, 0, {1, 2, 3, 4}), values), 1);
    // The header matches the requested number, so the refusal comes from the command having no
    // layout.
    EXPECT_EQ(p->parse(35, answer(35, 0)), 1);
}

// ---------------------------------------------------------------------------
// List answers

TEST(CanListAnswer, ClocksAndTerminations)
{
    auto p = zirvo::createCanProtocol(1);
    using Parse = std::function<int32_t(const ByteArray&, std::vector<uint32_t>&)>;
    // Returns a parser bound to one command. The command is captured by value because it is a
    // parameter that ends with this call; the protocol is captured by reference and lives until
    // the test ends.
    const auto listOf = [&p](uint8_t command) -> Parse {
        return [&p, command](const ByteArray& a, std::vector<uint32_t>& v) { return p->parseList(command, a, v); };
    };
    const struct {
        uint8_t command;
        Parse parse;
    } lists[] = {{14, listOf(zirvo::CanSupportedClock)}, {27, listOf(zirvo::CanSupportedTermination)}};
    for (const auto& list : lists) {
        SCOPED_TRACE(int(list.command));
        // Starts with an entry so that the comparison below shows a successful parse replaces the
        // old contents and does not append to them.
        std::vector<uint32_t> values{42};
        EXPECT_EQ(list.parse(answer(list.command, 0, {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), values), 0);
        EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3}));

        // A count of 0: no entries.
        EXPECT_EQ(list.parse(answer(list.command, 0, {0, 0, 0, 0}), values), 0);
        EXPECT_TRUE(values.empty());

        // Any failed check is 6, whatever the status, with the list cleared.
        for (uint16_t status : {1, 2, 4, 255}) {
            // Refilled in each round; otherwise the list would already be empty and the check
            // after the call would prove nothing.
            values = {42};
            EXPECT_EQ(list.parse(answer(list.command, status, {1, 0, 0, 0, 1, 0, 0, 0}), values), 6);
            EXPECT_TRUE(values.empty());
        }
        EXPECT_EQ(list.parse(ByteArray(), values), 255);

        // More entries announced than carried: nothing is read past the end
        // and nothing is allocated for the announced count.
        values = {42};
        // Three entries need 4 + 3 * 4 = 16 bytes and the payload has 12. The two complete entries
        // are not handed over either.
        EXPECT_EQ(list.parse(answer(list.command, 0, {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), values), 255);
        EXPECT_TRUE(values.empty());
        // The largest count guards the length calculation: in 32 bits, 4 + 0xFFFFFFFF * 4 wraps to
        // 0 and would look as if it fitted.
        EXPECT_EQ(list.parse(answer(list.command, 0, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}), values), 255);
        // Too short to hold even the 32-bit count, so the count itself must not be read.
        EXPECT_EQ(list.parse(answer(list.command, 0, {3, 0, 0}), values), 255);
    }
}

TEST(CanListAnswer, FiltersCarryTheirWordOnlyWithEntries)
{
    auto p = zirvo::createCanProtocol(3);
    // Another marker value, which shows when the word's output has been written and when it has
    // been left alone.
    uint16_t word = 0xAAAA;
    std::vector<zirvo::CanFilterEntry> entries;

    // The answer does carry a word, 0x1234, but with a count of 0 it is not stored. A caller
    // therefore has to initialise the variable itself.
    EXPECT_EQ(p->parseList(zirvo::CanSupportedFilters, answer(17, 0, {0, 0, 0x34, 0x12}), entries, &word), 0);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(word, 0xAAAA);

    // The status check comes before the word is stored, so a refused answer changes nothing in it,
    // even with a non-zero count.
    EXPECT_EQ(p->parseList(zirvo::CanSupportedFilters, answer(17, 1, {1, 0, 0x34, 0x12, 1, 0, 2, 0}), entries, &word), 6);
    EXPECT_EQ(word, 0xAAAA);

    // Entries cut short: 255 and no entries, but the filter word of the
    // non-zero count is already stored.
    EXPECT_EQ(p->parseList(zirvo::CanSupportedFilters, answer(17, 0, {2, 0, 0x78, 0x56, 1, 0, 2, 0, 3, 0}), entries, &word), 255);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(word, 0x5678);

    EXPECT_EQ(p->parseList(zirvo::CanSupportedFilters, answer(17, 0, {2, 0, 0x34, 0x12, 1, 0, 2, 0, 3, 0, 4, 0}), entries, &word), 0);
    EXPECT_EQ(word, 0x1234);
    // Stops before indexing if the count is wrong. The checks after it confirm that the numbers
    // are taken two by two in wire order, giving (1, 2) and (3, 4).
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, 1);
    EXPECT_EQ(entries[0].second, 2);
    EXPECT_EQ(entries[1].first, 3);
    EXPECT_EQ(entries[1].second, 4);
}

} // namespace
