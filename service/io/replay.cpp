#include "replay.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr uint32_t kErrorFlag = 0x20000000;
constexpr uint32_t kRemoteFlag = 0x40000000;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool parseHexNumber(std::string_view s, uint64_t& out)
{
    if (s.empty() || s.size() > 16) {
        return false;
    }
    out = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0) {
            return false;
        }
        out = out * 16 + static_cast<uint64_t>(d);
    }
    return true;
}

bool parseDecimal(std::string_view s, uint64_t& out)
{
    if (s.empty() || s.size() > 19) {
        return false;
    }
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// "(seconds.fraction)" in microseconds.
bool parseTime(std::string_view s, uint64_t& micros)
{
    if (s.size() < 3 || s.front() != '(' || s.back() != ')') {
        return false;
    }
    s = s.substr(1, s.size() - 2);
    const size_t dot = s.find('.');
    uint64_t seconds = 0;
    uint64_t fraction = 0;
    if (!parseDecimal(s.substr(0, dot), seconds) || seconds > 1'000'000'000'000ull) {
        return false;
    }
    if (dot != std::string_view::npos) {
        std::string_view f = s.substr(dot + 1);
        if (f.size() > 6) {
            f = f.substr(0, 6); // below a microsecond: dropped
        }
        if (!parseDecimal(f, fraction)) {
            return false;
        }
        for (size_t i = f.size(); i < 6; ++i) {
            fraction *= 10;
        }
    }
    micros = seconds * 1'000'000 + fraction;
    return true;
}

enum class Parsed { Frame,
                    Remote,
                    Error,
                    Bad };

Parsed parseFrame(std::string_view s, CanFrame& f)
{
    const size_t hash = s.find('#');
    if (hash == std::string_view::npos) {
        return Parsed::Bad;
    }
    const std::string_view idText = s.substr(0, hash);
    std::string_view rest = s.substr(hash + 1);
    uint64_t id = 0;
    if ((idText.size() != 3 && idText.size() != 8) || !parseHexNumber(idText, id)) {
        return Parsed::Bad;
    }
    f = CanFrame{};
    f.flags = FrameFlag::Data;
    if (idText.size() == 8) {
        if ((id & kErrorFlag) != 0) {
            return Parsed::Error;
        }
        if ((id & kRemoteFlag) != 0 || id > 0xFFFFFFFF) {
            return Parsed::Bad;
        }
        f.flags |= FrameFlag::Extended;
        f.id = static_cast<uint32_t>(id & 0x1FFFFFFF);
    } else {
        if (id > 0x7FF) {
            return Parsed::Bad;
        }
        f.id = static_cast<uint32_t>(id);
    }
    if (!rest.empty() && rest[0] == '#') {
        // CAN FD: one hex digit of flags, then the data.
        if (rest.size() < 2 || hexDigit(rest[1]) < 0) {
            return Parsed::Bad;
        }
        const int flags = hexDigit(rest[1]);
        f.flags |= FrameFlag::Fdf;
        if ((flags & 0x01) != 0) {
            f.flags |= FrameFlag::Brs;
        }
        if ((flags & 0x02) != 0) {
            f.flags |= FrameFlag::Esi;
        }
        rest = rest.substr(2);
    } else if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        return Parsed::Remote;
    }
    // Data: pairs of hex digits, optionally separated by dots.
    int high = -1;
    for (char c : rest) {
        if (c == '.') {
            continue;
        }
        const int d = hexDigit(c);
        if (d < 0) {
            return Parsed::Bad;
        }
        if (high < 0) {
            high = d;
        } else {
            f.data.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0 || f.data.size() > 64) {
        return Parsed::Bad;
    }
    const size_t n = f.data.size();
    const bool fdLength = n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
    if (f.fd() ? !fdLength : n > 8) {
        return Parsed::Bad;
    }
    return Parsed::Frame;
}

} // namespace

bool parseCandumpLog(std::string_view text, CandumpLog& out, std::string& error)
{
    out = CandumpLog{};
    size_t lineNo = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto w = words(line);
        if (w.empty()) {
            continue;
        }
        // A fourth word may mark the direction (R or T), as some writers add.
        LogFrame entry;
        const bool direction = w.size() == 4 && (w[3] == "R" || w[3] == "T" || w[3] == "r" || w[3] == "t");
        if ((w.size() != 3 && !direction) || !parseTime(w[0], entry.micros)) {
            error = "line " + std::to_string(lineNo) + ": not a (time) interface frame line";
            return false;
        }
        switch (parseFrame(w[2], entry.frame)) {
        case Parsed::Frame: out.frames.push_back(std::move(entry)); break;
        case Parsed::Remote: ++out.skippedRemote; break;
        case Parsed::Error: ++out.skippedError; break;
        case Parsed::Bad: error = "line " + std::to_string(lineNo) + ": bad frame " + std::string(w[2]); return false;
        }
    }
    return true;
}

std::string candumpLine(uint64_t epochMicros, const std::string& name, const CanFrame& f)
{
    char head[64];
    std::snprintf(head, sizeof head, "(%llu.%06llu) ", static_cast<unsigned long long>(epochMicros / 1'000'000),
                  static_cast<unsigned long long>(epochMicros % 1'000'000));
    std::string line = head;
    line += name;
    char id[16];
    if (f.extended()) {
        std::snprintf(id, sizeof id, " %08X#", f.id & 0x1FFFFFFF);
    } else {
        std::snprintf(id, sizeof id, " %03X#", f.id & 0x7FF);
    }
    line += id;
    if (f.fd()) {
        const int flags = ((f.flags & FrameFlag::Brs) != 0 ? 1 : 0) | ((f.flags & FrameFlag::Esi) != 0 ? 2 : 0);
        line += '#';
        line += "0123456789ABCDEF"[flags];
    }
    static const char* const digits = "0123456789ABCDEF";
    for (uint8_t b : f.data) {
        line += digits[b >> 4];
        line += digits[b & 0x0F];
    }
    line += '\n';
    return line;
}

bool readLogFile(const std::string& path, std::string& text, std::string& error)
{
    if (path.empty() || path[0] != '/') {
        error = "the file must be given by an absolute path";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxReplayFile) {
        ::close(fd);
        error = path + " is larger than " + std::to_string(kMaxReplayFile) + " bytes";
        return false;
    }
    text.clear();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxReplayFile) {
            error = path + " grew beyond the limit while read";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

int openRecordFile(const std::string& path, std::string& error)
{
    if (path.empty() || path[0] != '/') {
        error = "the file must be given by an absolute path";
        return -1;
    }
    // No O_TRUNC here: whatever the name turns out to be, nothing is changed
    // before it is known to be a regular file. O_NONBLOCK: a FIFO of that name
    // must not hold the service.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        error = "cannot truncate " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Replay::Replay(CandumpLog log, uint64_t startMicros, double speed, bool loop)
    : m_log(std::move(log)),
      m_base(startMicros),
      m_speed(speed),
      m_loop(loop)
{
}

std::optional<uint64_t> Replay::nextDue() const
{
    if (m_index >= m_log.frames.size()) {
        return std::nullopt;
    }
    const uint64_t t0 = m_log.frames.front().micros;
    const uint64_t t = m_log.frames[m_index].micros;
    const uint64_t offset = t > t0 ? static_cast<uint64_t>(std::llround(static_cast<double>(t - t0) / m_speed)) : 0;
    return m_base + offset;
}

void Replay::advance()
{
    const std::optional<uint64_t> due = nextDue();
    ++m_index;
    ++m_played;
    if (m_index >= m_log.frames.size() && m_loop && due) {
        // Round again, the first frame right after the last one.
        m_index = 0;
        m_base = *due;
    }
}

} // namespace velmora
