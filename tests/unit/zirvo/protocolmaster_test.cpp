/*
 * Checks both versions of the master protocol without a running service: requests are compared
 * byte for byte, and the decoders are given answers put together with MasterWriter. One helper
 * produces a bare device record, which is then either copied into a single-device answer or strung
 * together with others into a list answer. The two versions differ in the record, where version 2
 * adds a fifth string. Some decoders also report through the ZirvoLib singleton, so its error is
 * reset before those results are examined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "fakepeer.h"
#include "protocolmaster.h"
#include "zirvolib.h"

using namespace zirvo;
using zirvotest::Bytes;
using zirvotest::MasterWriter;

using zirvotest::arrayOf;
using zirvotest::bytesOf;

namespace {

// Returns a device record without a message header. The fifth string is written from version 2 on,
// so text5 has no effect for version 1.
Bytes record(uint16_t version, const std::string& product, const std::string& serial, const std::string& text5)
{
    MasterWriter writer(version, 0);
    writer.str("Box").str(product).str(serial).str("HW").u8(9).u8(3).u16(0x4455).u32(100).u32(200);
    if (version >= 2) {
        writer.str(text5);
    }
    // Drops the six header bytes (size, version, command) the writer starts with, so that the
    // record can be placed inside another message.
    return Bytes(writer.bytes.begin() + 6, writer.bytes.end());
}

// The count is passed in separately rather than taken from the list; the records are appended as
// raw bytes and may therefore be damaged ones.
Bytes listAnswer(uint16_t version, uint16_t command, const std::vector<Bytes>& records, uint16_t count)
{
    MasterWriter writer(version, command);
    writer.u16(count);
    for (const Bytes& r : records) {
        writer.bytes.insert(writer.bytes.end(), r.begin(), r.end());
    }
    return writer.finish();
}

} // namespace

// Every request builder, byte for byte, under both versions.
TEST(ProtocolMasterTest, RequestBytes)
{
    ProtocolMaster v1;
    ProtocolMasterV2 v2;
    struct Case {
        const char* name;
        Kalvento::ByteArray built;
        Bytes expected;
    };
    // Each request starts with its total size, including the size field. A string is sent as a
    // length that counts the terminator, then the characters and a zero: "P1" takes 2 + 3 bytes,
    // so the info request is 6 + 5 + 5 = 16 bytes. An empty string is just the length 0 with no
    // terminator.
    const Case cases[] = {
        {"count v2", v2.buildDeviceCount(), {0x06, 0, 0x02, 0, 0x01, 0}},
        {"count v1", v1.buildDeviceCount(), {0x06, 0, 0x01, 0, 0x01, 0}},
        {"info P1 S2 v1", v1.buildDeviceInfo("P1", "S2"), {0x10, 0, 0x01, 0, 0x02, 0, 0x03, 0, 'P', '1', 0, 0x03, 0, 'S', '2', 0}},
        {"list", v2.buildDeviceList(), {0x06, 0, 0x02, 0, 0x04, 0}},
        {"usb", v1.buildUsbInfo("A", ""), {0x0C, 0, 0x01, 0, 0x05, 0, 0x02, 0, 'A', 0, 0, 0}},
        {"version", v1.buildServiceVersion(), {0x06, 0, 0x01, 0, 0x08, 0}},
        {"refresh", v2.buildDeviceRefresh(), {0x06, 0, 0x02, 0, 0x09, 0}},
        {"friendly", v2.buildFriendlyName("P", "S"), {0x0E, 0, 0x02, 0, 0x0B, 0, 0x02, 0, 'P', 0, 0x02, 0, 'S', 0}},
        {"hard id empty", v2.buildDeviceByHardId(""), {0x08, 0, 0x02, 0, 0x0C, 0, 0, 0}},
        {"hard id", v2.buildDeviceByHardId("XY"), {0x0B, 0, 0x02, 0, 0x0C, 0, 0x03, 0, 'X', 'Y', 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytesOf(c.built), c.expected) << c.name;
    }
}

TEST(ProtocolMasterTest, FactoryAndVersions)
{
    EXPECT_EQ(createMasterProtocol(1)->version(), 1);
    auto v2 = createMasterProtocol(2);
    ASSERT_NE(v2, nullptr);
    EXPECT_NE(dynamic_cast<ProtocolMasterV2*>(v2.get()), nullptr);
    EXPECT_EQ(createMasterProtocol(0), nullptr);
    EXPECT_EQ(createMasterProtocol(3), nullptr);
}

TEST(ProtocolMasterTest, DeviceCountDecoder)
{
    ProtocolMaster p;
    struct Case {
        Bytes answer;
        int32_t expected;
    };
    // The command is judged before the size: -2 stands for a command that is wrong or cannot be
    // read, -1 for the right command in a message that is not eight bytes long.
    const Case cases[] = {
        {{8, 0, 1, 0, 1, 0, 3, 0}, 3},
        {{10, 0, 1, 0, 1, 0, 3, 0, 0, 0}, -1}, // right command, wrong size
        {{8, 0, 1, 0, 4, 0, 3, 0}, -2},        // wrong command
        {{}, -2},                              // empty: no command
        {{8, 0, 1, 0}, -2},                    // short: no command
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.decodeDeviceCount(arrayOf(c.answer)), c.expected);
    }
}

TEST(ProtocolMasterTest, DeviceInfoDecoderBothForms)
{
    ProtocolMaster v1;
    ProtocolMasterV2 v2;
    DeviceRecord r;

    MasterWriter good1(1, 2);
    for (uint8_t b : record(1, "P", "S", ""))
        good1.u8(b);
    ASSERT_EQ(v1.decodeDeviceInfo(arrayOf(good1.finish()), r), 0);
    // Decoded strings keep their terminator. The expected value is built with an explicit length
    // because a plain literal would end at the zero.
    EXPECT_EQ(r.productNumber, std::string("P\0", 2));
    // A version 1 record has no fifth string, so the decoder supplies "10" itself.
    EXPECT_EQ(r.text5, "10");
    EXPECT_EQ(r.cardProtocolVersion, 3);
    EXPECT_EQ(r.number2, 200u);
    // The same bytes lack the fifth string of a version 2 record.
    EXPECT_EQ(v2.decodeDeviceInfo(arrayOf(good1.finish()), r), -1);

    MasterWriter good2(2, 2);
    for (uint8_t b : record(2, "P", "S", "X"))
        good2.u8(b);
    ASSERT_EQ(v2.decodeDeviceInfo(arrayOf(good2.finish()), r), 0);
    EXPECT_EQ(r.text5, std::string("X\0", 2));

    // With no record behind the header the command still matches, so this is a size failure, -1,
    // and not a command failure.
    EXPECT_EQ(v1.decodeDeviceInfo(arrayOf(MasterWriter(1, 2).finish()), r), -1); // no record
    EXPECT_EQ(v1.decodeDeviceInfo(arrayOf(MasterWriter(1, 4).finish()), r), -2); // wrong command
    EXPECT_EQ(v1.decodeDeviceInfo(Kalvento::ByteArray(), r), -2);                // empty

    // Command 12 answers carry the same record as command 2 answers; only the command differs,
    // which is why the info answer is refused with -2 below.
    MasterWriter hard(2, 12);
    for (uint8_t b : record(2, "P", "S", "X"))
        hard.u8(b);
    EXPECT_EQ(v2.decodeDeviceByHardId(arrayOf(hard.finish()), r), 0);
    EXPECT_EQ(v2.decodeDeviceByHardId(arrayOf(good2.finish()), r), -2);
}

TEST(ProtocolMasterTest, DeviceListCountProtocolAndFill)
{
    ProtocolMasterV2 v2;
    const Bytes answer = listAnswer(2, 4, {record(2, "PA", "S1", "E1"), record(2, "PB", "S2", "E2")}, 2);

    uint32_t count = 0;
    // Without a buffer the call stores the number of records and returns 2. That 2 is a result
    // code and not the count, as the empty answer further down shows.
    EXPECT_EQ(v2.decodeDeviceList(arrayOf(answer), nullptr, &count), 2);
    EXPECT_EQ(count, 2u);
    // The count goes in as the capacity of the buffer and comes out as the number needed. Capacity
    // 1 fails and leaves 2 behind, which is then the right capacity for the next call.
    count = 1;
    ZIRVO_DeviceInfo records[2];
    EXPECT_EQ(v2.decodeDeviceList(arrayOf(answer), records, &count), 2); // too small
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(v2.decodeDeviceList(arrayOf(answer), records, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(records[0].productNumber, "PA");
    EXPECT_STREQ(records[1].serialNumber, "S2");
    EXPECT_STREQ(records[1].text5, "E2");
    EXPECT_STREQ(records[0].text1, "Box");
    EXPECT_STREQ(records[0].text4, "HW");
    EXPECT_EQ(records[0].number1, 100u);
    EXPECT_EQ(records[0].byte1, 9);

    // Without a count pointer there is no capacity to check, and the result is 1.
    EXPECT_EQ(v2.decodeDeviceList(arrayOf(answer), records, nullptr), 1);
    // The command is not compared; an empty answer lists nothing.
    count = 0;
    EXPECT_EQ(v2.decodeDeviceList(Kalvento::ByteArray(), nullptr, &count), 2);
    EXPECT_EQ(count, 0u);
}

TEST(ProtocolMasterTest, VersionOneListEmptiesTextFiveAndStopsAtFirstBadRecord)
{
    ProtocolMaster v1;
    Bytes broken = record(1, "PB", "S2", "");
    // What remains is the two length bytes and 'B', while the length still announces four
    // characters. From here on the bytes no longer line up with the record layout.
    broken.resize(3); // cut inside the first string
    const Bytes answer = listAnswer(1, 4, {record(1, "PA", "S1", ""), broken, record(1, "PC", "S3", "")}, 3);
    ZIRVO_DeviceInfo records[3];
    // A recognisable fill makes it visible which fields the decoder has written.
    std::memset(records, 0x7A, sizeof records);
    uint32_t count = 3;
    // A bad record ends the reading but does not turn the call into a failure. The intact third
    // record is lost as well, since its start depends on reading the one before it.
    ASSERT_EQ(v1.decodeDeviceList(arrayOf(answer), records, &count), 0);
    EXPECT_STREQ(records[0].productNumber, "PA");
    // The list form empties this field, whereas decoding a single version 1 record gives "10".
    EXPECT_STREQ(records[0].text5, "");
    // Records from the failing one on are left alone except text5.
    EXPECT_EQ(records[1].productNumber[0], 0x7A);
    EXPECT_EQ(records[2].productNumber[0], 0x7A);
    EXPECT_STREQ(records[2].text5, "");
}

TEST(ProtocolMasterTest, LongTextsAreCutAt63Characters)
{
    DeviceRecord r;
    r.productNumber = std::string(100, 'x');
    ZIRVO_DeviceInfo info;
    // Nonzero fill, so the length check passes only if the terminator is really written behind the
    // 63 characters.
    std::memset(&info, 0x55, sizeof info);
    ProtocolMaster::fillDeviceInfo(r, info);
    EXPECT_EQ(std::strlen(info.productNumber), 63u);
}

TEST(ProtocolMasterTest, SmallDecoders)
{
    ProtocolMaster p;
    uint16_t a = 0, b = 0, c = 0;
    EXPECT_EQ(p.decodeUsbInfo(arrayOf(MasterWriter(1, 5).u16(1).u16(2).u16(3).finish()), &a, &b, &c), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(c, 3);
    a = 9;
    // The answer is six bytes too short to be complete only by its third value, yet the result is
    // 0. Nothing is stored in that case: the variable stays 9 although the answer holds a 1.
    EXPECT_EQ(p.decodeUsbInfo(arrayOf(MasterWriter(1, 5).u16(1).u16(2).finish()), &a, &b, &c), 0); // 10 bytes
    EXPECT_EQ(a, 9);
    // The outputs are optional; a null pointer is accepted for each of them.
    EXPECT_EQ(p.decodeUsbInfo(arrayOf(MasterWriter(1, 5).u16(1).u16(2).u16(3).finish()), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(p.decodeUsbInfo(arrayOf(MasterWriter(1, 4).u16(1).u16(2).u16(3).finish()), &a, &b, &c), 6);

    // The error lives in a shared singleton and would otherwise still hold what an earlier call
    // left there.
    ZirvoLib::instance()->setError(0, "");
    EXPECT_EQ(p.decodeServiceVersion(arrayOf(MasterWriter(1, 8).u32(261).finish())), 261);
    EXPECT_EQ(ZirvoLib::instance()->lastError(), 0);
    // Both failures below return -1, so only the error text tells a wrong size from a wrong
    // command.
    EXPECT_EQ(p.decodeServiceVersion(arrayOf(MasterWriter(1, 8).u16(5).finish())), -1);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ProtocolMaster::getServiceVersionRsp : wrong size.");
    EXPECT_EQ(p.decodeServiceVersion(arrayOf(MasterWriter(1, 9).u32(5).finish())), -1);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ProtocolMaster::getServiceVersionRsp : comm fail with service.");
    EXPECT_EQ(ZirvoLib::instance()->lastError(), 6);

    ZirvoLib::instance()->setError(0, "");
    EXPECT_EQ(p.decodeDeviceRefresh(arrayOf(MasterWriter(1, 9).finish())), 0);
    EXPECT_EQ(p.decodeDeviceRefresh(arrayOf(MasterWriter(1, 8).finish())), 6);
    EXPECT_STREQ(ZirvoLib::instance()->lastErrorText(), "ProtocolMaster::deviceRefreshRsp : comm fail with service.");

    // The name keeps its terminator, six characters in all.
    EXPECT_EQ(p.decodeFriendlyName(arrayOf(MasterWriter(1, 11).str("Name1").finish())), std::string("Name1\0", 6));
    // A wrong command and a missing string both come back as an empty name.
    EXPECT_EQ(p.decodeFriendlyName(arrayOf(MasterWriter(1, 8).str("Name1").finish())), "");
    EXPECT_EQ(p.decodeFriendlyName(arrayOf(MasterWriter(1, 11).finish())), "");
}
