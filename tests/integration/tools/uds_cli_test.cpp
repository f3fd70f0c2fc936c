// zirvo uds end to end: each command positive and negative against the
// example engine ECU velmorad simulates, with the exit status of each
// outcome, the JSON form and a key computed by an outside program.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childoutput.h"
#include "velmorad_process.h"

namespace {

// Returns the example engine ECU's JSON text unchanged. A file that can't be opened raises no
// error here: the string comes back empty, config() then yields an empty "ecus" list, and the
// first sign of trouble is a test whose ECU doesn't answer.
std::string engine()
{
    std::string path = ZIRVO_SOURCE_DIR;
    path += "/examples/ecu/engine.json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splices the engine JSON into the "ecus" array of ZV-ECU and puts bus 0 of both devices on one
// network, so a request sent from the tester's bus can reach the ECU.
std::string config()
{
    return R"({"devices": [{"productNumber": "ZV-4100", "serialNumber": "000123"},
        {"productNumber": "ZV-ECU", "serialNumber": "1", "canBuses": 1, "ecus": [)" +
        engine() + R"(]}],
      "networks": [{"name": "bench", "buses": [{"product": "ZV-4100", "serial": "000123", "bus": 0},
                                               {"product": "ZV-ECU", "serial": "1", "bus": 0}]}]})";
}

struct ToolRun {
    // Stays -1 unless the tool exits by itself, so a crash can't match an expected exit status.
    int status = -1;
    std::string output; // stdout and stderr
};

ToolRun tool(const std::vector<std::string>& words)
{
    std::vector<std::string> args{ZIRVO_TOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    const zirvotest::ChildWithOutput child = zirvotest::spawnWithOutput(args, true);
    ToolRun run;
    // The predicate is never true, so no text ends the reading early; 60 seconds is the limit for
    // one run.
    zirvotest::readOutput(child.output, run.output, std::chrono::steady_clock::now() + std::chrono::seconds(60),
                          [](const std::string&) { return false; });
    ::close(child.output);
    // Reaps the child and blocks until it has ended. WEXITSTATUS means something only after a
    // normal exit, hence the WIFEXITED test.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Puts the bus and the engine's address pair ahead of the command words. Bus 0:0 has to be the one
// SetUp activates.
std::vector<std::string> uds(std::vector<std::string> words)
{
    std::vector<std::string> args{"uds", "0:0", "--tx", "7E0", "--rx", "7E8"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

class UdsCliTest : public ::testing::Test {
protected:
    // m_service is constructed before SetUp runs, so the service exists when the tool connects.
    // Each test gets a new fixture, and with it a fresh ECU. The activation has to outlast the
    // process that made it, as every later command is a process of its own.
    void SetUp() override { ASSERT_EQ(tool({"config", "0:0", "--activate"}).status, 0); }
    zirvotest::VelmoradProcess m_service{config()};
};

TEST_F(UdsCliTest, CommandsPositiveAndNegative)
{
    struct Case {
        std::vector<std::string> words;
        int status;
        const char* output;
    };
    // The rows share one ECU, so order matters: "clear" stands last because the dtc row needs a
    // stored code. Exit status 0 is a positive answer, 3 a negative response, and 2 an argument
    // the tool rejects, such as the even security level 2.
    const Case cases[] = {
        {{"read", "F190", "F18C"}, 0, "F190 ZVR0BENCH00000001\nF18C ENG-000123\n"},
        {{"read", "1234"}, 3, "negative response 0x31 requestOutOfRange"},
        {{"write", "F199", "20270101"}, 3, "0x31 requestOutOfRange"},
        {{"session", "3"}, 0, "P2 40 ms"},
        {{"session", "9"}, 3, "0x12 subFunctionNotSupported"},
        {{"dtc", "--mask", "08"}, 0, "C10100  08      confirmedDTC"},
        {{"dtc", "--mask", "ZZ"}, 2, "not a hex number"},
        {{"routine", "start", "0203"}, 0, "routine 0203 start: 01 AB"},
        {{"routine", "result", "7777"}, 3, "0x31"},
        {{"reset", "1"}, 0, "reset 1"},
        {{"reset", "9"}, 3, "0x12"},
        {{"tester-present"}, 0, "ECU present"},
        {{"raw", "22", "F1", "8C"}, 0, "62 F1 8C 45 4E 47"},
        {{"raw", "BA"}, 3, "0x11 serviceNotSupported"},
        {{"security", "1", "--key-mask", "00"}, 3, "0x35 invalidKey"},
        {{"security", "1", "--key-mask", "A5A5A5A5"}, 0, "level 1 unlocked"},
        {{"security", "2", "--key-mask", "A5"}, 2, "odd"},
        {{"clear", "123456"}, 3, "0x31"},
        {{"clear"}, 0, "cleared"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        const ToolRun run = tool(uds(c.words));
        EXPECT_EQ(run.status, c.status) << run.output;
        // Only part of the output has to match, so a row can name just the telling piece.
        EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    }
}

TEST_F(UdsCliTest, JsonTimeOutAndKeyProgram)
{
    ToolRun run = tool(uds({"--json", "read", "F190"}));
    EXPECT_EQ(run.status, 0);
    // Compares the whole output, stderr included, so one stray message fails the test. The JSON
    // gives the code in decimal: 49 below is 0x31.
    EXPECT_EQ(run.output, "{\"outcome\": \"positive\", \"dids\": [{\"did\": \"F190\", \"hex\": "
                          "\"5A56523042454E43483030303030303031\", \"text\": \"ZVR0BENCH00000001\"}]}\n");
    run = tool(uds({"--json", "raw", "2E", "F1", "90", "00"}));
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.output, "{\"outcome\": \"negative\", \"nrc\": 49, \"nrcName\": \"requestOutOfRange\"}\n");

    // With count 1 the fault is used up by the next request, which ends in status 4; the security
    // exchange further down is answered again.
    ASSERT_EQ(m_service.control(R"(ecu fault ZV-ECU 1 engine {"kind": "noAnswer", "count": 1})"), "ok");
    EXPECT_EQ(tool(uds({"read", "F190"})).status, 4);

    // The key from a program that reads the seed on stdin (run without a shell).
    char dir[] = "/tmp/zirvo-key-XXXXXX";
    // mkdtemp overwrites the X characters in place, so dir must be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string program = std::string(dir) + "/key";
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when the tool runs it. It XORs each seed byte with A5, the same
    // key that --key-mask A5A5A5A5 gives for a four-byte seed.
    std::ofstream(program) << "#!/usr/bin/python3\nimport sys\nseed = bytes.fromhex(sys.stdin.read().strip())\n"
                              "print(bytes(b ^ 0xA5 for b in seed).hex())\n";
    ::chmod(program.c_str(), 0700);
    run = tool(uds({"security", "1", "--key-cmd", program}));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("level 1 unlocked"), std::string::npos);
    ::unlink(program.c_str());
    ::rmdir(dir);
}

TEST_F(UdsCliTest, Download)
{
    ASSERT_EQ(tool(uds({"security", "1", "--key-mask", "A5A5A5A5"})).status, 0);
    char path[] = "/tmp/zirvo-image-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string image(5000, '\0');
    // Since 13 is odd, the bytes run through all 256 values before repeating, so a lost or swapped
    // 128-byte block shows up in the comparison. Index 20 gives 260, stored as 0x04.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 13);
    ASSERT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(fd);
    // The download needs the programming session, which a new process does
    // not keep: refused with 0x22, as the ECU says.
    ToolRun run = tool(uds({"download", path, "--address", "10000"}));
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("0x22 conditionsNotCorrect"), std::string::npos) << run.output;
    // An ECU whose download target needs neither: the bytes land in its memory.
    ASSERT_EQ(m_service.control("ecu unload ZV-ECU 1 engine"), "ok");
    // This ECU names no request or response address, so the defaults must fit the pair uds()
    // sends. Address 65536 is the 10000 hex passed to the tool, and 5000 bytes fit in 8192. A
    // block length of 130 counts the service and counter bytes, leaving 128 for data: 39 full
    // blocks and a last one of 8 bytes.
    ASSERT_EQ(m_service.control(R"(ecu load ZV-ECU 1 {"name": "flash", "download": {"address": 65536, "size": 8192, )"
                                R"("maxBlockLength": 130}})"),
              "ok ecu flash");
    run = tool(uds({"download", path, "--address", "10000"}));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("5000 bytes downloaded"), std::string::npos) << run.output;
    std::string hex;
    for (char c : image) {
        static const char* digits = "0123456789abcdef";
        // The cast comes first because char may be signed, and a negative value would index before
        // the digits. Byte 12 is 156, or 0x9C, and becomes "9c"; the digits are lower case to
        // match the service's reply.
        hex += digits[static_cast<uint8_t>(c) >> 4];
        hex += digits[static_cast<uint8_t>(c) & 15];
    }
    EXPECT_EQ(m_service.control("ecu memory ZV-ECU 1 flash 65536 5000"), "ok " + hex);
    ::unlink(path);
}

} // namespace
