#pragma once

// Runs the built velmorad for a test: a fresh private pipe directory
// (ZIRVO_PIPE_DIR points at it while the object lives), an optional JSON
// config, a wait for "velmorad ready", and its control socket.
//
//   zirvotest::VelmoradProcess service;                  // default device
//   zirvotest::VelmoradProcess service(R"({"devices": [...]})");
//   service.control("plug ZV-9 42 2");                    // -> "ok plugged ZV-9 42"
//   service.stop(); service.restart();
//   service.killHard(); service.restart();                // a crash and a new start
//
// Set VELMORAD_VERBOSE=1 in the environment to get the service's trace of
// every request, answer and event on stderr.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "testutil.h"

namespace zirvotest {

class VelmoradProcess {
public:
    // Starts the service (throws std::runtime_error when it does not become
    // ready within the bound). `configJson` empty: no --config.
    explicit VelmoradProcess(std::string configJson = {}, std::vector<std::string> extraArgs = {});
    ~VelmoradProcess();
    VelmoradProcess(const VelmoradProcess&) = delete;
    VelmoradProcess& operator=(const VelmoradProcess&) = delete;

    const std::string& pipeDir() const { return m_dir->path(); }
    std::string pipe(const std::string& name) const { return m_dir->pipe(name); }

    // Sends one control line and returns the reply line without its newline,
    // or "error <why>" when the socket fails or no reply came in time.
    std::string control(const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

    // SIGTERM and wait (SIGKILL after 10 s). Safe to call twice. A service
    // that does not exit with status 0 (a crash, a sanitizer report, a leak)
    // fails the running test.
    void stop();
    // stop(), then start again in the same pipe directory with the same config.
    // After killHard() it only starts.
    void restart();
    // SIGKILL and reap, as a crash ends the service: connections drop
    // without a goodbye and its socket files stay behind (the next start
    // removes them as stale). Its status is not checked.
    void killHard();
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Exit status of the last stopped process (waitpid status), -1 if none.
    int lastStatus() const { return m_lastStatus; }

    // The velmorad binary: VELMORAD_PATH of the build, else $VELMORAD.
    static std::string binary();

private:
    void start();
    void terminate();

    std::unique_ptr<TempPipeDir> m_dir;
    std::string m_configPath;
    std::vector<std::string> m_extraArgs;
    pid_t m_pid = -1;
    int m_lastStatus = -1;
};

} // namespace zirvotest
