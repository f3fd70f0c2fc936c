#pragma once

// Shared by the fuzz targets: a card client without pipes whose answers come
// from a function on the calling thread, a Device built on it, and event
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
#include "cardclient.h"
#include "device.h"
#include "kalvento/bytearray.h"
#include "mastermessage.h"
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

// Answers each request on the calling thread: `script` first (nullopt falls
// back), then a well-formed default answer echoing family and command with
// status 0 and the device's counts.
class ScriptedCardClient : public zirvo::CardClient {
public:
    ScriptedCardClient(uint16_t version, uint8_t canBuses, uint8_t logicalChannels, uint8_t propBuses)
        : m_canBuses(canBuses),
          m_logicalChannels(logicalChannels),
          m_propBuses(propBuses)
    {
        createProtocols(version);
    }

    bool connect() override { return true; }
    bool isConnected() const override { return true; }
    int32_t writeRequest(const Kalvento::ByteArray& request) override
    {
        const auto* p = reinterpret_cast<const uint8_t*>(request.constData());
        m_last.assign(p, p + (request.size() > 0 ? request.size() : 0));
        return request.size();
    }
    Kalvento::ByteArray readResponse() override
    {
        if (script) {
            if (std::optional<Bytes> answer = script(m_last)) {
                return toArray(*answer);
            }
        }
        return toArray(defaultAnswer(m_last));
    }

    Bytes defaultAnswer(const Bytes& request) const
    {
        if (request.size() < 2) {
            return {};
        }
        Bytes a{request[0], request[1], 0, 0};
        if (request[1] == 0) {
            switch (request[0]) {
            case 4: a.push_back(m_canBuses); break;
            case 6: a.push_back(m_logicalChannels); break;
            case 14: a.push_back(m_propBuses); break;
            default: break;
            }
        }
        return a;
    }

    // Answers requests after the device is built; nullopt: default answer.
    std::function<std::optional<Bytes>(const Bytes&)> script;

private:
    uint8_t m_canBuses;
    uint8_t m_logicalChannels;
    uint8_t m_propBuses;
    Bytes m_last;
};

struct FuzzDevice {
    std::unique_ptr<zirvo::Device> device;
    ScriptedCardClient* client = nullptr;
};

// `script`, when given, answers from the first request on (the device's
// enumeration included).
inline FuzzDevice makeDevice(uint16_t version, uint8_t canBuses, uint8_t logicalChannels, uint8_t propBuses,
                             std::function<std::optional<Bytes>(const Bytes&)> script = {})
{
    auto client = std::make_unique<ScriptedCardClient>(version, canBuses, logicalChannels, propBuses);
    ScriptedCardClient* raw = client.get();
    raw->script = std::move(script);
    zirvo::DeviceRecord record;
    record.productNumber = "PN";
    record.serialNumber = "SN";
    record.cardProtocolVersion = static_cast<uint8_t>(version);
    FuzzDevice d;
    d.device = std::make_unique<zirvo::Device>(record, std::move(client));
    d.client = raw;
    return d;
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
