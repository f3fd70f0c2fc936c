// End-to-end: what the service does with clients that hold on to its
// resources (never read, hold half a request, exhaust its descriptors), and
// `velmorad ctl` against services that do not answer or are not ours.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childoutput.h"
#include "rawclient.h"
#include "velmorad_process.h"

using namespace servicetest;
using zirvotest::ChildWithOutput;
using zirvotest::OutputEnd;
using zirvotest::readOutput;
using zirvotest::spawnWithOutput;
using zirvotest::VelmoradProcess;

namespace {

const std::string kCard = "io.zirvo.ZV-4100000123";
constexpr size_t kBlock = 64 * 1024;

// `count` PROP commands of kBlock bytes on bus 0, in one piece; the bus
// answers each with its bytes (12 + kBlock bytes per answer).
Bytes propCommands(size_t count, uint8_t first)
{
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        const Bytes header = req(14, 4);
        b.insert(b.end(), header.begin(), header.end());
        le32(b, 0);
        le32(b, kBlock);
        b.push_back(first);
        b.insert(b.end(), kBlock - 1, static_cast<uint8_t>(i));
    }
    return b;
}

// Reads `count` answers to propCommands(count, first) and checks each whole.
void expectPropAnswers(RawClient& c, size_t count, uint8_t first)
{
    for (size_t i = 0; i < count; ++i) {
        const Bytes a = c.read(12 + kBlock, std::chrono::seconds(30));
        ASSERT_EQ(a.size(), 12 + kBlock) << "answer " << i;
        ASSERT_EQ(Bytes(a.begin(), a.begin() + 4), bytes({14, 4, 0, 0})) << "answer " << i;
        ASSERT_EQ(u32At(a, 8), kBlock);
        ASSERT_EQ(a[12], static_cast<uint8_t>(first + 0x40));
        ASSERT_EQ(a.back(), static_cast<uint8_t>(i));
    }
}

// The `counters` line as numbers.
std::map<std::string, uint64_t> parseCounters(const std::string& line)
{
    std::map<std::string, uint64_t> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
        }
    }
    return out;
}

std::map<std::string, uint64_t> counters(const VelmoradProcess& service)
{
    return parseCounters(service.control("counters"));
}

// One control line over a connection the test keeps open.
std::string ask(RawClient& control, const std::string& line)
{
    if (!control.send(Bytes(line.begin(), line.end())) || !control.send(bytes({'\n'}))) {
        return "error send";
    }
    std::string reply;
    while (true) {
        const Bytes b = control.read(1, std::chrono::seconds(30));
        if (b.empty()) {
            return "error no reply";
        }
        if (b[0] == '\n') {
            return reply;
        }
        reply.push_back(static_cast<char>(b[0]));
    }
}

// Runs `velmorad ctl` with the arguments; its exit status and what it wrote
// on stdout and stderr. A ctl that does not end within a generous bound is
// killed and reported as status -1.
struct CtlResult {
    int status = -1;
    std::string output;
};

CtlResult runCtl(std::vector<std::string> args)
{
    args.insert(args.begin(), {VelmoradProcess::binary(), "ctl"});
    CtlResult result;
    ChildWithOutput child;
    try {
        child = spawnWithOutput(args, true);
    } catch (const std::runtime_error&) {
        return result;
    }
    const bool ended = readOutput(child.output, result.output,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                  nullptr) == OutputEnd::Closed;
    ::close(child.output);
    if (!ended) {
        ::kill(child.pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    result.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A socket bound at `path`, not yet listening.
int boundSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return -1;
    }
    return fd;
}

size_t openDescriptors(pid_t pid)
{
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------- memory

TEST(ServiceMemoryBudget, LargestBacklogIsCutAndTheOthersKeepWorking)
{
    constexpr size_t kBudget = 8u << 20;
    VelmoradProcess service("", {"--memory-budget", std::to_string(kBudget)});
    RawClient setup(service.pipe(kCard));
    ASSERT_TRUE(setup.send(req(14, 1, {0})));
    ASSERT_EQ(setup.readCardAnswer(0), bytes({14, 1, 0, 0}));

    // Two clients pipeline 1.5 MiB of answers each and do not read yet.
    RawClient a(service.pipe(kCard));
    RawClient b(service.pipe(kCard));
    ASSERT_TRUE(a.send(propCommands(24, 0x10)));
    ASSERT_TRUE(b.send(propCommands(24, 0x20)));
    ASSERT_TRUE(zirvotest::waitFor([&] { return counters(service)["answers"] >= 49; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(20)));
    // A third asks for far more than the budget and never reads.
    RawClient greedy(service.pipe(kCard));
    greedy.send(propCommands(200, 0x30)); // fails once the service has cut it
    EXPECT_TRUE(greedy.closedByPeer(std::chrono::seconds(60)));

    const auto k = counters(service);
    EXPECT_EQ(k.at("budgetCuts"), 1u);
    EXPECT_LE(k.at("queuedPeak"), kBudget);
    EXPECT_GT(k.at("queuedPeak"), kBudget / 2);
    // The others lost nothing and go on.
    expectPropAnswers(a, 24, 0x10);
    expectPropAnswers(b, 24, 0x20);
    ASSERT_TRUE(a.send(propCommands(1, 0x11)));
    expectPropAnswers(a, 1, 0x11);
    ASSERT_TRUE(setup.send(req(4, 0)));
    EXPECT_EQ(setup.readCardAnswer(1), bytes({4, 0, 0, 0, 2}));
}

// The budget counts what the queues allocate, so the service's peak resident
// memory stays within the budget over its own base: 4 clients pipeline master
// requests (87-byte answers to 6-byte requests) and never read.
TEST(ServiceMemoryBudget, PeakResidentMemoryStaysWithinTheBudget)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own memory hides the service's";
#endif
    constexpr size_t kBudget = 32u << 20;
    VelmoradProcess service("", {"--memory-budget", std::to_string(kBudget)});
    auto peak = [&service] {
        std::ifstream status("/proc/" + std::to_string(service.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stoull(line.substr(6)) * 1024;
            }
        }
        return 0ull;
    };
    const uint64_t base = peak();
    Bytes requests;
    for (int i = 0; i < 500'000; ++i) {
        requests.insert(requests.end(), {6, 0, 2, 0, 4, 0}); // DeviceList, version 2
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            RawClient c(service.pipe("io.zirvo.muxdll.service"));
            c.send(bytes({0x57, 0x19}));
            c.read(6);
            c.send(bytes({0x57, 0x19, 2, 0}));
            c.read(4);
            c.send(requests); // fails once the service has cut it
            EXPECT_TRUE(c.closedByPeer(std::chrono::seconds(60)));
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_GE(counters(service).at("budgetCuts"), 3u);
    EXPECT_LE(peak(), base + kBudget + (4u << 20)) << "base " << base;
}

TEST(ServiceMemoryBudget, HeldAnswersAndWaitingControlLinesCount)
{
    constexpr size_t kBudget = 4u << 20;
    VelmoradProcess service("", {"--memory-budget", std::to_string(kBudget)});
    RawClient setup(service.pipe(kCard));
    ASSERT_TRUE(setup.send(req(14, 1, {0})));
    ASSERT_EQ(setup.readCardAnswer(0), bytes({14, 1, 0, 0}));

    // Answers held back by a delay fault, never released in the test's time.
    ASSERT_EQ(service.control("delay ZV-4100 000123 600000 1000"), "ok");
    RawClient held(service.pipe(kCard));
    held.send(propCommands(100, 0x10));
    EXPECT_TRUE(held.closedByPeer(std::chrono::seconds(60)));
    EXPECT_EQ(counters(service).at("budgetCuts"), 1u);

    // Control lines that wait behind a flood, which waits for an events
    // reader that never reads.
    RawClient events(service.pipe(kCard + ".events"));
    RawClient control(service.pipe("velmora.control"));
    const std::string flood = "flood ZV-4100 000123 0 100000000\n";
    ASSERT_TRUE(control.send(Bytes(flood.begin(), flood.end())));
    ASSERT_TRUE(zirvotest::waitFor([&] { return counters(service)["events"] > 10000; }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(20)));
    std::string lines;
    while (lines.size() < kBudget + kBlock) {
        lines += "list\n";
    }
    control.send(Bytes(lines.begin(), lines.end()));
    EXPECT_TRUE(control.closedByPeer(std::chrono::seconds(60)));

    const auto k = counters(service);
    EXPECT_EQ(k.at("budgetCuts"), 2u);
    EXPECT_LE(k.at("queuedPeak"), kBudget);
}

// ---------------------------------------------------------------- descriptors and half requests

TEST(ServiceDescriptors, ListenersRestWhenDescriptorsRunOutAndRecover)
{
    VelmoradProcess service;
    RawClient control(service.pipe("velmora.control"));
    ASSERT_EQ(ask(control, "list").rfind("ok 1", 0), 0u);

    // Room for two more connections.
    rlimit limit{};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = openDescriptors(service.pid()) + 2;
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<RawClient> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back(service.pipe(kCard));
        ASSERT_TRUE(clients.back().connected());
    }
    std::map<std::string, uint64_t> before;
    ASSERT_TRUE(zirvotest::waitFor(
        [&] { return (before = parseCounters(ask(control, "counters")))["acceptFailures"] > 0; },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));

    // While the backlog waits the service tries again now and then, not in
    // a loop: at most once per rest of 100 ms on its own clock.
    std::map<std::string, uint64_t> after;
    ASSERT_TRUE(zirvotest::waitFor(
        [&] {
            return (after = parseCounters(ask(control, "counters")))["acceptFailures"] >= before["acceptFailures"] + 5;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    EXPECT_LE(after["acceptFailures"] - before["acceptFailures"], (after["clock"] - before["clock"]) / 100'000 + 2);

    // It answers the connections it has...
    ASSERT_TRUE(clients[0].send(req(4, 0)));
    EXPECT_EQ(clients[0].readCardAnswer(1), bytes({4, 0, 0, 0, 2}));
    // ... and serves the waiting ones once descriptors are free again.
    clients[0].close();
    clients[1].close();
    ASSERT_TRUE(clients[2].send(req(4, 0)));
    EXPECT_EQ(clients[2].readCardAnswer(1), bytes({4, 0, 0, 0, 2}));
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    for (size_t i = 3; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].send(req(4, 0)));
        EXPECT_EQ(clients[i].readCardAnswer(1), bytes({4, 0, 0, 0, 2}));
    }
}

TEST(ServicePartialRequests, AreClosedAfterTheLimit)
{
    // Long enough that the test's own steps below always fit in it.
    VelmoradProcess service("", {"--request-timeout", "1500"});
    RawClient idle(service.pipe(kCard));
    RawClient halfCard(service.pipe(kCard));
    ASSERT_TRUE(halfCard.send(bytes({4, 32, 3, 0, 0})));
    RawClient halfMaster(service.pipe("io.zirvo.muxdll.service"));
    ASSERT_TRUE(halfMaster.send(bytes({0x57, 0x19, 0x57})));
    ASSERT_EQ(halfMaster.read(6), bytes({0x57, 0x19, 1, 0, 2, 0}));
    RawClient halfControl(service.pipe("velmora.control"));
    ASSERT_TRUE(halfControl.send(bytes({'l', 'i'})));

    EXPECT_TRUE(halfCard.closedByPeer(std::chrono::seconds(30)));
    EXPECT_TRUE(halfMaster.closedByPeer(std::chrono::seconds(30)));
    EXPECT_TRUE(halfControl.closedByPeer(std::chrono::seconds(30)));
    EXPECT_EQ(counters(service).at("partialCuts"), 3u);
    // A connection that holds nothing stays.
    ASSERT_TRUE(idle.send(req(4, 0)));
    EXPECT_EQ(idle.readCardAnswer(1), bytes({4, 0, 0, 0, 2}));

    // So does one that always holds the start of its next request, for many
    // times the limit, as long as it completes requests.
    const Bytes request = req(4, 0);
    ASSERT_TRUE(idle.send(Bytes(request.begin(), request.begin() + 2)));
    const uint64_t start = counters(service).at("clock");
    for (int i = 0; i < 1'000'000 && counters(service).at("clock") < start + 4'500'000; ++i) {
        Bytes next(request.begin() + 2, request.end());
        next.insert(next.end(), request.begin(), request.begin() + 2);
        ASSERT_TRUE(idle.send(next));
        ASSERT_EQ(idle.readCardAnswer(1), bytes({4, 0, 0, 0, 2})) << "after " << i << " requests";
    }
    EXPECT_EQ(counters(service).at("partialCuts"), 3u);
}

// ---------------------------------------------------------------- velmorad ctl

TEST(ServiceCtl, GivesUpOnASilentServiceWithinItsLimit)
{
    VelmoradProcess service;
    const CtlResult ok = runCtl({"--pipe-dir", service.pipeDir(), "list"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.output.rfind("ok 1 ZV-4100/000123/3", 0), 0u) << ok.output;

    // A control socket that takes connections and never answers.
    zirvotest::TempPipeDir silentDir;
    const int silent = boundSocket(silentDir.pipe("velmora.control"));
    ASSERT_GE(silent, 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    const CtlResult r = runCtl({"--pipe-dir", silentDir.path(), "--timeout", "0.3", "list"});
    ::close(silent);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no reply from " + silentDir.pipe("velmora.control") + " within 0.3 s"),
              std::string::npos)
        << r.output;

    const CtlResult bad = runCtl({"--pipe-dir", silentDir.path(), "--timeout", "nan", "list"});
    EXPECT_EQ(bad.status, 2);
}

TEST(ServiceCtl, RefusesAControlSocketOfAnotherUser)
{
    zirvotest::TempPipeDir dir;
    const int fd = boundSocket(dir.pipe("velmora.control"));
    ASSERT_GE(fd, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The peer's credentials are those of the process that listens: a child
    // that has become nobody, and answers every line with "ok".
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) {
            ::_exit(1);
        }
        (void)!::write(ready[1], "x", 1);
        while (true) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) {
                (void)!::write(c, "ok impostor\n", 12);
                ::close(c);
            }
        }
    }
    ::close(fd);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const CtlResult r = runCtl({"--pipe-dir", dir.path(), "list"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.find("impostor"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("a service of another user (uid 65534) answered"), std::string::npos) << r.output;
}
