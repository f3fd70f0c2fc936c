/*
 * Runs the velmorad service as a child process for a test, in a private pipe directory that is
 * kept across restarts. Starting spawns the binary and blocks until its ready line appears;
 * stopping signals the child, reaps it and keeps its wait status. The pid ties these steps
 * together: it is positive while a child still has to be reaped and -1 otherwise, which turns a
 * repeated start or stop into a no-op. Control commands each use a new connection and report
 * failures as text.
 */
#include "velmorad_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "childoutput.h"

namespace zirvotest {

namespace {

constexpr auto kReadyBound = std::chrono::seconds(30);

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    // The cast truncates, so 0.4 ms left becomes 0, which control() takes as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

std::string VelmoradProcess::binary()
{
#ifdef VELMORAD_PATH
    return VELMORAD_PATH;
#else
    if (const char* p = std::getenv("VELMORAD")) {
        return p;
    }
    throw std::runtime_error("velmorad path unknown: build the velmorad target or set VELMORAD");
#endif
}

VelmoradProcess::VelmoradProcess(std::string configJson, std::vector<std::string> extraArgs)
    : m_dir(std::make_unique<TempPipeDir>()),
      m_extraArgs(std::move(extraArgs))
{
    if (!configJson.empty()) {
        m_configPath = m_dir->path() + "/velmorad-config.json";
        // The temporary stream closes at the end of this statement, so the config is written out
        // before start() launches the process that reads it.
        std::ofstream(m_configPath) << configJson;
    }
    start();
}

VelmoradProcess::~VelmoradProcess()
{
    stop();
}

void VelmoradProcess::start()
{
    if (m_pid > 0) {
        return;
    }
    std::vector<std::string> args{binary(), "--pipe-dir", m_dir->path()};
    if (!m_configPath.empty()) {
        args.insert(args.end(), {"--config", m_configPath});
    }
    // Only the first character decides: "1" or "yes" turns the trace on, while unset, empty, "0"
    // or "01" leaves it off.
    if (const char* v = std::getenv("VELMORAD_VERBOSE"); v != nullptr && *v != '\0' && *v != '0') {
        args.emplace_back("--verbose");
    }
    args.insert(args.end(), m_extraArgs.begin(), m_extraArgs.end());
    const ChildWithOutput child = spawnWithOutput(args, false);
    m_pid = child.pid;

    // Wait for the ready line; the service prints it once every socket listens.
    std::string text;
    const bool ready = readOutput(child.output, text, std::chrono::steady_clock::now() + kReadyBound,
                                  [](const std::string& t) {
                                      return t.find("velmorad ready") != std::string::npos;
                                  }) == OutputEnd::Done;
    ::close(child.output);
    if (!ready) {
        // terminate() rather than stop(), so a failed start gives one exception and no extra test
        // failure. The child must be reaped here, because the destructor does not run when the
        // constructor throws.
        terminate();
        throw std::runtime_error("velmorad did not become ready (status " + std::to_string(m_lastStatus) +
                                 ", output: " + text + ")");
    }
}

void VelmoradProcess::stop()
{
    // After killHard() the pid is already -1, so the intended SIGKILL is not reported and
    // restart() goes straight on to start().
    if (m_pid <= 0) {
        return;
    }
    terminate();
    // A service that ran must end cleanly: a crash or a sanitizer report in
    // it is a failure of the test that ran it.
    if (!WIFEXITED(m_lastStatus) || WEXITSTATUS(m_lastStatus) != 0) {
        ADD_FAILURE() << "velmorad ended with wait status " << m_lastStatus
                      << (WIFSIGNALED(m_lastStatus) ? " (signal " + std::to_string(WTERMSIG(m_lastStatus)) + ")"
                                                    : " (exit " + std::to_string(WEXITSTATUS(m_lastStatus)) + ")");
    }
}

// Polls rather than blocking in waitpid, so that a service which ignores SIGTERM can still be
// killed after 10 seconds.
void VelmoradProcess::terminate()
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_lastStatus = status;
    // The system may reuse a reaped pid; forgetting it keeps later calls from signalling an
    // unrelated process.
    m_pid = -1;
}

void VelmoradProcess::killHard()
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_lastStatus = status;
    m_pid = -1;
}

void VelmoradProcess::restart()
{
    stop();
    start();
}

std::string VelmoradProcess::control(const std::string& line, std::chrono::milliseconds timeout) const
{
    const std::string path = m_dir->pipe("velmora.control");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The closing NUL must fit too, so a path exactly as long as sun_path is refused: with 108
    // bytes, 107 characters is the longest accepted.
    if (path.size() >= sizeof addr.sun_path) {
        return "error control path too long";
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "error socket";
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::string("error connect: ") + std::strerror(errno);
    }
    const std::string text = line + "\n";
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return "error send";
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The reply may arrive in pieces; one deadline covers them all, so a slow trickle cannot
    // extend the time-out.
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int left = remainingMs(deadline);
        if (left == 0 || ::poll(&p, 1, left) <= 0) {
            ::close(fd);
            return "error no reply";
        }
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return "error connection closed";
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    reply.resize(reply.find('\n'));
    return reply;
}

} // namespace zirvotest
