// Packet captures: what the writer encodes comes back through libpcap's
// reader and through Debian's tshark frame by frame; broken captures are
// refused with the record that broke them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "capturefile.h"
#include "childoutput.h"

namespace cap = velmora::capture;
using zirvotest::runShell;

namespace {

// The process id in the name keeps test processes that run at the same time from writing over each
// other's captures.
std::string tempPath(const std::string& name)
{
    return (testing::TempDir().empty() ? std::string("/tmp/") : testing::TempDir()) + "velmora-capture-" +
        std::to_string(::getpid()) + "-" + name;
}

// The payload counts up from 0xA0, so a byte that is lost, shifted or taken from the wrong frame
// shows at once: 8 bytes read a0 to a7 and 64 bytes end at df. The length is not checked here, so
// a test can also ask for one that a classic frame may not have, such as 9.
cap::Frame frame(uint64_t nanos, uint32_t canId, size_t length, bool fd = false, uint8_t fdFlags = 0)
{
    cap::Frame f;
    f.nanos = nanos;
    f.canId = canId;
    f.fd = fd;
    f.fdFlags = fdFlags;
    f.length = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; ++i) {
        f.data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return f;
}

// Every kind of frame a capture holds, one or two nanoseconds apart.
const uint64_t kT0 = 1'700'000'000'123'456'789ull;
// The order matters: encode() puts the entry at index 4 on a second interface, and the rows
// expected from tshark are matched to these entries by index. A new kind needs its row there too.
const std::vector<cap::Frame> kFrames = {
    frame(kT0, 0x123, 0),
    frame(kT0 + 1, 0x7FF, 8),
    frame(kT0 + 3, 0x18DAF110 | cap::kExtendedFlag, 8),
    frame(kT0 + 4, 0x456 | cap::kRemoteFlag, 0),
    frame(kT0 + 5, 0x1ABCDE | cap::kExtendedFlag | cap::kRemoteFlag, 0),
    frame(kT0 + 6, cap::kErrorFlag | 0x008, 8), // a protocol violation
    frame(kT0 + 7, 0x321, 12, true, cap::kFdBrs),
    frame(kT0 + 8, 0x1FFFFFFF | cap::kExtendedFlag, 64, true, cap::kFdBrs | cap::kFdEsi),
    frame(kT0 + 9, 0x001, 0, true, cap::kFdEsi),
};

// Runs one writer over all frames and returns the whole capture as a string. The pieces taken out
// along the way must join into a valid file, so the result also tests that draining between frames
// loses and repeats nothing.
std::string encode(cap::Format format, const std::vector<cap::Frame>& frames)
{
    cap::Writer w(format);
    std::string error;
    EXPECT_TRUE(w.ok(error)) << error;
    const uint32_t a = w.addInterface("zirvo0.0");
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) {
        // The fifth frame on a second bus, added between frames.
        const uint32_t iface = i == 4 ? w.addInterface("zirvo0.1") : a;
        EXPECT_TRUE(w.add(iface, frames[i]));
        // Drained now and then, as the service does.
        if (i % 3 == 0) {
            // With nine frames this drains after indexes 0, 3 and 6. The last of these pieces
            // therefore holds the second interface as well as the frames at 4, 5 and 6.
            out += w.pending();
            // Frame ends are offsets within the pending bytes, not within the whole file. The last
            // one must equal the pending size, so that a drain stops at a frame boundary and never
            // in the middle of a record.
            EXPECT_EQ(w.frameEnds().empty() ? out.size() : w.frameEnds().back(), w.pending().size());
            // Consuming comes after the copy. Without it the next pending() would hand out the
            // same bytes again and the capture would contain them twice.
            w.consume();
        }
    }
    // Frames added since the last drain are still waiting here: indexes 7 and 8 of the nine, or
    // the second of two.
    out += w.pending();
    w.consume();
    return out;
}

// Returns true only when the reader reaches a proper end. On failure, out keeps the frames decoded
// before the damage and error tells the reason, and the tests of broken captures look at both.
bool decodeAll(const std::string& bytes, std::vector<cap::Frame>& out, std::string& error)
{
    // The stream is opened for reading only, so nothing is written through the pointer whose const
    // is cast away. It refers to the bytes without copying them, so the string must outlive the
    // reading.
    FILE* file = ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    cap::Reader reader;
    if (file == nullptr || !reader.open(file, error)) {
        return false;
    }
    cap::Frame f;
    // The break after a frame leaves only the switch, so the loop goes on until End or Failed
    // returns from the function.
    while (true) {
        switch (reader.next(f, error)) {
        case cap::Reader::Next::Frame: out.push_back(f); break;
        case cap::Reader::Next::End: return true;
        case cap::Reader::Next::Failed: return false;
        }
    }
}

} // namespace

TEST(Capture, FormatByExtension)
{
    EXPECT_EQ(cap::formatForPath("/a/b.pcap"), cap::Format::Pcap);
    // Upper case counts as the same extension.
    EXPECT_EQ(cap::formatForPath("/a/B.PCAPNG"), cap::Format::Pcapng);
    EXPECT_EQ(cap::formatForPath("/a/b.log"), std::nullopt);
    // A name that is just the word, without a dot, has no extension and so no format.
    EXPECT_EQ(cap::formatForPath("pcap"), std::nullopt);
}

TEST(Capture, EveryFrameKindComesBackThroughLibpcap)
{
    for (cap::Format format : {cap::Format::Pcap, cap::Format::Pcapng}) {
        SCOPED_TRACE(format == cap::Format::Pcap ? "pcap" : "pcapng");
        const std::string bytes = encode(format, kFrames);
        std::vector<cap::Frame> back;
        std::string error;
        ASSERT_TRUE(decodeAll(bytes, back, error)) << error;
        // This has to stop the test on a mismatch, because the loop below uses the same index for
        // both lists.
        ASSERT_EQ(back.size(), kFrames.size());
        for (size_t i = 0; i < back.size(); ++i) {
            SCOPED_TRACE(i);
            // Neighbouring frames are one or two nanoseconds apart, so stamps cut to microseconds
            // would lose the final 789 of the first frame and make the whole set look
            // simultaneous.
            EXPECT_EQ(back[i].nanos, kFrames[i].nanos) << "nanosecond time stamps";
            EXPECT_EQ(back[i].canId, kFrames[i].canId);
            EXPECT_EQ(back[i].fd, kFrames[i].fd);
            EXPECT_EQ(back[i].fdFlags, kFrames[i].fdFlags);
            // Equal lengths are required before the bytes are compared, since memcmp reads that
            // many from both frames.
            ASSERT_EQ(back[i].length, kFrames[i].length);
            EXPECT_EQ(std::memcmp(back[i].data, kFrames[i].data, back[i].length), 0);
        }
    }
    // Frames a CAN frame cannot be are not written.
    cap::Writer w(cap::Format::Pcapng);
    EXPECT_FALSE(w.add(0, frame(0, 0x1, 9)));
    EXPECT_FALSE(w.add(5, frame(0, 0x1, 1)));
}

TEST(Capture, TsharkReadsEveryFrameKind)
{
    std::string out;
    // A missing tool makes the test skip instead of fail.
    if (!runShell("command -v tshark >/dev/null", out)) {
        GTEST_SKIP() << "tshark (Debian) is not installed";
    }
    // One row per frame: identifier (decimal), extended, remote, error,
    // length, BRS, ESI, data, then the interface name (pcapng only).
    std::string data64;
    // Builds the hex text of the 64-byte payload, a0 up to df. Each value fits two digits, so
    // three characters with the terminator are enough.
    for (int i = 0; i < 64; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", 0xA0 + i);
        data64 += b;
    }
    // Identifiers are printed in decimal and without the flag bits: 0x18DAF110 becomes 417001744
    // and 0x1ABCDE becomes 1752286. Classic frames leave the BRS and ESI columns empty, while FD
    // frames leave the remote and error columns empty.
    const std::vector<std::string> expected = {
        "291,0,0,0,0,,,",
        "2047,0,0,0,8,,,a0a1a2a3a4a5a6a7",
        "417001744,1,0,0,8,,,a0a1a2a3a4a5a6a7",
        "1110,0,1,0,0,,,",
        "1752286,1,1,0,0,,,",
        ",,,1,8,,,", // the error frame: no identifier, the error flag
        "801,0,,,12,1,0,a0a1a2a3a4a5a6a7a8a9aaab",
        "536870911,1,,,64,1,1," + data64,
        "1,0,,,0,0,1,",
    };
    for (cap::Format format : {cap::Format::Pcap, cap::Format::Pcapng}) {
        const bool ng = format == cap::Format::Pcapng;
        SCOPED_TRACE(ng ? "pcapng" : "pcap");
        const std::string path = tempPath(ng ? "kinds.pcapng" : "kinds.pcap");
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before tshark opens it.
        std::ofstream(path, std::ios::binary) << encode(format, kFrames);
        ASSERT_TRUE(runShell("tshark -r " + path +
                                 " -T fields -E separator=, -e can.id -e can.flags.xtd -e can.flags.rtr -e can.flags.err"
                                 " -e can.len -e canfd.flags.brs -e canfd.flags.esi -e data.data -e frame.interface_name"
                                 " 2>/dev/null",
                             out))
            << out;
        std::istringstream lines(out);
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            rows.push_back(line);
        }
        ASSERT_EQ(rows.size(), kFrames.size()) << out;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The interface name is the last column, so cutting at the last comma leaves the other
            // eight to compare as one string.
            const size_t comma = rows[i].rfind(',');
            EXPECT_EQ(rows[i].substr(0, comma), expected[i]);
            // Classic pcap has no place for interface names, so the column stays empty there. In
            // pcapng only the frame at index 4 belongs to the second bus.
            EXPECT_EQ(rows[i].substr(comma + 1), !ng ? "" : i == 4 ? "zirvo0.1"
                                                                   : "zirvo0.0");
        }
        ASSERT_TRUE(runShell("tshark -r " + path + " -T fields -e can.err.prot -e frame.time_epoch 2>/dev/null", out));
        EXPECT_NE(out.find("\t1700000000.123456789\n"), std::string::npos) << "nanoseconds: " << out;
        // The error frame was stamped six nanoseconds after the first, so 789 becomes 795. The 1
        // before the tab is tshark's protocol violation field for the same row.
        EXPECT_NE(out.find("1\t1700000000.123456795\n"), std::string::npos) << "protocol violation: " << out;
        ::unlink(path.c_str());
    }
}

// Damaged captures are refused with the record that broke, never read
// beyond their bytes.
TEST(Capture, MalformedCapturesAreRefusedWithTheRecord)
{
    const std::vector<cap::Frame> two = {frame(kT0, 0x100, 8), frame(kT0 + 1, 0x101, 8)};
    const std::string pcap = encode(cap::Format::Pcap, two);
    const std::string ng = encode(cap::Format::Pcapng, two);
    // The file header takes 24 bytes. The first record takes a 16-byte header and a 16-byte
    // packet, made of the 8-byte CAN header and 8 data bytes, so the second record starts at 56.
    const size_t pcapRecord2 = 24 + 16 + 16; // second record's header
    std::string badLength = pcap;
    // The packet starts 16 bytes after its record header, at 72, and the length byte is the fifth
    // in it, at 76. Nine is one more than a classic frame can carry.
    badLength[pcapRecord2 + 16 + 4] = 9; // the data length byte of the second frame
    std::string shortPacket = pcap;
    // The captured length is at offset 8 of the record header and the original length at offset
    // 12. Both are lowered from 16 to 4, so that the record is consistent and only too short for a
    // CAN header.
    shortPacket[pcapRecord2 + 8] = 4; // captured length 4
    shortPacket[pcapRecord2 + 12] = 4;
    std::string ethernet = pcap;
    // Offset 20 of the file header holds the link type, and 1 stands for Ethernet.
    ethernet[20] = 1;
    std::string badBlock = ng;
    // A pcapng block gives its length at both ends, and changing the trailing copy makes the two
    // disagree.
    badBlock[ng.size() - 4] = 0x7F; // the last block's trailing length
    struct Case {
        const char* name;
        // A std::string keeps its length, whereas a C string would end at the first zero byte of
        // the capture.
        std::string bytes;
        const char* error; // the start of the error
    };
    const Case cases[] = {
        {"truncated pcap", pcap.substr(0, pcap.size() - 3), "record 2: "},
        {"truncated pcapng", ng.substr(0, ng.size() - 10), "record 2: "},
        {"length beyond a frame", badLength, "record 2: data length 9 beyond a CAN frame"},
        {"packet shorter than a header", shortPacket, "record 2: 4 bytes, less than a frame header"},
        {"other link type", ethernet, "link type 1 is not SocketCAN"},
        {"damaged block", badBlock, "record 2: "},
        {"not a capture", "hello world, not a capture at all", "not a capture libpcap reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cap::Frame> back;
        std::string error;
        EXPECT_FALSE(decodeAll(c.bytes, back, error));
        // A search from the back limited to position 0 matches only at the start, so the record
        // number must lead the message.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // Damage in record 2 may leave the intact first frame in the list, but nothing of the
        // broken one.
        EXPECT_LE(back.size(), 1u);
    }
}
