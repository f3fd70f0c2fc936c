// libFuzzer target: a card's events stream as velmorad sends it, cut by the
// card client into messages and decoded by the CAN and DoCAN decoders of
// card protocol 1, 2 or 3, with the DoCAN pieces reassembled by the logical
// channels and the carried frames forwarded to the CAN buses. Every event
// reaching a callback is read whole.
//
// Input: byte 0 picks the protocol version (1 + b % 3) and whether DoCAN
// channels are set up; byte 1 seeds the chunk sizes; the rest is the stream,
// handed over in chunks of 1 to 1024 bytes (the pipe reader's largest read).

#include <cstddef>
#include <cstdint>

#include "canbus.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "fuzz_support.h"

using namespace zirvofuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint16_t version = static_cast<uint16_t>(1 + data[0] % 3);
    const bool withChannels = (data[0] & 0x04) == 0;
    // Three CAN buses (0..2; events for other indices have nowhere to go),
    // eight logical channels.
    FuzzDevice d = makeDevice(version, 3, 8, 1);
    zirvo::Device& device = *d.device;
    for (int32_t i = 0; i < device.canBusCount(); ++i) {
        device.canBusAt(i)->registerCallback(&readCanEvent, nullptr);
        device.doCanBusAt(i)->registerCallback(&readDoCanEvent, nullptr);
    }
    if (withChannels) {
        // Logical channels 0..5 taken by channels on buses 0, 0 and 1; 6 and
        // 7 stay free (events for them still reassemble).
        for (int32_t bus : {0, 0, 1}) {
            if (zirvo::DoCanChannel* channel = device.doCanBusAt(bus)->createChannel()) {
                channel->setSource(DoCanAddress{0, 0x7E0}, false, 0);
                channel->setDestination(DoCanAddress{0, 0x7E8}, false, 0);
            }
        }
    }

    zirvo::CardClient& client = *d.client;
    uint32_t seed = data[1] | 1u;
    size_t pos = 2;
    while (pos < size) {
        // Chunk sizes vary: mostly small, now and then up to 1024.
        seed = seed * 1103515245u + 12345u;
        const uint32_t r = seed >> 16;
        const size_t limit = (r & 0x300) == 0x300 ? 1024 : 1 + (r & 0x3F);
        const size_t chunk = std::min<size_t>(1 + r % limit, size - pos);
        const Kalvento::ByteArray bytes = toArray(data + pos, chunk);
        if (version == 3) {
            client.decodeEventsV3(bytes);
        } else {
            client.decodeEvents(bytes);
        }
        pos += chunk;
    }
    return 0;
}
