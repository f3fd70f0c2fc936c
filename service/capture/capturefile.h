#pragma once

// Packet captures of CAN traffic, in the files Wireshark, tcpdump and every
// libpcap tool read: pcap (nanosecond time stamps) or pcapng (one interface
// per bus, named, time stamps in nanoseconds), link type
// LINKTYPE_CAN_SOCKETCAN (227). Each packet is the SocketCAN frame: the
// identifier word in network byte order (bit 31 extended, 30 remote, 29 error
// frame), the data length, the CAN FD flags byte (0x01 bit-rate switch, 0x02
// error state indicator, 0x04 CAN FD frame), two reserved bytes and the data,
// padded to 8 bytes (classic) or 64 bytes (CAN FD) as the kernel hands it out.
//
// Written here (pcap with libpcap's own writer, pcapng as blocks, which
// libpcap cannot write) into a byte buffer the caller writes out, so that a
// failed write can be told frame by frame; read back with libpcap, which
// reads both formats. Used by velmorad (record, replay) and the zirvo tool
// (dump -w): it depends on nothing but libpcap and the standard library.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::capture {

enum class Format { Pcap,
                    Pcapng };

// The format a file name asks for: `.pcap` or `.pcapng` (any case); none
// for other names.
std::optional<Format> formatForPath(std::string_view path);

// True when the bytes begin like a pcap or pcapng file (either byte order).
bool looksLikeCapture(const void* bytes, size_t size);

// The identifier word's flags, as SocketCAN defines them.
constexpr uint32_t kExtendedFlag = 0x80000000u;
constexpr uint32_t kRemoteFlag = 0x40000000u;
constexpr uint32_t kErrorFlag = 0x20000000u;
// The CAN FD flags byte.
constexpr uint8_t kFdBrs = 0x01;
constexpr uint8_t kFdEsi = 0x02;
constexpr uint8_t kFdFrame = 0x04;

constexpr int kLinkTypeSocketCan = 227;

struct Frame {
    uint64_t nanos = 0; // wall clock, nanoseconds since 1970
    uint32_t canId = 0; // identifier with the flags above
    bool fd = false;
    uint8_t fdFlags = 0; // kFdBrs, kFdEsi (kFdFrame is implied by fd)
    uint8_t length = 0;  // data bytes: at most 8, or 64 for CAN FD
    uint8_t data[64] = {};
};

class Writer {
public:
    explicit Writer(Format format);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Format format() const { return m_format; }
    // False when the writer could not be set up (`error` says why).
    bool ok(std::string& error) const;

    // Adds an interface (a bus) named `name` and returns its number; pcap
    // has one interface only: every call answers 0 and the name is dropped.
    // Interfaces may be added between frames.
    uint32_t addInterface(std::string_view name);
    // Encodes a frame onto interface `interface` (one addInterface gave);
    // false, with nothing encoded, for a frame that is not valid (data
    // longer than its kind allows, an unknown interface).
    bool add(uint32_t interface, const Frame& frame);

    // The bytes encoded since the last consume() (the file header first);
    // stays valid until the next add or addInterface.
    std::string_view pending();
    // The end offsets, within pending(), of the frames it holds (a frame
    // whose bytes were not all written did not make it to the file).
    const std::vector<size_t>& frameEnds() const { return m_ends; }
    // Drops what pending() gave.
    void consume();

private:
    void pcapngInterface(std::string_view name);

    Format m_format;
    std::string m_buffer; // pcapng: the blocks
    std::vector<size_t> m_ends;
    uint32_t m_interfaces = 0;
    // pcap: libpcap's writer onto a memory stream.
    void* m_dead = nullptr;   // pcap_t
    void* m_dumper = nullptr; // pcap_dumper_t
    FILE* m_memory = nullptr;
    char* m_memoryData = nullptr;
    size_t m_memorySize = 0;
    size_t m_memoryBase = 0; // bytes of the memory stream taken already
    std::string m_error;
};

// Reads a capture with libpcap, a record at a time. Every record is checked:
// its length against the frame header, the data length against the frame
// kind; a record that is not a SocketCAN frame fails the read with its index
// (counted from 1) in the error.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Takes the stream over (closed by the reader, also on failure).
    bool open(FILE* file, std::string& error);
    enum class Next { Frame,
                      End,
                      Failed };
    Next next(Frame& out, std::string& error);
    // Records read so far.
    uint64_t records() const { return m_records; }
    // Bytes of the file read so far (the stream's position).
    uint64_t bytes() const { return m_bytes; }

private:
    void* m_pcap = nullptr; // pcap_t
    uint64_t m_records = 0;
    uint64_t m_bytes = 0;
};

// Decodes one packet of link type 227; false, with the reason in `error`,
// when it is not a SocketCAN frame.
bool decodePacket(const uint8_t* bytes, size_t captured, size_t original, Frame& out, std::string& error);

} // namespace velmora::capture
