#pragma once

#include <cstdint>

#include "kalvento/bytearray.h"

namespace zirvo {

// Convert between a packed host record and little-endian wire bytes, driven
// by a list of field widths (1, 2 or 4; 8 is a 64-bit field). Both sides hold
// the fields back to back, so a field has the same offset in both. Return
// false and touch nothing when a pointer is null or the count is 0.
bool packFields(void* wire, const uint8_t* sizes, uint8_t count, const void* host);
bool unpackFields(void* host, const uint8_t* sizes, uint8_t count, const void* wire);

// The number of bytes the size list covers (entries other than 1, 2, 4, 8
// count 0): callers check a buffer holds that many bytes before unpacking.
uint32_t fieldsLength(const uint8_t* sizes, uint8_t count);

// Little-endian values read straight from wire bytes.
inline uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The live bytes of a message and their count (never negative).
inline const uint8_t* bytesOf(const Kalvento::ByteArray& array)
{
    return reinterpret_cast<const uint8_t*>(array.constData());
}

inline uint32_t lengthOf(const Kalvento::ByteArray& array)
{
    const auto size = array.size();
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

} // namespace zirvo
