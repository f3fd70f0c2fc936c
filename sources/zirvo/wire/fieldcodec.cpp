/*
 * Copies packed records between host byte order and little-endian wire bytes, one field at a time,
 * led by a list of field widths. packFields and unpackFields differ only in the direction flag
 * they hand to convert, which walks both sides with one offset and leaves fields wider than a byte
 * to convertField. No buffer length is passed in, so the caller must make sure beforehand that
 * both sides hold the bytes fieldsLength counts for the same list.
 */
#include "fieldcodec.h"

#include <cstring>

namespace zirvo {

namespace {

// Converts one field of `width` bytes between host order at `from` and
// little-endian at `to` (the conversion is its own inverse).
void convertField(uint8_t* to, const uint8_t* from, uint8_t width, bool toWire)
{
    uint64_t value = 0;
    if (toWire) {
        switch (width) {
        case 2: {
            uint16_t v;
            std::memcpy(&v, from, 2);
            value = v;
            break;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, from, 4);
            value = v;
            break;
        }
        case 8: {
            std::memcpy(&value, from, 8);
            break;
        }
        default: break;
        }
        // Shifting puts the low byte first whatever the byte order of the host: 0x1234 with width
        // 2 becomes 34 12.
        for (uint8_t i = 0; i < width; ++i) {
            to[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    } else {
        for (uint8_t i = 0; i < width; ++i) {
            value |= static_cast<uint64_t>(from[i]) << (8 * i);
        }
        switch (width) {
        case 2: {
            // The value goes through a local and memcpy because a field in a packed record may sit
            // at an unaligned address.
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(to, &v, 2);
            break;
        }
        case 4: {
            uint32_t v = static_cast<uint32_t>(value);
            std::memcpy(to, &v, 4);
            break;
        }
        case 8: {
            std::memcpy(to, &value, 8);
            break;
        }
        default: break;
        }
    }
}

bool convert(void* destination, const uint8_t* sizes, uint8_t count, const void* source, bool toWire)
{
    if (destination == nullptr || sizes == nullptr || source == nullptr || count == 0) {
        return false;
    }
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    // Widths 2, 1, 1, 4 put the fields at offsets 0, 2, 3 and 4 on both sides.
    uint32_t offset = 0;
    for (uint8_t i = 0; i < count; ++i) {
        switch (sizes[i]) {
        case 1:
            to[offset] = from[offset];
            offset += 1;
            break;
        case 2:
        case 4:
        case 8:
            convertField(to + offset, from + offset, sizes[i], toWire);
            offset += sizes[i];
            break;
        default:
            break; // unknown width: nothing copied, offset unchanged
        }
    }
    return true;
}

} // namespace

bool packFields(void* wire, const uint8_t* sizes, uint8_t count, const void* host)
{
    return convert(wire, sizes, count, host, true);
}

bool unpackFields(void* host, const uint8_t* sizes, uint8_t count, const void* wire)
{
    return convert(host, sizes, count, wire, false);
}

uint32_t fieldsLength(const uint8_t* sizes, uint8_t count)
{
    if (sizes == nullptr) {
        return 0;
    }
    uint32_t total = 0;
    for (uint8_t i = 0; i < count; ++i) {
        // Must accept the same widths as convert, or length checks would disagree with the bytes
        // moved: {2, 3, 4} counts 6 here and moves 6 there.
        if (sizes[i] == 1 || sizes[i] == 2 || sizes[i] == 4 || sizes[i] == 8) {
            total += sizes[i];
        }
    }
    return total;
}

} // namespace zirvo
