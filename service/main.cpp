// velmorad: the service with virtual devices.
//
//   velmorad [--config FILE] [--pipe-dir DIR] [--wire-timing] [--verbose]
//   velmorad ctl [--pipe-dir DIR] <command words...>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "pipedir.h"
#include "service.h"

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: velmorad [--config FILE] [--pipe-dir DIR] [--wire-timing] [--verbose]\n"
                 "       velmorad ctl [--pipe-dir DIR] <command...>   (velmorad ctl help)\n");
}

// Sends one control line and prints the reply; exit status 0 for "ok".
int runControlClient(int argc, char** argv)
{
    std::string dirArg;
    std::string line;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // The option counts only before the first command word; later it is sent as part of the
        // command. "ctl --pipe-dir /x a b" sends "a b" to the service in /x.
        if (a == "--pipe-dir" && i + 1 < argc && line.empty()) {
            dirArg = argv[++i];
            continue;
        }
        // Words are joined with single spaces, so the boundaries between arguments are not kept.
        line += (line.empty() ? "" : " ") + a;
    }
    if (line.empty()) {
        usage();
        return 2;
    }
    const std::string path = velmora::resolvePipeDir(dirArg) + "/" + velmora::kControlPipe;
    const int fd = velmora::connectPipe(path);
    if (fd < 0) {
        std::fprintf(stderr, "velmorad ctl: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    line += "\n";
    // MSG_NOSIGNAL is needed because main enters this function before it ignores SIGPIPE. A
    // partial write counts as a failure, as the service would not get the closing newline.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "velmorad ctl: write failed\n");
        ::close(fd);
        return 1;
    }
    std::string reply;
    char buf[4096];
    // The reply may arrive in pieces, so reading goes on until a newline appears or the peer
    // closes. Without a newline, whatever has arrived is printed.
    while (reply.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (const size_t nl = reply.find('\n'); nl != std::string::npos) {
        reply.resize(nl);
    }
    std::printf("%s\n", reply.c_str());
    // Only the first two characters decide. An empty reply, for example when the service closed
    // the connection at once, gives 1.
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

} // namespace

// Exits with 2 for bad arguments, an unusable configuration or a refused pipe directory, with 1
// when the service does not start, and with 0 after a normal run or --help.
int main(int argc, char** argv)
{
    // Recognised only as the first argument; anywhere later "ctl" is an unknown argument.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        return runControlClient(argc, argv);
    }
    std::string configPath;
    std::string dirArg;
    bool verbose = false;
    bool wireTiming = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option whose value is missing, such as a trailing --config, fails this test and ends
        // in the unknown argument branch.
        if (a == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (a == "--pipe-dir" && i + 1 < argc) {
            dirArg = argv[++i];
        } else if (a == "--wire-timing") {
            wireTiming = true;
        } else if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "velmorad: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }

    // The defaults are in place before parsing, and without --config they are used as they are.
    velmora::ServiceConfig config = velmora::defaultConfig();
    if (!configPath.empty()) {
        std::ifstream in(configPath);
        if (!in) {
            std::fprintf(stderr, "velmorad: cannot read config %s\n", configPath.c_str());
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!velmora::parseConfig(text.str(), config, error)) {
            std::fprintf(stderr, "velmorad: config %s: %s\n", configPath.c_str(), error.c_str());
            return 2;
        }
    }

    // The switch can only turn wire timing on; leaving it out does not undo the configuration's
    // setting.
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
    // Blocked before the service is created, so that a signal arriving during start stays pending
    // instead of killing the process.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    velmora::SteadyClock clock;
    int status = 0;
    {
        // The clock is declared outside this block because the service must not outlive it. config
        // is moved from here and must not be used afterwards.
        velmora::Service service(clock, std::move(config), dir, verbose);
        if (!service.start(error)) {
            std::fprintf(stderr, "velmorad: %s\n", error.c_str());
            return 1;
        }
        // Printed only after a successful start, so a parent process can wait for this line.
        // Without the flush it would sit in the buffer whenever stdout is a pipe or a file.
        std::printf("velmorad ready %s\n", dir.c_str());
        std::fflush(stdout);
        service.run();
    } // the service's destructor closes and removes every socket
    if (verbose) {
        std::fprintf(stderr, "velmorad: stopped\n");
    }
    return status;
}
