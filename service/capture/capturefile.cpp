/*
 * Turns CAN frames into pcap or pcapng bytes held in memory, and reads such captures back through
 * libpcap. Writing is a cycle: add() encodes a frame and notes where its record ends, pending()
 * shows the bytes, consume() drops them so that offsets start from 0 again. encodePacket() and
 * decodePacket() are two halves of one packet layout and have to change together. The Reader
 * passes each libpcap record to decodePacket() and fills in the time stamp itself. A failed Writer
 * setup is kept in m_error, which ok() reports and add() checks.
 */
#include "capturefile.h"

#include <algorithm>
#include <cstring>

#include <pcap/pcap.h>

namespace velmora::capture {

namespace {

constexpr size_t kHeader = 8;      // identifier word, length, FD flags, 2 reserved
constexpr size_t kClassicData = 8; // data bytes of a classic packet
constexpr size_t kFdData = 64;     // and of a CAN FD packet
constexpr uint32_t kSnapLength = kHeader + kFdData;

// Folds only the letters of s, so tail has to be given in lower case. A string shorter than tail
// is turned away first, because s.size() - tail.size() would wrap.
bool endsWith(std::string_view s, std::string_view tail)
{
    if (s.size() < tail.size()) {
        return false;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        const char c = s[s.size() - tail.size() + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != tail[i]) {
            return false;
        }
    }
    return true;
}

void putU16(std::string& out, uint16_t v)
{
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.append(b, 2);
}

void putU32(std::string& out, uint32_t v)
{
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.append(b, 4);
}

// Adds the zeros that bring a field of this length to a multiple of 4: length 5 gets 3, length 8
// gets 0. The outer % 4 turns the 4 that an exact multiple would yield into 0.
void pad4(std::string& out, size_t length)
{
    static const char zeros[4] = {};
    out.append(zeros, (4 - length % 4) % 4);
}

// The packet of a frame: header and padded data; its size.
size_t encodePacket(const Frame& f, uint8_t (&out)[kSnapLength])
{
    std::memset(out, 0, sizeof out);
    out[0] = static_cast<uint8_t>(f.canId >> 24);
    out[1] = static_cast<uint8_t>(f.canId >> 16);
    out[2] = static_cast<uint8_t>(f.canId >> 8);
    out[3] = static_cast<uint8_t>(f.canId);
    out[4] = f.length;
    out[5] = f.fd ? static_cast<uint8_t>(kFdFrame | (f.fdFlags & (kFdBrs | kFdEsi))) : 0;
    // Copies without a check of its own: Writer::add() has already held length to 8 or 64.
    std::memcpy(out + kHeader, f.data, f.length);
    // The size depends on the frame kind, not on length: 8 + 8 = 16 or 8 + 64 = 72. Both are
    // multiples of 4, so a pcapng block needs no padding after the packet.
    return kHeader + (f.fd ? kFdData : kClassicData);
}

} // namespace

std::optional<Format> formatForPath(std::string_view path)
{
    if (endsWith(path, ".pcapng")) {
        return Format::Pcapng;
    }
    if (endsWith(path, ".pcap")) {
        return Format::Pcap;
    }
    return std::nullopt;
}

bool looksLikeCapture(const void* bytes, size_t size)
{
    if (size < 4) {
        return false;
    }
    uint32_t magic = 0;
    std::memcpy(&magic, bytes, 4);
    // The value was read in host order, so the microsecond and the nanosecond pcap numbers are
    // each listed in both byte orders. The pcapng block type is the same either way round: 0A 0D
    // 0D 0A.
    switch (magic) {
    case 0xA1B2C3D4u:
    case 0xD4C3B2A1u:
    case 0xA1B23C4Du:
    case 0x4D3CB2A1u:
    case 0x0A0D0D0Au: return true;
    default: return false;
    }
}

// ---------------------------------------------------------------- writing

Writer::Writer(Format format)
    : m_format(format)
{
    if (format == Format::Pcapng) {
        // Section header block: little-endian, version 1.0, length unknown.
        m_buffer.reserve(1u << 16);
        putU32(m_buffer, 0x0A0D0D0Au);
        putU32(m_buffer, 28);
        putU32(m_buffer, 0x1A2B3C4Du);
        putU16(m_buffer, 1);
        putU16(m_buffer, 0);
        putU32(m_buffer, 0xFFFFFFFFu);
        putU32(m_buffer, 0xFFFFFFFFu);
        putU32(m_buffer, 28);
        return;
    }
    // Each step from here on leaves what it made in a member, so that after a failure halfway the
    // destructor can still release it.
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(kLinkTypeSocketCan, kSnapLength, PCAP_TSTAMP_PRECISION_NANO);
    if (dead == nullptr) {
        m_error = "libpcap cannot set up a writer";
        return;
    }
    m_dead = dead;
    m_memory = open_memstream(&m_memoryData, &m_memorySize);
    if (m_memory == nullptr) {
        m_error = "no memory for the capture buffer";
        return;
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, m_memory);
    if (dumper == nullptr) {
        m_error = std::string("libpcap: ") + pcap_geterr(dead);
        return;
    }
    m_dumper = dumper;
}

Writer::~Writer()
{
    if (m_dumper != nullptr) {
        pcap_dump_close(static_cast<pcap_dumper_t*>(m_dumper)); // closes the memory stream
    } else if (m_memory != nullptr) {
        std::fclose(m_memory);
    }
    // Only after the stream is closed: closing flushes and may still move the buffer, and a memory
    // stream leaves its buffer to the caller to free.
    std::free(m_memoryData);
    if (m_dead != nullptr) {
        pcap_close(static_cast<pcap_t*>(m_dead));
    }
}

bool Writer::ok(std::string& error) const
{
    if (!m_error.empty()) {
        error = m_error;
        return false;
    }
    return true;
}

uint32_t Writer::addInterface(std::string_view name)
{
    if (m_format == Format::Pcap) {
        m_interfaces = 1;
        return 0;
    }
    pcapngInterface(name);
    return m_interfaces++;
}

void Writer::pcapngInterface(std::string_view name)
{
    // Interface description block: link type, snap length, if_name,
    // if_tsresol 9 (nanoseconds), end of options.
    name = name.substr(0, std::min<size_t>(name.size(), 255));
    const size_t nameOption = name.empty() ? 0 : 4 + (name.size() + 3) / 4 * 4;
    // 16 fixed bytes, the name option, 8 for if_tsresol with padding, 4 for the end of options and
    // 4 for the repeated length. The name can0 gives 16 + 8 + 8 + 4 + 4 = 40, which has to match
    // the bytes appended below.
    const uint32_t length = static_cast<uint32_t>(16 + nameOption + 8 + 4 + 4);
    putU32(m_buffer, 1);
    putU32(m_buffer, length);
    putU16(m_buffer, kLinkTypeSocketCan);
    putU16(m_buffer, 0);
    putU32(m_buffer, kSnapLength);
    if (!name.empty()) {
        putU16(m_buffer, 2);
        putU16(m_buffer, static_cast<uint16_t>(name.size()));
        m_buffer.append(name);
        pad4(m_buffer, name.size());
    }
    putU16(m_buffer, 9);
    putU16(m_buffer, 1);
    m_buffer.push_back(9);
    pad4(m_buffer, 1);
    putU32(m_buffer, 0);
    putU32(m_buffer, length);
}

bool Writer::add(uint32_t interface, const Frame& f)
{
    // The maximum lets interface 0 through before one was added; the step below then creates it.
    // All checks come before the first byte is written, so a refused frame leaves the buffer and
    // m_ends as they were.
    if (f.length > (f.fd ? kFdData : kClassicData) || interface >= std::max<uint32_t>(m_interfaces, 1) ||
        !m_error.empty()) {
        return false;
    }
    if (m_interfaces == 0) {
        addInterface({}); // a frame before any interface: an unnamed one
    }
    uint8_t packet[kSnapLength];
    const size_t size = encodePacket(f, packet);
    if (m_format == Format::Pcapng) {
        // Enhanced packet block; size is a multiple of 4.
        const uint32_t length = static_cast<uint32_t>(28 + size + 4);
        const size_t at = m_buffer.size();
        m_buffer.resize(at + length);
        // Taken after the resize, which may move the buffer.
        char* p = m_buffer.data() + at;
        // The time goes in as two halves, the upper 32 bits first. The packet size stands twice,
        // as captured and as original length, because nothing is cut.
        const uint32_t words[7] = {6,
                                   length,
                                   interface,
                                   static_cast<uint32_t>(f.nanos >> 32),
                                   static_cast<uint32_t>(f.nanos),
                                   static_cast<uint32_t>(size),
                                   static_cast<uint32_t>(size)};
        for (uint32_t w : words) {
            p[0] = static_cast<char>(w);
            p[1] = static_cast<char>(w >> 8);
            p[2] = static_cast<char>(w >> 16);
            p[3] = static_cast<char>(w >> 24);
            p += 4;
        }
        std::memcpy(p, packet, size);
        p += size;
        p[0] = static_cast<char>(length);
        p[1] = static_cast<char>(length >> 8);
        p[2] = static_cast<char>(length >> 16);
        p[3] = static_cast<char>(length >> 24);
        m_ends.push_back(m_buffer.size());
        return true;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(f.nanos / 1'000'000'000u);
    header.ts.tv_usec = static_cast<suseconds_t>(f.nanos % 1'000'000'000u); // nanoseconds: the writer's precision
    header.caplen = static_cast<bpf_u_int32>(size);
    header.len = static_cast<bpf_u_int32>(size);
    pcap_dump(static_cast<u_char*>(m_dumper), &header, packet);
    // The stream's position after the record: the header (24) and 16 bytes
    // before each packet.
    const size_t previous = m_ends.empty() ? 0 : m_ends.back();
    // Offsets count from the start of pending(), where the file header stands only until the first
    // consume(). A first classic frame ends at 24 + 16 + 16 = 56 and the next at 88; after
    // consume() the first one ends at 32.
    m_ends.push_back((m_ends.empty() && m_memoryBase == 0 ? 24 : previous) + 16 + size);
    return true;
}

std::string_view Writer::pending()
{
    if (m_format == Format::Pcapng) {
        return m_buffer;
    }
    // The flush brings m_memoryData and m_memorySize up to date. The view is empty when it fails
    // or when there is no stream.
    if (m_memory == nullptr || std::fflush(m_memory) != 0) {
        return {};
    }
    return std::string_view(m_memoryData, m_memorySize);
}

void Writer::consume()
{
    m_ends.clear();
    if (m_format == Format::Pcapng) {
        m_buffer.clear();
        return;
    }
    if (m_memory != nullptr) {
        std::fflush(m_memory);
        // Once this is not zero, add() knows that the file header has left the buffer.
        m_memoryBase += m_memorySize;
        std::fseek(m_memory, 0, SEEK_SET); // the next bytes from the start again
    }
}

// ---------------------------------------------------------------- reading

bool decodePacket(const uint8_t* bytes, size_t captured, size_t original, Frame& out, std::string& error)
{
    if (captured < original) {
        error = "cut short by the capture (" + std::to_string(captured) + " of " + std::to_string(original) +
            " bytes kept)";
        return false;
    }
    // Has to come before the header bytes are read and before captured - kHeader, which would wrap
    // for a smaller size.
    if (captured < kHeader) {
        error = std::to_string(captured) + " bytes, less than a frame header";
        return false;
    }
    out.canId = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
        static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    const uint8_t length = bytes[4];
    const uint8_t flags = bytes[5];
    // A CAN FD frame has the FD flag, or the size of the kernel's CAN FD
    // frame (older kernels leave the flag clear).
    out.fd = (flags & kFdFrame) != 0 || captured == kHeader + kFdData;
    out.fdFlags = out.fd ? static_cast<uint8_t>(flags & (kFdBrs | kFdEsi)) : 0;
    if (length > (out.fd ? kFdData : kClassicData)) {
        error = "data length " + std::to_string(length) + " beyond a " + (out.fd ? "CAN FD" : "CAN") + " frame";
        return false;
    }
    // With the FD flag set a packet may be shorter than 72 bytes: 20 captured bytes leave room for
    // a length of up to 12.
    if (captured - kHeader < length) {
        error = "data length " + std::to_string(length) + " beyond the packet's " + std::to_string(captured) +
            " bytes";
        return false;
    }
    out.length = length;
    std::memset(out.data, 0, sizeof out.data);
    std::memcpy(out.data, bytes + kHeader, length);
    return true;
}

Reader::~Reader()
{
    if (m_pcap != nullptr) {
        pcap_close(static_cast<pcap_t*>(m_pcap));
    }
}

bool Reader::open(FILE* file, std::string& error)
{
    if (m_pcap != nullptr) {
        pcap_close(static_cast<pcap_t*>(m_pcap));
        m_pcap = nullptr;
    }
    m_records = 0;
    m_bytes = 0;
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, message);
    if (p == nullptr) {
        // libpcap leaves the stream open when it refuses it, so it is closed here, as the reader
        // owns it from the call on.
        std::fclose(file);
        error = std::string("not a capture libpcap reads: ") + message;
        return false;
    }
    if (pcap_datalink(p) != kLinkTypeSocketCan) {
        error = "link type " + std::to_string(pcap_datalink(p)) + " is not SocketCAN CAN frames (" +
            std::to_string(kLinkTypeSocketCan) + ")";
        pcap_close(p);
        return false;
    }
    m_pcap = p;
    return true;
}

Reader::Next Reader::next(Frame& out, std::string& error)
{
    if (m_pcap == nullptr) {
        error = "no capture open";
        return Next::Failed;
    }
    pcap_t* p = static_cast<pcap_t*>(m_pcap);
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    const int got = pcap_next_ex(p, &header, &bytes);
    if (got == PCAP_ERROR_BREAK) {
        return Next::End;
    }
    const uint64_t index = m_records + 1;
    if (got != 1) {
        error = "record " + std::to_string(index) + ": " + pcap_geterr(p);
        return Next::Failed;
    }
    // Counted as soon as libpcap delivers it, so a record that fails the checks below is included,
    // but one that libpcap could not read is not.
    m_records = index;
    if (FILE* file = pcap_file(p); file != nullptr) {
        const long at = std::ftell(file);
        m_bytes = at > 0 ? static_cast<uint64_t>(at) : m_bytes;
    }
    // Both parts are converted to unsigned below, where a negative value would turn into a huge
    // time.
    if (header->ts.tv_sec < 0 || header->ts.tv_usec < 0) {
        error = "record " + std::to_string(index) + ": time stamp before 1970";
        return Next::Failed;
    }
    if (!decodePacket(bytes, header->caplen, header->len, out, error)) {
        error = "record " + std::to_string(index) + ": " + error;
        return Next::Failed;
    }
    // tv_usec holds nanoseconds, the precision that open() asked for.
    out.nanos = static_cast<uint64_t>(header->ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(header->ts.tv_usec);
    return Next::Frame;
}

} // namespace velmora::capture
