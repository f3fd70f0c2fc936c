#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "kalvento/export.h"

// The debug logger. A line is started with ZXMessageLogger::debug (or
// warning), values are appended to the returned ZXDebug, and the line is
// written in one piece when its last ZXDebug goes away:
//   "<function>:<line> <value> <value>  - <thread id>\n"
// Lines go to standard error only when ZIRVO_DEBUG is set to something other
// than "" or "0"; otherwise they are dropped without being formatted. A sink
// installed with Kalvento::setDebugSink receives every line instead.

class KALVENTO_EXPORT ZXDebug {
public:
    struct Record;

    explicit ZXDebug(Record* record);
    ZXDebug(const ZXDebug& other);
    ZXDebug& operator=(const ZXDebug& other);
    ~ZXDebug();

    ZXDebug& operator<<(const char* text);
    ZXDebug& operator<<(const std::string& text);
    ZXDebug& operator<<(int value);
    ZXDebug& operator<<(unsigned int value);
    ZXDebug& operator<<(long value);
    ZXDebug& operator<<(unsigned long value);
    ZXDebug& operator<<(long long value);
    ZXDebug& operator<<(unsigned long long value);

private:
    void release();
    Record* m_record; // null when the line is dropped
};

class KALVENTO_EXPORT ZXMessageLogger {
public:
    ZXMessageLogger(const char* file, int32_t line, const char* function);
    ZXMessageLogger(const ZXMessageLogger& other) = default;
    ZXMessageLogger& operator=(const ZXMessageLogger& other);
    ZXMessageLogger& operator=(ZXMessageLogger&& other) noexcept;

    // Starts a line: function, ":", line number, one blank.
    ZXDebug debug() const;
    // Same text as debug.
    ZXDebug warning() const;
    // printf-style line: file, ":", line number, one blank, then the text
    // (at most 1023 characters) and one blank if the text is not empty.
    ZXDebug debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    ZXDebug vdebug(const char* format, va_list args) const;

    int32_t m_line;
    const char* m_file;
    const char* m_function;
};

namespace Kalvento {

using ::ZXDebug;
using ::ZXMessageLogger;

// Receives each finished line (with its line feed). Installing a sink makes
// every line be formatted and delivered to it instead of standard error;
// an empty function restores the default. For tests.
using DebugSink = std::function<void(const std::string& line)>;
KALVENTO_EXPORT void setDebugSink(DebugSink sink);
// True when lines are written at all (ZIRVO_DEBUG set, or a sink installed).
KALVENTO_EXPORT bool debugEnabled();

} // namespace Kalvento

// Writes one debug line at a fixed place: source name, line number and
// function name are given explicitly, e.g.
//   ZX_DEBUG("bytearray", 242, "Kalvento::ByteArray::append") << "realloc fail!";
#define ZX_DEBUG(file, line, function) ::ZXMessageLogger((file), (line), (function)).debug()
