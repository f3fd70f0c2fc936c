// The zirvo tool end to end: its messages and exit codes for bad input, and
// frames, periodic messages and device reports against a private velmorad.
#include "childoutput.h"
#include "testutil.h"
#include "velmorad_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the zirvo binary with stdout and stderr captured in files.
class Tool {
public:
    // `input`, when given, is the tool's stdin. With `pipeOut` stdout is a
    // pipe the test reads (outPipe()) instead of a file, so that a test can
    // be a slow reader or go away.
    explicit Tool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                  bool pipeOut = false)
    {
        char pattern[] = "/tmp/zirvo-tool-XXXXXX";
        m_dir = mkdtemp(pattern);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input) {
            std::ofstream(m_dir + "/in") << *input;
            posix_spawn_file_actions_addopen(&actions, 0, (m_dir + "/in").c_str(), O_RDONLY, 0);
        }
        int out[2] = {-1, -1};
        if (pipeOut && ::pipe2(out, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            m_outPipe = out[0];
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), ZIRVO_TOOL_PATH);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, ZIRVO_TOOL_PATH, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (out[1] >= 0)
            ::close(out[1]);
    }

    ~Tool()
    {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        closeOut();
        std::filesystem::remove_all(m_dir);
    }

    // The read end of stdout with `pipeOut`, else -1.
    int outPipe() const { return m_outPipe; }
    void closeOut()
    {
        if (m_outPipe >= 0)
            ::close(m_outPipe);
        m_outPipe = -1;
    }

    // Waits (bounded) for the exit; returns the exit code, or -1 when it did not end.
    int wait(std::chrono::milliseconds bound = 20s)
    {
        zirvotest::waitFor([&] { return finished(); }, bound, 5ms);
        return m_status ? *m_status : -1;
    }

    bool finished()
    {
        if (m_status)
            return true;
        int status = 0;
        if (m_pid <= 0) {
            m_status = -2;
        } else if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_status.has_value();
    }

    // Waits until stderr says the tool listens (dump and monitor print this
    // once their callbacks are registered or their queues open).
    bool listening()
    {
        return zirvotest::waitFor([&] { return err().find("(Ctrl-C to stop)") != std::string::npos || finished(); },
                                  20s, 5ms) &&
            err().find("(Ctrl-C to stop)") != std::string::npos;
    }

    // Ctrl-C.
    void interrupt() { signal(SIGINT); }

    void signal(int number)
    {
        if (m_pid > 0 && !finished())
            kill(m_pid, number);
    }

    std::string out() const { return readFile(m_dir + "/out"); }
    std::string err() const { return readFile(m_dir + "/err"); }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_outPipe = -1;
    std::optional<int> m_status;
};

// Runs the tool to its end.
struct Result {
    int code;
    std::string out;
    std::string err;
};
Result run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt)
{
    Tool tool(std::move(args), std::move(input));
    const int code = tool.wait();
    return {code, tool.out(), tool.err()};
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

struct BadInput {
    std::vector<std::string> args;
    int code;
    const char* message;
};

// Input errors are found before the service is asked, so no service is needed.
TEST(ToolCli, BadInputIsAUsageErrorNamingTheProblem)
{
    zirvotest::TempPipeDir empty;
    const BadInput cases[] = {
        {{"send", "0:0", "123#ABC"}, 2, "malformed frame '123#ABC': data 'ABC' has an odd number of hex digits"},
        {{"send", "0:0", "1234#11"}, 2, "malformed frame '1234#11'"},
        {{"send", "0:0", "123#112233445566778899"}, 2, "at most 8"},
        {{"send", "0", "123#11"}, 2, "names no bus"},
        {{"send", "0:x", "123#11"}, 2, "not a bus index"},
        {{"send", "/000123:1", "123#11"}, 2, "device '/000123' is not PRODUCT/SERIAL"},
        {{"send", "A/B/C:1", "123#11"}, 2, "device 'A/B/C' is not PRODUCT/SERIAL"},
        {{"send", "0:0"}, 2, "frame to send is missing"},
        {{"dump", "-f", "12G:7FF"}, 2, "hexadecimal ID and MASK"},
        {{"config", "0:0", "--speed", "fast"}, 2, "not a bit rate"},
        {{"config", "0:0", "--mode", "turbo"}, 2, "not normal (1), listen-only (2) or loopback (4)"},
        {{"gen", "0:0", "-I", "800"}, 2, "above 7FF"},
        {{"frobnicate"}, 2, "zirvo: unknown subcommand 'frobnicate' (subcommands: list, dump, send, gen, config, monitor, isotp-send, "
                            "isotp-recv, uds, top, serve)"},
        {{}, 2, "zirvo: a subcommand is required: list, dump, send, gen, config, monitor, isotp-send, isotp-recv, uds, top, serve"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Result result = run(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// Numbers out of their option's range are refused while the command line is
// parsed: a negative count used to wrap around into a count without end, nan
// and infinite times and rates ran forever. The values at the edges of each
// range pass (and then find no service).
TEST(ToolCli, NumbersOutOfRangeAreUsageErrorsNamingTheRange)
{
    zirvotest::TempPipeDir empty;
    const std::vector<std::string> isoSend = {"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "8"};
    const std::vector<std::string> isoRecv = {"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const BadInput cases[] = {
        {{"dump", "-n", "-1"}, 2, "zirvo: --count: '-1' is not a whole number of 0 or more"},
        {{"monitor", "-n", "-1"}, 2, "zirvo: --count: '-1' is not a whole number of 0 or more"},
        {{"gen", "0:0", "-n", "-1"}, 2, "zirvo: --count: '-1' is not a whole number of 0 or more"},
        {with(isoRecv, {"-n", "-1"}), 2, "zirvo: --count: '-1' is not a whole number of 1 or more"},
        {with(isoSend, {"-l", "-1"}), 2, "zirvo: --count: '-1' is not a whole number from 1 to 4294967295"},
        {{"dump", "-n", "1.5"}, 2, "zirvo: --count: '1.5' is not a whole number"},
        {{"dump", "-t", "nan"}, 2, "zirvo: --time: 'nan' is not a finite number from 0 to 1000000000"},
        {{"monitor", "-t", "inf"}, 2, "zirvo: --time: 'inf' is not a finite number from 0 to 1000000000"},
        {{"gen", "0:0", "-t", "1e300"}, 2, "zirvo: --time: '1e300' is not a finite number from 0 to 1000000000"},
        {with(isoRecv, {"-t", "nan"}), 2, "zirvo: --time: 'nan' is not a finite number from 0 to 1000000000"},
        {with(isoSend, {"-t", "inf"}), 2,
         "zirvo: --timeout: 'inf' is not a finite number above 0 and up to 1000000000"},
        {{"gen", "0:0", "-r", "nan"}, 2, "zirvo: --rate: 'nan' is not a finite number above 0 and up to 1000000000"},
        {{"gen", "0:0", "-r", "inf"}, 2, "zirvo: --rate: 'inf' is not a finite number above 0"},
        {{"gen", "0:0", "-r", "0"}, 2, "zirvo: --rate: '0' is not a finite number above 0"},
        {{"gen", "0:0", "-g", "-1"}, 2, "zirvo: --gap: '-1' is not a finite number from 0 to 1000000000000"},
        {{"gen", "0:0", "-g", "nan"}, 2, "zirvo: --gap: 'nan' is not a finite number from 0"},
        {with(isoSend, {"-g", "-1"}), 2, "zirvo: --gap: '-1' is not a whole number from 0 to 1000000000000000"},
        {{"send", "0:0", "123#11", "-p", "10", "--slot", "16"}, 2, "zirvo: --slot: '16' is not a whole number from 0 to 15"},
        {{"send", "0:0", "--stop", "16"}, 2, "zirvo: --stop: '16' is not a whole number from 0 to 15"},
        {{"send", "0:0", "--stop", "-1"}, 2, "zirvo: --stop: '-1' is not a whole number from 0 to 15"},
        {{"send", "0:0", "123#11", "-p", "-5"}, 2, "zirvo: --period: '-5' is not a whole number from 1 to 2147483647"},
        // The edges pass.
        {{"send", "0:0", "123#11", "-p", "1", "--slot", "15"}, 1, "zirvo: no service running"},
        {{"send", "0:0", "--stop", "0"}, 1, "zirvo: no service running"},
        {{"dump", "-n", "0", "-t", "0"}, 1, "zirvo: no service running"},
        {{"gen", "0:0", "-r", "0.5", "-g", "0", "-n", "18446744073709551615"}, 1, "zirvo: no service running"},
        {with(isoSend, {"-t", "0.001", "-l", "1"}), 1, "zirvo: no service running"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Result result = run(c.args);
        EXPECT_EQ(result.code, c.code) << result.err;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    }
}

struct BadIsoTpInput {
    std::vector<std::string> args;
    const char* input; // stdin, or null
    const char* message;
};

TEST(ToolCli, BadIsoTpInputIsAUsageError)
{
    zirvotest::TempPipeDir empty;
    const BadIsoTpInput cases[] = {
        {{"isotp-send", "0:0", "-s", "7G0", "-d", "7E8", "-D", "8"}, nullptr, "-s: identifier '7G0' is not hexadecimal"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "18DAF110", "-D", "8"}, nullptr, "both identifiers must be 11-bit or both 29-bit"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-L", "72:10", "-D", "8"}, nullptr, "TXDL must be 8, 12"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-L", "16:64", "-D", "8"}, nullptr, "TXDL 8 only"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "0"}, nullptr, "-D: the length must be 1 to 1048576"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "1048577"}, nullptr, "-D: the length"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8"}, "22 F1 9G\n", "stdin: '9G' is not hexadecimal"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8"}, "221\n", "odd number of hex digits"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8"}, " \n", "no message bytes"},
        {{"isotp-send", "0:0", "-d", "7E8", "-D", "8"}, nullptr, "--source is required"},
        {{"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-x", "F1:100", "-D", "8"}, nullptr, "-x: extended addressing"},
        {{"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-m", "80"}, nullptr, "-m: STmin '80'"},
        {{"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-b", "100"}, nullptr, "-b: block size '100'"},
        {{"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-p", ":"}, nullptr, "-p: padding ':' names no byte"},
        {{"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-n", "0"}, nullptr, "--count"},
        {{"isotp-recv", "0", "-s", "7E8", "-d", "7E0"}, nullptr, "names no bus"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const Result result =
            run(c.args, c.input ? std::optional<std::string>(c.input) : std::optional<std::string>(""));
        EXPECT_EQ(result.code, 2) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST(ToolCli, NoServiceIsARuntimeFailure)
{
    zirvotest::TempPipeDir empty;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"send", "0:0", "123#11"}, {"monitor", "-t", "1"}}) {
        const Result result = run(args);
        EXPECT_EQ(result.code, 1) << args[0];
        EXPECT_NE(result.err.find("zirvo: no service running"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(empty.path()), std::string::npos) << result.err;
    }
}

// The library refuses a service of another user (not root) as if there were
// none; the tool tells that case from an empty pipe directory.
TEST(ToolCli, ServiceOfAnotherUserIsNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "listening as another user needs root";
    constexpr uid_t kOther = 65534;
    zirvotest::TempPipeDir dir;
    const std::string path = dir.pipe("io.zirvo.muxdll.service");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the socket is bound as root, then handed to
        // the other user, who listens on it (the peer's credentials are the
        // listener's) until the test closes `release`.
        ::close(release[1]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::lchown(address.sun_path, kOther, kOther) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
            ::setresuid(kOther, kOther, kOther) != 0 || ::listen(fd, 16) != 0)
            ::_exit(1);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
            ::_exit(1);
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    Result result{};
    if (listening)
        result = run({"list"});
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(listening);
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("zirvo: no service running: a service of another user (uid 65534) answered at " + path),
              std::string::npos)
        << result.err;
}

class ToolWithService : public ::testing::Test {
protected:
    zirvotest::VelmoradProcess service;

    void configureBoth()
    {
        for (const char* bus : {"0:0", "0:1"}) {
            const Result result = run({"config", bus, "--speed", "500k", "--data-speed", "2M", "--activate"});
            ASSERT_EQ(result.code, 0) << result.err;
        }
    }
};

TEST_F(ToolWithService, ListShowsTheDeviceAndItsBuses)
{
    // The record's fields by what they hold; --raw by their names; --json both
    // names and values, machine-readable.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"list"},
         {"0: ZV-4100/000123", "    description  \"ZV-4100 virtual CAN FD interface\"", "    firmware     \"1.0.0\"",
          "    device text  \"10\"", "    number 1     65536 (0x00010000)", "    8-bit value  1",
          "    buses        CAN 2, DoCAN logical channels 8, PROP 1, Ethernet 1"}},
        {{"list", "--raw"},
         {"    text1    \"ZV-4100 virtual CAN FD interface\"", "    text4    \"1.0.0\"", "    text5    \"10\"",
          "    number1  65536 (0x00010000)", "    number2  0 (0x00000000)", "    byte1    1",
          "    buses    CAN 2, DoCAN logical channels 8, PROP 1, Ethernet 1"}},
        {{"list", "--json"},
         {"\"text1\": \"ZV-4100 virtual CAN FD interface\"", "\"text4\": \"1.0.0\"", "\"number1\": 65536",
          "\"byte1\": 1", "\"productNumber\": \"ZV-4100\"", "\"can\": 2", "\"docan\": 8"}},
    };
    for (const auto& c : cases) {
        const Result result = run(c.args);
        ASSERT_EQ(result.code, 0) << result.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(result.out.find(line), std::string::npos) << c.args.back() << ": " << line << "\n"
                                                                << result.out;
    }
    const Result json = run({"list", "--json"});
    EXPECT_EQ(json.out.front(), '[') << json.out;
    EXPECT_EQ(run({"list", "--json", "--raw"}).code, 2);
}

TEST_F(ToolWithService, UnknownDeviceAndBusOutOfRange)
{
    Result result = run({"send", "7:0", "123#11"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("unknown device '7'"), std::string::npos) << result.err;

    result = run({"send", "NOSUCH/1:0", "123#11"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("unknown device 'NOSUCH/1'"), std::string::npos) << result.err;

    result = run({"send", "0:5", "123#11"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("bus index 5 out of range"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("2 CAN buses (0-1)"), std::string::npos) << result.err;
}

TEST_F(ToolWithService, ConfigSetsAndShowsTheBus)
{
    Result result = run({"config", "0:0", "--speed", "250k", "--data-speed", "4M", "--activate"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("activated    yes"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("speed        250000 bit/s"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("data speed   4000000 bit/s"), std::string::npos) << result.out;

    result = run({"config", "0:0", "--deactivate"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.out.find("activated    no"), std::string::npos) << result.out;
}

TEST_F(ToolWithService, FramesCrossFromBus0ToBus1InLogForm)
{
    configureBoth();
    Tool dump({"dump", "0:1", "-L", "--rx-only", "--no-bus-events", "-n", "3", "-t", "20"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    for (const char* frame : {"123#DEADBEEF", "1F334455#", "18DAF110##1000102030405060708090A0B"}) {
        const Result sent = run({"send", "0:0", frame});
        ASSERT_EQ(sent.code, 0) << sent.err;
    }
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    const auto got = lines(dump.out());
    ASSERT_EQ(got.size(), 3u) << dump.out();
    const std::regex stamp(R"(^\(\d+\.\d{6}\) zirvo0\.1 (.*)$)");
    const char* expected[] = {"123#DEADBEEF", "1F334455#", "18DAF110##1000102030405060708090A0B"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(got[i], match, stamp)) << got[i];
        EXPECT_EQ(match[1].str(), expected[i]);
    }
}

TEST_F(ToolWithService, DefaultDumpShowsFlagsTxAndBusEvents)
{
    configureBoth();
    Tool dump({"dump", "0:0", "-n", "1", "-t", "20"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(run({"send", "0:0", "123##1AABBCC"}).code, 0);
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    // The sender sees its own frame confirmed (TX).
    EXPECT_TRUE(std::regex_search(dump.out(), std::regex(R"(zirvo0\.0  TX       123  FD BRS     \[03\]  AA BB CC)")))
        << dump.out();

    // Deactivating the other bus is reported on it as a bus-state event.
    Tool events({"dump", "0:1", "-t", "20"});
    ASSERT_TRUE(events.listening()) << events.err();
    ASSERT_EQ(run({"config", "0:1", "--deactivate", "-q"}).code, 0);
    EXPECT_TRUE(zirvotest::waitFor([&] { return events.out().find("BUS-STATE") != std::string::npos; }, 20s))
        << events.out();
}

// dump -w: a capture of both buses (one pcapng interface each) that tshark
// reads back frame by frame, bus errors and chip states as error frames.
TEST_F(ToolWithService, DumpWritesACaptureTsharkReads)
{
    std::string out;
    if (!zirvotest::runShell("command -v tshark >/dev/null", out))
        GTEST_SKIP() << "tshark (Debian) is not installed";
    configureBoth();
    const std::string capture = service.pipeDir() + "/bus.pcapng";
    Tool dump({"dump", "0", "-w", capture, "-n", "6", "-t", "20"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(service.control("buserror ZV-4100 000123 1 1"), "ok");
    ASSERT_EQ(service.control("chipstate ZV-4100 000123 1 1"), "ok");
    for (const char* frame : {"123#DEADBEEF", "1F334455#", "18DAF110##10102030405060708090A0B0C"}) {
        const Result sent = run({"send", "0:0", frame});
        ASSERT_EQ(sent.code, 0) << sent.err;
    }
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    EXPECT_EQ(dump.out(), "") << "nothing on stdout";
    EXPECT_NE(dump.err().find("records written to " + capture), std::string::npos) << dump.err();
    ASSERT_TRUE(zirvotest::runShell("tshark -r " + capture +
                                        " -T fields -E separator=, -e frame.interface_name -e can.id"
                                        " -e can.flags.xtd -e can.flags.err -e can.len -e canfd.flags.brs"
                                        " -e canfd.flags.esi -e data.data 2>/dev/null",
                                    out));
    // Each frame twice: the sender's confirmation (TX) and the other bus's
    // reception, in either order.
    std::vector<std::string> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 8u) << out;
    EXPECT_EQ(rows[0], "zirvo0.1,,,1,8,,,") << "the stuff error (protocol class)";
    EXPECT_EQ(rows[1], "zirvo0.1,,,1,8,,,") << "error passive (controller class)";
    std::sort(rows.begin() + 2, rows.end());
    const std::vector<std::string> frames(rows.begin() + 2, rows.end());
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "zirvo0.0,291,0,0,4,,,deadbeef",
                          "zirvo0.0,417001744,1,,12,1,0,0102030405060708090a0b0c",
                          "zirvo0.0,523453525,1,0,0,,,",
                          "zirvo0.1,291,0,0,4,,,deadbeef",
                          "zirvo0.1,417001744,1,,12,1,0,0102030405060708090a0b0c",
                          "zirvo0.1,523453525,1,0,0,,,",
                      }))
        << out;
    ASSERT_TRUE(zirvotest::runShell("tshark -r " + capture + " -T fields -E separator=, -e can.err.prot -e can.err.ctrl"
                                                             " -e can.err.prot.type.stuff -e can.err.ctrl.rx_passive -e can.err.ctrl.tx_passive -c 2 2>/dev/null",
                                    out));
    EXPECT_EQ(out, "1,0,1,,\n0,1,,1,1\n");

    const Result bad = run({"dump", "-w", service.pipeDir() + "/bus.txt", "-n", "1", "-t", "1"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("-w takes a file named .pcap or .pcapng"), std::string::npos) << bad.err;
}

TEST_F(ToolWithService, GenSendsTheRequestedFrames)
{
    configureBoth();
    Tool dump({"dump", "0:1", "-L", "--rx-only", "--no-bus-events", "-n", "20", "-t", "30"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    const Result gen = run({"gen", "0:0", "-n", "20", "-g", "0", "-I", "7AB", "-L", "2", "-D", "i"});
    ASSERT_EQ(gen.code, 0) << gen.err;
    EXPECT_NE(gen.out.find("sent 20 frames on zirvo0.0"), std::string::npos) << gen.out;
    ASSERT_EQ(dump.wait(30s), 0) << dump.err();
    const auto got = lines(dump.out());
    ASSERT_EQ(got.size(), 20u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        char expected[48];
        std::snprintf(expected, sizeof expected, " zirvo0.1 7AB#%02zX00", i);
        EXPECT_NE(got[i].find(expected), std::string::npos) << got[i];
    }
}

TEST_F(ToolWithService, PeriodicMessageRunsUntilStopped)
{
    configureBoth();
    Tool dump({"dump", "0:1", "--rx-only", "--no-bus-events", "-n", "3", "-t", "20"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(run({"send", "0:0", "321#0102", "--period", "20", "--slot", "2"}).code, 0);
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    EXPECT_EQ(lines(dump.out()).size(), 3u);
    Result config = run({"config", "0:0"});
    EXPECT_NE(config.out.find("periodic     1"), std::string::npos) << config.out;

    ASSERT_EQ(run({"send", "0:0", "--stop", "2"}).code, 0);
    config = run({"config", "0:0"});
    EXPECT_NE(config.out.find("periodic     0"), std::string::npos) << config.out;
}

TEST_F(ToolWithService, MonitorReportsArrivalAndRemoval)
{
    Tool monitor({"monitor", "-n", "2", "-t", "20"});
    ASSERT_TRUE(monitor.listening()) << monitor.err();
    EXPECT_EQ(service.control("plug ZV-7000 CLI42 2").rfind("ok", 0), 0u);
    ASSERT_TRUE(zirvotest::waitFor([&] { return monitor.out().find("arrival") != std::string::npos; }, 20s));
    const Result list = run({"list", "--brief"});
    EXPECT_NE(list.out.find("ZV-7000/CLI42"), std::string::npos) << list.out;
    EXPECT_EQ(service.control("unplug ZV-7000 CLI42").rfind("ok", 0), 0u);
    ASSERT_EQ(monitor.wait(), 0) << monitor.err();
    const auto got = lines(monitor.out());
    ASSERT_EQ(got.size(), 2u) << monitor.out();
    EXPECT_NE(got[0].find("arrival  ZV-7000/CLI42"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("removal  ZV-7000/CLI42"), std::string::npos) << got[1];
}

// A dump that activated its bus outlives a crash of the service: it says so,
// takes the bus up again when the service is back and prints the frames sent
// after the restart, each once. The second restart is quicker than the
// dump's once-a-second look at the service, which notices it all the same.
// Last, the service closes the device's pipes without stopping.
TEST_F(ToolWithService, DumpListensAgainAfterTheServiceIsKilledAndRestarted)
{
    ASSERT_EQ(run({"config", "0:0", "--activate", "-q"}).code, 0);
    Tool dump({"dump", "0:1", "-L", "--rx-only", "--no-bus-events", "--activate", "-t", "120"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(run({"send", "0:0", "123#01"}).code, 0);
    ASSERT_TRUE(zirvotest::waitFor([&] { return dump.out().find("123#01") != std::string::npos; }, 20s));

    auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    service.killHard();
    ASSERT_TRUE(zirvotest::waitFor(
        [&] { return dump.err().find("zirvo: the service stopped answering in " + service.pipeDir()) != std::string::npos; },
        20s))
        << dump.err();
    service.restart();
    ASSERT_TRUE(zirvotest::waitFor([&] { return count(dump.err(), "zirvo: dumping zirvo0.1 again") == 1; }, 20s))
        << dump.err();
    EXPECT_NE(dump.err().find("zirvo: the service answers again in " + service.pipeDir()), std::string::npos);
    EXPECT_NE(dump.err().find("zirvo: zirvo0.1 activated again"), std::string::npos) << dump.err();
    ASSERT_EQ(run({"config", "0:0", "--activate", "-q"}).code, 0);
    ASSERT_EQ(run({"send", "0:0", "123#02"}).code, 0);
    ASSERT_TRUE(zirvotest::waitFor([&] { return dump.out().find("123#02") != std::string::npos; }, 20s))
        << dump.out() << dump.err();

    service.killHard();
    service.restart();
    ASSERT_TRUE(zirvotest::waitFor([&] { return count(dump.err(), "zirvo: dumping zirvo0.1 again") == 2; }, 20s))
        << dump.err();
    ASSERT_EQ(run({"config", "0:0", "--activate", "-q"}).code, 0);
    ASSERT_EQ(run({"send", "0:0", "123#03"}).code, 0);
    ASSERT_TRUE(zirvotest::waitFor([&] { return dump.out().find("123#03") != std::string::npos; }, 20s))
        << dump.out() << dump.err();

    // The service closes the device's pipes and runs on: the dump's next
    // request opens them again. Frames sent before that are lost, so the
    // frame is sent until it is heard.
    ASSERT_EQ(service.control("close ZV-4100 000123").rfind("ok", 0), 0u);
    ASSERT_TRUE(zirvotest::waitFor(
        [&] { return run({"send", "0:0", "123#04"}).code == 0 && dump.out().find("123#04") != std::string::npos; },
        20s, 100ms))
        << dump.out() << dump.err();

    dump.interrupt();
    EXPECT_EQ(dump.wait(), 0) << dump.err();
    const auto got = lines(dump.out());
    ASSERT_GE(got.size(), 4u) << dump.out();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NE(got[i].find(" zirvo0.1 123#0" + std::to_string(std::min<std::size_t>(i + 1, 4))), std::string::npos)
            << got[i];
}

// A device removed and arriving again (as a SocketCAN interface deleted
// and added again does, at a new list index and with its bus inactive): a
// running dump finds it again by product and serial number, activates again
// what it activated, says so, and receives again.
TEST_F(ToolWithService, DumpFollowsADeviceRemovedAndArrivingAgain)
{
    ASSERT_EQ(service.control("plug ZV-9 42 2"), "ok plugged ZV-9 42");
    Tool dump({"dump", "ZV-4100/000123:1", "-L", "--rx-only", "--no-bus-events", "--activate", "-t", "120"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(run({"config", "0:0", "--activate", "-q"}).code, 0);
    ASSERT_EQ(run({"send", "0:0", "123#01"}).code, 0);
    ASSERT_TRUE(zirvotest::waitFor([&] { return dump.out().find("123#01") != std::string::npos; }, 20s));

    ASSERT_EQ(service.control("unplug ZV-4100 000123"), "ok");
    ASSERT_EQ(service.control("plug ZV-4100 000123").rfind("ok plugged", 0), 0u);
    ASSERT_TRUE(zirvotest::waitFor([&] { return dump.err().find("zirvo: dumping zirvo0.1 again") != std::string::npos; },
                                   20s))
        << dump.err();
    EXPECT_NE(dump.err().find("zirvo: zirvo0.1 activated again"), std::string::npos) << dump.err();
    // Now second in the list.
    ASSERT_EQ(run({"config", "ZV-4100/000123:0", "--activate", "-q"}).code, 0);
    ASSERT_TRUE(zirvotest::waitFor(
        [&] {
            return run({"send", "ZV-4100/000123:0", "123#02"}).code == 0 &&
                dump.out().find("123#02") != std::string::npos;
        },
        20s, 100ms))
        << dump.out() << dump.err();
    dump.interrupt();
    EXPECT_EQ(dump.wait(), 0) << dump.err();
    EXPECT_EQ(service.control("bus ZV-4100 000123 1").rfind("ok active=0", 0), 0u);
}

// monitor reconnects with the service and reports the devices plugged after
// a restart.
TEST_F(ToolWithService, MonitorReportsDevicesAgainAfterARestart)
{
    Tool monitor({"monitor", "-n", "1", "-t", "120"});
    ASSERT_TRUE(monitor.listening()) << monitor.err();
    service.killHard();
    ASSERT_TRUE(zirvotest::waitFor(
        [&] { return monitor.err().find("zirvo: the service stopped answering") != std::string::npos; }, 20s))
        << monitor.err();
    service.restart();
    ASSERT_TRUE(zirvotest::waitFor(
        [&] { return monitor.err().find("zirvo: the service answers again") != std::string::npos; }, 20s))
        << monitor.err();
    EXPECT_EQ(service.control("plug ZV-7000 CLI43 2").rfind("ok", 0), 0u);
    ASSERT_EQ(monitor.wait(), 0) << monitor.err();
    EXPECT_NE(monitor.out().find("arrival  ZV-7000/CLI43"), std::string::npos) << monitor.out();
}

// The hex line isotp-recv prints for a message of `length` counting bytes.
std::string countingLine(std::size_t length)
{
    std::string line;
    for (std::size_t i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", static_cast<unsigned>(i & 0xFF));
        line += byte;
    }
    return line + "\n";
}

// The logical channel a DoCAN tool names on stderr ("logical channel N"), or -1.
int logicalChannelOf(const std::string& err)
{
    std::smatch match;
    static const std::regex pattern(R"(logical channel (\d+))");
    return std::regex_search(err, match, pattern) ? std::stoi(match[1].str()) : -1;
}

// Whether velmorad reports every logical channel of the default device as released.
bool allLogicalChannelsReleased(const zirvotest::VelmoradProcess& service)
{
    for (int i = 0; i < 8; ++i) {
        const std::string state = service.control("docan ZV-4100 000123 " + std::to_string(i));
        if (state.find("ok setup=0") != 0)
            return false;
    }
    return true;
}

TEST_F(ToolWithService, IsoTpMultiFrameMessageFromBus0ArrivesWholeOnBus1)
{
    configureBoth();
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-t", "60"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    const Result sent = run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "300", "-v"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out, countingLine(300));
    ASSERT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_EQ(recv.out(), countingLine(300));
    EXPECT_TRUE(allLogicalChannelsReleased(service));
}

// A tester on bus 0 asks with a single frame, an ECU on bus 1 answers with a
// segmented CAN FD response in blocks of 4: 29-bit identifiers, extended
// addressing, padding bytes, block size and STmin.
TEST_F(ToolWithService, IsoTpDiagnosticExchangeWithExtendedAddressingPaddingAndFd)
{
    configureBoth();
    Tool dump({"dump", "0:1", "-L", "--no-bus-events", "-t", "120"});
    ASSERT_TRUE(dump.listening()) << dump.err();

    const std::vector<std::string> tester = {"-s", "18DA10F1", "-d", "18DAF110", "-x", "10:F1", "-L", "72:64"};
    const std::vector<std::string> ecu = {"-s", "18DAF110", "-d", "18DA10F1", "-x", "F1:10", "-L", "72:64"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };

    Tool ecuRecv(with({"isotp-recv", "0:1", "-p", "CC:55", "-t", "60"}, ecu));
    ASSERT_TRUE(ecuRecv.listening()) << ecuRecv.err();
    const Result request = run(with({"isotp-send", "0:0", "-p", "55:CC"}, tester), "22 F1\n90\n");
    ASSERT_EQ(request.code, 0) << request.err;
    ASSERT_EQ(ecuRecv.wait(), 0) << ecuRecv.err();
    EXPECT_EQ(ecuRecv.out(), "22 F1 90\n");

    Tool testerRecv(with({"isotp-recv", "0:0", "-p", "AA", "-b", "4", "-m", "1", "-t", "60"}, tester));
    ASSERT_TRUE(testerRecv.listening()) << testerRecv.err();
    const Result response = run(with({"isotp-send", "0:1", "-D", "700"}, ecu));
    ASSERT_EQ(response.code, 0) << response.err;
    ASSERT_EQ(testerRecv.wait(), 0) << testerRecv.err();
    EXPECT_EQ(testerRecv.out(), countingLine(700));

    // On bus 1: the request as a CAN FD single frame after its extension byte,
    // padded with 55 to 8 bytes; the tester's flow control with its
    // extension byte, block size 4, STmin 1, padded with AA.
    EXPECT_TRUE(zirvotest::waitFor(
        [&] {
            const std::string out = dump.out();
            return out.find(" zirvo0.1 18DA10F1##0100322F190555555\n") != std::string::npos &&
                out.find(" zirvo0.1 18DA10F1##010300401AAAAAAAA\n") != std::string::npos;
        },
        20s))
        << dump.out();
    dump.interrupt();
    EXPECT_EQ(dump.wait(), 0);
    EXPECT_TRUE(allLogicalChannelsReleased(service));
}

// Logical channels are the device's: tools running at the same time each
// take one that no other program has set up.
TEST_F(ToolWithService, IsoTpToolsRunningTogetherTakeDifferentLogicalChannels)
{
    configureBoth();
    Tool first({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-l"});
    ASSERT_TRUE(first.listening()) << first.err();
    Tool second({"isotp-recv", "0:1", "-s", "7E9", "-d", "7E1", "-l"});
    ASSERT_TRUE(second.listening()) << second.err();
    EXPECT_EQ(logicalChannelOf(first.err()), 1) << first.err();
    EXPECT_EQ(logicalChannelOf(second.err()), 2) << second.err();

    // A sender that waits for a flow control nobody sends holds its logical
    // channel meanwhile.
    Tool waiting({"isotp-send", "0:0", "-s", "7E2", "-d", "7EA", "-D", "100", "-t", "60", "-v"});
    ASSERT_TRUE(zirvotest::waitFor([&] { return logicalChannelOf(waiting.err()) >= 0 || waiting.finished(); }, 20s));
    EXPECT_EQ(logicalChannelOf(waiting.err()), 0) << waiting.err();

    for (const auto& [source, destination, size] :
         {std::tuple{"7E0", "7E8", 300}, std::tuple{"7E1", "7E9", 5}}) {
        const Result sent = run({"isotp-send", "0:0", "-s", source, "-d", destination, "-D",
                                 std::to_string(size), "-v"});
        ASSERT_EQ(sent.code, 0) << sent.err;
        EXPECT_EQ(logicalChannelOf(sent.err), 3) << sent.err;
    }
    EXPECT_TRUE(zirvotest::waitFor([&] { return first.out() == countingLine(300); }, 20s)) << first.out();
    EXPECT_TRUE(zirvotest::waitFor([&] { return second.out() == countingLine(5); }, 20s)) << second.out();
    for (Tool* looping : {&first, &second}) {
        looping->interrupt();
        EXPECT_EQ(looping->wait(), 0) << looping->err();
    }

    EXPECT_FALSE(waiting.finished());
    waiting.interrupt();
    EXPECT_EQ(waiting.wait(), 1);
    EXPECT_NE(waiting.err().find("interrupted"), std::string::npos) << waiting.err();
    EXPECT_TRUE(allLogicalChannelsReleased(service));
}

// Two receivers started at the same instant never take the same logical
// channel: the claim is decided by a lock per logical channel, before the
// device is asked. Repeated, since a race shows only now and then.
TEST_F(ToolWithService, IsoTpReceiversStartedAtOnceNeverShareALogicalChannel)
{
    configureBoth();
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Tool first({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-l"});
        Tool second({"isotp-recv", "0:1", "-s", "7E9", "-d", "7E1", "-l"});
        ASSERT_TRUE(first.listening()) << first.err();
        ASSERT_TRUE(second.listening()) << second.err();
        const int a = logicalChannelOf(first.err());
        const int b = logicalChannelOf(second.err());
        EXPECT_GE(a, 0) << first.err();
        EXPECT_GE(b, 0) << second.err();
        EXPECT_NE(a, b) << first.err() << second.err();
        for (Tool* tool : {&first, &second}) {
            tool->interrupt();
            EXPECT_EQ(tool->wait(), 0) << tool->err();
        }
        ASSERT_TRUE(allLogicalChannelsReleased(service));
    }
}

// `isotp-recv -l | head -1`: the reader of the output goes away after one
// line; the next line meets a closed pipe, and the receiver ends as on
// Ctrl-C (exit 0, not killed by SIGPIPE), with its logical channel released.
TEST_F(ToolWithService, IsoTpRecvIntoAClosedPipeEndsAndReleasesItsChannel)
{
    configureBoth();
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-l"}, std::nullopt, true);
    ASSERT_TRUE(recv.listening()) << recv.err();
    ASSERT_EQ(run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "3"}).code, 0);
    std::string text;
    ASSERT_EQ(zirvotest::readOutput(recv.outPipe(), text, std::chrono::steady_clock::now() + 20s,
                                    [](const std::string& t) { return t.find('\n') != std::string::npos; }),
              zirvotest::OutputEnd::Done);
    EXPECT_EQ(text, "00 01 02\n");
    recv.closeOut(); // head -1 is done
    ASSERT_TRUE(zirvotest::waitFor(
        [&] {
            run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "3", "-t", "1"});
            return recv.finished();
        },
        20s));
    EXPECT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_TRUE(allLogicalChannelsReleased(service));
    // Nobody receives any more: a sender waits for flow control in vain.
    EXPECT_EQ(run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "20", "-t", "1"}).code, 1);
}

// SIGHUP (the terminal went away) ends a dump like Ctrl-C: the bus it
// activated is deactivated again.
TEST_F(ToolWithService, DumpEndedBySighupDeactivatesWhatItActivated)
{
    Tool dump({"dump", "0:1", "--activate"});
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(service.control("bus ZV-4100 000123 1").rfind("ok active=1", 0), 0u);
    dump.signal(SIGHUP);
    EXPECT_EQ(dump.wait(), 0) << dump.err();
    EXPECT_EQ(service.control("bus ZV-4100 000123 1").rfind("ok active=0", 0), 0u);
}

std::uint64_t countBefore(const std::string& text, const std::string& suffix)
{
    const auto at = text.find(suffix);
    if (at == std::string::npos)
        return 0;
    const auto start = text.rfind("zirvo: ", at);
    return start == std::string::npos ? 0 : std::stoull(text.substr(start + 7, at - start - 7));
}

// A dump that reaches its time limit while its output is slow prints what
// is still queued for a moment, and says how much it did not show: every
// frame is accounted for, none thrown away without a word.
TEST_F(ToolWithService, DumpStoppingIntoASlowPipeAccountsForEveryQueuedRecord)
{
    configureBoth();
    const int flooded = 20000;
    Tool dump({"dump", "0:1", "-L", "--rx-only", "--no-bus-events", "-t", "2"}, std::nullopt, true);
    ASSERT_TRUE(dump.listening()) << dump.err();
    ASSERT_EQ(service.control("flood ZV-4100 000123 1 " + std::to_string(flooded)), "ok flood " + std::to_string(flooded));
    // A slow reader: about 200 kB/s, so that most of the flood still waits
    // in the dump's queue when its time is up.
    std::size_t lineCount = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(dump.outPipe(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        lineCount += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(dump.wait(), 0) << dump.err();
    const std::uint64_t unshown = countBefore(dump.err(), " records were still queued and not shown");
    const std::uint64_t dropped = countBefore(dump.err(), " records dropped");
    EXPECT_EQ(lineCount + unshown + dropped, static_cast<std::uint64_t>(flooded)) << dump.err();
    EXPECT_GT(unshown, 0u) << "the reader was not slow enough to leave records queued";
}

// isotp-recv -l outlives a crash of the service: once velmorad runs again
// and the bus is active, it takes its channel up again and receives.
TEST_F(ToolWithService, IsoTpRecvLoopTakesItsChannelUpAgainAfterTheServiceCrashed)
{
    configureBoth();
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-l"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    service.killHard();
    service.restart();
    configureBoth();
    ASSERT_TRUE(zirvotest::waitFor([&] { return recv.err().find("zirvo: receiving again on") != std::string::npos; },
                                   20s))
        << recv.err();
    ASSERT_EQ(run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "5"}).code, 0) << recv.err();
    EXPECT_TRUE(zirvotest::waitFor([&] { return recv.out() == countingLine(5); }, 20s)) << recv.out() << recv.err();
    recv.interrupt();
    EXPECT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_TRUE(allLogicalChannelsReleased(service));
}

// ... and a device removed and arriving again at another list index: found
// again by product and serial number.
TEST_F(ToolWithService, IsoTpRecvLoopFollowsADeviceRemovedAndArrivingAgain)
{
    configureBoth();
    ASSERT_EQ(service.control("plug ZV-9 42 2"), "ok plugged ZV-9 42");
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-l"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    ASSERT_EQ(service.control("unplug ZV-4100 000123"), "ok");
    ASSERT_EQ(service.control("plug ZV-4100 000123").rfind("ok plugged", 0), 0u);
    for (const char* bus : {"ZV-4100/000123:0", "ZV-4100/000123:1"})
        ASSERT_EQ(run({"config", bus, "--activate", "-q"}).code, 0);
    ASSERT_TRUE(zirvotest::waitFor([&] { return recv.err().find("zirvo: receiving again on zirvo1.1") != std::string::npos; },
                                   20s))
        << recv.err();
    ASSERT_EQ(run({"isotp-send", "ZV-4100/000123:0", "-s", "7E0", "-d", "7E8", "-D", "5"}).code, 0) << recv.err();
    EXPECT_TRUE(zirvotest::waitFor([&] { return recv.out() == countingLine(5); }, 20s)) << recv.out() << recv.err();
    recv.interrupt();
    EXPECT_EQ(recv.wait(), 0) << recv.err();
}

// Looping, a message the device refused is reported once: the frame watch's
// own conclusion about the same transfer is not reported besides.
TEST_F(ToolWithService, IsoTpRecvLoopReportsARefusedMessageOnce)
{
    configureBoth();
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-l"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    ASSERT_EQ(service.control("inject ZV-4100 000123 1 7E0 1014010203040506").rfind("ok", 0), 0u);
    ASSERT_EQ(service.control("inject ZV-4100 000123 1 7E0 2207080910111213").rfind("ok", 0), 0u);
    auto reports = [&] {
        const std::string err = recv.err();
        std::size_t n = 0;
        for (auto at = err.find("reception failed"); at != std::string::npos; at = err.find("reception failed", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(zirvotest::waitFor([&] { return reports() >= 1; }, 20s)) << recv.err();
    // The watch's guess would follow within about a second and a half.
    EXPECT_FALSE(zirvotest::waitFor([&] { return reports() >= 2; }, 3s)) << recv.err();
    recv.interrupt();
    EXPECT_EQ(recv.wait(), 0) << recv.err();
}

TEST_F(ToolWithService, IsoTpFailuresAreNamed)
{
    configureBoth();
    // Nobody answers the first frame.
    Result result = run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "100", "-t", "1"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("zirvo: transfer of 100 bytes from 7E0 to 7E8 failed: flow control time-out (N_Bs): "
                              "no flow control from 7E8 within 1000 ms"),
              std::string::npos)
        << result.err;

    // The receiver refuses the message.
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-t", "60"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    const int lc = logicalChannelOf(recv.err());
    EXPECT_EQ(service.control("docan ZV-4100 000123 " + std::to_string(lc) + " overflow 1"), "ok");
    result = run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "100"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("failed: overflow: the receiver 7E8 refused the message of 100 bytes"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(recv.wait(), 1);
    EXPECT_NE(recv.err().find("zirvo: reception failed: overflow"), std::string::npos) << recv.err();
    EXPECT_TRUE(allLogicalChannelsReleased(service));

    // Nothing within the time limit; an inactive bus.
    result = run({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-t", "0.5"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("zirvo: no message within 0.5 s"), std::string::npos) << result.err;
    ASSERT_EQ(run({"config", "0:0", "--deactivate", "-q"}).code, 0);
    result = run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "8"});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("zirvo0.0 is not activated (activate it: zirvo config 0:0 --activate)"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(allLogicalChannelsReleased(service));
}

// The device names what the frames alone cannot tell apart: a consecutive
// frame with the wrong sequence number from an outside node.
TEST_F(ToolWithService, IsoTpReceiveFailureNamedByTheDevice)
{
    configureBoth();
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-t", "60"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    ASSERT_EQ(service.control("inject ZV-4100 000123 1 7E0 1014010203040506").rfind("ok", 0), 0u);
    ASSERT_EQ(service.control("inject ZV-4100 000123 1 7E0 2207080910111213").rfind("ok", 0), 0u);
    EXPECT_EQ(recv.wait(), 1);
    EXPECT_NE(recv.err().find("zirvo: reception failed: wrong sequence number in a consecutive frame from 7E0; "
                              "the message was dropped"),
              std::string::npos)
        << recv.err();
    // Named once: the watch's own guess is not reported besides.
    EXPECT_EQ(recv.err().find("expected 1, got 2"), std::string::npos) << recv.err();
}

// First-generation card protocols name no channel in their DoCAN events and
// carry only the message bytes of the sender's frames.
TEST(ToolCli, IsoTpWithCardProtocolTwo)
{
    zirvotest::VelmoradProcess service(R"({"devices": [{"productNumber": "ZV-2", "serialNumber": "7", "cardProtocol": 2}]})");
    for (const char* bus : {"0:0", "0:1"})
        ASSERT_EQ(run({"config", bus, "--activate", "-q"}).code, 0);
    Tool recv({"isotp-recv", "0:1", "-s", "7E8", "-d", "7E0", "-x", "11:22", "-L", "72:16", "-b", "3", "-t", "60"});
    ASSERT_TRUE(recv.listening()) << recv.err();
    const Result sent = run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-x", "22:11", "-L", "72:16", "-D", "300"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_EQ(recv.wait(), 0) << recv.err();
    EXPECT_EQ(recv.out(), countingLine(300));

    const Result unanswered = run({"isotp-send", "0:0", "-s", "7E0", "-d", "7E8", "-D", "100", "-t", "1"});
    EXPECT_EQ(unanswered.code, 1);
    EXPECT_NE(unanswered.err.find("failed: flow control time-out (N_Bs)"), std::string::npos) << unanswered.err;
}

// On a wire-timed bus at a low bit rate `gen -g 0` outruns the wire: a full
// transmit queue is waited out (back-pressure), not reported as "bus busy or
// off" while the bus is active.
TEST(ToolCli, GenOnAWireTimedBusWaitsForRoom)
{
    zirvotest::VelmoradProcess service(R"({"networks": [{"name": "slow", "timing": "wire", "buses": [
        {"product": "ZV-4100", "serial": "000123", "bus": 0}, {"product": "ZV-4100", "serial": "000123", "bus": 1}]}]})");
    for (const char* bus : {"0:0", "0:1"})
        ASSERT_EQ(run({"config", bus, "--speed", "20k", "--activate", "-q"}).code, 0);
    const Result gen = run({"gen", "0:0", "-g", "0", "-L", "8", "-t", "3"});
    EXPECT_EQ(gen.code, 0) << gen.err;
    EXPECT_EQ(gen.err.find("busy or off"), std::string::npos) << gen.err;
    EXPECT_NE(gen.out.find("sent "), std::string::npos) << gen.out;
}

} // namespace
