/*
 * Checks how ProtocolClient lays out requests, maps a response to a result code and decodes event
 * headers, with literal bytes as the reference. Requests and responses start with two single bytes
 * and a little-endian word, which depends on the version in a request and is the status in a
 * response. createProtocolClient() picks the client for a version.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bytes.h"
#include "protocolclient.h"

using namespace zirvo;

using zirvotest::arrayOf;
using zirvotest::bytesOf;

TEST(ProtocolClientTest, HeaderCarriesVersionWord)
{
    // Versions 1 and 2 both send the word 0xCAFE; version 3 sends its own number.
    for (uint16_t version : {1, 2}) {
        EXPECT_EQ(bytesOf(ProtocolClient(version).buildRequest(4, 7)), (std::vector<uint8_t>{4, 7, 0xFE, 0xCA}));
    }
    EXPECT_EQ(bytesOf(ProtocolClient(3).buildRequest(6, 14)), (std::vector<uint8_t>{6, 14, 0x03, 0x00}));
    EXPECT_FALSE(ProtocolClient(1).writeHeader(4, 0, nullptr));

    // The widths of the payload's fields in order, 1 + 2 + 4 = 7 bytes. Packing keeps b directly
    // behind a, without padding.
    const uint8_t sizes[] = {1, 2, 4};
    const struct {
        uint8_t a;
        uint16_t b;
        uint32_t c;
    } __attribute__((packed)) payload{0x11, 0x2233, 0x44556677};
    EXPECT_EQ(bytesOf(ProtocolClient(3).buildRequest(14, 4, sizes, 3, &payload)),
              (std::vector<uint8_t>{14, 4, 3, 0, 0x11, 0x33, 0x22, 0x77, 0x66, 0x55, 0x44}));
}

TEST(ProtocolClientTest, CheckResponseMapsStatus)
{
    const ProtocolClient p(1);
    struct Case {
        std::vector<uint8_t> response;
        int32_t expected;
    };
    const Case cases[] = {
        {{4, 1, 0, 0}, 0},
        {{4, 1, 2, 0}, 9},
        {{4, 1, 1, 0}, 6},
        {{4, 1, 3, 0}, 1},
        {{4, 1, 6, 0}, 1},
        {{4, 1, 7, 0}, 6},
        {{4, 1, 0xFF, 0}, 7},
        {{4, 1, 0x00, 0x01}, 6}, // status 0x0100
        {{1, 4, 0, 0}, 7},       // command and family swapped
        {{4, 2, 0, 0}, 7},       // other command
        {{}, 13},                // empty
        {{4, 1, 0}, 13},         // shorter than a header
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.checkResponse(arrayOf(c.response), 1, 4), c.expected);
    }
}

TEST(ProtocolClientTest, EventHeaders)
{
    const ProtocolClient p(1);
    EXPECT_EQ(ProtocolClient::eventHeaderSize(), 8u);
    EXPECT_EQ(ProtocolClient::eventHeaderSizeV3(), 12u);

    const auto h = p.decodeEventHeader(arrayOf({0x10, 0, 5, 2, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(h.totalLength, 16);
    EXPECT_EQ(h.family, 5);
    EXPECT_EQ(h.code, 2);
    EXPECT_EQ(h.timestamp, 0x12345678u);
    EXPECT_EQ(h.timestampHigh, 0u);

    const auto h3 = p.decodeEventHeaderV3(arrayOf({0x0C, 0, 7, 1, 1, 0, 0, 0, 2, 0, 0, 0}));
    // The second number is the high half: 2 shifted up by 32 bits, plus 1.
    EXPECT_EQ(h3.timestamp64(), 0x0000000200000001ull);

    // Eight of the twelve bytes: even the fields that are present read as 0.
    const auto shortHeader = p.decodeEventHeaderV3(arrayOf({0x0C, 0, 7, 1, 1, 0, 0, 0}));
    EXPECT_EQ(shortHeader.totalLength, 0);
    EXPECT_EQ(shortHeader.family, 0);
}

TEST(ProtocolClientTest, Factory)
{
    for (uint16_t v : {1, 2, 3}) {
        ASSERT_NE(createProtocolClient(v), nullptr);
        EXPECT_EQ(createProtocolClient(v)->version(), v);
    }
    EXPECT_EQ(createProtocolClient(0), nullptr);
    EXPECT_EQ(createProtocolClient(4), nullptr);
}
