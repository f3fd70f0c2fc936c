/*
 * Runs child processes and collects what they print. spawnWithOutput hands back the read end of a
 * pipe, and readOutput polls that end, appending to the caller's string, so a later call can carry
 * on from the same text. runShell does the whole job in one call and has no deadline.
 */
#include "childoutput.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zirvotest {

ChildWithOutput spawnWithOutput(const std::vector<std::string>& args, bool withStderr)
{
    // posix_spawn wants writable char pointers; they point into this copy, which must not change
    // until the spawn is done.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both original ends out of the child, while the dup2 copies stay open there.
    // The parent also closes its write end, or the reader would never see end of output.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (withStderr) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return {pid, out[0]};
}

OutputEnd readOutput(int fd, std::string& text, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& done)
{
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return OutputEnd::TimedOut;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            continue; // a signal, or the deadline: checked above
        }
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return OutputEnd::Closed;
        }
        text.append(buf, static_cast<size_t>(n));
        // The test sees all text so far, so a match split over two reads is still found.
        if (done && done(text)) {
            return OutputEnd::Done;
        }
    }
}

bool runShell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        output.append(buf, n);
    }
    const int status = ::pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace zirvotest
