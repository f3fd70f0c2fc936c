// zirvo serve end to end: python-can's socketcand client and raw protocol
// clients against the tool, serving a private velmorad whose default device
// joins bus 0 and bus 1 on one network. The test's own library handles are
// the local side.
#include "childoutput.h"
#include "testutil.h"
#include "velmorad_process.h"

#include <gtest/gtest.h>
#include <zirvo.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `zirvo serve` on a port of its choosing; stderr is kept for the checks.
class Serve {
public:
    explicit Serve(std::vector<std::string> extra = {})
    {
        // Port 0 makes the kernel pick a free port, so the number is known only once the server
        // has printed it. The extra arguments go after the listen address.
        std::vector<std::string> args{ZIRVO_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_child = zirvotest::spawnWithOutput(args, true);
        // The wait's result is not checked here: if the line does not come in time, the pattern
        // below finds nothing and `port` stays 0, which the fixture's SetUp turns into a failure
        // showing stderr.
        read([](const std::string& t) { return t.find("(Ctrl-C to stop)") != std::string::npos; }, 20s);
        std::smatch match;
        if (std::regex_search(m_text, match, std::regex(R"(on 127\.0\.0\.1:(\d+))")))
            port = std::stoi(match[1]);
    }
    ~Serve() { stop(); }

    // Reads stderr until `done` or the bound.
    bool read(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds bound)
    {
        // Only Done counts as success. Any other end, such as the bound running out, gives false,
        // and the text read so far can still be printed with the failure.
        return zirvotest::readOutput(m_child.output, m_text, Clock::now() + bound, done) ==
            zirvotest::OutputEnd::Done;
    }
    bool says(const std::string& what, std::chrono::milliseconds bound = 20s)
    {
        return read([&](const std::string& t) { return t.find(what) != std::string::npos; }, bound);
    }
    // May be called more than once: the first call ends and reaps the child, later ones return the
    // stored status. TearDown relies on this, because the destructor calls it again.
    int stop()
    {
        // This guard also keeps kill() away from a pid of 0 or -1, which would signal a whole
        // process group or every process the user may signal.
        if (m_child.pid <= 0)
            return m_status;
        ::kill(m_child.pid, SIGTERM);
        int status = 0;
        ::waitpid(m_child.pid, &status, 0);
        ::close(m_child.output);
        m_child.pid = -1;
        // A death by signal is mapped as a shell does it, 128 plus the signal number: SIGSEGV (11)
        // gives 139. A crash can therefore not pass for the exit code 0 that TearDown expects.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    const std::string& text() const { return m_text; }

    // Stays 0 if the server never reported its address.
    int port = 0;

private:
    zirvotest::ChildWithOutput m_child;
    std::string m_text;
    int m_status = -1;
};

// A protocol client on a plain TCP socket.
class Raw {
public:
    // `receiveBuffer` above 0: a small socket buffer, for a client that stops reading.
    explicit Raw(int port, const char* from = "127.0.0.1", int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect(), because the TCP window is negotiated in the handshake; a small
        // buffer makes the kernel offer the server little room.
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // The source address is bound explicitly so that a test can appear as another loopback
        // host, such as 127.0.0.2. The port is left 0, so the kernel picks the source port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Raw()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // With MSG_NOSIGNAL a connection the server has closed gives a failed assertion instead of a
    // SIGPIPE that ends the test program. A partial write fails as well. ASSERT returns from this
    // function only, so the calling test goes on.
    void send(const std::string& text) { ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
    // Reads until `what` was received (it and what came before are taken),
    // the peer closed, or the bound.
    bool expect(const std::string& what, std::chrono::milliseconds bound = 10s)
    {
        // One fixed end time for all the reads below, so data trickling in without `what` cannot
        // stretch the bound.
        const auto deadline = Clock::now() + bound;
        for (;;) {
            // The buffer is searched before the socket is read, so text that arrived earlier is
            // found even after the peer closed.
            const auto at = m_buffer.find(what);
            if (at != std::string::npos) {
                // Whatever stands before the match is thrown away too, so expectations must be
                // made in the order of arrival. With "< hi >< ok >< echo >" buffered, expecting "<
                // ok >" leaves "< echo >" for the next call.
                m_buffer.erase(0, at + what.size());
                return true;
            }
            if (!fill(deadline))
                return false;
        }
    }
    // Complete messages "< ... >" received within `bound`.
    std::vector<std::string> messagesFor(std::chrono::milliseconds bound)
    {
        // Collects for the whole bound and returns early only if the peer closes or the read
        // fails. An empty result is thus evidence of silence over that time, which several tests
        // use.
        const auto deadline = Clock::now() + bound;
        while (fill(deadline)) {
        }
        std::vector<std::string> result;
        std::size_t pos = 0;
        for (;;) {
            const auto open = m_buffer.find('<', pos);
            // The search for '>' starts at the '<', so a stray '>' before it is skipped. From "< a
            // >< b" the loop takes "< a >", sets pos to 5, finds no further '>' and leaves "< b"
            // in the buffer to be completed by a later read.
            const auto close = m_buffer.find('>', open == std::string::npos ? pos : open);
            if (open == std::string::npos || close == std::string::npos)
                break;
            result.push_back(m_buffer.substr(open, close - open + 1));
            pos = close + 1;
        }
        m_buffer.erase(0, pos);
        return result;
    }
    // True once the server closed the connection (within the bound).
    bool closedBy(std::chrono::milliseconds bound)
    {
        // Bytes that arrive while waiting stay in the buffer, so a last message can still be
        // looked at afterwards. A reset connection counts as closed, just like an orderly end.
        const auto deadline = Clock::now() + bound;
        while (fill(deadline)) {
        }
        return m_closed;
    }
    bool connected = false;

private:
    // Does one poll and one recv, and is true only if bytes were added to the buffer. False means
    // either that time ran out or that the connection ended; m_closed tells the two apart.
    bool fill(Clock::time_point deadline)
    {
        if (m_closed)
            return false;
        // The cast drops fractions, so less than a millisecond left counts as expired. Returning
        // here also keeps a negative timeout from poll(), which would wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // Zero is the peer's orderly end and a negative value an error such as a reset. Both are
        // final: no later call touches the socket again.
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int m_fd = -1;
    std::string m_buffer;
    bool m_closed = false;
};

// Runs /usr/bin/python3 with a script; its output (stdout and stderr) once it ended.
struct Python {
    Python(const std::string& script, int port)
    {
        // With -c the script sees the port as sys.argv[1].
        child = zirvotest::spawnWithOutput({"/usr/bin/python3", "-c", script, std::to_string(port)}, true);
    }
    ~Python()
    {
        // Reached with a live child when a failed ASSERT left the test before finish(). Killing it
        // first ends its output, so finish() need not wait out its bound, and the process is still
        // reaped.
        if (child.pid > 0) {
            ::kill(child.pid, SIGKILL);
            finish();
        }
    }
    bool says(const std::string& what, std::chrono::milliseconds bound = 20s)
    {
        return zirvotest::readOutput(child.output, text, Clock::now() + bound, [&](const std::string& t) {
                   return t.find(what) != std::string::npos;
               }) == zirvotest::OutputEnd::Done;
    }
    int finish(std::chrono::milliseconds bound = 60s)
    {
        // The condition is never true, so this reads until the output ends or the bound passes.
        // Reading comes before waitpid() because a child blocked on a full pipe would never exit.
        zirvotest::readOutput(child.output, text, Clock::now() + bound, [](const std::string&) { return false; });
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.output);
        // Tells the destructor that nothing is left to kill or reap.
        child.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    zirvotest::ChildWithOutput child;
    std::string text;
};

struct Sample {
    uint32_t id;
    bool extended;
    std::vector<uint8_t> data;
};

// The edges of the frame format: lowest and highest 11-bit identifier, a small and the highest
// 29-bit one, and payloads from empty to the full 8 bytes. The list in kPythonBothWays must hold
// the same frames in the same order, as the test compares by index.
const std::vector<Sample> kSamples = {
    {0x000, false, {}},
    {0x7FF, false, {0x11}},
    {0x123, false, {0xDE, 0xAD, 0xBE, 0xEF}},
    {0x00000001, true, {0, 1, 2, 3, 4, 5, 6, 7}},
    {0x1ABCDEF, true, {0xAA, 0x55, 0x0F}},
    {0x1FFFFFFF, true, {}},
};

class ServeTest : public ::testing::Test {
protected:
    // Declared before `serve` because members are destroyed in reverse order: the server must be
    // gone before the service it uses.
    zirvotest::VelmoradProcess service;
    std::unique_ptr<Serve> serve;

    void SetUp() override
    {
        serve = std::make_unique<Serve>(std::vector<std::string>{"0"});
        ASSERT_NE(serve->port, 0) << serve->text();
    }
    // The server ends cleanly on SIGTERM (a sanitizer's report would make it fail).
    void TearDown() override { EXPECT_EQ(serve->stop(), 0) << serve->text(); }

    // The local side: bus 1 of the default device (serve activated it).
    zirvo::CanBus localBus() { return zirvo::Device::find("0").device.canBus(1); }

    // Keeps received frames only and skips other kinds of record. At the bound it returns what it
    // has, so callers check the size before they index the result.
    static std::vector<ZIRVOX_CanRecord> readFrames(zirvo::CanQueue& queue, std::size_t count,
                                                    std::chrono::milliseconds bound = 10s)
    {
        std::vector<ZIRVOX_CanRecord> got;
        const auto deadline = Clock::now() + bound;
        // Short reads of 50 ms let the loop look at the deadline regularly even when the bus is
        // silent.
        while (got.size() < count && Clock::now() < deadline)
            for (const auto& r : queue.read(256, 50ms))
                if (r.kind == ZIRVOX_KIND_RX)
                    got.push_back(r);
        return got;
    }

    // The assertion inside ends this helper only, not the test that called it; a lost frame then
    // shows up in the caller's own checks.
    static void sendLocal(zirvo::CanBus bus, const Sample& s)
    {
        zirvo::FrameOptions options;
        options.extended = s.extended;
        ASSERT_EQ(bus.sendWaiting(zirvo::Frame(s.id, zirvo::Span<const uint8_t>(s.data.data(), s.data.size()), options),
                                  5s),
                  ZIRVO_OK);
    }
};

// Sends everything before it receives anything, with "sent" as the signal for the test to start
// its own frames. The flush is needed because Python buffers output to a pipe in blocks, and the
// test would wait for a line still held back.
const char* kPythonBothWays = R"(
import can, sys
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="zirvo0.0")
samples = [(0x000, False, b""), (0x7FF, False, b"\x11"), (0x123, False, bytes.fromhex("DEADBEEF")),
           (0x00000001, True, bytes(range(8))), (0x1ABCDEF, True, bytes.fromhex("AA550F")), (0x1FFFFFFF, True, b"")]
for i, e, d in samples:
    bus.send(can.Message(arbitration_id=i, is_extended_id=e, data=d))
print("sent", flush=True)
for _ in samples:
    m = bus.recv(10)
    print("got %X %d %s" % (m.arbitration_id, m.dlc, m.data.hex().upper()), flush=True)
bus.shutdown()
)";

TEST_F(ServeTest, PythonCanFramesBothWaysKeepIdentifiersLengthsAndData)
{
    auto bus = localBus();
    // Opened before the client starts, so that its first frame already finds a listener.
    auto queue = bus.openQueue();
    Python python(kPythonBothWays, serve->port);
    ASSERT_TRUE(python.says("sent")) << python.text;
    const auto got = readFrames(queue, kSamples.size());
    ASSERT_EQ(got.size(), kSamples.size()) << python.text;
    for (std::size_t i = 0; i < kSamples.size(); ++i) {
        // Comparing by index checks the order of the frames along with their contents.
        EXPECT_EQ(got[i].id, kSamples[i].id) << i;
        // The client writes identifiers without leading zeros: a small
        // 29-bit identifier arrives as an 11-bit one (its number is kept).
        if (kSamples[i].id > 0x7FF) {
            // Of the samples only 0x1ABCDEF and 0x1FFFFFFF get here; 0x00000001 is extended in the
            // list but below the limit.
            EXPECT_NE(got[i].flags & ZIRVOX_FLAG_EXTENDED, 0) << i;
        }
        EXPECT_EQ(std::vector<uint8_t>(got[i].data, got[i].data + got[i].length), kSamples[i].data) << i;
    }
    for (const auto& s : kSamples)
        sendLocal(bus, s);
    ASSERT_EQ(python.finish(), 0) << python.text;
    // Rebuilds the script's lines exactly, for example "got 123 4 DEADBEEF". An empty payload
    // leaves a trailing space, "got 0 0 ", on both sides. Searching for the whole block at once
    // demands all frames, in order, with nothing between them.
    std::ostringstream expected;
    for (const auto& s : kSamples) {
        char line[64];
        std::snprintf(line, sizeof line, "got %X %zu ", s.id, s.data.size());
        expected << line;
        for (auto b : s.data) {
            std::snprintf(line, sizeof line, "%02X", b);
            expected << line;
        }
        expected << "\n";
    }
    EXPECT_NE(python.text.find(expected.str()), std::string::npos) << python.text;
}

// The notifier feeds both the logger and the list. It is stopped before the logger, so that
// nothing is still being delivered when the log is closed and then read. The wait ends at 20
// frames, the number the test sends.
const char* kPythonNotifierLoggerPeriodic = R"(
import can, sys, time, tempfile, os
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="zirvo0.0")
path = os.path.join(tempfile.mkdtemp(), "can.log")
logger = can.Logger(path)
got = []
notifier = can.Notifier(bus, [logger, got.append])
task = bus.send_periodic(can.Message(arbitration_id=0x321, is_extended_id=False, data=b"\x01\x02"), 0.02)
print("periodic", flush=True)
deadline = time.time() + 20
while len(got) < 20 and time.time() < deadline:
    time.sleep(0.05)
task.stop()
notifier.stop()
logger.stop()
bus.shutdown()
text = open(path).read()
print("notified", len(got), "logged", text.count("456#"), flush=True)
)";

TEST_F(ServeTest, PythonCanNotifierLoggerAndSendPeriodic)
{
    auto bus = localBus();
    auto queue = bus.openQueue();
    Python python(kPythonNotifierLoggerPeriodic, serve->port);
    ASSERT_TRUE(python.says("periodic")) << python.text;
    // send_periodic: the local bus sees the frame again and again.
    const auto got = readFrames(queue, 5);
    ASSERT_EQ(got.size(), 5u) << python.text;
    for (const auto& r : got)
        EXPECT_EQ(r.id, 0x321u);
    // Safe to send only now: the script creates its notifier before it prints "periodic", so none
    // of these frames can come too early.
    for (int i = 0; i < 20; ++i)
        sendLocal(bus, Sample{0x456, false, {static_cast<uint8_t>(i)}});
    ASSERT_EQ(python.finish(), 0) << python.text;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(python.text, match, std::regex(R"(notified (\d+) logged (\d+))"))) << python.text;
    // Exactly 20 although the client's own 0x321 frames kept running: they are not handed back to
    // the client that sent them, or they would be counted here.
    EXPECT_EQ(std::stoi(match[1]), 20) << python.text;
    EXPECT_EQ(std::stoi(match[2]), 20) << python.text;
}

// The times of the frames of one identifier, from the device's time stamps (µs).
std::vector<uint64_t> timesOf(const std::vector<ZIRVOX_CanRecord>& records, uint32_t id)
{
    std::vector<uint64_t> times;
    for (const auto& r : records)
        if (r.id == id)
            times.push_back(r.deviceTime);
    return times;
}

TEST_F(ServeTest, BcmCyclicFramesAddUpdateDeleteOnDeviceSlotsAndTheServerTimer)
{
    auto bus = localBus();
    auto queue = bus.openQueue();
    Raw client(serve->port);
    ASSERT_TRUE(client.expect("< hi >"));
    // 0x100 every 20 ms (a whole number of ms: a device slot), 0x200 every 25.5 ms (the server's timer).
    client.send("< open zirvo0.0 >< add 0 20000 100 2 1 2 >< add 0 25500 200 1 AA >");
    ASSERT_TRUE(client.expect("< ok >"));
    // At 20 and 25.5 ms, 30 frames take roughly 340 ms and split into about 17 of 0x100 and 13 of
    // 0x200, enough for an average of each.
    auto got = readFrames(queue, 30, 20s);
    client.send("< update 100 2 3 4 >< update 200 1 BB >");
    // Time for the updated payloads to go out, about 15 and 11 frames, before the delete.
    std::this_thread::sleep_for(300ms);
    client.send("< delete 100 >< delete 200 >");
    // Frames already under way when the delete was sent may still arrive. They are drained into
    // `got` below, so that the silence checked afterwards is not disturbed by them.
    std::this_thread::sleep_for(300ms);
    for (const auto& r : queue.read(4096, 0ms))
        got.push_back(r);
    const auto idleFrom = got.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(timesOf(queue.read(4096, 0ms), 0x100).empty()) << "0x100 still runs after delete";
    (void)idleFrom;

    // The last value of each tuple is the first data byte after the update.
    for (const auto& [id, period, newByte] : {std::tuple{0x100u, 20000u, 3u}, std::tuple{0x200u, 25500u, 0xBBu}}) {
        const auto times = timesOf(got, id);
        // Also guards the division below, which needs at least two time stamps.
        ASSERT_GE(times.size(), 10u) << std::hex << id;
        // The average period on the device's clock is the asked one.
        const double average = double(times.back() - times.front()) / double(times.size() - 1);
        // 15 percent allows 17000 to 23000 µs for 0x100 and 21675 to 29325 µs for 0x200. The span
        // is divided by the number of gaps, one less than the frames: 11 frames over 200000 µs
        // give 20000.
        EXPECT_NEAR(average, period, period * 0.15) << std::hex << id;
        bool updated = false;
        for (const auto& r : got)
            updated = updated || (r.id == id && r.data[0] == newByte);
        EXPECT_TRUE(updated) << std::hex << id;
    }
    // Accepted add, update and delete commands are not answered, so after the one "< ok >" for the
    // open nothing may have arrived, errors included.
    EXPECT_TRUE(client.messagesFor(100ms).empty());
}

TEST_F(ServeTest, BcmFilterAndSubscribeThrottleToTheirInterval)
{
    auto bus = localBus();
    Raw client(serve->port);
    ASSERT_TRUE(client.expect("< hi >"));
    // 0x10: every frame, at most one a second. 0x20: only changes of the
    // first byte's low nibble. 0x30: not asked for.
    client.send("< open zirvo0.0 >< subscribe 1 0 10 >< filter 0 0 20 1 0F >");
    ASSERT_TRUE(client.expect("< ok >"));
    // The two subscriptions give no reply of their own. Commands are handled in order, so the echo
    // coming back shows that both are in force before the first frame is sent.
    client.send("< echo >");
    ASSERT_TRUE(client.expect("< echo >"));
    for (int i = 0; i < 10; ++i) {
        sendLocal(bus, Sample{0x10, false, {static_cast<uint8_t>(i)}});
        sendLocal(bus, Sample{0x30, false, {}});
    }
    // Under the mask 0F these read 1, 1, 1, 2, 2, 3. A frame passes when that value differs from
    // the one before, which leaves 01, 02 and 13.
    for (uint8_t value : {0x01, 0x11, 0x21, 0x02, 0x02, 0x13})
        sendLocal(bus, Sample{0x20, false, {value}});
    // Longer than the one-second interval, so that the held frame is seen, but shorter than two.
    const auto messages = client.messagesFor(1500ms);
    std::vector<std::string> of10, of20;
    for (const auto& m : messages) {
        EXPECT_EQ(m.find("< frame 030"), std::string::npos) << m;
        if (m.rfind("< frame 010 ", 0) == 0)
            of10.push_back(m);
        // The last four characters hold the only data byte and the end of the message, such as "02
        // >"; the time stamp before them is not predictable.
        if (m.rfind("< frame 020 ", 0) == 0)
            of20.push_back(m.substr(m.size() - 4));
    }
    // The first frame at once, the last one held to the interval's end, the rest dropped.
    ASSERT_EQ(of10.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_NE(of10[0].find(" 00 >"), std::string::npos) << of10[0];
    EXPECT_NE(of10[1].find(" 09 >"), std::string::npos) << of10[1];
    EXPECT_EQ(of20, (std::vector<std::string>{"01 >", "02 >", "13 >"}));

    client.send("< unsubscribe 10 >");
    sendLocal(bus, Sample{0x10, false, {0x77}});
    for (const auto& m : client.messagesFor(400ms))
        EXPECT_EQ(m.find("< frame 010"), std::string::npos) << m;
}

TEST_F(ServeTest, ControlModeSendsStatisticsOfTheBus)
{
    auto bus = localBus();
    Raw client(serve->port);
    ASSERT_TRUE(client.expect("< hi >"));
    client.send("< open zirvo0.0 >< controlmode >< statistics 100 >");
    // One reply for the open and one for the control mode; the statistics command has none.
    ASSERT_TRUE(client.expect("< ok >< ok >"));
    for (int i = 0; i < 5; ++i)
        sendLocal(bus, Sample{0x55, false, {1, 2, 3}});
    std::regex stat(R"(< stat (\d+) (\d+) (\d+) (\d+) >)");
    bool seen = false;
    const auto deadline = Clock::now() + 10s;
    while (!seen && Clock::now() < deadline)
        for (const auto& m : client.messagesFor(150ms)) {
            std::smatch match;
            // In this mode nothing but statistics may arrive, so a frame message here is a
            // failure.
            ASSERT_TRUE(std::regex_match(m, match, stat)) << m;
            // Five frames of three bytes: 15 in the first number, 5 in the second. Reports made
            // while the frames are still being sent show smaller totals and are passed over.
            seen = seen || (match[1] == "15" && match[2] == "5");
        }
    EXPECT_TRUE(seen);
    client.send("< statistics 0 >");
    // Takes what was already on its way when the statistics were switched off. The next 300 ms
    // would hold about three reports at the old interval.
    client.messagesFor(150ms);
    EXPECT_TRUE(client.messagesFor(300ms).empty());
}

TEST_F(ServeTest, MalformedCommandsGetAnErrorAndTheConnectionGoesOn)
{
    Raw client(serve->port);
    ASSERT_TRUE(client.expect("< hi >"));
    client.send("< send 123 1 11 >"); // before open
    ASSERT_TRUE(client.expect("< error open a bus first"));
    client.send("< open zirvo0.0 >");
    ASSERT_TRUE(client.expect("< ok >"));
    // Covers missing and surplus arguments, a length above 8 or not matching the data, identifiers
    // too long or not hexadecimal, a zero interval, jobs that do not exist, an empty message and
    // bytes outside any brackets. Each is answered before the next is sent.
    for (const char* bad : {"< send >", "< send 123 >", "< send 123 9 >", "< send 123 2 11 >",
                            "< send 123456789 0 >", "< send XYZ 0 >", "< send 123 1 111 >", "< add 0 0 123 0 >",
                            "< add x 1 123 0 >", "< update 777 0 >", "< delete 777 >", "< subscribe 0 >",
                            "< filter 0 0 1 2 FF >", "< nonsense >", "<>", "\x01\xff junk ", "< rawmode extra >"}) {
        client.send(bad);
        EXPECT_TRUE(client.expect("< error ", 5s)) << bad;
    }
    // An ordinary command still works after all the errors, on the same connection.
    client.send("< echo >");
    EXPECT_TRUE(client.expect("< echo >"));

    // A message longer than any command closes the connection.
    Raw flood(serve->port);
    ASSERT_TRUE(flood.expect("< hi >"));
    // The second message has no closing '>', so the server can never complete it and has to give
    // up on its length alone.
    flood.send("< open zirvo0.0 >< send " + std::string(9000, '1'));
    EXPECT_TRUE(flood.expect("< error message too long >"));
    EXPECT_TRUE(flood.closedBy(5s));

    // An unknown bus: an error, then the server closes.
    Raw unknown(serve->port);
    ASSERT_TRUE(unknown.expect("< hi >"));
    unknown.send("< open can9 >");
    EXPECT_TRUE(unknown.expect("< error could not open bus 'can9'"));
    EXPECT_TRUE(unknown.closedBy(5s));
}

TEST_F(ServeTest, ASlowClientDropsAndIsCountedWhileOthersReceiveEverything)
{
    // Stops the fixture's server before the next one starts. Assigning alone would start the new
    // one while the old one still runs.
    serve.reset();
    serve = std::make_unique<Serve>(std::vector<std::string>{"0", "--queue-bytes", "65536"});
    auto bus = localBus();
    auto stuck = std::make_unique<Raw>(serve->port, "127.0.0.1", 2048);
    Raw reader(serve->port);
    ASSERT_TRUE(stuck->expect("< hi >"));
    ASSERT_TRUE(reader.expect("< hi >"));
    // The stuck client never reads again: its socket buffers fill, then its queue.
    stuck->send("< open zirvo0.0 >< rawmode >");
    reader.send("< open zirvo0.0 >< rawmode >");
    // The reader must be in raw mode before the first frame, since the test counts every single
    // one.
    ASSERT_TRUE(reader.expect("< ok >< ok >"));
    constexpr int kFrames = 12000; // more than the stuck client's buffers hold
    // The sender keeps at most 500 frames ahead of the reader, so that only
    // the stuck client falls behind, however loaded the machine is.
    std::atomic<int> received{0};
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            // At i = 500 the sender waits until one frame was received, as 500 - 0 is not below
            // 500 but 500 - 1 is. After 30 s it sends anyway, so a stalled reader ends in a failed
            // count and not in an endless wait.
            zirvotest::waitFor([&] { return i - received.load() < 500; }, 30s, 1ms);
            sendLocal(bus, Sample{0x42, false, {uint8_t(i), uint8_t(i >> 8), 0, 0, 0, 0, 0, 0}});
        }
    });
    const auto deadline = Clock::now() + 60s;
    // Both replies were taken above, so each message counted here is a frame.
    while (received < kFrames && Clock::now() < deadline)
        received += static_cast<int>(reader.messagesFor(20ms).size());
    // Joined before any check, because the thread uses local variables of this test.
    sender.join();
    EXPECT_EQ(received, kFrames);
    // Its drops are counted: the server says how many when it goes.
    stuck.reset();
    // The count is reported when the client leaves, so the message is looked for only after its
    // socket was closed.
    EXPECT_TRUE(serve->says("messages dropped (it did not read fast enough)")) << serve->text();
}

TEST_F(ServeTest, AThousandConnectionsAndClientsOutsideAllow)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A thousand sockets can exceed the usual soft limit. It is raised to 4096 at most, never
    // above the hard limit and never lowered: a soft limit of 1024 under a large hard one becomes
    // 4096.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &limit);
    {
        // The clients live in a block of their own, so that all are closed at its end and their
        // places are free for the connection that follows.
        std::vector<std::unique_ptr<Raw>> clients;
        for (int i = 0; i < 1000; ++i)
            clients.push_back(std::make_unique<Raw>(serve->port));
        // The first 32 are served; the rest are told and closed.
        int served = 0, refused = 0;
        // All connections are open before the first is read, so the places are contested by the
        // whole thousand. A greeting as first message means served.
        for (auto& c : clients) {
            const auto m = c->messagesFor(20ms);
            if (!m.empty() && m[0] == "< hi >")
                ++served;
            else if (c->closedBy(5s))
                ++refused;
        }
        EXPECT_EQ(served, 32);
        EXPECT_EQ(refused, 1000 - 32);
    }
    Raw after(serve->port);
    ASSERT_TRUE(after.expect("< hi >"));
    after.send("< open zirvo0.0 >< echo >");
    EXPECT_TRUE(after.expect("< ok > < echo >"));

    Serve limited({"0", "--allow", "127.0.0.2/32"});
    Raw outside(limited.port, "127.0.0.1");
    EXPECT_TRUE(outside.closedBy(5s));
    // The text ends at the colon because the client's source port is chosen by the kernel.
    EXPECT_TRUE(limited.says("refused 127.0.0.1:"));
    Raw inside(limited.port, "127.0.0.2");
    EXPECT_TRUE(inside.expect("< hi >"));
}

// Restarts, with and without a client's sends reaching the new service
// before the server noticed the restart.
class ServeRestartTest : public ServeTest, public ::testing::WithParamInterface<bool> { };

TEST_P(ServeRestartTest, ClientsReceiveAgainAfterTheServiceIsKilledAndRestarted)
{
    // False waits until the server has noticed the loss before the service returns; true restarts
    // at once and sends 20 frames over at least 200 ms. Whether those frames arrive is not
    // checked, only that the server recovers.
    const bool sendingMeanwhile = GetParam();
    Raw client(serve->port);
    ASSERT_TRUE(client.expect("< hi >"));
    client.send("< open zirvo0.0 >< rawmode >");
    ASSERT_TRUE(client.expect("< ok >< ok >"));
    service.killHard();
    if (!sendingMeanwhile) {
        ASSERT_TRUE(serve->says("lost")) << serve->text();
    }
    service.restart();
    for (int i = 0; sendingMeanwhile && i < 20; ++i) {
        client.send("< send 97 1 2 >");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(serve->says("zirvo0.0 is back")) << serve->text();
    // Looked up anew, after the restart, instead of using a handle from before it.
    auto bus = localBus();
    bus.activate();
    sendLocal(bus, Sample{0x99, false, {0x01}});
    // The client sent no new open or rawmode: its connection and its mode must have outlived the
    // restart.
    EXPECT_TRUE(client.expect("< frame 099 ")) << serve->text();
    // And the other way.
    auto queue = bus.openQueue();
    client.send("< send 98 1 2 >");
    const auto got = readFrames(queue, 1);
    ASSERT_EQ(got.size(), 1u);
    // A different identifier from the 0x97 sent during the restart, so a late one of those cannot
    // be taken for this frame.
    EXPECT_EQ(got[0].id, 0x98u);
}

INSTANTIATE_TEST_SUITE_P(Serve, ServeRestartTest, ::testing::Bool());

} // namespace

namespace {

// Two uppercase digits per byte without separators, so 7 becomes "07"; the checks compare against
// this text literally.
std::string hexOf(const std::vector<uint8_t>& bytes)
{
    std::string hex;
    for (auto b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

TEST_F(ServeTest, IsoTpModeCarriesAWholeMessageBothWays)
{
    // The local peer: a DoCAN channel on bus 1, 7E8 → 7E0.
    const auto found = zirvo::Device::find("0");
    ZIRVOX_DoCanSettings settings{};
    // Mirror image of the client's "isotpconf 7E0 7E8": what one side sends on, the other receives
    // on.
    settings.source = 0x7E8;
    settings.destination = 0x7E0;
    settings.padding = 0xCC;
    settings.direction = ZIRVOX_DOCAN_BOTH;
    auto channel = found.device.doCanBus(1).open(settings);
    auto outcomes = channel.openQueue();

    Raw client(serve->port);
    ASSERT_TRUE(client.expect("< hi >"));
    client.send("< open zirvo0.0 >< isotpmode >< sendpdu 01 >");
    ASSERT_TRUE(client.expect("< ok >< ok >"));
    // A PDU before any isotpconf is refused, but the connection stays usable, as the next command
    // shows.
    EXPECT_TRUE(client.expect("< error sendpdu: no channel"));
    client.send("< isotpconf 7E0 7E8 4 0 0 >");
    ASSERT_TRUE(client.expect("< ok >"));

    // 4095 bytes is the most the 12-bit length of a classic ISO-TP first frame can express, so the
    // transfer needs hundreds of consecutive frames.
    std::vector<uint8_t> message(4095);
    // The pattern repeats only after 256 bytes, so a lost or swapped frame of 7 bytes changes the
    // result.
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 7);
    client.send("< sendpdu " + hexOf(message) + " >");
    std::optional<zirvo::DoCanOutcome> outcome;
    const auto deadline = Clock::now() + 20s;
    // Outcomes other than a received message are passed over until one arrives or the time is up.
    while (Clock::now() < deadline && !(outcome && outcome->received()))
        outcome = outcomes.next(100ms);
    ASSERT_TRUE(outcome && outcome->received());
    EXPECT_EQ(outcome->data, message);

    // Reversed, so that the answer cannot be confused with the message the client itself sent.
    std::reverse(message.begin(), message.end());
    channel.send(zirvo::Span<const uint8_t>(message.data(), message.size()));
    EXPECT_TRUE(client.expect(" " + hexOf(message) + " >", 20s));
}

} // namespace

namespace {

// The beacon, on loopback only: a server on 127.0.0.1 announces itself to 127.0.0.1:42000.
TEST_F(ServeTest, BeaconAnnouncesTheServerAndItsBuses)
{
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(42000);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // Bound before the server starts, since a datagram sent to a port without a listener is lost.
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    Serve beaconing({"0", "--beacon"});
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char datagram[2048] = {};
    const ssize_t n = ::recv(udp, datagram, sizeof datagram - 1, 0);
    ::close(udp);
    ASSERT_GT(n, 0);
    const std::string text(datagram, static_cast<std::size_t>(n));
    // The whole datagram must match, with both buses in order; only the name is left open, and the
    // port is compared below.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(<CANBeacon name="[^"]*" type="adapter" description="zirvo serve">)"
                                                  R"(<URL>can://127\.0\.0\.1:(\d+)</URL><Bus name="zirvo0\.0"/>)"
                                                  R"(<Bus name="zirvo0\.1"/></CANBeacon>)")))
        << text;
    // The closing "<" keeps a port from matching as the beginning of a longer number.
    EXPECT_NE(text.find("can://127.0.0.1:" + std::to_string(beaconing.port) + "<"), std::string::npos) << text;
}

} // namespace
