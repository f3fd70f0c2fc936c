#pragma once

// Conversions between the byte vectors tests write their expectations in and
// the library's byte arrays.

#include <cstdint>
#include <vector>

#include "kalvento/bytearray.h"

namespace zirvotest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const Kalvento::ByteArray& array)
{
    const auto* p = reinterpret_cast<const uint8_t*>(array.constData());
    return array.size() > 0 ? Bytes(p, p + array.size()) : Bytes{};
}

inline Kalvento::ByteArray arrayOf(const Bytes& bytes)
{
    return Kalvento::ByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

} // namespace zirvotest
