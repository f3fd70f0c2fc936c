// velmorad: the service with virtual devices.
//
//   velmorad [--config FILE] [--pipe-dir DIR] [--memory-budget BYTES] [--request-timeout MS]
//            [--wire-timing] [--verbose]
//   velmorad ctl [--pipe-dir DIR] [--timeout SECONDS] <command words...>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config.h"
#include "pipedir.h"
#include "service.h"

namespace {

// Printed when a command line cannot be used, so it goes to stderr and both callers then return 2.
// help() writes to stdout instead and ends with status 0.
void usage()
{
    std::fprintf(stderr,
                 "usage: velmorad [--config FILE] [--pipe-dir DIR] [--memory-budget BYTES] [--request-timeout MS]\n"
                 "                [--wire-timing] [--verbose]\n"
                 "       velmorad ctl [--pipe-dir DIR] [--timeout SECONDS] <command...>   (velmorad ctl help)\n");
}

// --help: the usage and one line per option. The man page velmorad(8) is
// written from this text (help2man), so every option belongs here.
void help()
{
    std::printf(
        "velmorad: the service of the zirvo library, with virtual vehicle-bus interface devices\n"
        "Usage: velmorad [OPTION...]\n"
        "  or:  velmorad ctl [--pipe-dir DIR] [--timeout SECONDS] COMMAND...\n"
        "\n"
        "Options:\n"
        "  --config FILE            read the devices, networks and wiring from the JSON file FILE\n"
        "                           (a regular file of at most 4 MiB)\n"
        "  --pipe-dir DIR           listen in DIR (default: $ZIRVO_PIPE_DIR, else $XDG_RUNTIME_DIR/zirvo,\n"
        "                           else /tmp/zirvo-<uid>)\n"
        "  --memory-budget BYTES    bytes held for all connections, replays and DoCAN queues together\n"
        "                           (default 268435456; KiB, MiB and GiB suffixes accepted)\n"
        "  --request-timeout MS     disconnect a client that holds part of a request this long (default 5000)\n"
        "  --wire-timing            run every wire in wire timing, whatever the config says\n"
        "  -v, --verbose            trace every request, answer and event to stderr\n"
        "  -h, --help               print this help and exit\n"
        "\n"
        "Options of velmorad ctl (send one control line, print the reply):\n"
        "  --pipe-dir DIR           the service's pipe directory (default as above)\n"
        "  --timeout SECONDS        give up after SECONDS, connecting included (default 5)\n"
        "\n"
        "velmorad ctl help lists the control commands.\n");
}

// A whole decimal number from 1 to max.
bool parsePositive(const char* text, uint64_t max, uint64_t& out)
{
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an older error left
    // there would reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value: "-1" would come back as
    // 18446744073709551615 with no error, hence the test of the first character. end == text
    // catches input without digits, *end catches a tail such as "12x". out stays untouched on
    // failure.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v == 0 || v > max) {
        return false;
    }
    out = v;
    return true;
}

// A byte count: digits, optionally followed by KiB, MiB or GiB (K, M, G
// for short).
bool parseBytes(const char* text, uint64_t& out)
{
    const std::string s = text;
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
        ++digits;
    }
    // The rest after the digits has to match a unit exactly, case included. "64MiB" gives digits =
    // 2, unit "MiB" and scale 1048576, so out becomes 67108864; "64mib" and "64 MiB" are refused.
    const std::string unit = s.substr(digits);
    uint64_t scale = 1;
    if (unit == "KiB" || unit == "K") {
        scale = 1ull << 10;
    } else if (unit == "MiB" || unit == "M") {
        scale = 1ull << 20;
    } else if (unit == "GiB" || unit == "G") {
        scale = 1ull << 30;
    } else if (!unit.empty()) {
        return false;
    }
    uint64_t n = 0;
    // Dividing the limit by the scale keeps n * scale within size_t, which main() relies on when
    // it casts the result. With a 64-bit size_t, a GiB count may go up to 17179869183. Zero is
    // refused in parsePositive(), with or without a unit.
    if (digits == 0 || !parsePositive(s.substr(0, digits).c_str(), SIZE_MAX / scale, n)) {
        return false;
    }
    out = n * scale;
    return true;
}

// Milliseconds left for poll(). The cast truncates, so 0.9 ms left gives 0 and counts as expired,
// just like a deadline that has passed. Longer waits are cut to 60000, so that result does not
// mean the deadline comes then.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 0;
}

// Sends one control line and prints the reply; exit status 0 for "ok". The
// whole exchange, connecting included, ends within the time limit.
int runControlClient(int argc, char** argv)
{
    std::string dirArg;
    std::string line;
    double timeout = 5.0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Options count only before the first command word. Once line has text, "--timeout" and
        // "--pipe-dir" are sent to the service as part of the command, and so is an option that
        // stands last without its value.
        if (a == "--pipe-dir" && i + 1 < argc && line.empty()) {
            dirArg = argv[++i];
            continue;
        }
        if (a == "--timeout" && i + 1 < argc && line.empty()) {
            char* end = nullptr;
            timeout = std::strtod(argv[++i], &end);
            // The upper limit also keeps the conversion to microseconds below in range: 86400 s
            // become 86400000000 µs, which fits an int64_t. isfinite() is needed because strtod
            // accepts "inf" and "nan", and a NaN would pass both comparisons.
            if (end == argv[i] || *end != '\0' || !std::isfinite(timeout) || timeout <= 0 || timeout > 86400) {
                std::fprintf(stderr, "velmorad ctl: --timeout takes seconds above 0 (up to 86400), not %s\n", argv[i]);
                return 2;
            }
            continue;
        }
        // The words are joined with one space each, so the shell's quoting is lost: an argument "a
        // b" arrives at the service as two words.
        line += (line.empty() ? "" : " ") + a;
    }
    if (line.empty()) {
        usage();
        return 2;
    }
    const std::string path = velmora::resolvePipeDir(dirArg) + "/" + velmora::kControlPipe;
    // One fixed point in time for connecting, sending and receiving together. Each wait asks
    // remainingMs() again, so a slow step leaves less for the following ones.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(timeout * 1e6));
    const auto noReply = [&] {
        std::fprintf(stderr, "velmorad ctl: no reply from %s within %g s\n", path.c_str(), timeout);
        return 1;
    };

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has to hold the terminating NUL as well, so a path exactly as long as the array is
    // already too long. The memcpy below copies size() + 1 bytes and depends on this test.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "velmorad ctl: %s: path too long for a socket\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that neither connect, send nor recv can outlast the deadline; the waiting
    // is done in poll(), which takes a limit.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "velmorad ctl: socket: %s\n", std::strerror(errno));
        return 1;
    }
    // A full backlog refuses a non-blocking connect; try again until the limit.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // Only EAGAIN is worth another try, since it means that the service is there but its
        // backlog is full. A missing socket or a refused connection ends the command at once,
        // without using up the time limit.
        if (errno != EAGAIN) {
            std::fprintf(stderr, "velmorad ctl: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            return 1;
        }
        // Tested before the pause: with less than a millisecond left the attempt ends here.
        // Otherwise the poll() without descriptors below serves as a sleep of at most 10 ms
        // between two attempts.
        if (remainingMs(deadline) == 0) {
            ::close(fd);
            return noReply();
        }
        ::poll(nullptr, 0, std::min(10, remainingMs(deadline)));
    }
    // The same rule as the library: only a service of our own user or root.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
        std::fprintf(stderr, "velmorad ctl: %s: cannot check the peer: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return 1;
    }
    // Checked before the first byte of the command is sent, so a socket that another user has put
    // at this path does not learn the command. Effective uid 0 on the other side is accepted for a
    // service that runs as root.
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        std::fprintf(stderr, "velmorad ctl: %s: a service of another user (uid %u) answered there; refused\n",
                     path.c_str(), static_cast<unsigned>(peer.uid));
        ::close(fd);
        return 1;
    }
    line += "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return. It matters here because main()
        // branches to this client before it ignores SIGPIPE, so the signal would end the process
        // without a message. send() may also take part of the line; sent marks where the next call
        // goes on.
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (remainingMs(deadline) == 0 || ::poll(&p, 1, remainingMs(deadline)) <= 0) {
                ::close(fd);
                return noReply();
            }
            continue;
        }
        std::fprintf(stderr, "velmorad ctl: write failed\n");
        ::close(fd);
        return 1;
    }
    std::string reply;
    char buf[4096];
    // A reply may arrive in several pieces, so reading goes on until a newline is in, the service
    // closes the connection or the deadline passes.
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int left = remainingMs(deadline);
        if (left == 0) {
            ::close(fd);
            return noReply();
        }
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue; // the deadline is checked above
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // The end of the stream or a read error leaves the loop with what has come so far. A reply
        // cut off before its newline is still printed below; an empty one is reported as an error.
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Only the first line is the reply; bytes read behind its newline are cut off here.
    if (const size_t nl = reply.find('\n'); nl != std::string::npos) {
        reply.resize(nl);
    } else if (reply.empty()) {
        std::fprintf(stderr, "velmorad ctl: %s closed the connection without a reply\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", reply.c_str());
    // rfind with position 0 compares only at the start of the string, so "ok flood 10" gives
    // status 0, while "error ok" gives 1.
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Decided before the service's options are parsed, so "ctl" has to be the first argument.
    // "velmorad --verbose ctl" ends in the unknown-argument branch below.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        return runControlClient(argc, argv);
    }
    std::string configPath;
    std::string dirArg;
    bool verbose = false;
    bool wireTiming = false;
    velmora::Limits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value matches only if another argument follows. "--config" as the
        // last word therefore falls through to the unknown-argument error instead of reading past
        // argv.
        if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a == "--pipe-dir" && i + 1 < argc) {
            dirArg = argv[++i];
        } else if (a == "--wire-timing") {
            wireTiming = true;
        } else if (a == "--memory-budget" && i + 1 < argc) {
            uint64_t bytes = 0;
            if (!parseBytes(argv[++i], bytes)) {
                std::fprintf(stderr,
                             "velmorad: --memory-budget takes a number of bytes above 0 (or of KiB, MiB, GiB), not %s\n",
                             argv[i]);
                return 2;
            }
            limits.memoryBudget = static_cast<size_t>(bytes);
        } else if (a == "--request-timeout" && i + 1 < argc) {
            uint64_t ms = 0;
            if (!parsePositive(argv[++i], 86'400'000, ms)) {
                std::fprintf(stderr, "velmorad: --request-timeout takes milliseconds from 1 to 86400000, not %s\n",
                             argv[i]);
                return 2;
            }
            // The range check above allows at most 86400000 ms, so the product is at most
            // 86400000000 µs and cannot overflow.
            limits.partialRequestMicros = ms * 1000;
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            help();
            return 0;
        } else {
            std::fprintf(stderr, "velmorad: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }

    // The memory budget counts the blocks the queues allocate. Blocks from
    // 128 KiB up are mapped of their own and unmapped when freed, so the
    // process gives back what a cut connection held instead of keeping it
    // in the heap (glibc would otherwise raise that threshold to the size
    // of the blocks freed, up to 32 MiB).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    velmora::ServiceConfig config = velmora::defaultConfig();
    if (!configPath.empty()) {
        std::string text;
        std::string error;
        if (!velmora::readConfigFile(configPath, text, error)) {
            std::fprintf(stderr, "velmorad: cannot read config %s: %s\n", configPath.c_str(), error.c_str());
            return 2;
        }
        if (!velmora::parseConfig(text, config, error)) {
            std::fprintf(stderr, "velmorad: config %s: %s\n", configPath.c_str(), error.c_str());
            return 2;
        }
    }

    // The switch can only turn wire timing on: without --wire-timing the value from the config
    // stays as it is.
    config.wireTimingAll = config.wireTimingAll || wireTiming;

    const std::string dir = velmora::resolvePipeDir(dirArg);
    std::string error;
    if (!velmora::preparePipeDir(dir, error)) {
        std::fprintf(stderr, "velmorad: refusing pipe directory: %s\n", error.c_str());
        return 2;
    }

    // Termination signals are read from a signalfd by the loop; a closed peer
    // never raises SIGPIPE (every write uses MSG_NOSIGNAL).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Has to come before service.start(), which opens a signalfd for the same two signals.
    // Unblocked, they would take their default action and end the process before the destructor
    // has removed the sockets.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Declared outside the block below, so that the clock, which the service holds by reference,
    // outlives it.
    velmora::SteadyClock clock;
    int status = 0;
    {
        velmora::Service service(clock, std::move(config), dir, verbose);
        // Set before start(), so the limits from the command line are in place before the first
        // listener is open.
        service.setLimits(limits);
        if (!service.start(error)) {
            std::fprintf(stderr, "velmorad: %s\n", error.c_str());
            return 1;
        }
        // Printed after start() has succeeded, so whoever waits for this line can connect at once.
        // The flush is needed because stdout is fully buffered when it is a pipe or a file, and
        // the line would otherwise stay in the process while run() is working.
        std::printf("velmorad ready %s\n", dir.c_str());
        std::fflush(stdout);
        service.run();
    } // the service's destructor closes and removes every socket
    if (verbose) {
        std::fprintf(stderr, "velmorad: stopped\n");
    }
    return status;
}
