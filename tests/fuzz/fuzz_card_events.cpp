// libFuzzer target: a card's events stream as velmorad sends it, cut by the
// card client into messages and decoded by the CAN and DoCAN decoders of
// card protocol 1, 2 or 3, with the DoCAN pieces reassembled by the logical
// channels and the carried frames forwarded to the CAN buses. Every event
// reaching a callback is read whole.
//
// Input: byte 0 picks the protocol version (1 + b % 3) and whether DoCAN
// channels are set up; byte 1 seeds the chunk sizes; the rest is the stream,
// handed over in chunks of 1 to 1024 bytes (the pipe reader's largest read).
// The same stream is then decoded in one piece on a second device, and both
// must deliver the same events in the same order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "canbus.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "fuzz_support.h"

using namespace zirvofuzz;

namespace {

// What the callbacks saw, in order: one record per delivered event (the
// event's public record, its bus and its data), so that two runs can be
// compared.
using Seen = std::vector<Bytes>;

void append(Bytes& out, const void* bytes, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + size);
}

void seenCan(void* event, void* context)
{
    readCanEvent(event, nullptr);
    Bytes r{'C', ZIRVO_CAN_getEventBusIndex(event)};
    ZIRVO_EventInfo info;
    ZIRVO_Event_getInfo(event, &info);
    append(r, &info, sizeof info);
    if (void* frame = ZIRVO_CAN_Event_frame(event)) {
        const int64_t size = ZIRVO_CAN_Frame_dataSize(frame);
        Bytes data(static_cast<size_t>(std::max<int64_t>(size, 0)));
        (void)ZIRVO_CAN_Frame_data(frame, data.data(), size);
        append(r, data.data(), data.size());
    }
    static_cast<Seen*>(context)->push_back(std::move(r));
}

void seenDoCan(void* event, void* context)
{
    readDoCanEvent(event, nullptr);
    Bytes r{'D', static_cast<uint8_t>(ZIRVO_DOCAN_getEventBusIndex(event))};
    ZIRVO_EventInfo info;
    ZIRVO_Event_getInfo(event, &info);
    append(r, &info, sizeof info);
    int32_t size = ZIRVO_DOCAN_getEventDataSize(event);
    Bytes data(static_cast<size_t>(std::max<int32_t>(size, 0)) + 1);
    (void)ZIRVO_DOCAN_getEventData(event, data.data(), &size);
    append(r, data.data(), static_cast<size_t>(std::max<int32_t>(size, 0)));
    static_cast<Seen*>(context)->push_back(std::move(r));
}

// A device with its callbacks and (maybe) DoCAN channels.
FuzzDevice makeEventDevice(uint16_t version, bool withChannels, Seen& seen)
{
    // Three CAN buses (0..2; events for other indices have nowhere to go),
    // eight logical channels.
    FuzzDevice d = makeDevice(version, 3, 8, 1);
    zirvo::Device& device = *d.device;
    for (int32_t i = 0; i < device.canBusCount(); ++i) {
        device.canBusAt(i)->registerCallback(&seenCan, &seen);
        device.doCanBusAt(i)->registerCallback(&seenDoCan, &seen);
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
    return d;
}

void feed(zirvo::CardClient& client, uint16_t version, const uint8_t* data, size_t size)
{
    const Kalvento::ByteArray bytes = toArray(data, size);
    if (version == 3) {
        client.decodeEventsV3(bytes);
    } else {
        client.decodeEvents(bytes);
    }
}

// True when the stream holds a header whose length is shorter than the
// header itself: the decoder then drops what it has buffered, and what that
// is depends on the chunking.
bool hasCorruptHeader(const uint8_t* data, size_t size, size_t headerSize)
{
    size_t pos = 0;
    while (pos + headerSize <= size) {
        const size_t length = data[pos] | (data[pos + 1] << 8);
        if (length < headerSize) {
            return true;
        }
        pos += length;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint16_t version = static_cast<uint16_t>(1 + data[0] % 3);
    const bool withChannels = (data[0] & 0x04) == 0;
    const uint8_t* stream = data + 2;
    const size_t length = size - 2;

    // The stream in chunks of varying size: mostly small, now and then up
    // to 1024 (the pipe reader's largest read).
    Seen chunked;
    {
        FuzzDevice d = makeEventDevice(version, withChannels, chunked);
        uint32_t seed = data[1] | 1u;
        size_t pos = 0;
        while (pos < length) {
            const size_t chunk = nextChunk(seed, length - pos);
            feed(*d.client, version, stream + pos, chunk);
            pos += chunk;
        }
    }

    // The same stream in one piece delivers the same events: no event
    // depends on where the reads happened to end. Up to a corrupt header
    // only, after which the two runs drop different bytes.
    Seen whole;
    {
        FuzzDevice d = makeEventDevice(version, withChannels, whole);
        feed(*d.client, version, stream, length);
    }
    const bool prefixOnly = hasCorruptHeader(stream, length, version == 3 ? 12 : 8);
    if (prefixOnly ? (whole.size() > chunked.size() || !std::equal(whole.begin(), whole.end(), chunked.begin()))
                   : whole != chunked) {
        __builtin_trap();
    }
    return 0;
}
