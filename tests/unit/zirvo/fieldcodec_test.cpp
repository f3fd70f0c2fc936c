/*
 * Checks copying between wire bytes, lowest byte first, and an unpadded host buffer, both laid out
 * by a table of field widths. Unpacking fills the host side, packing reverses it, and the result
 * tells whether the arguments were accepted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fieldcodec.h"

using zirvo::packFields;
using zirvo::unpackFields;

namespace {

#pragma pack(push, 1)
// Packed so that the members sit at the running sums of the widths 2, 1, 1, 4: offsets 0, 2, 3 and
// 4.
struct Record {
    uint16_t a;
    uint8_t b;
    uint8_t c;
    uint32_t d;
};
#pragma pack(pop)

} // namespace

TEST(FieldCodec, UnpackAndPackAreByteExact)
{
    const uint8_t sizes[] = {2, 1, 1, 4};
    const uint8_t wire[] = {0x34, 0x12, 0x05, 0x06, 0x0A, 0x00, 0x00, 0x00};
    Record host{};
    ASSERT_TRUE(unpackFields(&host, sizes, 4, wire));
    EXPECT_EQ(host.a, 0x1234);
    EXPECT_EQ(host.b, 5);
    EXPECT_EQ(host.c, 6);
    EXPECT_EQ(host.d, 10u);

    uint8_t back[8] = {};
    ASSERT_TRUE(packFields(back, sizes, 4, &host));
    EXPECT_EQ(std::memcmp(back, wire, 8), 0);
    EXPECT_EQ(zirvo::fieldsLength(sizes, 4), 8u);
}

TEST(FieldCodec, UnknownWidthCopiesNothingAndEightBytesWork)
{
    // Width 3 is unknown and advances neither side, so the fields start at 0, 1 and 9, and the
    // length is 1 + 0 + 8 + 2 = 11.
    const uint8_t sizes[] = {1, 3, 8, 2};
    const uint8_t wire[] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x11};
    uint8_t host[11];
    std::memset(host, 0xEE, sizeof host);
    ASSERT_TRUE(unpackFields(host, sizes, 4, wire));
    uint64_t wide;
    // Copied out because host + 1 need not be aligned for a 64-bit read.
    std::memcpy(&wide, host + 1, 8);
    EXPECT_EQ(host[0], 0xAA);
    EXPECT_EQ(wide, 0x0807060504030201ull);
    uint16_t last;
    std::memcpy(&last, host + 9, 2);
    EXPECT_EQ(last, 0x1122);
    EXPECT_EQ(zirvo::fieldsLength(sizes, 4), 11u);
}

TEST(FieldCodec, RefusesNullAndEmptyWithoutWriting)
{
    const uint8_t sizes[] = {4};
    const uint8_t source[4] = {1, 2, 3, 4};
    uint8_t destination[4] = {9, 9, 9, 9};
    EXPECT_FALSE(packFields(destination, sizes, 0, source));
    EXPECT_FALSE(unpackFields(destination, sizes, 0, source));
    EXPECT_FALSE(packFields(nullptr, sizes, 1, source));
    EXPECT_FALSE(unpackFields(destination, nullptr, 1, source));
    EXPECT_FALSE(unpackFields(destination, sizes, 1, nullptr));
    // The 9s survive only if no refused call wrote anything.
    EXPECT_EQ(std::vector<uint8_t>(destination, destination + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
}
