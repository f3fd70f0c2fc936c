/*
 * Collects one debug line in a shared record and emits it when the last ZXDebug copy is gone.
 * ZXMessageLogger supplies the source position, and startLine() returns an empty ZXDebug when
 * debugging is off, which makes the insertions do nothing. The final release() adds the thread id
 * and gives the text to writeLine(), which calls the installed sink or, without one, writes to
 * standard error. Installing a sink turns debugging on by itself, and otherwise the environment
 * decides.
 */
#include "kalvento/zxmessagelogger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include <unistd.h>

// The text of one line, shared by the copies of its ZXDebug. A line belongs
// to the thread that writes it, so the count needs no lock.
struct ZXDebug::Record {
    std::ostringstream text;
    int32_t references = 1;
};

namespace {

bool environmentEnabled()
{
    // Read once: the setting is for the whole run of the process.
    static const bool enabled = [] {
        const char* value = std::getenv("ZIRVO_DEBUG");
        // Unset, empty and "0" mean off; other values, even "00", mean on.
        return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
    }();
    return enabled;
}

std::mutex g_sinkMutex;
std::shared_ptr<const Kalvento::DebugSink> g_sink; // guarded by g_sinkMutex
// Lets debugEnabled() and writeLine() skip the mutex while there is no sink.
std::atomic<bool> g_hasSink{false};

void writeLine(const std::string& line)
{
    if (g_hasSink.load(std::memory_order_acquire)) {
        std::shared_ptr<const Kalvento::DebugSink> sink;
        {
            std::lock_guard<std::mutex> lock(g_sinkMutex);
            // The copy keeps the sink alive during the call, even if it is replaced meanwhile.
            // Calling it outside the lock lets a sink call setDebugSink() without a deadlock.
            sink = g_sink;
        }
        // The sink may have been removed after the flag was read; the line then goes to standard
        // error.
        if (sink) {
            (*sink)(line);
            return;
        }
    }
    // One write call per line, so lines of different threads never mix.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // A partial write goes on from the first byte not yet written.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

ZXDebug startLine(const char* name, int32_t line)
{
    if (!Kalvento::debugEnabled()) {
        return ZXDebug(nullptr);
    }
    auto* record = new ZXDebug::Record();
    record->text << (name != nullptr ? name : "") << ':' << line << ' ';
    return ZXDebug(record);
}

} // namespace

namespace Kalvento {

void setDebugSink(DebugSink sink)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (sink) {
        g_sink = std::make_shared<const DebugSink>(std::move(sink));
        g_hasSink.store(true, std::memory_order_release);
    } else {
        g_sink.reset();
        g_hasSink.store(false, std::memory_order_release);
    }
}

bool debugEnabled()
{
    return g_hasSink.load(std::memory_order_acquire) || environmentEnabled();
}

} // namespace Kalvento

// Takes over the reference a new Record starts with, so the count is not raised here.
ZXDebug::ZXDebug(Record* record)
    : m_record(record)
{
}

ZXDebug::ZXDebug(const ZXDebug& other)
    : m_record(other.m_record)
{
    if (m_record != nullptr) {
        ++m_record->references;
    }
}

ZXDebug& ZXDebug::operator=(const ZXDebug& other)
{
    if (m_record != other.m_record) {
        // The new record gains its reference before release() may emit and delete the old one.
        if (other.m_record != nullptr) {
            ++other.m_record->references;
        }
        release();
        m_record = other.m_record;
    }
    return *this;
}

ZXDebug::~ZXDebug()
{
    release();
}

void ZXDebug::release()
{
    if (m_record == nullptr) {
        return;
    }
    if (--m_record->references == 0) {
        // A line started as "f" at 12 with "x" inserted ends up as "f:12 x  - " and the thread id;
        // the double space comes from the one added after each insertion.
        m_record->text << " - " << static_cast<long long>(::gettid()) << '\n';
        writeLine(m_record->text.str());
        delete m_record;
    }
    m_record = nullptr;
}

ZXDebug& ZXDebug::operator<<(const char* text)
{
    if (m_record != nullptr) {
        m_record->text << (text != nullptr ? text : "") << ' ';
    }
    return *this;
}

ZXDebug& ZXDebug::operator<<(const std::string& text)
{
    if (m_record != nullptr) {
        m_record->text << text << ' ';
    }
    return *this;
}

#define ZX_DEBUG_INSERT_NUMBER(Type)       \
  ZXDebug& ZXDebug::operator<<(Type value) \
  {                                        \
    if (m_record != nullptr) {             \
      m_record->text << value << ' ';      \
    }                                      \
    return *this;                          \
  }

ZX_DEBUG_INSERT_NUMBER(int)
ZX_DEBUG_INSERT_NUMBER(unsigned int)
ZX_DEBUG_INSERT_NUMBER(long)
ZX_DEBUG_INSERT_NUMBER(unsigned long)
ZX_DEBUG_INSERT_NUMBER(long long)
ZX_DEBUG_INSERT_NUMBER(unsigned long long)

#undef ZX_DEBUG_INSERT_NUMBER

ZXMessageLogger::ZXMessageLogger(const char* file, int32_t line, const char* function)
    : m_line(line),
      m_file(file),
      m_function(function)
{
}

// Just the name pointers are copied, so the strings must outlive the logger and its copies.
ZXMessageLogger& ZXMessageLogger::operator=(const ZXMessageLogger& other)
{
    m_line = other.m_line;
    m_file = other.m_file;
    m_function = other.m_function;
    return *this;
}

ZXMessageLogger& ZXMessageLogger::operator=(ZXMessageLogger&& other) noexcept
{
    m_line = other.m_line;
    m_file = other.m_file;
    m_function = other.m_function;
    return *this;
}

ZXDebug ZXMessageLogger::debug() const
{
    // Lines from debug() and warning() begin with the function name, those from vdebug() with the
    // file name.
    return startLine(m_function, m_line);
}

ZXDebug ZXMessageLogger::warning() const
{
    return startLine(m_function, m_line);
}

ZXDebug ZXMessageLogger::debugf(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    ZXDebug line = vdebug(format, args);
    va_end(args);
    return line;
}

ZXDebug ZXMessageLogger::vdebug(const char* format, va_list args) const
{
    // Tested before formatting, so a disabled call does not pay for vsnprintf.
    if (!Kalvento::debugEnabled()) {
        return ZXDebug(nullptr);
    }
    char text[1024];
    text[0] = '\0';
    if (format != nullptr) {
        std::vsnprintf(text, sizeof text, format, args); // longer output is cut
    }
    ZXDebug line = startLine(m_file, m_line);
    // With no text the line has just its position and thread id.
    if (text[0] != '\0') {
        line << text;
    }
    return line;
}
