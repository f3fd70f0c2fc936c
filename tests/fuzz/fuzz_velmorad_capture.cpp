// libFuzzer target: the capture reader (pcap and pcapng through libpcap,
// then the SocketCAN frame of every record). Whatever the bytes, the reader
// ends with the frames, the end or an error, never reading outside a record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "capturefile.h"

using namespace velmora::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FILE* file = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) {
        return 0;
    }
    Reader reader;
    std::string error;
    if (!reader.open(file, error)) {
        return 0;
    }
    Frame frame;
    uint64_t sum = 0;
    for (int i = 0; i < 100000; ++i) {
        const Reader::Next next = reader.next(frame, error);
        if (next != Reader::Next::Frame) {
            break;
        }
        for (size_t j = 0; j < frame.length; ++j) {
            sum += frame.data[j];
        }
    }
    return sum == 1 ? 0 : 0;
}
