#pragma once

#include <cstdint>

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

} // namespace zirvo
