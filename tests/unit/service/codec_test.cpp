// The service's wire encoding, checked against byte strings.

#include <gtest/gtest.h>

#include "codec.h"
#include "master.h"

using namespace velmora;

namespace {

// Taking int lets the tests mix characters and numbers in one list without casts. Each value is
// cut to its low 8 bits.
Bytes b(std::initializer_list<int> list)
{
    Bytes out;
    for (int v : list) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The values are chosen to expose mistakes in the encoding: the bytes within word1 and number1
// differ, which shows their order, and text4 is empty, which shows how a string without characters
// is written.
DeviceRecord sampleRecord()
{
    DeviceRecord r;
    r.text1 = "T";
    r.productNumber = "P1";
    r.serialNumber = "S2";
    r.text4 = "";
    r.byte1 = 7;
    r.cardProtocolVersion = 3;
    r.word1 = 0x0102;
    r.number1 = 0x11223344;
    r.number2 = 5;
    r.text5 = "10";
    return r;
}

} // namespace

TEST(ServiceCodec, MasterMessagesAndStrings)
{
    // The leading 16-bit length, low byte first, counts itself and the two words after it, so a
    // message without payload has length 6.
    EXPECT_EQ(encodeMasterMessage(1, 1, {}), b({6, 0, 1, 0, 1, 0}));
    Bytes payload;
    Writer w(payload);
    // A string's length includes its terminating zero, so "AB" is written with length 3. The empty
    // string has no terminator either and is just a zero length.
    w.masterString("AB");
    w.masterString("");
    EXPECT_EQ(payload, b({3, 0, 'A', 'B', 0, 0, 0}));
    // Six header bytes and seven payload bytes make 13.
    EXPECT_EQ(encodeMasterMessage(2, 11, payload), b({13, 0, 2, 0, 11, 0, 3, 0, 'A', 'B', 0, 0, 0}));

    Reader r(payload);
    // Starting with other text proves that reading an empty string clears the target.
    std::string s = "x";
    EXPECT_TRUE(r.masterString(s));
    EXPECT_EQ(s, "AB");
    EXPECT_TRUE(r.masterString(s));
    EXPECT_EQ(s, "");
    EXPECT_FALSE(r.masterString(s)); // nothing left
    // A read past the end yields zero, which a real field could hold too, so only ok() tells the
    // two apart.
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.ok());

    // A length that runs past the end is no string.
    const Bytes truncated = b({5, 0, 'A'});
    Reader shortString(truncated);
    // The length promises five bytes and one is there.
    EXPECT_FALSE(shortString.masterString(s));
}

TEST(ServiceCodec, DeviceRecordInBothVersions)
{
    const Bytes v1 = b({2, 0, 'T', 0, 3, 0, 'P', '1', 0, 3, 0, 'S', '2', 0, 0, 0, // strings, text4 empty
                        7, 3, 0x02, 0x01, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0});
    Bytes out;
    Writer w(out);
    writeDeviceRecord(w, sampleRecord(), 1);
    EXPECT_EQ(out, v1);

    // Version 2 is version 1 with text5 added at the end, so the expected bytes are extended
    // instead of written out again.
    Bytes v2 = v1;
    v2.insert(v2.end(), {3, 0, '1', '0', 0});
    // The writer appends to this same buffer, so without clearing it the version 1 bytes would
    // stand in front of the second record.
    out.clear();
    writeDeviceRecord(w, sampleRecord(), 2);
    EXPECT_EQ(out, v2);

    DeviceRecord back;
    Reader r(v2);
    // The reader has to be told the version, since the bytes do not carry it and text5 is present
    // only in version 2.
    ASSERT_TRUE(readDeviceRecord(r, back, 2));
    EXPECT_EQ(back.productNumber, "P1");
    EXPECT_EQ(back.text5, "10");
    EXPECT_EQ(back.number1, 0x11223344u);
}

TEST(ServiceCodec, MasterStreamCutting)
{
    size_t len = 0;
    // One byte is not even a full length field, so the only possible answer is to wait for more.
    EXPECT_EQ(cutMasterMessage(b({8}), len), Cut::Incomplete);
    EXPECT_EQ(cutMasterMessage(b({8, 0, 1, 0, 1, 0, 0}), len), Cut::Incomplete);
    // The ninth byte belongs to the next message: the cut ends at 8 and leaves it alone.
    EXPECT_EQ(cutMasterMessage(b({8, 0, 1, 0, 1, 0, 0, 0, 9}), len), Cut::Complete);
    EXPECT_EQ(len, 8u);
    // A length of 5 is less than the six-byte header, so more bytes could never complete it. It is
    // refused instead of waited for.
    EXPECT_EQ(cutMasterMessage(b({5, 0, 1, 0, 1, 0}), len), Cut::Malformed);
}

TEST(ServiceCodec, CardRequestFraming)
{
    struct Case {
        const char* what;
        Bytes bytes;
        Cut cut;
        size_t length;
    };
    // The first byte selects the family and the second the command. Requests with data add a count
    // to a fixed part: sending a frame has its count at offset 14, so 16 + 3 gives 19, and a
    // periodic one has it at offset 18, so 20 + 2 gives 22. The two bus-on requests differ in
    // bytes 2 and 3 and take 8 and 5 bytes. Bytes after a complete request, such as the 0xEE, are
    // not counted.
    const Case cases[] = {
        {"header only", b({4, 0, 3, 0}), Cut::Complete, 4},
        {"short header", b({4, 0, 3}), Cut::Incomplete, 0},
        {"activate", b({4, 1, 3, 0, 0, 0xEE}), Cut::Complete, 5},
        {"set speed waits for its 8 bytes", b({4, 4, 3, 0, 0, 0x50, 0xAC}), Cut::Incomplete, 0},
        {"set speed", b({4, 4, 3, 0, 0, 0x50, 0xAC, 0, 1, 2, 3, 4}), Cut::Complete, 12},
        {"set filter", b({4, 20, 3, 0, 0, 4, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), Cut::Complete, 16},
        {"send frame with 3 data bytes", b({4, 32, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x20, 0, 3, 0, 1, 2, 3}),
         Cut::Complete, 19},
        {"send frame, data not all there", b({4, 32, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x20, 0, 3, 0, 1}),
         Cut::Incomplete, 0},
        {"periodic with 2 data bytes", b({4, 34, 3, 0, 0, 1, 1, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0x20, 0, 2, 0, 9, 9}),
         Cut::Complete, 22},
        {"bus-on, protocols 1 and 2", b({4, 31, 0xFE, 0xCA, 1, 0, 0, 0}), Cut::Complete, 8},
        {"bus-on, protocol 3", b({4, 31, 3, 0, 1}), Cut::Complete, 5},
        {"DoCAN send with 2 bytes", b({6, 4, 3, 0, 0, 0xDE, 0xFE, 0xCA, 2, 0, 0, 0, 7, 7}), Cut::Complete, 14},
        {"DoCAN send beyond the limit", b({6, 4, 3, 0, 0, 0xDE, 0xFE, 0xCA, 0xFF, 0xFF, 0xFF, 0xFF}), Cut::TooLarge,
         12 + size_t{0xFFFFFFFF}},
        {"DoCAN configure", Bytes{6, 8, 3, 0, 0, 0, 0, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Cut::Complete, 20},
        {"DoCAN parameter", b({6, 13, 3, 0, 0, 1}), Cut::Complete, 6},
        {"PROP command with 1 byte", b({14, 4, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}), Cut::Complete, 13},
        {"Ethernet line state", b({10, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0}), Cut::Complete, 12},
        {"unknown family", b({9, 0, 3, 0}), Cut::Unknown, 0},
        {"CAN command 35", b({4, 35, 3, 0}), Cut::Unknown, 0},
        {"DoCAN command 5", b({6, 5, 3, 0}), Cut::Unknown, 0},
        {"Ethernet command 1", b({10, 1, 3, 0}), Cut::Unknown, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t len = 0;
        EXPECT_EQ(cutCardRequest(c.bytes, len), c.cut);
        // The length means something only for these two results. For the oversized DoCAN send it
        // is 12 plus the full 32-bit count; added in 32 bits, that would wrap to 11 and pass for a
        // small request.
        if (c.cut == Cut::Complete || c.cut == Cut::TooLarge) {
            EXPECT_EQ(len, c.length);
        }
    }
}

TEST(ServiceCodec, CanEventsByCardProtocol)
{
    // One frame is encoded for each card protocol. The time stamp 0x100000005 does not fit 32
    // bits, so protocol 1 keeps only the 5. Its type 1 event still states a data length of 2,
    // although no data bytes follow.
    CanFrame f;
    f.id = 0x123;
    f.flags = FrameFlag::Data;
    f.data = b({0xAA, 0xBB});
    // Protocol 1: 8-byte header, 32-bit time stamp; type 1 without data.
    EXPECT_EQ(encodeCanFrameEvent(1, 1, 0x100000005ull, 2, f),
              b({16, 0, 5, 1, 5, 0, 0, 0, 0x23, 0x01, 0, 0, 2, 0, 0x20, 2}));
    // Type 2 appends the data, which brings the 16 bytes to 18.
    EXPECT_EQ(encodeCanFrameEvent(2, 2, 5, 2, f),
              b({18, 0, 5, 2, 5, 0, 0, 0, 0x23, 0x01, 0, 0, 2, 0, 0x20, 2, 0xAA, 0xBB}));
    // Protocol 3: 12-byte header, 64-bit time stamp; data in both types.
    f.flags = FrameFlag::Extended; // the data flag is set for the event
    // The upper half of the time stamp now appears as 1 after the lower half. The flag byte is
    // 0x21, the data flag 0x20 joined with the extended flag 0x01, and the size is 12 + 8 + 2 =
    // 22.
    EXPECT_EQ(encodeCanFrameEvent(3, 1, 0x100000005ull, 0, f),
              b({22, 0, 5, 1, 5, 0, 0, 0, 1, 0, 0, 0, 0x23, 0x01, 0, 0, 0, 0, 0x21, 2, 0xAA, 0xBB}));
    EXPECT_EQ(encodeCanBusState(3, 9, 1, 0, 42, 3), b({16, 0, 5, 5, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 42, 3}));
    // Protocol 2 uses the 8-byte header here as well, so the two bytes after it make 10.
    EXPECT_EQ(encodeCanBusError(2, 9, 1, 3), b({10, 0, 5, 3, 9, 0, 0, 0, 1, 3}));
    EXPECT_EQ(encodeCanChipState(2, 9, 0, 1), b({10, 0, 5, 4, 9, 0, 0, 0, 0, 1}));
}

TEST(ServiceMasterSession, HandshakeStepsMayArriveInPieces)
{
    MasterSession session(1, 2);
    MasterDirectory dir;
    std::vector<MasterSession::Output> out;
    // The input buffer belongs to the caller: feed() takes complete steps off its front and leaves
    // the rest, so each new piece is appended to what remained.
    Bytes in = b({0x57});
    EXPECT_EQ(session.feed(in, dir, out), MasterSession::Result::Continue);
    EXPECT_TRUE(out.empty());
    // This completes the two-byte greeting and brings three of the four bytes of the version
    // choice. Only the greeting can be answered, with the two versions given to the constructor.
    in.insert(in.end(), {0x19, 0x57, 0x19, 2});
    EXPECT_EQ(session.feed(in, dir, out), MasterSession::Result::Continue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, b({0x57, 0x19, 1, 0, 2, 0}));
    // The rest of the choice and a whole request in one chunk.
    in.insert(in.end(), {0, 6, 0, 2, 0, 1, 0});
    EXPECT_EQ(session.feed(in, dir, out), MasterSession::Result::Continue);
    // Outputs pile up across calls, so the two new ones follow the one from before: the confirmed
    // version, then the answer to the request. One call has to work through all steps that are
    // complete, as no further input may come to trigger it.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].bytes, b({0x57, 0x19, 2, 0}));
    EXPECT_TRUE(out[2].isAnswer);
    EXPECT_EQ(out[2].bytes, b({8, 0, 2, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(in.empty());
}
