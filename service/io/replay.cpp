/*
 * Turns recorded CAN traffic into a compact in-memory log, works out when each frame is due on
 * replay, and formats frames and opens files for recording. LogFileReader picks a path by the
 * first bytes of a file: candump text goes through CandumpParser, captures through wireFrame(),
 * and both end in CandumpLog::append(). The caller repeats step() until Done and then moves the
 * log out with take(). Replay owns its log and walks it with a Cursor, holding one frame read
 * ahead. The packing in append() and the unpacking in read() share one byte layout and must change
 * together.
 */
#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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
    // Sixteen hex digits fill 64 bits, so the loop cannot overflow. After a bad digit, out holds
    // the part read so far; callers use it only on true.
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
    // Nineteen nines are still below 2^64 (about 1.8e19); a twentieth digit could overflow. Empty
    // text is refused, so "(12.)" fails on its fraction.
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

// Splits a line into up to five words; `count` tells how many there were
// (beyond five: more than any frame line has).
size_t words(std::string_view line, std::string_view (&out)[5])
{
    size_t count = 0;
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
            if (count < 5) {
                out[count] = line.substr(start, i - start);
            }
            ++count;
        }
    }
    return count;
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
    // Without a dot, substr(0, npos) takes the whole text. The ceiling of 10^12 seconds keeps the
    // product with 1,000,000 near 10^18, inside 64 bits.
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
        // The fraction is scaled by its digit count: "(12.5)" reads 5, gains five zeros and
        // becomes 500000, for a result of 12500000; "(12.000005)" gains none and stays 5.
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
    // The width decides the kind: 3 digits are a standard identifier, 8 an extended one, so "012"
    // and "00000012" are different frames.
    if ((idText.size() != 3 && idText.size() != 8) || !parseHexNumber(idText, id)) {
        return Parsed::Bad;
    }
    f = CanFrame{};
    f.flags = FrameFlag::Data;
    if (idText.size() == 8) {
        // The error flag is tested first, so such a frame is counted as skipped whatever its other
        // flag bits say. Bit 31 is let through and cut by the mask below: "80000123" gives the
        // extended identifier 0x123.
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
        // high holds the first digit of a pair and is -1 between pairs: for "1A" it becomes 1,
        // then A completes the byte 0x1A.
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
    // CAN FD lengths above 8 go in steps: 9 data bytes are bad in an FD frame as in a classic one,
    // while 12 pass with FD only.
    const bool fdLength = n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
    if (f.fd() ? !fdLength : n > 8) {
        return Parsed::Bad;
    }
    return Parsed::Frame;
}

// The kernel's own file systems (/proc, /sys and what is mounted below
// /sys): their regular files are settings, not places for a log.
bool kernelFileSystem(int fd)
{
    struct statfs fs { };
    if (::fstatfs(fd, &fs) != 0) {
        return true; // unknown: not written
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC: return true;
    default: return false;
    }
}

} // namespace

// ---------------------------------------------------------------- the compact log

namespace {

// The largest frame in a block: varint time step, identifier, flags,
// length, 64 data bytes.
constexpr size_t kMaxPackedFrame = 10 + 4 + 1 + 1 + 64;
// Block sizes follow the bytes already held: 4096, 4096, 8192, 16384 and so on, each doubling the
// total until a block reaches 1 MiB.
constexpr size_t kFirstBlock = 4096;
constexpr size_t kLargestBlock = 1u << 20;

} // namespace

CandumpLog::~CandumpLog()
{
    release();
}

// The new log takes over the budget claim along with the blocks. The source is left with no budget
// and zero bytes, so its destructor does not give the same bytes back a second time.
CandumpLog::CandumpLog(CandumpLog&& other) noexcept
    : skippedRemote(other.skippedRemote),
      skippedError(other.skippedError),
      m_budget(std::exchange(other.m_budget, nullptr)),
      m_blocks(std::move(other.m_blocks)),
      m_frames(std::exchange(other.m_frames, 0)),
      m_bytes(std::exchange(other.m_bytes, 0)),
      m_firstMicros(other.m_firstMicros),
      m_lastMicros(other.m_lastMicros)
{
    other.m_blocks.clear();
}

CandumpLog& CandumpLog::operator=(CandumpLog&& other) noexcept
{
    if (this != &other) {
        release();
        skippedRemote = other.skippedRemote;
        skippedError = other.skippedError;
        m_budget = std::exchange(other.m_budget, nullptr);
        m_blocks = std::move(other.m_blocks);
        other.m_blocks.clear();
        m_frames = std::exchange(other.m_frames, 0);
        m_bytes = std::exchange(other.m_bytes, 0);
        m_firstMicros = other.m_firstMicros;
        m_lastMicros = other.m_lastMicros;
    }
    return *this;
}

void CandumpLog::release()
{
    if (m_budget != nullptr && m_bytes > 0) {
        m_budget->give(m_bytes);
    }
    // Swapping with an empty vector also frees the array of blocks, which clear() would keep
    // allocated. With m_bytes at zero, a second call gives nothing back.
    std::vector<Bytes>().swap(m_blocks);
    m_bytes = 0;
    m_frames = 0;
}

bool CandumpLog::append(uint64_t micros, const CanFrame& frame)
{
    // The test uses the largest packed size, 80 bytes, so a frame never straddles two blocks and
    // read() can decode it from one. This holds for up to 64 data bytes, which callers must keep
    // to.
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < kMaxPackedFrame) {
        // Blocks grow with the log (a short log stays small), up to a size
        // whose unused tail does not matter; a block is never reallocated.
        const size_t size = std::clamp(m_bytes, kFirstBlock, kLargestBlock);
        if (m_budget != nullptr && !m_budget->take(size)) {
            return false;
        }
        m_blocks.emplace_back();
        m_blocks.back().reserve(size);
        m_bytes += size;
    }
    if (m_frames == 0) {
        m_firstMicros = micros;
        m_lastMicros = micros;
    }
    Bytes& b = m_blocks.back();
    // Time stamps may run backwards, so the step is signed. Zigzag puts the sign in the lowest bit
    // to keep small steps short: +3 becomes 6 and -2 becomes 3.
    const int64_t step = static_cast<int64_t>(micros - m_lastMicros);
    uint64_t zigzag = (static_cast<uint64_t>(step) << 1) ^ static_cast<uint64_t>(step >> 63);
    // Seven bits go into each byte, lowest first, with 0x80 set while more follow: step 100 is
    // zigzag 200, stored as C8 01.
    while (zigzag >= 0x80) {
        b.push_back(static_cast<uint8_t>(zigzag | 0x80));
        zigzag >>= 7;
    }
    b.push_back(static_cast<uint8_t>(zigzag));
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(frame.id >> (8 * i)));
    }
    b.push_back(frame.flags);
    b.push_back(static_cast<uint8_t>(frame.data.size()));
    b.insert(b.end(), frame.data.begin(), frame.data.end());
    m_lastMicros = micros;
    ++m_frames;
    return true;
}

bool CandumpLog::read(Cursor& c, LogFrame& out) const
{
    while (c.block < m_blocks.size() && c.offset >= m_blocks[c.block].size()) {
        ++c.block;
        c.offset = 0;
    }
    if (c.block >= m_blocks.size()) {
        return false;
    }
    const Bytes& b = m_blocks[c.block];
    // No frame comes before the first, so the base is its own time stamp, and the step of 0 that
    // append() stored for it changes nothing.
    if (c.block == 0 && c.offset == 0) {
        c.micros = m_firstMicros;
    }
    uint64_t zigzag = 0;
    // Undoes the varint: C8 01 gives 0x48 plus 1 << 7, which is 200. Ten bytes are the most it
    // takes, as the shift stays below 64.
    for (int shift = 0; shift < 64; shift += 7) {
        const uint8_t byte = b[c.offset++];
        zigzag |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    // The lowest bit, negated, is all zeros or all ones: 200 gives 100, and 3 gives 1 with its
    // bits flipped, which is -2. Added to the unsigned time, a negative step wraps to the right
    // value.
    const uint64_t step = (zigzag >> 1) ^ (~(zigzag & 1) + 1);
    c.micros += step;
    out.micros = c.micros;
    out.frame.id = loadU32(b.data() + c.offset);
    out.frame.flags = b[c.offset + 4];
    const size_t length = b[c.offset + 5];
    c.offset += 6;
    out.frame.data.assign(b.begin() + static_cast<std::ptrdiff_t>(c.offset),
                          b.begin() + static_cast<std::ptrdiff_t>(c.offset + length));
    c.offset += length;
    return true;
}

// ---------------------------------------------------------------- parsing

bool CandumpParser::feed(std::string_view chunk, std::string& error)
{
    // A chunk may end within a line: with "(1.0) can0 12" and then "3#AA\n", the first part waits
    // in m_carry and is joined to the second before line() sees it.
    while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
            // Keeps m_carry bounded when the input has no newline. line() has not counted this
            // line yet, hence the + 1.
            if (m_carry.size() + chunk.size() > kMaxLogLine) {
                error = "line " + std::to_string(m_lineNo + 1) + ": longer than " + std::to_string(kMaxLogLine) +
                    " characters";
                return false;
            }
            m_carry.append(chunk);
            return true;
        }
        std::string_view whole = chunk.substr(0, nl);
        chunk.remove_prefix(nl + 1);
        if (!m_carry.empty()) {
            if (m_carry.size() + whole.size() > kMaxLogLine) {
                error = "line " + std::to_string(m_lineNo + 1) + ": longer than " + std::to_string(kMaxLogLine) +
                    " characters";
                return false;
            }
            m_carry.append(whole);
            const std::string joined = std::move(m_carry);
            m_carry.clear();
            if (!line(joined, error)) {
                return false;
            }
        } else if (!line(whole, error)) {
            return false;
        }
    }
    return true;
}

// Call it once after the last feed(); without it, a log lacking a final newline would lose its
// last frame. With nothing carried over it succeeds, so an empty file gives an empty log.
bool CandumpParser::finish(std::string& error)
{
    if (m_carry.empty()) {
        return true;
    }
    const std::string last = std::move(m_carry);
    m_carry.clear();
    return line(last, error);
}

bool CandumpParser::line(std::string_view line, std::string& error)
{
    ++m_lineNo;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::string_view w[5];
    const size_t count = words(line, w);
    if (count == 0) {
        return true;
    }
    // A fourth word may mark the direction (R or T), as some writers add.
    LogFrame entry;
    const bool direction = count == 4 && (w[3] == "R" || w[3] == "T" || w[3] == "r" || w[3] == "t");
    // Three words, or four with a direction, are accepted. The interface name in w[1] is not
    // looked at, so frames of several interfaces end up in one log.
    if ((count != 3 && !direction) || !parseTime(w[0], entry.micros)) {
        error = "line " + std::to_string(m_lineNo) + ": not a (time) interface frame line";
        return false;
    }
    switch (parseFrame(w[2], entry.frame)) {
    case Parsed::Frame:
        if (!m_log.append(entry.micros, entry.frame)) {
            error = "line " + std::to_string(m_lineNo) + ": the log does not fit the memory budget";
            return false;
        }
        break;
    case Parsed::Remote: ++m_log.skippedRemote; break;
    case Parsed::Error: ++m_log.skippedError; break;
    case Parsed::Bad: error = "line " + std::to_string(m_lineNo) + ": bad frame " + printable(w[2]); return false;
    }
    return true;
}

// The fresh log has no budget, so append() cannot refuse a frame here. When the text is bad, out
// keeps the frames before the bad line.
bool parseCandumpLog(std::string_view text, CandumpLog& out, std::string& error)
{
    out = CandumpLog{};
    CandumpParser parser(out);
    return parser.feed(text, error) && parser.finish(error);
}

std::string candumpLine(uint64_t epochMicros, const std::string& name, const CanFrame& f)
{
    char head[64];
    // 1500000 gives "(1.500000) ". The six-digit padding matters: without it, 1 s and 5 us would
    // read back as 1.5 s.
    std::snprintf(head, sizeof head, "(%llu.%06llu) ", static_cast<unsigned long long>(epochMicros / 1'000'000),
                  static_cast<unsigned long long>(epochMicros % 1'000'000));
    std::string line = head;
    line += name;
    char id[16];
    // The padding carries meaning, since parseFrame() tells the kinds apart by width: extended
    // 0x12 is written 00000012, standard 0x12 as 012.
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

capture::Frame captureFrame(uint64_t epochMicros, const CanFrame& f)
{
    capture::Frame out;
    out.nanos = epochMicros * 1000;
    out.canId = f.extended() ? ((f.id & 0x1FFFFFFF) | capture::kExtendedFlag) : (f.id & 0x7FF);
    out.fd = f.fd();
    out.fdFlags = static_cast<uint8_t>(((f.flags & FrameFlag::Brs) != 0 ? capture::kFdBrs : 0) |
                                       ((f.flags & FrameFlag::Esi) != 0 ? capture::kFdEsi : 0));
    out.length = static_cast<uint8_t>(std::min<size_t>(f.data.size(), sizeof out.data));
    std::memcpy(out.data, f.data.data(), out.length);
    return out;
}

CaptureKind wireFrame(const capture::Frame& in, CanFrame& out)
{
    if ((in.canId & capture::kErrorFlag) != 0) {
        return CaptureKind::Error;
    }
    if ((in.canId & capture::kRemoteFlag) != 0) {
        return CaptureKind::Remote;
    }
    out = CanFrame{};
    out.flags = FrameFlag::Data;
    if ((in.canId & capture::kExtendedFlag) != 0) {
        out.flags |= FrameFlag::Extended;
        out.id = in.canId & 0x1FFFFFFF;
    } else {
        out.id = in.canId & 0x7FF;
    }
    if (in.fd) {
        out.flags |= FrameFlag::Fdf;
        out.flags |= (in.fdFlags & capture::kFdBrs) != 0 ? FrameFlag::Brs : 0;
        out.flags |= (in.fdFlags & capture::kFdEsi) != 0 ? FrameFlag::Esi : 0;
    }
    // A CAN FD frame's length is one the frame format has; a length in
    // between carries the data up to the next one, padded with zeros.
    size_t length = in.length;
    // A length of 13 in an FD frame becomes 16, so out holds three bytes more than in.length says.
    // Lengths up to 8 are kept as they are.
    if (in.fd && length > 8) {
        static constexpr size_t kLengths[] = {12, 16, 20, 24, 32, 48, 64};
        for (size_t l : kLengths) {
            if (length <= l) {
                length = l;
                break;
            }
        }
    }
    out.data.assign(in.data, in.data + length);
    return CaptureKind::Frame;
}

LogFileReader::~LogFileReader()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool LogFileReader::open(const std::string& path, MemoryBudget* budget, std::string& error)
{
    if (path.empty() || path[0] != '/') {
        error = "the file must be given by an absolute path";
        return false;
    }
    // O_NONBLOCK lets the open of a FIFO return at once, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. Type and size are then checked on the descriptor, not the
    // path, so a rename in between cannot swap the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + printable(path, 256) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = printable(path, 256) + " is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxReplayFile) {
        ::close(fd);
        error = printable(path, 256) + " is larger than " + std::to_string(kMaxReplayFile) + " bytes";
        return false;
    }
    // The reader changes only from here on: a failure above leaves an earlier file open and its
    // log in place.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_path = path;
    m_read = 0;
    m_log = CandumpLog(budget);
    m_parser.reset();
    m_capture.reset();
    uint8_t magic[4] = {};
    // pread() does not move the file position, so a candump log is still read from its first byte.
    // A file under four bytes is taken as a log.
    const ssize_t head = ::pread(fd, magic, sizeof magic, 0);
    if (head == static_cast<ssize_t>(sizeof magic) && capture::looksLikeCapture(magic, sizeof magic)) {
        // libpcap reads it through a stream that owns the descriptor; the
        // descriptor is back to blocking reads, of a regular file.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Once fdopen() succeeds, the stream owns fd; m_fd stays -1 so that the destructor does
        // not close it a second time.
        FILE* file = ::fdopen(fd, "rb");
        if (file == nullptr) {
            ::close(fd);
            error = "cannot read " + printable(path, 256) + ": " + std::strerror(errno);
            return false;
        }
        m_capture = std::make_unique<capture::Reader>();
        std::string why;
        if (!m_capture->open(file, why)) {
            m_capture.reset();
            error = printable(path, 256) + ": " + why;
            return false;
        }
        return true;
    }
    m_fd = fd;
    m_parser = std::make_unique<CandumpParser>(m_log);
    return true;
}

LogFileReader::Step LogFileReader::captureStep(size_t maxBytes, std::string& error)
{
    // The slice is tested before each record, so the last one may carry it past maxBytes. With
    // maxBytes at zero, the step would return More without any progress.
    const uint64_t start = m_capture->bytes();
    capture::Frame frame;
    while (m_capture->bytes() - start < maxBytes) {
        switch (m_capture->next(frame, error)) {
        case capture::Reader::Next::End: m_capture.reset(); return Step::Done;
        case capture::Reader::Next::Failed: error = printable(m_path, 256) + ": " + error; return Step::Failed;
        case capture::Reader::Next::Frame: break;
        }
        if (m_capture->bytes() > kMaxReplayFile) {
            error = printable(m_path, 256) + " grew beyond the limit while read";
            return Step::Failed;
        }
        CanFrame f;
        switch (wireFrame(frame, f)) {
        // continue goes on to the next record, while the break for a data frame leaves only the
        // switch and leads to append().
        case CaptureKind::Remote: ++m_log.skippedRemote; continue;
        case CaptureKind::Error: ++m_log.skippedError; continue;
        case CaptureKind::Frame: break;
        }
        if (!m_log.append(frame.nanos / 1000, f)) {
            error = printable(m_path, 256) + ": record " + std::to_string(m_capture->records()) +
                ": the capture does not fit the memory budget";
            return Step::Failed;
        }
    }
    return Step::More;
}

LogFileReader::Step LogFileReader::step(size_t maxBytes, std::string& error)
{
    if (m_capture) {
        return captureStep(maxBytes, error);
    }
    if (m_fd < 0 || !m_parser) {
        error = "no file open";
        return Step::Failed;
    }
    char buf[65536];
    size_t done = 0;
    while (done < maxBytes) {
        const ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, maxBytes - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + printable(m_path, 256) + ": " + std::strerror(errno);
            return Step::Failed;
        }
        // Only the end of the file completes the parse, with finish() taking a last line that has
        // no newline. As m_fd is now -1, a further step() fails.
        if (n == 0) {
            ::close(m_fd);
            m_fd = -1;
            return m_parser->finish(error) ? Step::Done : Step::Failed;
        }
        done += static_cast<size_t>(n);
        m_read += static_cast<size_t>(n);
        if (m_read > kMaxReplayFile) {
            error = printable(m_path, 256) + " grew beyond the limit while read";
            return Step::Failed;
        }
        if (!m_parser->feed(std::string_view(buf, static_cast<size_t>(n)), error)) {
            return Step::Failed;
        }
    }
    return Step::More;
}

bool readLogFile(const std::string& path, CandumpLog& log, std::string& error)
{
    LogFileReader reader;
    if (!reader.open(path, nullptr, error)) {
        return false;
    }
    while (true) {
        // A file of exactly kMaxReplayFile bytes uses up the first slice and needs a second step
        // to see its end. log is assigned only on Done, so it keeps its old content on failure.
        switch (reader.step(kMaxReplayFile, error)) {
        case LogFileReader::Step::More: continue;
        case LogFileReader::Step::Failed: return false;
        case LogFileReader::Step::Done: log = reader.take(); return true;
        }
    }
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
        error = "cannot open " + printable(path, 256) + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = printable(path, 256) + " is not a regular file";
        return -1;
    }
    if (kernelFileSystem(fd)) {
        ::close(fd);
        error = printable(path, 256) + " is a file of the kernel (/proc, /sys), not for a recording";
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        error = printable(path, 256) + " belongs to another user";
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        // The message is built before close(), which could change errno.
        error = "cannot truncate " + printable(path, 256) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // O_NONBLOCK was needed for the open only; writes through the returned descriptor, which the
    // caller must close, are blocking ones.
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
    // The first frame is read ahead; an empty log leaves m_have false, and nextDue() then answers
    // none from the start.
    m_have = m_log.read(m_cursor, m_next);
}

std::optional<uint64_t> Replay::nextDue() const
{
    if (!m_have) {
        return std::nullopt;
    }
    const uint64_t t0 = m_log.firstMicros();
    const uint64_t t = m_next.micros;
    // With t0 at 1 s, a frame at 3 s and speed 2, the offset is 1,000,000 microseconds. A frame
    // stamped before the first is due at m_base, as the unsigned difference would wrap. The speed
    // is a divisor and must be above zero.
    const uint64_t offset = t > t0 ? static_cast<uint64_t>(std::llround(static_cast<double>(t - t0) / m_speed)) : 0;
    return m_base + offset;
}

void Replay::advance()
{
    // Taken before m_next is overwritten, because a new round starts from the due time of the last
    // frame.
    const std::optional<uint64_t> due = nextDue();
    if (!due) {
        return;
    }
    ++m_played;
    m_have = m_log.read(m_cursor, m_next);
    if (!m_have && m_loop) {
        // Round again, the first frame right after the last one.
        m_cursor = CandumpLog::Cursor{};
        m_have = m_log.read(m_cursor, m_next);
        // With frames at 0, 10 and 20 us, speed 1 and start 0, the second round is due at 20, 30
        // and 40.
        m_base = *due;
    }
}

} // namespace velmora
