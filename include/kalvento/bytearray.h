#pragma once

#include <cstdint>
#include <string>

#include "kalvento/export.h"

namespace Kalvento {

// Growable byte buffer with a start offset: `consume` drops bytes from the
// front without moving the rest. The storage block is always exactly
// `length` bytes long (no spare capacity). The live contents are the bytes
// from `start` to `length`; `append`, the copies and `toHexString` work on
// the whole storage.
class KALVENTO_EXPORT ByteArray {
public:
    ByteArray();
    ByteArray(const ByteArray& other);
    // Copies `count` bytes; a count of 0 or -1 gives an empty buffer and
    // does not read `data`.
    ByteArray(const char* data, int64_t count);
    // A block of `count` bytes, each set to `fill` (also for a count of 0).
    ByteArray(int64_t count, char fill);
    ~ByteArray();

    ByteArray& operator=(const ByteArray& other);

    // The live byte `index`; past the end, the last stored byte.
    char& operator[](int32_t index);
    char operator[](int32_t index) const;

    void append(const ByteArray& other);
    void append(const char* data, int64_t count);
    void consume(int64_t count);

    // Pointer to the first live byte (storage + start).
    char* data() const;
    const char* constData() const;
    bool isEmpty() const;
    void resize(int64_t newLength);
    int32_t size() const;

    ByteArray toHex() const;
    std::string toHexString() const;

private:
    void clear();
    void init();
    int64_t start() const;

    char* m_storage;
    int64_t m_length;
    int64_t m_start;
};

} // namespace Kalvento
