/*
 * Checks the bytes that MasterMessage writes and reads against literal ones. A message is a
 * six-byte header of little-endian words (length, version, command) and a body, where a string is
 * a length word followed by its bytes and a NUL. String, number and record offsets count from the
 * start of the body, writeBytes() offsets from the start of the message. String and record calls
 * return the offset that follows, so they can be chained. The helpers build input by hand, which
 * tests reading apart from the class's own writers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mastermessage.h"

using zirvo::DeviceRecord;
using zirvo::MasterMessage;

namespace {

std::vector<uint8_t> bytes(const MasterMessage& m)
{
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(m.data()),
                                reinterpret_cast<const uint8_t*>(m.data()) + m.size());
}

MasterMessage fromBytes(const std::vector<uint8_t>& b)
{
    return MasterMessage(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
}

// The length word counts the NUL: "Box" becomes 04 00 42 6F 78 00. An empty s would give length 1
// and a NUL, so a string of length 0 has to be added by hand as 00 00.
void appendString(std::vector<uint8_t>& b, const std::string& s)
{
    const uint16_t length = static_cast<uint16_t>(s.size() + 1);
    b.push_back(length & 0xFF);
    b.push_back(length >> 8);
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// Header (command 3, version 1) + a version 1 device record.
std::vector<uint8_t> recordMessage()
{
    std::vector<uint8_t> b{0, 0, 1, 0, 3, 0};
    appendString(b, "Box");
    appendString(b, "P100");
    appendString(b, "S42");
    b.insert(b.end(), {0, 0}); // text4 empty
    // Twelve bytes, low byte first: the single bytes 7 and 3, the word 0x1234, then the 32-bit
    // numbers 0x12345678 and 1.
    b.insert(b.end(), {0x07, 0x03, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00});
    // The total is 6 + 6 + 7 + 6 + 2 + 12 = 39, so one byte holds the length and b[1] stays 0.
    b[0] = static_cast<uint8_t>(b.size());
    return b;
}

} // namespace

TEST(MasterMessage, BuildsRequests)
{
    MasterMessage request;
    request.setLength(6);
    request.setVersion(1);
    request.setCommand(1);
    EXPECT_EQ(bytes(request), (std::vector<uint8_t>{0x06, 0x00, 0x01, 0x00, 0x01, 0x00}));

    MasterMessage withText;
    withText.setLength(6);
    withText.setVersion(2);
    withText.setCommand(9);
    // The result is the offset after the string: 2 length bytes and 3 for "AB" with its NUL give
    // 5. The length field becomes 6 + 5 = 11.
    EXPECT_EQ(withText.writeString("AB", 0), 5);
    EXPECT_EQ(bytes(withText), (std::vector<uint8_t>{0x0B, 0x00, 0x02, 0x00, 0x09, 0x00, 0x03, 0x00, 0x41, 0x42, 0x00}));
    EXPECT_EQ(withText.length(), 11);
    // Starting at the offset returned before, "C" takes 2 + 2 bytes and ends at 9, for a length of
    // 15.
    EXPECT_EQ(withText.writeString("C", 5), 9);
    EXPECT_EQ(withText.length(), 15);

    MasterMessage empty;
    empty.setLength(6);
    empty.setVersion(1);
    empty.setCommand(4);
    // An empty string counts as two bytes, its zero length word, but the length field does not
    // move. The caller has to add the 2, as done below.
    EXPECT_EQ(empty.writeString("", 0), 2);
    EXPECT_EQ(empty.length(), 6); // left alone by an empty string
    empty.setLength(2 + 6);
    const std::vector<uint8_t> built = bytes(empty);
    // Only a lower bound, since the buffer may hold spare zeros after the first 8 bytes.
    ASSERT_GE(built.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.begin() + 8),
              (std::vector<uint8_t>{0x08, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00}));
    // Two strings where the first is empty: the second overwrites the spare zeros.
    EXPECT_EQ(empty.writeString("Z", 2), 6);
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_EQ(empty.length(), 12);
}

TEST(MasterMessage, HeaderOfShortMessagesReadsZero)
{
    const std::vector<uint8_t> shortMessage{0x05, 0x00, 0x01, 0x00, 0x07};
    // The command covers bytes 4 and 5. With byte 5 absent it reads as 0, not as the 7 that is
    // there.
    MasterMessage m = fromBytes(shortMessage);
    EXPECT_EQ(m.length(), 5);
    EXPECT_EQ(m.version(), 1);
    EXPECT_EQ(m.command(), 0);
    EXPECT_EQ(MasterMessage().length(), 0);

    // Counts are taken modulo 65536.
    std::vector<uint8_t> big(65536 + 3, 0xEE);
    EXPECT_EQ(MasterMessage(reinterpret_cast<const char*>(big.data()), 65536 + 3).size(), 3u);
}

TEST(MasterMessage, ReadsStringsAndNumbersOnlyInsideTheMessage)
{
    // The length field stays 0 and the reads below still succeed, so their limit is the real size:
    // 9 body bytes, 5 for the string and 4 for the number.
    std::vector<uint8_t> b{0, 0, 1, 0, 2, 0};
    appendString(b, "AB");
    b.insert(b.end(), {0x04, 0x03, 0x02, 0x01});
    MasterMessage m = fromBytes(b);

    std::string out = "old";
    EXPECT_EQ(m.readString(out, 0), 5);
    EXPECT_EQ(out, std::string("AB\0", 3)); // the NUL is part of the string read
    EXPECT_EQ(m.readU32(5), 0x01020304u);
    EXPECT_EQ(m.readU32(6), 0u); // would end past the message
    EXPECT_EQ(m.readU16(7), 0x0102);
    EXPECT_EQ(m.readU8(8), 0x01);
    EXPECT_EQ(m.readU8(9), 0);

    out = "old";
    // A result of 0 means failure and leaves out as it was.
    EXPECT_EQ(m.readString(out, 8), 0); // length field not wholly inside
    EXPECT_EQ(out, "old");
    EXPECT_EQ(m.readString(out, 9), 0); // no string at all
    EXPECT_EQ(out, "old");

    // A length that runs past the end is no string.
    std::vector<uint8_t> lying{0, 0, 1, 0, 2, 0, 0xFF, 0x00, 'A'};
    EXPECT_EQ(fromBytes(lying).readString(out, 0), 0);
    EXPECT_EQ(out, "old");

    // A stored empty string is a success: it returns 2 for its length word and clears out, unlike
    // the failures above.
    std::vector<uint8_t> emptyString{0, 0, 1, 0, 2, 0, 0, 0};
    EXPECT_EQ(fromBytes(emptyString).readString(out, 0), 2);
    EXPECT_EQ(out, "");
}

TEST(MasterMessage, DeviceRecords)
{
    const std::vector<uint8_t> v1 = recordMessage();
    MasterMessage m = fromBytes(v1);
    DeviceRecord r;
    const int32_t next = m.readDeviceRecord(r, 0);
    // 39 bytes less the header put the next offset at 33.
    EXPECT_EQ(next, static_cast<int32_t>(v1.size()) - 6);
    EXPECT_EQ(r.text1, std::string("Box\0", 4));
    EXPECT_EQ(r.productNumber, std::string("P100\0", 5));
    EXPECT_EQ(r.serialNumber, std::string("S42\0", 4));
    EXPECT_EQ(r.text4, "");
    EXPECT_EQ(r.byte1, 7);
    EXPECT_EQ(r.cardProtocolVersion, 3);
    EXPECT_EQ(r.word1, 0x1234);
    EXPECT_EQ(r.number1, 0x12345678u);
    EXPECT_EQ(r.number2, 1u);
    // The message has no fifth string. The version 1 reader fills in "10" itself, without the NUL
    // that strings read from a message carry.
    EXPECT_EQ(r.text5, "10");

    DeviceRecord r2;
    EXPECT_EQ(m.readDeviceRecordV2(r2, 0), -5); // no fifth string

    std::vector<uint8_t> v2 = v1;
    appendString(v2, "21");
    v2[0] = static_cast<uint8_t>(v2.size());
    // "21" adds 2 + 3 bytes after the numbers, so the message has 44 and the next offset is 38.
    EXPECT_EQ(fromBytes(v2).readDeviceRecordV2(r2, 0), static_cast<int32_t>(v2.size()) - 6);
    EXPECT_EQ(r2.text5, std::string("21\0", 3));
    EXPECT_EQ(r2.cardProtocolVersion, 3);

    // Cut after each string: the failing step's number (version 1), -5 for version 2.
    struct Cut {
        size_t keep;
        int32_t v1;
    };
    // The sizes are the ends of the header and of the first three strings: 6, 6 + 6 = 12, 12 + 7 =
    // 19, 19 + 6 = 25. With 12 bytes kept, "Box" is still read and the second string fails, hence
    // -2.
    for (const Cut& cut : {Cut{6, -1}, Cut{12, -2}, Cut{19, -3}, Cut{25, -4}}) {
        std::vector<uint8_t> part(v1.begin(), v1.begin() + static_cast<long>(cut.keep));
        DeviceRecord partial;
        EXPECT_EQ(fromBytes(part).readDeviceRecord(partial, 0), cut.v1) << cut.keep;
        EXPECT_EQ(fromBytes(part).readDeviceRecordV2(partial, 0), -5) << cut.keep;
    }
    // Numbers past the end read as 0.
    std::vector<uint8_t> noNumbers(v1.begin(), v1.begin() + 27);
    DeviceRecord partial;
    // 27 bytes end right after text4, at body offset 21. The 12 number bytes are counted although
    // absent, so the result is 33, the same as for the full record.
    EXPECT_EQ(fromBytes(noNumbers).readDeviceRecord(partial, 0), 21 + 12);
    EXPECT_EQ(partial.number1, 0u);

    // r2 still holds the version 2 record, so there is something to clear.
    MasterMessage::resetDeviceRecord(r2);
    EXPECT_TRUE(r2.text1.empty() && r2.productNumber.empty() && r2.serialNumber.empty() && r2.text4.empty() &&
                r2.text5.empty());
    EXPECT_EQ(r2.number1 | r2.number2 | r2.cardProtocolVersion | r2.word1 | r2.byte1, 0u);
}

TEST(MasterMessage, OverlongStringStaysWithinTheMessageSize)
{
    MasterMessage m;
    m.setLength(6);
    m.setVersion(1);
    m.setCommand(1);
    // 70000 characters do not fit a 16-bit length, so the string has to be cut on writing.
    const uint16_t next = m.writeString(std::string(70000, 'x'), 0);
    EXPECT_LE(m.size(), 65535u);
    EXPECT_EQ(m.length(), m.size());
    std::string out;
    // Reading must end at the offset that writing returned; the 8 below is the header plus the
    // length word.
    EXPECT_EQ(m.readString(out, 0), next);
    EXPECT_EQ(out.size() + 8, m.size()); // length field and bytes agree
}

TEST(MasterMessage, WriteBytesGrowsToExactlyItsEnd)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> before; // the message before the write
        // Counted from the first byte of the message, so 6 is where the body starts.
        uint16_t offset;
        std::vector<uint8_t> written;
        std::vector<uint8_t> after;
    };
    // "inside" starts with a length field of 9 for 8 bytes, so that rewriting it would show. In
    // "emptyGrows" the gap from 6 to 10 is filled with zeros.
    const Case cases[] = {
        // Growing sets the length field to the new size.
        {"grows", {6, 0, 1, 0, 2, 0}, 6, {0xAA, 0xBB}, {8, 0, 1, 0, 2, 0, 0xAA, 0xBB}},
        // Inside the message: the length field is left alone.
        {"inside", {9, 0, 1, 0, 2, 0, 1, 2}, 6, {0xCC}, {9, 0, 1, 0, 2, 0, 0xCC, 2}},
        // A count of 0 beyond the end still grows the message.
        {"emptyGrows", {6, 0, 1, 0, 2, 0}, 10, {}, {10, 0, 1, 0, 2, 0, 0, 0, 0, 0}},
        {"emptyInside", {6, 0, 1, 0, 2, 0}, 3, {}, {6, 0, 1, 0, 2, 0}},
        // A one-byte message holds only the low byte of the length field,
        // which the written byte then replaces.
        {"oneByte", {}, 0, {0x41}, {0x41}},
    };
    for (const Case& c : cases) {
        MasterMessage m = fromBytes(c.before);
        m.writeBytes(c.offset, c.written.data(), static_cast<uint16_t>(c.written.size()));
        EXPECT_EQ(bytes(m), c.after) << c.name;
    }
}

// The uint8_t array goes in without the cast to char that fromBytes() uses.
TEST(MasterMessage, ConstructsFromAnyByteType)
{
    const uint8_t raw[] = {6, 0, 2, 0, 8, 0};
    const MasterMessage m(raw, sizeof raw);
    EXPECT_EQ(m.command(), 8);
    EXPECT_EQ(m.version(), 2);
}
