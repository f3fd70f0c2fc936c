// zirvo uds DEVICE:BUS --tx ID --rx ID COMMAND ... — UDS (ISO 14229-1)
// diagnostic requests to an ECU over DoCAN through the library's client:
// sessions, DIDs, DTCs, security access, resets, routines, downloads and raw
// requests. A negative response prints its NRC and exits with status 3.
#include "core.h"
#include "isotpcommon.h"

#include <CLI/CLI.hpp>
#include <zirvo_ext.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zirvo::tool {
namespace {

// Exit statuses beyond the tool's own 0, 1 and 2.
constexpr int kExitNegative = 3;
constexpr int kExitTimeout = 4;
constexpr int kExitTransport = 5;
constexpr int kExitWrongSid = 6;

// One instance serves whichever subcommand is parsed. CLI11 writes straight into these members,
// and runCommand later reads those its command needs; members the user does not set keep the
// defaults given here.
struct UdsOptions {
    std::string target;
    std::string tx;
    std::string rx;
    IsoTpTextOptions common;
    // Zero means "not given" for P2 and P2*. With both at zero runCommand leaves the client's
    // timing alone, so a new default here would change when ZIRVOX_UDS_Client_setTiming is called.
    unsigned p2 = 0;
    unsigned p2Star = 0;
    bool json = false;

    // Per command.
    unsigned number = 0;           // session, reset, security level
    std::vector<std::string> dids; // read
    std::string did;               // write
    // The words are joined with blanks before parsing, so one quoted argument "22 F1 90" and three
    // separate arguments give the same bytes.
    std::vector<std::string> data; // write, raw, routine: hex bytes, possibly in several words
    std::string mask = "FF";       // dtc
    bool all = false;              // dtc --all
    std::string group = "FFFFFF";  // clear
    std::string keyMask;           // security
    std::string keyCommand;        // security
    std::string routineAction;     // start|stop|result
    std::string routineId;
    std::string file;    // download
    std::string address; // download
};

// The separator goes between bytes, not after the last one: 1A 2B gives "1A 2B" by default and
// "1A2B" with an empty separator, the form used for JSON and for the key program. Zero bytes give
// an empty string.
std::string hexText(const uint8_t* data, size_t size, const char* separator = " ")
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            out += separator;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Returns the string with its surrounding quotes, ready to be used as a JSON value. Bytes from
// 0x80 up are copied unchanged, so the result is valid UTF-8 if the input was.
std::string jsonText(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Reads a hex number with or without a 0x prefix and rejects whatever lies above max, so callers
// can narrow the result without losing bits. "0xF190" and "F190" both give 61840 and pass with max
// 0xFFFF.
uint32_t hexNumber(const std::string& text, uint32_t max, const char* what)
{
    std::string digits = text;
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
        digits = digits.substr(2);
    // Eight digits are the most that fit in 32 bits, so std::stoul cannot overflow below. Leading
    // zeros count towards the eight. The digit test also keeps out signs and blanks, which
    // std::stoul would accept.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        usageError(std::string(what) + ": " + text + " is not a hex number");
    const unsigned long value = std::stoul(digits, nullptr, 16);
    if (value > max)
        usageError(std::string(what) + ": " + text + " is out of range");
    return static_cast<uint32_t>(value);
}

// With allowEmpty an empty text gives no bytes instead of going to the parser. The routine command
// uses this because its option record may be left out.
std::vector<uint8_t> hexData(const std::string& text, const char* what, bool allowEmpty = false)
{
    if (allowEmpty && text.empty())
        return {};
    std::string error;
    auto bytes = parseHexMessage(text, error);
    if (!bytes)
        usageError(std::string(what) + ": " + error);
    return *bytes;
}

// Accepts ASCII from the space to the tilde. An empty value counts as not printable, so the read
// command adds no "text" member for it.
bool printable(const uint8_t* data, size_t size)
{
    if (size == 0)
        return false;
    for (size_t i = 0; i < size; ++i)
        if (data[i] < 0x20 || data[i] > 0x7E)
            return false;
    return true;
}

// Everything one command prints: human lines or one JSON object.
class Report {
public:
    explicit Report(bool json)
        : m_json(json) { }
    // jsonValue must already be valid JSON: callers pass numbers through std::to_string and
    // strings through jsonText. An empty text keeps the field out of the human output, which suits
    // values shown there in another way or not at all.
    void field(const std::string& key, const std::string& jsonValue, const std::string& text)
    {
        m_fields.push_back("\"" + key + "\": " + jsonValue);
        if (!text.empty())
            m_lines.push_back(text);
    }
    void line(const std::string& text) { m_lines.push_back(text); }
    // The outcome word appears only in the JSON object, where it comes first. In text mode the
    // collected lines are printed as they are, and nothing at all if none were added.
    void print(const std::string& outcome)
    {
        if (m_json) {
            std::string out = "{\"outcome\": " + jsonText(outcome);
            for (const std::string& f : m_fields)
                out += ", " + f;
            std::printf("%s}\n", out.c_str());
        } else {
            for (const std::string& l : m_lines)
                std::printf("%s\n", l.c_str());
        }
        std::fflush(stdout);
    }

private:
    bool m_json;
    std::vector<std::string> m_fields;
    std::vector<std::string> m_lines;
};

// The outcome of a request: printed, and the exit status.
int conclude(Report& report, int32_t outcome, const ZIRVOX_UdsResult& r, bool json)
{
    // In text mode a failure goes to stderr and the report stays unprinted. In JSON mode the
    // failure becomes more fields of the same object on stdout, next to what the command has
    // gathered so far.
    switch (outcome) {
    case ZIRVOX_UDS_POSITIVE: report.print("positive"); return kExitOk;
    case ZIRVOX_UDS_NEGATIVE: {
        char nrc[8];
        std::snprintf(nrc, sizeof nrc, "0x%02X", r.nrc);
        if (json) {
            report.field("nrc", std::to_string(r.nrc), "");
            report.field("nrcName", jsonText(ZIRVOX_UDS_nrcName(r.nrc)), "");
            report.print("negative");
        } else {
            std::fprintf(stderr, "zirvo: negative response %s %s: %s\n", nrc, ZIRVOX_UDS_nrcName(r.nrc),
                         ZIRVOX_UDS_nrcText(r.nrc));
        }
        return kExitNegative;
    }
    // r.pending tells which limit ran out: above zero, the ECU had answered "response pending" and
    // the longer P2* applied, so the message names P2* instead of P2.
    case ZIRVOX_UDS_TIMEOUT:
        if (json)
            report.print("timeout");
        else
            std::fprintf(stderr, "zirvo: no response in time (P2%s)\n", r.pending > 0 ? "* after response pending" : "");
        return kExitTimeout;
    case ZIRVOX_UDS_TRANSPORT:
        if (json) {
            report.field("transportError", std::to_string(r.transportError), "");
            report.print("transport");
        } else {
            std::fprintf(stderr, "zirvo: the DoCAN transfer failed (error %d)\n", r.transportError);
        }
        return kExitTransport;
    case ZIRVOX_UDS_WRONG_SID:
        if (json) {
            report.field("responseSid", std::to_string(r.responseSid), "");
            report.print("wrongSid");
        } else {
            std::fprintf(stderr, "zirvo: the response (SID 0x%02X) does not answer the request\n", r.responseSid);
        }
        return kExitWrongSid;
    default: runtimeError(std::string("the request could not be sent: ") + ZIRVO_getLastErrorString());
    }
}

// The key of a seed from a program: the seed in hex on its stdin, the key in
// hex on its stdout. Run directly (argv split on blanks), never by a shell.
std::vector<uint8_t> keyFromProgram(const std::string& command, const uint8_t* seed, uint32_t size)
{
    // Words are split at white space and quotes have no meaning, so "keygen --level 1" gives three
    // words and no argument can contain a blank.
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        usageError("--key-cmd: no program given");
    // execvp needs an array of writable char pointers ending in a null pointer. The pointers lead
    // into the strings of words, so words must not be changed between here and the exec.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Index 0 is the read end and index 1 the write end. O_CLOEXEC drops the original descriptors
    // at exec, while the copies made by dup2 lack the flag and stay open. Without it the program
    // would hold its own write end of toChild and never see the end of its input.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        runtimeError("--key-cmd: no pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        runtimeError("--key-cmd: cannot start the program");
    // The child gets past execvp only if the program could not be started. It then leaves through
    // _exit, so buffers and exit handlers copied from the parent do not run twice, and status 127
    // makes the parent report a failure.
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The seed goes out as one line without separators: bytes 12 34 become "1234" and a newline.
    const std::string seedText = hexText(seed, size, "") + "\n";
    // Without this, writing to a program that has already ended would kill the tool with SIGPIPE;
    // now the write just fails. It comes after the fork because an ignored signal would stay
    // ignored across exec in the child. The setting lasts for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (::write(toChild[1], seedText.data(), seedText.size()) < 0) {
        // The program may not read its input; its output decides.
    }
    ::close(toChild[1]);
    std::string out;
    // One deadline covers the whole of the reading, and the time left is worked out anew in each
    // round. After 3 seconds poll gets about 7000 ms, so a program that writes little by little
    // cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fromChild[0], POLLIN, 0};
        // A timeout and a failed poll are treated alike: the program is killed, and the status
        // check below then reports it. The test on left comes first because a negative timeout
        // would make poll wait without limit.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fromChild[0], buf, sizeof buf);
        // Zero is the end of the output and a negative value an error; both leave the verdict to
        // the exit status. The size is tested before appending, so out can reach at most 65536 +
        // 4096 = 69632 bytes.
        if (n <= 0 || out.size() > 65536)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fromChild[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The output is used only after a normal exit with status 0. A program killed at the deadline
    // fails the first test, and one that could not be started fails the second with 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        runtimeError("--key-cmd: " + words[0] + " did not end with status 0");
    std::string error;
    auto key = parseHexMessage(out, error);
    if (!key)
        runtimeError("--key-cmd: " + words[0] + " wrote no key in hex: " + error);
    return *key;
}

// For the security command runCommand makes sure that exactly one of the two is given. computeKey
// looks at the mask first and takes an empty mask to mean that the command is to be run.
struct KeySource {
    std::vector<uint8_t> mask;
    std::string command;
};

// Handed to ZIRVOX_UDS_securityAccess, with a KeySource as its context, to turn the ECU's seed
// into the key. It returns 0 with key and *keySize filled in, or 1 without touching them when
// there is no usable key.
extern "C" int32_t computeKey(void* context, uint8_t, const uint8_t* seed, uint32_t seedSize, uint8_t* key,
                              uint32_t capacity, uint32_t* keySize)
{
    auto* source = static_cast<KeySource*>(context);
    std::vector<uint8_t> k;
    // The mask repeats over a longer seed: seed 12 34 56 with mask FF 0F gives ED 3B A9, the third
    // byte using FF again. If the mask is longer, its tail is unused. The key is as long as the
    // seed.
    if (!source->mask.empty()) {
        for (uint32_t i = 0; i < seedSize; ++i)
            k.push_back(static_cast<uint8_t>(seed[i] ^ source->mask[i % source->mask.size()]));
    } else {
        // The callback is entered through a C interface, so a ToolError must not unwind out of it.
        // The message is printed here because the return value cannot carry it; runCommand later
        // adds only that there was no key.
        try {
            k = keyFromProgram(source->command, seed, seedSize);
        } catch (const ToolError& e) {
            std::fprintf(stderr, "zirvo: %s\n", e.what());
            return 1;
        }
    }
    // A key that does not fit is refused, not cut short. The check must stay ahead of the memcpy,
    // which writes k.size() bytes into the caller's buffer.
    if (k.size() > capacity)
        return 1;
    std::memcpy(key, k.data(), k.size());
    *keySize = static_cast<uint32_t>(k.size());
    return 0;
}

// State kept between calls of showProgress during one download. The start value of -1 differs from
// any real percentage, so the first call draws the bar even at 0 %.
struct ProgressBar {
    bool terminal = false;
    int lastPercent = -1;
};

extern "C" void showProgress(void* context, uint32_t done, uint32_t total)
{
    auto* bar = static_cast<ProgressBar*>(context);
    if (!bar->terminal)
        return;
    // The product is formed in 64 bits because done * 100 would overflow 32 bits from 42949673
    // bytes on. A total of zero counts as finished and avoids a division by zero.
    const int percent = total == 0 ? 100 : static_cast<int>(uint64_t{done} * 100 / total);
    // Calls that do not change the percentage are skipped, so a long transfer does not flood the
    // terminal. The last call is let through even then, because it writes the newline that ends
    // the bar.
    if (percent == bar->lastPercent && done != total)
        return;
    bar->lastPercent = percent;
    const int width = 40;
    // At 37 % this gives 37 * 40 / 100 = 14 marks and 26 blanks. The width stays the same, so the
    // carriage return lets each bar cover the one before it.
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%% %u/%u bytes", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), percent, done, total);
    if (done == total)
        std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// The client, on a channel of its own on the given addresses (both
// directions), on logical channels no other program holds.
class Client {
public:
    Client(void* docanBus, const IsoTpSettings& s)
    {
        ZIRVOX_DoCanSettings settings{};
        settings.source = s.source.id;
        settings.destination = s.destination.id;
        settings.sourceExtended = s.source.extended ? 1 : 0;
        settings.destinationExtended = s.destination.extended ? 1 : 0;
        // The extension is optional: without it the flag and both extension bytes are zero, and
        // with it each direction has its own byte.
        settings.extendedAddressing = s.extension ? 1 : 0;
        settings.txExtension = s.extension ? s.extension->tx : 0;
        settings.rxExtension = s.extension ? s.extension->rx : 0;
        settings.padding = s.padding;
        settings.blockSize = s.blockSize;
        settings.stMin = s.stMin;
        settings.txDl = static_cast<uint16_t>(s.txDl);
        settings.direction = ZIRVOX_DOCAN_BOTH;
        m_handle = ZIRVOX_UDS_Client_openOn(docanBus, &settings);
        // Throwing here means that the destructor does not run, which is right because there is no
        // handle to close. A constructed Client therefore has a handle that is not null.
        if (m_handle == nullptr)
            runtimeError(std::string("no UDS client: ") + ZIRVO_getLastErrorString());
    }
    ~Client() { ZIRVOX_UDS_Client_close(m_handle); }
    // The object owns its handle, and a copy would close the same handle a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void* handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

// Four upper-case digits without a prefix, as used in both output forms: 0x0123 gives "0123".
std::string didText(uint16_t did)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", did);
    return buf;
}

// Names the set bits from bit 0 upwards, joined with commas: status 0x09 gives the names of bits 0
// and 3. A status of zero gives "-", so the column of the table is not left blank.
std::string statusBits(uint8_t status)
{
    std::string out;
    for (int bit = 0; bit < 8; ++bit)
        if (status & (1u << bit))
            out += (out.empty() ? "" : ",") + std::string(ZIRVOX_UDS_dtcStatusName(bit));
    return out.empty() ? "-" : out;
}

int runCommand(const std::string& command, const UdsOptions& o)
{
    const Target target = targetArgument(o.target, true);
    // o is const, so the request and response identifiers are put into a copy. --tx becomes the
    // source and --rx the destination, the names under which isoTpArguments expects them.
    IsoTpTextOptions common = o.common;
    common.source = o.tx;
    common.destination = o.rx;
    const IsoTpArguments args = isoTpArguments(common);
    // Zero passes because it means "not given". The limit for P2* is ten times that of P2 because
    // UDS carries P2* in 16 bits in steps of 10 ms: 65535 * 10 = 655350.
    if ((o.p2 != 0 && o.p2 > 65535) || o.p2Star > 655350)
        usageError("--p2 is 1 to 65535 ms, --p2star 1 to 655350 ms");

    // Arguments are checked before anything is opened.
    std::vector<uint16_t> dids;
    for (const std::string& d : o.dids)
        dids.push_back(static_cast<uint16_t>(hexNumber(d, 0xFFFF, "DID")));
    std::vector<uint8_t> data;
    std::vector<uint8_t> file;
    KeySource key;
    std::string dataText;
    // Every word is followed by a blank, so the text is empty only if no words were given. The
    // allowEmpty case of the routine command relies on that.
    for (const std::string& w : o.data)
        dataText += w + " ";
    if (command == "write" || command == "raw")
        data = hexData(dataText, command == "raw" ? "HEX" : "DATA");
    if (command == "routine") {
        if (o.routineAction != "start" && o.routineAction != "stop" && o.routineAction != "result")
            usageError("routine: the action is start, stop or result");
        data = hexData(dataText, "DATA", true);
    }
    if (command == "security") {
        // The two sides are equal when both options are missing and when both are given, so one
        // comparison rejects both cases.
        if (o.keyMask.empty() == o.keyCommand.empty())
            usageError("security: give exactly one of --key-mask and --key-cmd");
        // Even subfunctions are the sendKey half of a requestSeed pair, so they cannot be a level
        // here. Zero is even and is rejected by the same test.
        if (o.number % 2 == 0 || o.number > 0x41)
            usageError("security: LEVEL is the odd requestSeed subfunction, 1 to 0x41");
        if (!o.keyMask.empty())
            key.mask = hexData(o.keyMask, "--key-mask");
        key.command = o.keyCommand;
    }
    if (command == "download") {
        std::ifstream in(o.file, std::ios::binary);
        if (!in)
            usageError("download: cannot read " + o.file);
        file.assign(std::istreambuf_iterator<char>(in), {});
        // The size is passed on as a uint32_t, so a larger file would be cut by the cast. The file
        // is held in memory as a whole until the download ends.
        if (file.empty() || file.size() > 0xFFFFFFFFu)
            usageError("download: " + o.file + " is empty or too large");
    }
    // The number is narrowed to uint8_t when the request is made; without this check session 257
    // would be sent as session 1.
    if ((command == "session" || command == "reset") && o.number > 0xFF)
        usageError(command + ": N is one byte");

    IsoTpBus bus = openIsoTpBus(target, o.target);
    // Declared after bus, so it is destroyed first: the client is closed while the bus it was
    // opened on still exists.
    Client client(bus.docan, args.settings);
    void* c = client.handle();
    // The call sets both times at once, so the one not given gets its default: --p2 200 alone sets
    // 200 and 5000 ms.
    if (o.p2 != 0 || o.p2Star != 0)
        ZIRVOX_UDS_Client_setTiming(c, o.p2 != 0 ? o.p2 : 50, o.p2Star != 0 ? o.p2Star : 5000);

    Report report(o.json);
    ZIRVOX_UdsResult r{};
    int32_t outcome = -1;
    // 1 MiB of room for response data, shared by the read, routine and raw branches. Each read
    // overwrites it, so a value must be turned into text before the next request.
    std::vector<uint8_t> buffer(1u << 20);
    uint32_t size = 0;

    if (command == "session") {
        outcome = ZIRVOX_UDS_sessionControl(c, static_cast<uint8_t>(o.number), &r);
        if (outcome == ZIRVOX_UDS_POSITIVE) {
            uint32_t p2 = 0, p2Star = 0;
            // Read back after the positive answer, because the session response can change the
            // client's timing; the values shown are those now in force, not the ones from the
            // command line.
            ZIRVOX_UDS_Client_timing(c, &p2, &p2Star);
            report.field("session", std::to_string(o.number), "session " + std::to_string(o.number));
            report.field("p2", std::to_string(p2), "P2 " + std::to_string(p2) + " ms");
            report.field("p2star", std::to_string(p2Star), "P2* " + std::to_string(p2Star) + " ms");
        }
    } else if (command == "read") {
        std::string items;
        // One request goes out for each DID, and the first that is not answered positively ends
        // the loop. Its outcome decides the exit status, and later DIDs are not asked for.
        for (uint16_t did : dids) {
            outcome = ZIRVOX_UDS_readDid(c, did, buffer.data(), static_cast<uint32_t>(buffer.size()), &size, &r);
            if (outcome != ZIRVOX_UDS_POSITIVE)
                break;
            const bool text = printable(buffer.data(), size);
            const std::string value =
                text ? std::string(reinterpret_cast<char*>(buffer.data()), size) : hexText(buffer.data(), size);
            items += std::string(items.empty() ? "" : ", ") + "{\"did\": " + jsonText(didText(did)) +
                ", \"hex\": " + jsonText(hexText(buffer.data(), size, "")) +
                (text ? ", \"text\": " + jsonText(value) : std::string()) + "}";
            report.line(didText(did) + " " + value);
        }
        // Added after the loop whatever the outcome, so the JSON object still lists the DIDs read
        // before a failure. The text is empty because the loop has already added a line for each
        // value.
        report.field("dids", "[" + items + "]", "");
    } else if (command == "write") {
        const uint16_t did = static_cast<uint16_t>(hexNumber(o.did, 0xFFFF, "DID"));
        outcome = ZIRVOX_UDS_writeDid(c, did, data.data(), static_cast<uint32_t>(data.size()), &r);
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.field("did", jsonText(didText(did)), didText(did) + " written");
    } else if (command == "dtc") {
        const uint8_t mask = static_cast<uint8_t>(hexNumber(o.mask, 0xFF, "--mask"));
        std::vector<ZIRVOX_UdsDtc> dtcs(4096);
        uint32_t count = 0;
        uint8_t availability = 0;
        // Subfunction 0x0A reports every supported DTC and 0x02 those whose status matches the
        // mask.
        outcome = ZIRVOX_UDS_readDtcs(c, o.all ? 0x0A : 0x02, mask, dtcs.data(), static_cast<uint32_t>(dtcs.size()),
                                      &count, &availability, &r);
        if (outcome == ZIRVOX_UDS_POSITIVE) {
            std::string items;
            report.line("DTC     STATUS  BITS");
            // Bounded by the array as well as by count, so a count above the 4096 entries offered
            // cannot lead past the end.
            for (uint32_t i = 0; i < count && i < dtcs.size(); ++i) {
                char code[8], status[8];
                // A DTC has three bytes, so the code is padded to six digits: 0x123 prints as
                // 000123. The blanks in the row below line it up with the heading.
                std::snprintf(code, sizeof code, "%06X", dtcs[i].code);
                std::snprintf(status, sizeof status, "%02X", dtcs[i].status);
                report.line(std::string(code) + "  " + status + "      " + statusBits(dtcs[i].status));
                std::string bits;
                for (int bit = 0; bit < 8; ++bit)
                    if (dtcs[i].status & (1u << bit))
                        bits += std::string(bits.empty() ? "" : ", ") + jsonText(ZIRVOX_UDS_dtcStatusName(bit));
                items += std::string(items.empty() ? "" : ", ") + "{\"code\": " + jsonText(code) +
                    ", \"status\": " + std::to_string(dtcs[i].status) + ", \"bits\": [" + bits + "]}";
            }
            report.field("availability", std::to_string(availability), "");
            report.field("dtcs", "[" + items + "]", "");
        }
    } else if (command == "clear") {
        outcome = ZIRVOX_UDS_clearDtcs(c, hexNumber(o.group, 0xFFFFFF, "GROUP"), &r);
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.line("cleared");
    } else if (command == "reset") {
        outcome = ZIRVOX_UDS_ecuReset(c, static_cast<uint8_t>(o.number), &r);
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.field("reset", std::to_string(o.number), "reset " + std::to_string(o.number));
    } else if (command == "security") {
        outcome = ZIRVOX_UDS_securityAccess(c, static_cast<uint8_t>(o.number), &computeKey, &key, &r);
        // This must come before conclude, whose default case would describe a negative outcome as
        // a request that could not be sent.
        if (outcome < 0)
            runtimeError("security access: no key");
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.field("level", std::to_string(o.number), "level " + std::to_string(o.number) + " unlocked");
    } else if (command == "routine") {
        // The action was checked against the three words above, so what reaches the last arm is
        // "result".
        const uint8_t type = o.routineAction == "start" ? 1 : o.routineAction == "stop" ? 2
                                                                                        : 3;
        const uint16_t id = static_cast<uint16_t>(hexNumber(o.routineId, 0xFFFF, "ID"));
        // The library is offered 4096 bytes of the buffer, and size is limited to the same number
        // below before it is used as a length. Change these figures together.
        outcome = ZIRVOX_UDS_routineControl(c, type, id, data.data(), static_cast<uint32_t>(data.size()),
                                            buffer.data(), 4096, &size, &r);
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.field("status", jsonText(hexText(buffer.data(), std::min<uint32_t>(size, 4096), "")),
                         "routine " + didText(id) + " " + o.routineAction + ": " +
                             (size ? hexText(buffer.data(), std::min<uint32_t>(size, 4096)) : std::string("ok")));
    } else if (command == "download") {
        ProgressBar bar;
        // The bar uses carriage returns, so it is drawn only on a terminal, and not with --json.
        // Otherwise showProgress is still called but returns at once.
        bar.terminal = !o.json && ::isatty(2) == 1;
        outcome = ZIRVOX_UDS_download(c, hexNumber(o.address, 0xFFFFFFFF, "--address"), file.data(),
                                      static_cast<uint32_t>(file.size()), &showProgress, &bar, &r);
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.field("bytes", std::to_string(file.size()), std::to_string(file.size()) + " bytes downloaded");
    } else if (command == "raw") {
        outcome = ZIRVOX_UDS_request(c, data.data(), static_cast<uint32_t>(data.size()), buffer.data(),
                                     static_cast<uint32_t>(buffer.size()), &r);
        // A response to another service is recorded too, so the JSON object shows its bytes next
        // to responseSid.
        if (outcome == ZIRVOX_UDS_POSITIVE || outcome == ZIRVOX_UDS_WRONG_SID) {
            // r.size is limited to the buffer, so hexText never reads past it, however long the
            // response claims to be.
            const uint32_t n = std::min<uint32_t>(r.size, static_cast<uint32_t>(buffer.size()));
            report.field("response", jsonText(hexText(buffer.data(), n, "")), n ? hexText(buffer.data(), n) : "");
        }
    } else if (command == "tester-present") {
        outcome = ZIRVOX_UDS_testerPresent(c, 0, &r);
        if (outcome == ZIRVOX_UDS_POSITIVE)
            report.line("ECU present");
    }
    return conclude(report, outcome, r, o.json);
}

} // namespace

void addUdsCommand(CLI::App& app, Action& action)
{
    // CLI11 keeps references to these members and fills them in after this function has returned.
    // The callbacks below hold the shared pointer and so keep the options alive until the command
    // has run.
    auto options = std::make_shared<UdsOptions>();
    CLI::App* uds = app.add_subcommand("uds", "UDS (ISO 14229-1) diagnostic requests to an ECU over ISO 15765-2");
    uds->add_option("target", options->target, "DEVICE:BUS")->required();
    uds->add_option("--tx", options->tx, "Request identifier (hex): our frames go out on it")->required();
    uds->add_option("--rx", options->rx, "Response identifier (hex): the ECU answers on it")->required();
    uds->add_option("-x,--extended", options->common.extension,
                    "Extended addressing: EXT is the first byte of our frames, RXEXT (default EXT) the ECU's (hex)");
    uds->add_option("-p,--padding", options->common.padding, "[TX][:RX] padding byte of our frames (hex, default CC)");
    uds->add_option("-L,--link-layer", options->common.linkLayer,
                    "MTU:TXDL: 16:8 classic CAN (default), 72:TXDL CAN FD frames of up to TXDL bytes");
    uds->add_option("-b,--block-size", options->common.blockSize, "Block size of our flow control (hex, default 0)");
    uds->add_option("-m,--stmin", options->common.stMin, "STmin of our flow control (hex, default 0)");
    uds->add_option("--p2", options->p2, "P2 in ms (default 50; a session answer sets it)");
    uds->add_option("--p2star", options->p2Star, "P2* in ms (default 5000; a session answer sets it)");
    uds->add_flag("--json", options->json, "Machine-readable output: one JSON object");
    // Exactly one subcommand is accepted. That is why several of them can share number and data
    // without overwriting each other's values.
    uds->require_subcommand(1);
    // These numbers repeat the kExit constants that conclude returns; change both together.
    uds->footer("Exit codes: 0 positive response, 1 runtime failure, 2 usage error, 3 negative response (its NRC is "
                "printed), 4 no response in time, 5 DoCAN transfer failed, 6 a response to another service.");

    // Builds a subcommand's callback in two steps: parsing only stores an action, and the request
    // is made when the caller runs it. action is held by reference and must outlive the parsing.
    // The name is kept as a bare pointer, so pass a literal, and it must match a string that
    // runCommand compares with.
    auto command = [&action, options](const char* name) {
        return [&action, options, name] { action = [options, name] { return runCommand(name, *options); }; };
    };
    CLI::App* session = uds->add_subcommand("session", "DiagnosticSessionControl: enter session N");
    session->add_option("N", options->number, "Session (1 default, 2 programming, 3 extended)")->required();
    session->callback(command("session"));
    CLI::App* read = uds->add_subcommand("read", "ReadDataByIdentifier: printable values as text, others as hex");
    read->add_option("DID", options->dids, "Data identifiers (hex)")->required();
    read->callback(command("read"));
    CLI::App* write = uds->add_subcommand("write", "WriteDataByIdentifier");
    write->add_option("DID", options->did, "Data identifier (hex)")->required();
    write->add_option("DATA", options->data, "The value as hex bytes")->required();
    write->callback(command("write"));
    CLI::App* dtc = uds->add_subcommand("dtc", "ReadDTCInformation: a table with the status bits decoded");
    dtc->add_option("--mask", options->mask, "Status mask (hex, default FF)");
    dtc->add_flag("--all", options->all, "Every supported DTC (subfunction 0x0A) instead of those matching the mask");
    dtc->callback(command("dtc"));
    CLI::App* clear = uds->add_subcommand("clear", "ClearDiagnosticInformation");
    clear->add_option("GROUP", options->group, "DTC group (hex, default FFFFFF: all)");
    clear->callback(command("clear"));
    CLI::App* reset = uds->add_subcommand("reset", "ECUReset");
    reset->add_option("N", options->number, "Reset type (1 hard, 2 key off/on, 3 soft)")->required();
    reset->callback(command("reset"));
    CLI::App* security = uds->add_subcommand("security", "SecurityAccess: seed, key, unlock");
    security->add_option("LEVEL", options->number, "The odd requestSeed subfunction")->required();
    // To the parser both key options are optional; runCommand enforces that exactly one is given.
    security->add_option("--key-mask", options->keyMask, "Key = seed XOR this mask (hex bytes, repeated)");
    security->add_option("--key-cmd", options->keyCommand,
                         "PROGRAM [ARGS]: reads the seed in hex on stdin, writes the key in hex (run without a shell)");
    security->callback(command("security"));
    CLI::App* routine = uds->add_subcommand("routine", "RoutineControl");
    routine->add_option("ACTION", options->routineAction, "start, stop or result")->required();
    routine->add_option("ID", options->routineId, "Routine identifier (hex)")->required();
    // Not required, unlike DATA of the write command; without it the routine request carries no
    // option record.
    routine->add_option("DATA", options->data, "Option record (hex bytes)");
    routine->callback(command("routine"));
    CLI::App* download = uds->add_subcommand("download", "RequestDownload, TransferData, RequestTransferExit");
    download->add_option("FILE", options->file, "The bytes to download")->required();
    download->add_option("--address", options->address, "Memory address (hex)")->required();
    download->callback(command("download"));
    CLI::App* raw = uds->add_subcommand("raw", "Any request as hex bytes; prints the response");
    raw->add_option("HEX", options->data, "The request")->required();
    raw->callback(command("raw"));
    CLI::App* present = uds->add_subcommand("tester-present", "TesterPresent");
    present->callback(command("tester-present"));
}

} // namespace zirvo::tool
