#pragma once

// Shared by the fuzz targets: the scripted card client and its Device
// (scriptedcard.h), and event
// callbacks that read every part of the events they are given through the
// exported accessors (so that a bad pointer or length inside an event shows
// up under the sanitizers while the event is alive).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bytes.h"
#include "kalvento/bytearray.h"
#include "scriptedcard.h"
#include "zirvo.h"

namespace zirvofuzz {

using Bytes = std::vector<uint8_t>;

inline Kalvento::ByteArray toArray(const Bytes& b)
{
    return zirvotest::arrayOf(b);
}

inline Kalvento::ByteArray toArray(const uint8_t* data, size_t size)
{
    return Kalvento::ByteArray(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
}

// The next read size when a stream is fed in pieces as a pipe reader would
// see them: mostly small, now and then up to 1024 (the reader's largest
// read), never more than `left`. `seed` carries the sequence.
inline size_t nextChunk(uint32_t& seed, size_t left)
{
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 16;
    const size_t limit = (r & 0x300) == 0x300 ? 1024 : 1 + (r & 0x3F);
    return std::min<size_t>(1 + r % limit, left);
}

// The scripted card client and its device (scriptedcard.h).
using ScriptedCardClient = zirvotest::ScriptedCardClient;
using FuzzDevice = zirvotest::ScriptedDevice;

// `script`, when given, answers from the first request on (the device's
// enumeration included).
inline FuzzDevice makeDevice(uint16_t version, uint8_t canBuses, uint8_t logicalChannels, uint8_t propBuses,
                             std::function<std::optional<Bytes>(const Bytes&)> script = {})
{
    return zirvotest::makeScriptedDevice(version, canBuses, logicalChannels, propBuses, std::move(script));
}

// Folds bytes into a value the compiler cannot drop.
inline void touch(const void* bytes, size_t size)
{
    static volatile uint8_t sink;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i) {
        x ^= p[i];
    }
    sink = x;
}

// Reads a CAN event (or the CAN frame carried by a DoCAN event) whole.
inline void readCanEvent(void* event, void* /*context*/)
{
    ZIRVO_EventInfo info;
    ZIRVO_Event_getInfo(event, &info);
    touch(&info, sizeof info);
    (void)ZIRVO_CAN_typeEvent(&info);
    (void)ZIRVO_CAN_getEventBusIndex(event);
    if (ZIRVO_CAN_BusState* state = ZIRVO_CAN_getEventBusInfo(event)) {
        (void)ZIRVO_CAN_Event_chipState(state);
        (void)ZIRVO_CAN_Event_busLoad(state);
        (void)ZIRVO_CAN_Event_busError(state);
    }
    if (void* frame = ZIRVO_CAN_Event_frame(event)) {
        const int64_t size = ZIRVO_CAN_Frame_dataSize(frame);
        if (size >= 0 && size <= 1 << 20) {
            std::vector<uint8_t> data(static_cast<size_t>(size) + 1);
            (void)ZIRVO_CAN_Frame_data(frame, data.data(), size);
            touch(data.data(), static_cast<size_t>(size));
        }
        ZIRVO_CAN_Id id;
        (void)ZIRVO_CAN_Frame_id(frame, &id);
        (void)ZIRVO_CAN_Frame_frameType(frame);
        (void)ZIRVO_CAN_Frame_fdf(frame);
        (void)ZIRVO_CAN_Frame_brs(frame);
        (void)ZIRVO_CAN_Frame_esi(frame);
        // A callback may keep a copy of the frame.
        void* copy = ZIRVO_CAN_Frame_newCopy(frame);
        ZIRVO_CAN_Frame_delete(copy);
    }
}

// Reads a completed DoCAN message whole.
inline void readDoCanEvent(void* event, void* /*context*/)
{
    ZIRVO_EventInfo info;
    ZIRVO_Event_getInfo(event, &info);
    touch(&info, sizeof info);
    (void)ZIRVO_DOCAN_typeEvent(&info);
    const int32_t size = ZIRVO_DOCAN_getEventDataSize(event);
    if (size >= 0 && size <= (1 << 25)) {
        std::vector<uint8_t> data(static_cast<size_t>(size) + 1);
        int32_t capacity = size + 1;
        (void)ZIRVO_DOCAN_getEventData(event, data.data(), &capacity);
        touch(data.data(), static_cast<size_t>(size));
    }
    (void)ZIRVO_DOCAN_getEventChannel(event);
    (void)ZIRVO_DOCAN_getEventBusIndex(event);
    ZIRVO_CAN_Id id;
    (void)ZIRVO_DOCAN_getEventId(event, &id);
    (void)ZIRVO_DOCAN_getEventError(event);
}

} // namespace zirvofuzz
