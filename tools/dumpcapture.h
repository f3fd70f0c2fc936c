// zirvo dump -w: the records of the dumped buses as a pcap or pcapng capture
// (service/capture), one pcapng interface per bus, named like dump's lines.
#pragma once

#include "capturefile.h"

#include <zirvo_ext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zirvo::tool {

class DumpCapture {
public:
    // Creates (or truncates) `path`; false with `error` when the name is
    // not .pcap / .pcapng or the file cannot be made.
    bool open(const std::string& path, const std::vector<std::string>& busNames, std::string& error);
    ~DumpCapture();

    // Frames (kinds RX and TX) as SocketCAN frames; bus errors and chip
    // state changes as SocketCAN error frames; other records are left out.
    // `bus` is the index of the bus in the names open() took. False when
    // the file refused the bytes (`error` says why).
    bool add(std::size_t bus, const ZIRVOX_CanRecord& record, std::string& error);
    // Writes what is buffered; false when the file refused it.
    bool flush(std::string& error);
    // Flushes and closes; false when a write or the close failed.
    bool close(std::string& error);
    std::uint64_t frames() const { return m_frames; }

private:
    int m_fd = -1;
    std::string m_path;
    std::unique_ptr<velmora::capture::Writer> m_writer;
    std::vector<std::uint32_t> m_interfaces;
    std::uint64_t m_frames = 0; // records written into the capture
};

} // namespace zirvo::tool
