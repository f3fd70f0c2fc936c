// libFuzzer target: the master channel's request side. The input is cut into
// chunks (as a socket may deliver them) and fed to a command-pipe session and
// an events-pipe session; the decoders must never read outside the input,
// crash or loop.

#include <cstddef>
#include <cstdint>

#include "codec.h"
#include "device.h"
#include "master.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const DeviceConfig device = defaultDevice();
    MasterDirectory dir;
    dir.devices.push_back(&device);
    dir.serviceVersion = 1;

    // First byte: the offered range and the chunk size.
    const uint16_t lowest = data[0] & 0x03;
    const uint16_t highest = (data[0] >> 2) & 0x03;
    const size_t chunk = 1 + (data[0] >> 4) * 7;
    MasterSession session(lowest, highest);
    MasterEventsSession events;
    Bytes in;
    Bytes evIn;
    std::vector<MasterSession::Output> out;
    bool open = true;
    bool evOpen = true;
    for (size_t pos = 1; pos < size; pos += chunk) {
        const size_t n = std::min(chunk, size - pos);
        if (open) {
            in.insert(in.end(), data + pos, data + pos + n);
            open = session.feed(in, dir, out) == MasterSession::Result::Continue;
        }
        if (evOpen) {
            evIn.insert(evIn.end(), data + pos, data + pos + n);
            evOpen = events.feed(evIn);
        }
    }
    for (const auto& o : out) {
        (void)describeMasterMessage(o.bytes);
    }

    // The whole input as one message and as a device record.
    std::span<const uint8_t> all(data + 1, size - 1);
    size_t length = 0;
    if (cutMasterMessage(all, length) == Cut::Complete) {
        const MasterMessage m = decodeMasterMessage(all.first(length));
        (void)answerMasterRequest(m, 2, dir);
        (void)answerMasterRequest(m, 1, dir);
    }
    DeviceRecord record;
    Reader r(all);
    (void)readDeviceRecord(r, record, 2);
    Bytes hex;
    (void)parseHex(std::string_view(reinterpret_cast<const char*>(all.data()), all.size()), hex);
    return 0;
}
