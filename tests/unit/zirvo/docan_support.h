#pragma once

// Shared by the DoCAN unit tests: the scripted card client and its Device
// (scriptedcard.h), and writers for DoCAN event messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bytes.h"
#include "kalvento/bytearray.h"
#include "scriptedcard.h"

namespace docantest {

using Bytes = std::vector<uint8_t>;

inline Bytes toBytes(const Kalvento::ByteArray& a)
{
    return zirvotest::bytesOf(a);
}

inline Kalvento::ByteArray toArray(const Bytes& b)
{
    return zirvotest::arrayOf(b);
}

inline void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame record as events carry it: identifier, bus, byte 5, flags, N,
// data. Flag 0x20 (data follows) is set for protocol 3 by the caller.
inline Bytes frameRecord(uint32_t id, uint8_t bus, uint8_t flags, const Bytes& data, uint8_t byte5 = 0)
{
    Bytes r;
    put32(r, id);
    r.push_back(bus);
    r.push_back(byte5);
    r.push_back(flags);
    r.push_back(static_cast<uint8_t>(data.size()));
    return cat(r, data);
}

// Family-7 event messages with the 12-byte (protocol 3) or 8-byte header.
inline Bytes eventV3(uint8_t type, const Bytes& body, uint64_t timestamp = 0x1122334455667788ull)
{
    Bytes m;
    put16(m, static_cast<uint16_t>(12 + body.size()));
    m.push_back(7);
    m.push_back(type);
    put32(m, static_cast<uint32_t>(timestamp));
    put32(m, static_cast<uint32_t>(timestamp >> 32));
    return cat(m, body);
}

inline Bytes eventV12(uint8_t type, const Bytes& body, uint32_t timestamp = 0x01020304u)
{
    Bytes m;
    put16(m, static_cast<uint16_t>(8 + body.size()));
    m.push_back(7);
    m.push_back(type);
    put32(m, timestamp);
    return cat(m, body);
}

// Protocol-3 bodies: first segment (LC, offset, length, 0, u32 announced,
// record) and the others (LC, offset, length, 0, record).
inline Bytes firstSegmentV3(uint8_t lc, uint8_t offset, uint8_t length, uint32_t announced, const Bytes& record)
{
    Bytes b{lc, offset, length, 0};
    put32(b, announced);
    return cat(b, record);
}

inline Bytes pieceV3(uint8_t lc, uint8_t offset, uint8_t length, const Bytes& record)
{
    return cat(Bytes{lc, offset, length, 0}, record);
}

// The scripted card client and its device (scriptedcard.h).
using ScriptedCardClient = zirvotest::ScriptedCardClient;
using TestDevice = zirvotest::ScriptedDevice;

inline TestDevice makeDevice(uint16_t version, uint8_t canBuses, uint8_t logicalChannels)
{
    return zirvotest::makeScriptedDevice(version, canBuses, logicalChannels);
}

} // namespace docantest
