// zirvo top driven in a tmux pane against a private velmorad: the rows,
// rates and changed-byte marks of known frames, each key, a service
// restart, and the terminal given back after SIGTERM. Skipped without tmux.
#include "testutil.h"
#include "velmorad_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A shell command's standard output and exit code.
struct Shell {
    std::string out;
    int code = -1;
};

Shell sh(const std::string& command)
{
    Shell result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool haveTmux()
{
    return sh("command -v tmux >/dev/null 2>&1").code == 0;
}

// A tmux server of its own (socket in the service's pipe directory) with one
// 140x40 pane that runs `zirvo top ARGS`, then prints its exit code and waits.
class TopPane {
public:
    TopPane(const zirvotest::VelmoradProcess& service, const std::string& args)
        : m_socket(service.pipeDir() + "/tmux" + std::to_string(++s_panes) + ".sock"),
          m_pidFile(service.pipeDir() + "/top" + std::to_string(s_panes) + ".pid")
    {
        const std::string inner = "sh -c 'echo $$ > " + m_pidFile + "; exec " + ZIRVO_TOOL_PATH + " top " + args +
            "'; echo EXIT=$?; exec sleep 600";
        sh("tmux -S " + m_socket + " -f /dev/null new-session -d -x 140 -y 40 -e ZIRVO_PIPE_DIR=" +
           service.pipeDir() + " -e TERM=screen " + quote(inner));
    }
    ~TopPane() { sh("tmux -S " + m_socket + " kill-server 2>/dev/null"); }

    std::string screen(bool attributes = false) const
    {
        return sh("tmux -S " + m_socket + " capture-pane -p " + (attributes ? "-e " : "") + "-t 0").out;
    }
    std::string format(const std::string& name) const
    {
        std::string out = sh("tmux -S " + m_socket + " display -p -t 0 '#{" + name + "}'").out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    void keys(const std::string& keys) const { sh("tmux -S " + m_socket + " send-keys -t 0 " + keys); }

    // Waits until the screen satisfies `done`; false after the bound.
    template <typename Done>
    bool until(Done&& done, std::chrono::milliseconds bound = 20s, bool attributes = false) const
    {
        return zirvotest::waitFor([&] { return done(screen(attributes)); }, bound, 20ms);
    }
    bool shows(const std::string& text, std::chrono::milliseconds bound = 20s) const
    {
        return until([&](const std::string& s) { return s.find(text) != std::string::npos; }, bound);
    }

    // The table is up once the header of bus 1 shows.
    bool ready() const { return shows("zirvo0.1  load"); }
    // q, and the shell after it prints the exit code.
    bool quit() const
    {
        keys("q");
        return shows("EXIT=0");
    }

    pid_t pid() const
    {
        pid_t pid = -1;
        zirvotest::waitFor([&] { return (std::ifstream(m_pidFile) >> pid) && pid > 0; }, 20s, 10ms);
        return pid;
    }

private:
    // Each pane has a tmux server of its own: a new one on the socket of a
    // server still going away would find it.
    static inline int s_panes = 0;
    std::string m_socket;
    std::string m_pidFile;
};

// The screen line of a row: bus and identifier.
std::string rowLine(const std::string& screen, const std::string& bus, const std::string& id)
{
    std::istringstream lines(screen);
    std::string line;
    // With attributes (capture-pane -e) a line may start with SGR sequences.
    const std::regex row("^(\x1b\\[[0-9;]*m)*..\\s*" + bus + "\\s+" + id + "\\s.*");
    while (std::getline(lines, line))
        if (std::regex_match(line, row))
            return line;
    return {};
}

// Whitespace-separated field `n` of a line (0 is the bus).
std::string field(const std::string& line, std::size_t n)
{
    std::istringstream words(line.size() > 2 ? line.substr(2) : std::string());
    std::string word;
    for (std::size_t i = 0; words >> word; ++i)
        if (i == n)
            return word;
    return {};
}

class ZirvoTop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTmux())
            GTEST_SKIP() << "tmux is not installed";
        for (const char* bus : {"0:0", "0:1"})
            ASSERT_EQ(zirvo("config " + std::string(bus) + " --speed 500k --data-speed 2M --activate -q").code, 0);
    }
    Shell zirvo(const std::string& args) { return sh(std::string(ZIRVO_TOOL_PATH) + " " + args + " 2>&1"); }

    zirvotest::VelmoradProcess service;
};

// Usage errors first, then no terminal on stdout.
TEST_F(ZirvoTop, BadArgumentsAndNoTerminal)
{
    struct Case {
        const char* args;
        int code;
        const char* text;
    } cases[] = {
        {"top -f 12G", 2, "zirvo: filter '12G' is not an identifier, ID:MASK or ID~MASK"},
        {"top -f 1:zz", 2, "zirvo: filter '1:zz' needs a hexadecimal ID and MASK"},
        {"top -d 0", 2, "--delay"},
        {"top 0:9", 1, "needs a terminal"},
        {"top", 1, "for lines to a file or a pipe use zirvo dump"},
    };
    for (const auto& c : cases) {
        const Shell result = sh(std::string(ZIRVO_TOOL_PATH) + " " + c.args + " 2>&1 >/dev/null");
        EXPECT_EQ(result.code, c.code) << c.args;
        EXPECT_NE(result.out.find(c.text), std::string::npos) << c.args << ": " << result.out;
    }
}

TEST_F(ZirvoTop, RowsRatesAndChangedBytesOfKnownFrames)
{
    TopPane pane(service, "0:1");
    ASSERT_TRUE(pane.ready()) << pane.screen();
    // 321 every 20 ms; 123 twice, its second byte changed.
    ASSERT_EQ(zirvo("send 0:0 321#0102 --period 20 --slot 2").code, 0);
    ASSERT_EQ(zirvo("send 0:0 1F334455##1AABBCC").code, 0);
    ASSERT_EQ(zirvo("send 0:0 123#1122").code, 0);
    ASSERT_EQ(zirvo("send 0:0 123#1133").code, 0);

    // The rate settles at 50/s once a whole window of it was counted.
    ASSERT_TRUE(pane.until([](const std::string& s) {
        const std::string line = rowLine(s, "zirvo0.1", "321");
        return !line.empty() && std::abs(std::stod(field(line, 4)) - 50) <= 3;
    })) << pane.screen();
    const std::string screen = pane.screen();
    const std::string periodic = rowLine(screen, "zirvo0.1", "321");
    EXPECT_EQ(field(periodic, 2), "CAN") << periodic;
    EXPECT_NEAR(std::stod(field(periodic, 5)), 20, 1) << periodic; // period, ms
    EXPECT_LT(std::stod(field(periodic, 6)), 5) << periodic;       // jitter, ms
    EXPECT_EQ(field(periodic, 8), "2") << periodic;                // length
    EXPECT_NE(periodic.find("01 02"), std::string::npos) << periodic;
    const std::string fd = rowLine(screen, "zirvo0.1", "1F334455");
    EXPECT_NE(fd.find("EXT FD BRS"), std::string::npos) << screen;
    EXPECT_NE(fd.find("AA BB CC"), std::string::npos) << fd;
    const std::string changed = rowLine(screen, "zirvo0.1", "123");
    EXPECT_EQ(field(changed, 3), "2") << changed; // count
    EXPECT_TRUE(rowLine(screen, "zirvo0.0", "321").empty()) << "only the bus asked for";

    // The changed byte is drawn in reverse video, the unchanged one not.
    ASSERT_EQ(zirvo("send 0:0 123#1144").code, 0);
    EXPECT_TRUE(pane.until([](const std::string& s) { return s.find("  11 \x1b[7m44") != std::string::npos; }, 20s, true))
        << pane.screen(true);
    // After a second it fades (bold), after another it is drawn as any byte.
    const auto row = [](const std::string& s) { return rowLine(s, "zirvo0.1", "123"); };
    EXPECT_TRUE(pane.until([&](const std::string& s) { return row(s).find("11 \x1b[1m44") != std::string::npos; }, 20s,
                           true))
        << pane.screen(true);
    EXPECT_TRUE(pane.until([&](const std::string& s) { return row(s).find("  11 44") != std::string::npos; }, 20s, true))
        << pane.screen(true);
    EXPECT_TRUE(pane.quit()) << pane.screen();
}

TEST_F(ZirvoTop, EachKey)
{
    TopPane pane(service, "0:1 -d 0.1");
    ASSERT_TRUE(pane.ready()) << pane.screen();
    ASSERT_EQ(zirvo("send 0:0 300#01 --period 10 --slot 1").code, 0);
    ASSERT_EQ(zirvo("send 0:0 100#01").code, 0);
    ASSERT_EQ(zirvo("send 0:0 200#02").code, 0);
    const auto order = [](const std::string& s) {
        std::vector<std::string> ids;
        for (const char* id : {"100", "200", "300"}) {
            const auto at = s.find(rowLine(s, "zirvo0.1", id));
            if (!rowLine(s, "zirvo0.1", id).empty())
                ids.push_back(std::to_string(at) + ":" + id);
        }
        std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
            return std::stoul(a) < std::stoul(b);
        });
        std::string text;
        for (const auto& e : ids)
            text += e.substr(e.find(':') + 1) + " ";
        return text;
    };
    ASSERT_TRUE(pane.until([&](const std::string& s) { return order(s) == "100 200 300 "; })) << pane.screen();
    // Rate: 300 first once its rate was counted.
    pane.keys("r");
    EXPECT_TRUE(pane.until([&](const std::string& s) {
        return s.find("sort: rate") != std::string::npos && order(s) == "300 100 200 ";
    })) << pane.screen();
    // Recency: 300 keeps coming, then 200 (sent last), then 100.
    pane.keys("t");
    EXPECT_TRUE(pane.until([&](const std::string& s) {
        return s.find("sort: recency") != std::string::npos && order(s) == "300 200 100 ";
    })) << pane.screen();
    pane.keys("i");
    EXPECT_TRUE(pane.until([&](const std::string& s) {
        return s.find("sort: identifier") != std::string::npos && order(s) == "100 200 300 ";
    })) << pane.screen();

    // Filter: one identifier, then a mask, then a bad one (said, and the
    // filter stays), then none.
    pane.keys("f 200 Enter");
    EXPECT_TRUE(pane.until([&](const std::string& s) { return order(s) == "200 " && s.find("rows: 1/3") != std::string::npos; }))
        << pane.screen();
    pane.keys("f BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace 100~F00 Enter");
    EXPECT_TRUE(pane.until([&](const std::string& s) { return order(s) == "200 300 "; })) << pane.screen();
    pane.keys("f xyz Enter");
    EXPECT_TRUE(pane.shows("filter '100~F00xyz' needs a hexadecimal ID and MASK")) << pane.screen();
    EXPECT_EQ(order(pane.screen()), "200 300 ");
    pane.keys("f");
    for (int i = 0; i < 16; ++i)
        pane.keys("BSpace");
    pane.keys("Enter");
    EXPECT_TRUE(pane.until([&](const std::string& s) { return order(s) == "100 200 300 " && s.find("filter: none") != std::string::npos; }))
        << pane.screen();

    // Pause: the counts stand still until it goes on.
    pane.keys("p");
    ASSERT_TRUE(pane.shows("PAUSED")) << pane.screen();
    const std::string frozen = field(rowLine(pane.screen(), "zirvo0.1", "300"), 3);
    ASSERT_EQ(zirvo("send 0:0 100#01").code, 0);
    // A fresh redraw (the key line comes back after a key) still shows the old counts.
    pane.keys("i");
    EXPECT_TRUE(pane.shows("sort: identifier"));
    EXPECT_EQ(field(rowLine(pane.screen(), "zirvo0.1", "300"), 3), frozen);
    EXPECT_EQ(field(rowLine(pane.screen(), "zirvo0.1", "100"), 3), "1");
    pane.keys("p");
    EXPECT_TRUE(pane.until([&](const std::string& s) {
        return s.find("PAUSED") == std::string::npos && field(rowLine(s, "zirvo0.1", "100"), 3) == "2";
    })) << pane.screen();

    // Clear: counts from zero, rows and data kept.
    pane.keys("c");
    EXPECT_TRUE(pane.until([&](const std::string& s) {
        const std::string line = rowLine(s, "zirvo0.1", "100");
        return field(line, 3) == "0" && line.find(" 01") != std::string::npos;
    })) << pane.screen();

    // Mark: select the second row (200) and mark it: it comes first, starred.
    pane.keys("Down Down m");
    EXPECT_TRUE(pane.until([&](const std::string& s) {
        return order(s) == "200 100 300 " && rowLine(s, "zirvo0.1", "200").substr(0, 2) == ">*";
    })) << pane.screen();

    EXPECT_TRUE(pane.quit()) << pane.screen();
}

// After a service restart and after the device was removed and arrived
// again (at another list index), the rows go on counting; the bus top
// activated is activated again, and deactivated when top ends.
TEST_F(ZirvoTop, FollowsAServiceRestartAndAReplug)
{
    struct Case {
        const char* name;
        std::function<void()> interrupt;
    } cases[] = {
        {"restart", [&] { service.restart(); }},
        {"re-plug",
         [&] {
             ASSERT_EQ(service.control("plug ZV-9 42 2"), "ok plugged ZV-9 42");
             ASSERT_EQ(service.control("unplug ZV-4100 000123"), "ok");
             ASSERT_EQ(service.control("plug ZV-4100 000123").rfind("ok plugged", 0), 0u);
         }},
    };
    const std::string sender = "ZV-4100/000123:0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zirvo("config ZV-4100/000123:1 --deactivate -q").code, 0);
        TopPane pane(service, "ZV-4100/000123:1 --activate");
        ASSERT_TRUE(pane.ready()) << pane.screen();
        const std::string name = "zirvo0.1"; // the index at the start, kept after a re-plug
        ASSERT_EQ(zirvo("send " + sender + " 123#01").code, 0);
        ASSERT_TRUE(pane.until([&](const std::string& s) { return field(rowLine(s, name, "123"), 3) == "1"; }))
            << pane.screen();
        c.interrupt();
        // The bus comes back inactive; the sending one is activated here.
        ASSERT_TRUE(zirvotest::waitFor(
            [&] { return zirvo("config " + sender + " --speed 500k --data-speed 2M --activate -q").code == 0; }, 20s,
            100ms));
        EXPECT_TRUE(zirvotest::waitFor(
            [&] {
                zirvo("send " + sender + " 123#02");
                return field(rowLine(pane.screen(), name, "123"), 3) != "1";
            },
            30s, 200ms))
            << pane.screen();
        EXPECT_NE(rowLine(pane.screen(), name, "123").find(" 02"), std::string::npos) << pane.screen();
        EXPECT_TRUE(pane.quit()) << pane.screen();
        EXPECT_EQ(service.control("bus ZV-4100 000123 1").rfind("ok active=0", 0), 0u);
    }
}

TEST_F(ZirvoTop, SigtermGivesTheTerminalBack)
{
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        TopPane pane(service, "");
        ASSERT_TRUE(pane.ready()) << pane.screen();
        EXPECT_EQ(pane.format("alternate_on"), "1");
        EXPECT_EQ(pane.format("cursor_flag"), "0") << "top hides the cursor";
        const pid_t pid = pane.pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, number), 0);
        EXPECT_TRUE(pane.shows("EXIT=0")) << number << "\n"
                                          << pane.screen();
        EXPECT_EQ(pane.format("alternate_on"), "0") << number;
        EXPECT_EQ(pane.format("cursor_flag"), "1") << number;
        EXPECT_EQ(pane.screen().find("zirvo0.1  load"), std::string::npos) << "the table's screen is gone";
    }
}

} // namespace
