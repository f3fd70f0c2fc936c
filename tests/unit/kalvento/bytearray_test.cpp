/*
 * Pins down the byte buffer's model: one block of storage plus a start offset that consuming moves
 * forward. Size, data pointer and indexing see only the live bytes behind the start, while
 * copying, appending and the hex text work on the whole storage, so consumed bytes can become
 * visible again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kalvento/bytearray.h"

using Kalvento::ByteArray;

namespace {

// Built from pointer and size, so NUL bytes inside the data would not cut the comparison short.
std::string live(const ByteArray& b)
{
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

} // namespace

TEST(ByteArray, ConstructorsGiveEmptyOrFilledBuffers)
{
    const char bytes[] = "abc";
    EXPECT_TRUE(ByteArray().isEmpty());
    // 0 and -1 mean "no data": the pointer is not read.
    EXPECT_TRUE(ByteArray(nullptr, 0).isEmpty());
    // Address 1 is not readable, so any access through the pointer would crash the test.
    EXPECT_TRUE(ByteArray(reinterpret_cast<const char*>(1), -1).isEmpty());
    EXPECT_EQ(ByteArray(bytes, 3).size(), 3);
    EXPECT_EQ(live(ByteArray(bytes, 3)), "abc");

    ByteArray filled(4, 'x');
    EXPECT_EQ(live(filled), "xxxx");
    ByteArray zero(0, 'x');
    EXPECT_TRUE(zero.isEmpty());
    EXPECT_EQ(zero.size(), 0);
    EXPECT_NE(zero.constData(), nullptr); // a zero-length block
}

TEST(ByteArray, ConsumeAdvancesStartAndReleasesAtTheEnd)
{
    ByteArray b("abcdef", 6);
    const char* before = b.constData();
    b.consume(2);
    EXPECT_EQ(b.size(), 4);
    EXPECT_EQ(b.constData(), before + 2);
    EXPECT_EQ(live(b), "cdef");
    EXPECT_EQ(b[0], 'c');
    b.consume(4);
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.constData(), nullptr); // storage given back
}

TEST(ByteArray, CopiesKeepConsumedBytesAndStart)
{
    ByteArray source("abcdefg", 7);
    source.consume(3);
    ByteArray copy(source);
    EXPECT_EQ(copy.size(), 4);
    EXPECT_EQ(live(copy), "defg");
    ByteArray assigned("zz", 2);
    assigned = source;
    EXPECT_EQ(live(assigned), "defg");
    // Comparing live bytes alone would miss a copy that dropped the consumed "abc".
    EXPECT_EQ(assigned.toHexString(), source.toHexString()); // whole storage, consumed bytes too
    assigned = assigned;
    EXPECT_EQ(live(assigned), "defg");
}

TEST(ByteArray, AppendTakesWholeStorageBehindWholeStorage)
{
    ByteArray target("01234", 5);
    target.consume(2);
    ByteArray other("abc", 3);
    other.consume(1);
    // The target keeps its own start at 2, but the consumed 'a' of the other array comes back:
    // "01234" plus "abc" is stored, and "234abc" is live.
    target.append(other);
    EXPECT_EQ(live(target), "234abc");
    target.append("xy", 2);
    EXPECT_EQ(live(target), "234abcxy");

    ByteArray empty;
    empty.append(other);
    EXPECT_EQ(live(empty), "abc");

    ByteArray self("ab", 2);
    self.append(self);
    EXPECT_EQ(live(self), "abab");
    // The storage is "abab", so offset 1 and length 2 give "ba". The source must survive the
    // growth of the block it lies in.
    self.append(self.constData() + 1, 2); // bytes from inside the own storage
    EXPECT_EQ(live(self), "ababba");
}

TEST(ByteArray, IndexFallsBackToLastStoredByte)
{
    ByteArray b("abcd", 4);
    b.consume(1);
    EXPECT_EQ(b[0], 'b');
    EXPECT_EQ(b[2], 'd');
    // Index 2 already reaches the last stored byte, 'd'; anything further gives that same byte.
    EXPECT_EQ(b[100], 'd');
    const ByteArray& c = b;
    EXPECT_EQ(c[100], 'd');
    b[1] = 'Z';
    EXPECT_EQ(live(b), "bZd");
}

TEST(ByteArray, Resize)
{
    ByteArray b("abc", 3);
    b.resize(-5);
    EXPECT_EQ(live(b), "abc");
    b.resize(5);
    EXPECT_EQ(b.size(), 5);
    // Only the old three bytes are compared; the content of the two added ones is left open.
    EXPECT_EQ(std::memcmp(b.constData(), "abc", 3), 0);
    b.resize(0);
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(b.constData(), nullptr);

    ByteArray fresh;
    fresh.resize(10);
    EXPECT_EQ(fresh.size(), 10);

    // Shrinking below the start leaves no live bytes, never a negative size.
    ByteArray shrunk("abcdef", 6);
    shrunk.consume(4);
    // The new length counts consumed bytes: 2 stored less 4 consumed would be -2, and the size is
    // reported as 0.
    shrunk.resize(2);
    EXPECT_EQ(shrunk.size(), 0);
}

TEST(ByteArray, HexText)
{
    ByteArray b("\x01\xAB", 2);
    EXPECT_EQ(b.toHexString(), "0x01 0xAB ");
    b.consume(1);
    EXPECT_EQ(b.toHexString(), "0x01 0xAB "); // the start is not applied
    EXPECT_EQ(ByteArray().toHexString(), "");
    EXPECT_TRUE(b.toHex().isEmpty());
}
