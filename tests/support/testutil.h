#pragma once

// Helpers shared by the tests: a private pipe directory per test and waiting
// on a condition with a generous deadline (never a fixed sleep).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace zirvotest {

// Creates a fresh directory (mode 0700) under $TMPDIR or /tmp, points
// ZIRVO_PIPE_DIR at it for the whole process, and on destruction restores
// the previous value and removes the directory with everything in it.
class TempPipeDir {
public:
    TempPipeDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zirvo-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        ::chmod(pattern.c_str(), 0700);
        m_path = pattern;
        if (const char* old = std::getenv("ZIRVO_PIPE_DIR")) {
            m_previous = old;
        }
        ::setenv("ZIRVO_PIPE_DIR", m_path.c_str(), 1);
    }

    ~TempPipeDir()
    {
        if (m_previous) {
            ::setenv("ZIRVO_PIPE_DIR", m_previous->c_str(), 1);
        } else {
            ::unsetenv("ZIRVO_PIPE_DIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }

    TempPipeDir(const TempPipeDir&) = delete;
    TempPipeDir& operator=(const TempPipeDir&) = delete;

    const std::string& path() const { return m_path; }
    // Full path of the pipe `name` in this directory.
    std::string pipe(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::optional<std::string> m_previous;
};

// Polls `predicate` until it returns true or `timeout` has passed; returns
// the last result. Use for conditions another thread or process makes true.
template <class Predicate>
bool waitFor(Predicate&& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds interval = std::chrono::milliseconds(2))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(interval);
    }
}

} // namespace zirvotest
