/*
 * Converts CAN records into capture frames and moves the capture writer's bytes into a file.
 * open() picks the format from the path, registers the buses and writes the header; add() converts
 * one record and calls flush() once enough bytes have gathered. A descriptor of -1 means no file
 * is open, and flush() and close() then succeed without doing anything. End with close(), because
 * the destructor closes the descriptor without writing what is still buffered.
 */
#include "dumpcapture.h"

#include "capturefile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zirvo::tool {
namespace {

namespace cap = velmora::capture;

// The error frame of a bus error or chip state record (the kernel's error
// frame classes and details), false for records that have none.
bool errorFrame(const ZIRVOX_CanRecord& record, cap::Frame& f)
{
    constexpr std::uint32_t kControllerClass = 0x04, kProtocolClass = 0x08, kAckClass = 0x20, kBusOffClass = 0x40;
    // The frame is changed before the record's kind is known, so a caller must drop it when the
    // result is false.
    f.canId = cap::kErrorFlag;
    f.length = 8;
    if (record.kind == ZIRVOX_KIND_BUS_ERROR) {
        // The class goes into the identifier and the detail into a data byte: error 1 gives
        // kErrorFlag | 0x08 with data[2] = 0x04. An unlisted error still gives a protocol error
        // without detail, while an unlisted chip state gives no frame.
        switch (record.busError) {
        case 1:
            f.canId |= kProtocolClass;
            f.data[2] = 0x04;
            break; // stuff
        case 2:
            f.canId |= kProtocolClass;
            f.data[2] = 0x02;
            break;                           // form
        case 3: f.canId |= kAckClass; break; // no acknowledge
        case 4:
            f.canId |= kProtocolClass;
            f.data[2] = 0x10;
            break; // bit stuck at 1
        case 5:
            f.canId |= kProtocolClass;
            f.data[2] = 0x08;
            break; // bit stuck at 0
        case 6:
            f.canId |= kProtocolClass;
            f.data[3] = 0x08;
            break; // in the CRC sequence
        default: f.canId |= kProtocolClass; break;
        }
        return true;
    }
    if (record.kind == ZIRVOX_KIND_CHIP_STATE) {
        switch (record.chipState) {
        case 0:
            f.canId |= kControllerClass;
            f.data[1] = 0x40;
            break; // error active again
        case 1:
            f.canId |= kControllerClass;
            f.data[1] = 0x30;
            break; // error passive (receive and transmit)
        case 2: f.canId |= kBusOffClass; break;
        default: return false;
        }
        return true;
    }
    return false;
}

} // namespace

DumpCapture::~DumpCapture()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool DumpCapture::open(const std::string& path, const std::vector<std::string>& busNames, std::string& error)
{
    const auto format = cap::formatForPath(path);
    if (!format) {
        error = "-w takes a file named .pcap or .pcapng, not " + path;
        return false;
    }
    m_writer = std::make_unique<cap::Writer>(*format);
    if (!m_writer->ok(error))
        return false;
    for (const std::string& name : busNames)
        m_interfaces.push_back(m_writer->addInterface(name));
    // Opened last because O_TRUNC empties an existing file: a wrong file name or a writer that
    // isn't ready leaves that file untouched.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    if (m_fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    m_path = path;
    return flush(error); // the file header and the interfaces now
}

bool DumpCapture::add(std::size_t bus, const ZIRVOX_CanRecord& record, std::string& error)
{
    cap::Frame f;
    f.nanos = record.hostTimeNs;
    if (record.kind == ZIRVOX_KIND_RX || record.kind == ZIRVOX_KIND_TX) {
        const bool extended = (record.flags & ZIRVOX_FLAG_EXTENDED) != 0;
        f.canId = extended ? ((record.id & 0x1FFFFFFFu) | cap::kExtendedFlag) : (record.id & 0x7FFu);
        f.fd = (record.flags & ZIRVOX_FLAG_FD) != 0;
        f.fdFlags = static_cast<std::uint8_t>(((record.flags & ZIRVOX_FLAG_BRS) != 0 ? cap::kFdBrs : 0) |
                                              ((record.flags & ZIRVOX_FLAG_ESI) != 0 ? cap::kFdEsi : 0));
        f.length = record.length;
        // Copies at most 64 bytes, the longest CAN FD payload, whatever length the record states.
        std::memcpy(f.data, record.data, record.length <= 64 ? record.length : 64);
    } else if (!errorFrame(record, f)) {
        return true;
    }
    // A bus index outside the names given to open(), or a frame the writer refuses, is skipped as
    // a success and not counted.
    if (bus >= m_interfaces.size() || !m_writer->add(m_interfaces[bus], f))
        return true; // not a frame a capture holds
    ++m_frames;
    // Gathers 256 KiB (262144 bytes) before writing, so the file lags behind the records unless
    // the caller flushes.
    if (m_writer->pending().size() >= (256u << 10))
        return flush(error);
    return true;
}

bool DumpCapture::flush(std::string& error)
{
    if (m_fd < 0)
        return true;
    const std::string_view bytes = m_writer->pending();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write() may take only part of the bytes: if 60 of 100 go out, the next round sends 40
        // from offset 60. An interrupted call is repeated, and a result of 0 counts as a failure,
        // since retrying it could loop forever.
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + m_path + ": " + (n < 0 ? std::strerror(errno) : "the file takes no more bytes");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_writer->consume();
    return true;
}

bool DumpCapture::close(std::string& error)
{
    if (m_fd < 0)
        return true;
    const bool written = flush(error);
    const int fd = m_fd;
    // Cleared before closing, so that neither a second close() nor the destructor closes a number
    // that may by then belong to another file.
    m_fd = -1;
    // A close error is reported only if the flush worked; otherwise the earlier message stays.
    if (::close(fd) != 0 && written) {
        error = "cannot write " + m_path + ": " + std::strerror(errno);
        return false;
    }
    return written;
}

} // namespace zirvo::tool
