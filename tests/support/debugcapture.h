#pragma once

// Captures the library's debug lines for the life of the object (needs the
// library's logger: link kalvento or libzirvo).

#include <mutex>
#include <string>
#include <vector>

#include "kalvento/zxmessagelogger.h"

namespace zirvotest {

class DebugCapture {
public:
    DebugCapture()
    {
        Kalvento::setDebugSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~DebugCapture() { Kalvento::setDebugSink(nullptr); }

    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // True when some line contains `text`.
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace zirvotest
