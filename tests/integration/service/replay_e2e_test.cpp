// Replay and record end to end: the real velmorad, its control socket, and
// the readers of candump logs a user has (python-can, can-utils' log2long).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childoutput.h"
#include "rawclient.h"
#include "replay.h"
#include "velmorad_process.h"
#include "wiretiming.h"

using namespace servicetest;
using zirvotest::runShell;
using zirvotest::VelmoradProcess;

namespace {

const std::string kCard = "io.zirvo.ZV-4100000123";
const std::string kWire = "local:ZV-4100000123"; // the default device's two buses

struct Frame {
    uint8_t type = 0;
    uint64_t timestamp = 0;
    uint32_t id = 0;
    uint8_t bus = 0;
    Bytes data;
};

// The next CAN frame event (types 1 and 2) on an events connection; other
// events are passed over.
bool nextFrame(RawClient& events, Frame& f)
{
    for (int i = 0; i < 1000; ++i) {
        const Bytes m = events.readMessage(std::chrono::seconds(20));
        if (m.size() < 12) {
            return false;
        }
        if (m[2] != 5 || (m[3] != 1 && m[3] != 2) || m.size() < 20) {
            continue;
        }
        f.type = m[3];
        f.timestamp = u32At(m, 4) | (static_cast<uint64_t>(u32At(m, 8)) << 32);
        f.id = u32At(m, 12);
        f.bus = m[16];
        f.data.assign(m.begin() + 20, m.begin() + 20 + m[19]);
        return true;
    }
    return false;
}

// The next `count` frames a replay puts on the wire, as bus 1 of the
// device receives them (fewer when they stop coming).
std::vector<Frame> replayed(RawClient& events, size_t count)
{
    std::vector<Frame> got;
    Frame f;
    while (got.size() < count && nextFrame(events, f)) {
        if (f.type == 2 && f.bus == 1) {
            got.push_back(f);
        }
    }
    return got;
}

class ReplayRecord : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {})
    {
        service = std::make_unique<VelmoradProcess>("", std::move(args));
        ASSERT_TRUE(card.connect(service->pipe(kCard)));
        ASSERT_TRUE(events.connect(service->pipe(kCard + ".events")));
        for (int bus = 0; bus < 2; ++bus) {
            ASSERT_TRUE(card.send(req(4, 1, {bus})));
            ASSERT_EQ(u16At(card.readCardAnswer(0), 2), 0);
        }
    }
    std::string file(const std::string& name) const { return service->pipeDir() + "/" + name; }

    std::unique_ptr<VelmoradProcess> service;
    RawClient card;
    RawClient events;
};

} // namespace

TEST_F(ReplayRecord, RecordedLogIsReadByPythonCanAndLog2long)
{
    start({"--wire-timing"});
    const std::string log = file("bench.log");
    ASSERT_EQ(service->control("record " + kWire + " " + log), "ok record " + log);
    ASSERT_EQ(service->control("record " + kWire + " " + log).rfind("error already recording", 0), 0u);

    struct Sent {
        uint32_t id;
        uint16_t flags;
        Bytes data;
    };
    const Sent sent[] = {
        {0x123, 0x20, {0x11, 0x22, 0x33, 0x44}},
        {0x18DAF110, 0x21, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {0x456, 0x2C, Bytes(64, 0x5A)}, // CAN FD with bit-rate switch
        {0x7FF, 0x20, {}},
    };
    for (const Sent& s : sent) {
        ASSERT_TRUE(card.send(sendFrame(0, s.id, s.flags, s.data)));
        ASSERT_EQ(u16At(card.readCardAnswer(0), 2), 0);
    }
    // The four through (confirmed), then a frame of an outside node (which
    // would win arbitration over the queued 0x456 and 0x7FF if sent earlier).
    int confirmed = 0;
    Frame f;
    while (confirmed < 4 && nextFrame(events, f)) {
        confirmed += f.type == 1;
    }
    ASSERT_EQ(confirmed, 4);
    ASSERT_EQ(service->control("inject ZV-4100 000123 1 321 CAFE"), "ok");
    bool injected = false;
    while (!injected && nextFrame(events, f)) {
        injected = f.type == 2 && f.id == 0x321 && f.bus == 0;
    }
    ASSERT_TRUE(injected);
    ASSERT_EQ(service->control("record stop " + kWire), "ok record stopped frames=5");
    ASSERT_EQ(service->control("record stop " + kWire).rfind("error", 0), 0u);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    SCOPED_TRACE(text.str());

    std::string out;
    std::string skipped;
    if (!runShell("/usr/bin/python3 -c 'import can' 2>/dev/null", out)) {
        skipped = "python3-can (Debian) is not installed: the reading by python-can is not tested. ";
    } else {
        const std::string script =
            "import can\n"
            "for m in can.LogReader('" +
            log + "'):\n"
                  "    print('%X %d %d %d %s %s' % (m.arbitration_id, m.is_extended_id, m.is_fd, m.bitrate_switch,"
                  " m.data.hex().upper() or '-', m.channel))\n";
        ASSERT_TRUE(runShell("/usr/bin/python3 -c \"" + script + "\"", out)) << out;
        std::string expected = "123 0 0 0 11223344 ZV-4100.000123.0\n"
                               "18DAF110 1 0 0 0102030405060708 ZV-4100.000123.0\n"
                               "456 0 1 1 ";
        for (int i = 0; i < 64; ++i) {
            expected += "5A";
        }
        expected += " ZV-4100.000123.0\n"
                    "7FF 0 0 0 - ZV-4100.000123.0\n"
                    "321 0 0 0 CAFE inject\n";
        EXPECT_EQ(out, expected);
    }

    if (!runShell("command -v log2long >/dev/null", out)) {
        GTEST_SKIP() << skipped << "log2long (Debian can-utils) is not installed: its reading is not tested";
    }
    ASSERT_TRUE(runShell("log2long < " + log, out)) << out;
    for (const char* part : {"ZV-4100.000123.0       123   [4]  11 22 33 44",
                             "ZV-4100.000123.0  18DAF110   [8]  01 02 03 04 05 06 07 08",
                             "ZV-4100.000123.0       456  [64]  5A 5A", "ZV-4100.000123.0       7FF   [0]",
                             "inject       321   [2]  CA FE"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n"
                                                     << out;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// A recording onto a full file system: the failed write is reported when
// the recording stops, with the frames actually written, instead of "ok".
TEST_F(ReplayRecord, RecordingOnAFullDiskReportsTheFailure)
{
    start();
    const std::string mnt = file("full");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    {
        // Fill it.
        std::ofstream fill(mnt + "/fill");
        fill << std::string(64 * 1024, 'x');
    }
    // A candump log, and the captures (whose records count whole too).
    for (const char* name : {"bench.log", "bench.pcapng", "bench.pcap"}) {
        SCOPED_TRACE(name);
        const std::string log = mnt + "/" + name;
        ASSERT_EQ(service->control("record " + kWire + " " + log), "ok record " + log);
        ASSERT_EQ(service->control("inject ZV-4100 000123 1 321 CAFE"), "ok");
        Frame f;
        bool delivered = false;
        while (!delivered && nextFrame(events, f)) {
            delivered = f.type == 2 && f.id == 0x321;
        }
        ASSERT_TRUE(delivered);
        EXPECT_EQ(service->control("record stop " + kWire),
                  "error record stopped, writing failed: No space left on device frames=0");
    }
}

TEST_F(ReplayRecord, ReplayKeepsTheRecordedGaps)
{
    // Gaps of 0, 7, 20, 1 and 50 ms; a remote frame is skipped and counted.
    const std::string lines = "(1700000000.100000) can0 100#01\n"
                              "(1700000000.100000) can0 101#02\n"
                              "(1700000000.107000) can0 18DAF110#0102030405060708\n"
                              "(1700000000.107500) can0 102#R\n"
                              "(1700000000.127000) can0 103##1AABBCCDDEEFF001122334455\n"
                              "(1700000000.128000) can0 104#\n"
                              "(1700000000.178000) can0 105#0506\n";
    const std::vector<uint64_t> times{100000, 100000, 107000, 127000, 128000, 178000};
    struct Case {
        std::vector<std::string> args;
        const char* speed;
        double factor;
    };
    const Case cases[] = {{{}, "", 1.0}, {{"--wire-timing"}, " --speed 2", 2.0}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.speed);
        start(tc.args);
        const std::string log = file("trace.log");
        std::ofstream(log) << lines;
        ASSERT_EQ(service->control("replay " + log + " " + kWire + tc.speed),
                  "ok replay frames=6 skippedRemote=1 skippedError=0");
        const std::vector<Frame> got = replayed(events, times.size());
        Frame f;
        ASSERT_EQ(got.size(), times.size());
        EXPECT_EQ(got[2].id, 0x18DAF110u);
        EXPECT_EQ(got[3].data.size(), 12u);
        for (size_t i = 1; i < got.size(); ++i) {
            const double want = static_cast<double>(times[i] - times[0]) / tc.factor;
            const double have = static_cast<double>(got[i].timestamp - got[0].timestamp);
            EXPECT_NEAR(have, want, 1000.0) << "frame " << i;
        }
        EXPECT_EQ(service->control("replay stop " + kWire).rfind("error no replay", 0), 0u) << "played to the end";

        // A looping replay runs until stopped.
        ASSERT_EQ(service->control("replay " + log + " " + kWire + " --loop --speed 100").rfind("ok replay", 0), 0u);
        size_t seen = 0;
        while (seen < 3 * times.size() && nextFrame(events, f)) {
            seen += f.type == 2 && f.bus == 1;
        }
        EXPECT_EQ(seen, 3 * times.size());
        EXPECT_EQ(service->control("replay stop " + kWire), "ok replay stopped");

        EXPECT_EQ(service->control("replay relative.log " + kWire).rfind("error", 0), 0u);
        EXPECT_EQ(service->control("replay " + log + " nosuchnet").rfind("error no network", 0), 0u);
        card.close();
        events.close();
        service.reset();
    }
}

namespace {

// A log of `count` classic 8-byte frames, `stepMicros` apart.
void writeLog(const std::string& path, size_t count, uint64_t stepMicros)
{
    std::ofstream out(path);
    velmora::CanFrame f;
    f.flags = velmora::FrameFlag::Data;
    f.data.assign(8, 0x55);
    for (size_t i = 0; i < count; ++i) {
        f.id = static_cast<uint32_t>(0x100 + i % 0x600);
        out << velmora::candumpLine(1'700'000'000'000'000ull + i * stepMicros, "can0", f);
    }
}

// One field of the `counters` reply.
uint64_t counter(const VelmoradProcess& service, const std::string& name)
{
    const std::string reply = service.control("counters");
    const size_t at = reply.find(" " + name + "=");
    return at == std::string::npos ? ~0ull : std::stoull(reply.substr(at + name.size() + 2));
}

} // namespace

// A capture another program wrote (an independent writer: Python's struct,
// the classic microsecond pcap a `tcpdump -i can0 -w` gives, CAN FD frames
// as the kernel's 72-byte frames without the FD flag) replays with its gaps;
// remote and error frames are skipped and counted. A broken capture is
// refused with the record that broke.
TEST_F(ReplayRecord, ReplayOfAForeignCaptureKeepsItsGaps)
{
    start();
    const std::string pcap = file("tcpdump.pcap");
    const std::string script = R"(
import struct, sys
out = open(sys.argv[1], 'wb')
out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 227))
def packet(t, can_id, data, fd=False, flags=0):
    size = 72 if fd else 16
    body = struct.pack('>IBBBB', can_id, len(data), flags, 0, 0) + data
    body += bytes(size - len(body))
    out.write(struct.pack('<IIII', t // 1000000, t % 1000000, size, size) + body)
t = 1700000000 * 1000000 + 500000
packet(t, 0x100, b'\x01')
packet(t + 5000, 0x80000000 | 0x18DAF110, bytes(range(8)))
packet(t + 6000, 0x40000000 | 0x200, b'')
packet(t + 30000, 0x20000000 | 0x4, bytes(8))
packet(t + 30000, 0x300, bytes(range(12)), fd=True, flags=1)
packet(t + 80000, 0x7FF, b'')
if len(sys.argv) > 2:
    out.write(struct.pack('<IIII', 0, 0, 16, 16) + struct.pack('>IBBBB', 0x100, 15, 0, 0, 0) + bytes(8))
)";
    std::ofstream(file("write.py")) << script;
    std::string out;
    ASSERT_TRUE(runShell("/usr/bin/python3 " + file("write.py") + " " + pcap, out)) << out;
    ASSERT_EQ(service->control("replay " + pcap + " " + kWire), "ok replay frames=4 skippedRemote=1 skippedError=1");
    const std::vector<uint64_t> times{0, 5000, 30000, 80000};
    const std::vector<Frame> got = replayed(events, times.size());
    ASSERT_EQ(got.size(), times.size());
    EXPECT_EQ(got[1].id, 0x18DAF110u);
    EXPECT_EQ(got[1].data, bytes({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(got[2].data.size(), 12u) << "the CAN FD frame";
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(got[i].timestamp - got[0].timestamp), static_cast<double>(times[i]), 1000.0)
            << "frame " << i;
    }

    const std::string broken = file("broken.pcap");
    ASSERT_TRUE(runShell("/usr/bin/python3 " + file("write.py") + " " + broken + " broken", out)) << out;
    EXPECT_EQ(service->control("replay " + broken + " " + kWire),
              "error " + broken + ": record 7: data length 15 beyond a CAN frame");
    EXPECT_EQ(counter(*service, "taken"), 0u) << "the refused capture gave back what it took";
}

// The frames of a replayed log are counted in the memory budget while it
// plays; a log that does not fit is refused and takes nothing.
TEST_F(ReplayRecord, ReplayedLogsAreCountedInTheBudget)
{
    start({"--memory-budget", "1MiB"});
    ASSERT_EQ(counter(*service, "budget"), 1u << 20);
    const std::string large = file("large.log");
    writeLog(large, 200'000, 100); // about 9 MB of text, 3 MB kept
    const std::string reply = service->control("replay " + large + " " + kWire);
    EXPECT_EQ(reply.rfind("error line ", 0), 0u) << reply;
    EXPECT_NE(reply.find("memory budget"), std::string::npos) << reply;
    EXPECT_EQ(counter(*service, "taken"), 0u) << "the refused log gave back what it took";

    const std::string small = file("small.log");
    writeLog(small, 1000, 1000);
    ASSERT_EQ(service->control("replay " + small + " " + kWire + " --loop"),
              "ok replay frames=1000 skippedRemote=0 skippedError=0");
    EXPECT_GE(counter(*service, "taken"), 16'000u) << "1000 frames of 8 bytes are counted";
    EXPECT_GE(counter(*service, "queued"), counter(*service, "taken"));
    ASSERT_EQ(service->control("replay stop " + kWire), "ok replay stopped");
    EXPECT_EQ(counter(*service, "taken"), 0u);
}

// A large log is parsed a slice per loop round: other clients are served
// while it is read, and the reply follows once it is in.
TEST_F(ReplayRecord, ReplayParsingLeavesClientsServed)
{
    start();
    const std::string log = file("large.log");
    writeLog(log, 400'000, 10); // about 18 MB
    RawClient control(service->pipe("velmora.control"));
    const std::string line = "replay " + log + " " + kWire + "\n";
    ASSERT_TRUE(control.send(Bytes(line.begin(), line.end())));
    // A card request sent behind the control line is answered before the
    // replay's reply comes.
    ASSERT_TRUE(card.send(req(4, 3, {0})));
    EXPECT_EQ(card.readCardAnswer(1), bytes({4, 3, 0, 0, 2}));
    EXPECT_TRUE(control.quietFor(std::chrono::milliseconds(0))) << "the reply came before the card answer";
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const Bytes b = control.read(1, std::chrono::seconds(120));
        ASSERT_FALSE(b.empty());
        text.push_back(static_cast<char>(b[0]));
    }
    EXPECT_EQ(text, "ok replay frames=400000 skippedRemote=0 skippedError=0\n");
    EXPECT_EQ(service->control("replay stop " + kWire), "ok replay stopped");
}

// A replay denser than its wire waits for room on the wire, not for time:
// at 10 kbit/s the service wakes a few times per frame, not thousands.
TEST_F(ReplayRecord, ADenseReplayOnASlowWireWaitsForRoom)
{
    start({"--wire-timing"});
    for (int bus = 0; bus < 2; ++bus) {
        Bytes speed = req(4, 4, {bus, 0, 0, 0});
        le32(speed, 10'000);
        ASSERT_TRUE(card.send(speed));
        ASSERT_EQ(u16At(card.readCardAnswer(0), 2), 0);
    }
    const std::string log = file("dense.log");
    writeLog(log, 3000, 0); // all at one time: far more than the wire carries
    ASSERT_EQ(service->control("replay " + log + " " + kWire), "ok replay frames=3000 skippedRemote=0 skippedError=0");
    // 1024 frames wait in the outside queue; the rest wait for room.
    Frame f;
    size_t received = 0;
    while (received < 2 && nextFrame(events, f)) {
        received += f.type == 2 && f.bus == 1;
    }
    const uint64_t before = counter(*service, "wakeups");
    while (received < 12 && nextFrame(events, f)) {
        received += f.type == 2 && f.bus == 1;
    }
    ASSERT_EQ(received, 12u);
    const uint64_t wakeups = counter(*service, "wakeups") - before;
    // Ten frames of about 11 ms each.
    EXPECT_LT(wakeups, 200u) << "the loop spun while the wire was full";
    EXPECT_EQ(service->control("replay stop " + kWire), "ok replay stopped");
}

TEST_F(ReplayRecord, FloodOnAWireTimedNetworkFollowsTheWire)
{
    start({"--wire-timing"});
    EXPECT_NE(service->control("bus ZV-4100 000123 0").find(" timing=wire"), std::string::npos);
    ASSERT_EQ(service->control("flood ZV-4100 000123 0 40 8"), "ok flood 40");
    std::vector<Frame> got;
    Frame f;
    while (got.size() < 40 && nextFrame(events, f)) {
        got.push_back(f);
    }
    ASSERT_EQ(got.size(), 40u);
    // Back to back at 500 kbit/s: each frame ends 3 bits of interframe space
    // plus its own length (to the end of frame) after the one before.
    for (size_t i = 1; i < got.size(); ++i) {
        velmora::CanFrame frame;
        frame.id = 0x123;
        frame.flags = velmora::FrameFlag::Data;
        frame.data = got[i].data;
        const uint64_t eof = velmora::endOfFrameNanos(velmora::wireBits(frame), 500'000, 2'000'000) / 1000;
        EXPECT_EQ(got[i].timestamp - got[i - 1].timestamp, 6 + eof) << i;
    }
}
