// PROP (family 14) and Ethernet (family 10) requests and answers.

#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "protocolclienteth.h"
#include "protocolclientprop.h"

using Kalvento::ByteArray;

using zirvotest::arrayOf;
using zirvotest::bytesOf;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an answer for any family, lowest status byte first, so the same helper serves both
// protocols and also the answers they must reject. Status 0x100 becomes 0, 1.
ByteArray answer(uint8_t family, uint8_t command, uint16_t status, const Bytes& payload = {})
{
    Bytes all{family, command, static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8)};
    all.insert(all.end(), payload.begin(), payload.end());
    return arrayOf(all);
}

TEST(ProtocolFactories, VersionsOneToThree)
{
    // 0xCAFE, lowest byte first, is the marker 0xFE, 0xCA that version 1 requests carry, but it is
    // not accepted as a version number.
    for (uint16_t v : {0, 4, 0xCAFE}) {
        EXPECT_EQ(zirvo::createPropProtocol(v), nullptr) << v;
        EXPECT_EQ(zirvo::createEthProtocol(v), nullptr) << v;
    }
    for (uint16_t v : {1, 2, 3}) {
        ASSERT_NE(zirvo::createPropProtocol(v), nullptr) << v;
        ASSERT_NE(zirvo::createEthProtocol(v), nullptr) << v;
        EXPECT_EQ(zirvo::createPropProtocol(v)->version(), v);
    }
}

TEST(PropRequest, ExactBytes)
{
    auto v1 = zirvo::createPropProtocol(1);
    auto v3 = zirvo::createPropProtocol(3);
    // The header is family, command and a two-byte marker: 0xFE, 0xCA for version 1, the version
    // number itself for version 3.
    EXPECT_EQ(bytesOf(v1->buildBusCount()), (Bytes{14, 0, 0xFE, 0xCA}));
    EXPECT_EQ(bytesOf(v1->buildActivate(1)), (Bytes{14, 1, 0xFE, 0xCA, 1}));
    EXPECT_EQ(bytesOf(v3->buildDeactivate(2)), (Bytes{14, 2, 3, 0, 2}));
    EXPECT_EQ(bytesOf(v3->buildState(255)), (Bytes{14, 3, 3, 0, 255}));
    const Bytes data{0xAA, 0xBB, 0xCC};
    // Unlike the one-byte bus of buildActivate, the bus takes four bytes here, followed by a
    // four-byte data count and the data.
    EXPECT_EQ(bytesOf(v1->buildCommand(1, data)),
              (Bytes{14, 4, 0xFE, 0xCA, 1, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
    // Empty data still gives the full twelve bytes, with a count of 0.
    EXPECT_EQ(bytesOf(v3->buildCommand(0, {})), (Bytes{14, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PropAnswer, StatusAndState)
{
    auto p = zirvo::createPropProtocol(2);
    // An empty answer and one shorter than the header get different codes. Status 0x100 has a zero
    // low byte, so a reader looking at that byte alone would take it for success. The last row
    // swaps family and command to show that each is checked in its own place.
    const struct {
        ByteArray answer;
        int32_t code;
    } table[] = {
        {ByteArray(), 255},
        {arrayOf({14, 1}), 13},
        {answer(14, 1, 0), 0},
        {answer(14, 1, 2), 9},
        {answer(14, 1, 4), 1},
        {answer(14, 1, 1), 6},
        {answer(14, 1, 0x100), 6},
        {answer(14, 1, 255), 7},
        {answer(14, 2, 0), 7},
        {answer(4, 1, 0), 7},
        {answer(1, 14, 0), 7},
    };
    for (const auto& row : table)
        EXPECT_EQ(p->parseActivate(row.answer), row.code) << row.answer.toHexString();
    EXPECT_EQ(p->parseDeactivate(answer(14, 2, 0)), 0);
    EXPECT_EQ(p->parseDeactivate(ByteArray()), 255);

    const struct {
        uint8_t wire, state;
    } states[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {255, 0}};
    for (const auto& row : states) {
        // Filled with a value no state has, so that a missing write shows up when 0 is expected.
        uint8_t state = 0xAA;
        EXPECT_EQ(p->parseState(answer(14, 3, 0, {row.wire}), &state), 0);
        EXPECT_EQ(state, row.state) << int(row.wire);
    }
    uint8_t state = 0xAA;
    // Success without the state byte is still a failure, and a failing status wins over a state
    // byte that is present. Both leave the output alone.
    EXPECT_EQ(p->parseState(answer(14, 3, 0), &state), 255);
    EXPECT_EQ(p->parseState(answer(14, 3, 2, {2}), &state), 9);
    EXPECT_EQ(p->parseState(ByteArray(), &state), 255);
    EXPECT_EQ(state, 0xAA);

    uint8_t count = 0xAA;
    EXPECT_EQ(p->parseBusCount(answer(14, 0, 0, {2}), &count), 0);
    EXPECT_EQ(count, 2);
    count = 0xAA;
    // Only a nonzero result is required in these three cases; the exact code is left open, but the
    // count must not be written.
    EXPECT_NE(p->parseBusCount(answer(14, 0, 0), &count), 0);
    EXPECT_NE(p->parseBusCount(answer(14, 0, 3, {2}), &count), 0);
    EXPECT_NE(p->parseBusCount(ByteArray(), &count), 0);
    EXPECT_EQ(count, 0xAA);
}

TEST(PropAnswer, CommandAnswerBytesOnlyWhenAllThere)
{
    auto p = zirvo::createPropProtocol(3);
    // The four bytes before the length are skipped whatever they hold. Length 3 then takes 1, 2, 3
    // and leaves the trailing 4 out.
    EXPECT_EQ(bytesOf(p->parseCommand(answer(14, 4, 0, {9, 9, 9, 9, 3, 0, 0, 0, 1, 2, 3, 4}))), (Bytes{1, 2, 3}));
    EXPECT_TRUE(p->parseCommand(answer(14, 4, 0, {9, 9, 9, 9, 0, 0, 0, 0})).isEmpty());

    // Length 10 announced, 20 bytes in all (8 after the fixed part).
    EXPECT_TRUE(p->parseCommand(answer(14, 4, 0, {0, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})).isEmpty());
    // A length that would wrap a 32-bit sum.
    EXPECT_TRUE(p->parseCommand(answer(14, 4, 0, {0, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4})).isEmpty());
    // The length field itself is cut here, with three of its four bytes present. In the case
    // before, 0xFFFFFFF8 plus the 12 fixed bytes would wrap to 4 and look as if it fitted.
    EXPECT_TRUE(p->parseCommand(answer(14, 4, 0, {0, 0, 0, 0, 1, 0, 0})).isEmpty());
    // Even with all bytes there, a failed status or another command yields nothing. A caller sees
    // the same empty result for these as for a valid answer of length 0.
    EXPECT_TRUE(p->parseCommand(answer(14, 4, 2, {0, 0, 0, 0, 1, 0, 0, 0, 7})).isEmpty());
    EXPECT_TRUE(p->parseCommand(answer(14, 3, 0, {0, 0, 0, 0, 1, 0, 0, 0, 7})).isEmpty());
    EXPECT_TRUE(p->parseCommand(ByteArray()).isEmpty());
}

TEST(EthRequest, DiagLineState)
{
    auto v1 = zirvo::createEthProtocol(1);
    auto v3 = zirvo::createEthProtocol(3);
    EXPECT_EQ(bytesOf(v1->buildEthernetDiagLineState(1, 3)),
              (Bytes{10, 0, 0xFE, 0xCA, 1, 0, 0, 0, 3, 0, 0, 0}));
    // 0xFF is widened with zeros to 0xFF, 0, 0, 0, not sign-extended.
    EXPECT_EQ(bytesOf(v3->buildEthernetDiagLineState(0, 0xFF)),
              (Bytes{10, 0, 3, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0}));

    // An empty answer counts as too short here and gives 13, where the PROP readers give 255.
    EXPECT_EQ(v1->parseEthernetDiagLineState(ByteArray()), 13);
    EXPECT_EQ(v1->parseEthernetDiagLineState(arrayOf({10, 0})), 13);
    EXPECT_EQ(v1->parseEthernetDiagLineState(answer(10, 0, 0)), 0);
    EXPECT_EQ(v1->parseEthernetDiagLineState(answer(10, 0, 2)), 9);
    EXPECT_EQ(v1->parseEthernetDiagLineState(answer(10, 0, 5)), 1);
    EXPECT_EQ(v1->parseEthernetDiagLineState(answer(10, 1, 0)), 7);
    EXPECT_EQ(v1->parseEthernetDiagLineState(answer(14, 0, 0)), 7);
}

} // namespace
