/*
 * Keeps a growable byte buffer in one malloc block, from whose front bytes can be consumed without
 * moving the rest. The length counts the whole block, consumed bytes included, and the start
 * offset marks the first live byte, so size() is the difference of the two. Appending and resizing
 * work on the whole block and leave the start alone, while consuming the last live byte frees it.
 * A failed allocation is not thrown: growing leaves the buffer as it was, and a copy ends up
 * empty.
 */
#include "kalvento/bytearray.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalvento/zxmessagelogger.h"

namespace Kalvento {

namespace {

// What an out-of-range index of a buffer without storage refers to.
thread_local char t_noByte = 0;

} // namespace

ByteArray::ByteArray()
{
    init();
}

ByteArray::ByteArray(const ByteArray& other)
{
    // The members need values before the allocation, since a failed malloc leaves the object just
    // as init() set it: empty, but valid for the destructor.
    init();
    if (other.m_length > 0) {
        m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(other.m_length)));
        if (m_storage != nullptr) {
            std::memcpy(m_storage, other.m_storage, static_cast<size_t>(other.m_length));
            m_length = other.m_length;
            // The consumed bytes were copied too, so the same start offset fits the copy.
            m_start = other.m_start;
        }
    }
}

ByteArray::ByteArray(const char* data, int64_t count)
{
    init();
    // -1 means "no data"; other negative counts are never passed.
    if (data == nullptr || count <= 0) {
        return;
    }
    m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(count)));
    if (m_storage != nullptr) {
        std::memcpy(m_storage, data, static_cast<size_t>(count));
        m_length = count;
    }
}

ByteArray::ByteArray(int64_t count, char fill)
{
    init();
    if (count < 0) {
        return;
    }
    // A count of 0 still gives a (zero-length) block.
    m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(count)));
    if (m_storage != nullptr) {
        std::memset(m_storage, fill, static_cast<size_t>(count));
        m_length = count;
    }
}

ByteArray::~ByteArray()
{
    clear();
}

ByteArray& ByteArray::operator=(const ByteArray& other)
{
    // Without this check, clear() would free the very bytes that are to be copied.
    if (this == &other) {
        return *this;
    }
    clear();
    if (other.m_length > 0) {
        m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(other.m_length)));
        if (m_storage != nullptr) {
            std::memcpy(m_storage, other.m_storage, static_cast<size_t>(other.m_length));
            m_length = other.m_length;
            m_start = other.m_start;
        }
    }
    return *this;
}

char& ByteArray::operator[](int32_t index)
{
    if (m_storage == nullptr || m_length <= 0) {
        // Reset on each access, so that a value written through an earlier reference does not show
        // up in a later read.
        t_noByte = 0;
        return t_noByte;
    }
    // The index counts from the first live byte and is clamped to the block, not to the live part.
    // With length 10 and start 4, index 0 gives position 4, index 8 gives 12 and is cut to 9, and
    // index -1 gives 3, a byte already consumed.
    int64_t position = m_start + index;
    if (position >= m_length) {
        position = m_length - 1;
    } else if (position < 0) {
        position = 0;
    }
    return m_storage[position];
}

char ByteArray::operator[](int32_t index) const
{
    if (m_storage == nullptr || m_length <= 0) {
        return 0;
    }
    int64_t position = m_start + index;
    if (position >= m_length) {
        position = m_length - 1;
    } else if (position < 0) {
        position = 0;
    }
    return m_storage[position];
}

void ByteArray::append(const ByteArray& other)
{
    // The other's whole storage, consumed bytes included.
    if (other.m_length <= 0 || other.m_storage == nullptr) {
        return;
    }
    const int64_t count = other.m_length;
    const int64_t total = m_length + count;
    if (m_storage != nullptr) {
        const bool self = (&other == this);
        char* grown = static_cast<char*>(std::realloc(m_storage, static_cast<size_t>(total)));
        if (grown == nullptr) {
            ZX_DEBUG("bytearray", 242, "Kalvento::ByteArray::append") << "realloc fail!";
            return;
        }
        m_storage = grown;
        // For a self-append the source is the block after realloc, which may have moved. The
        // ranges cannot overlap: 3 bytes appended to themselves are copied from 0-2 to 3-5.
        std::memcpy(m_storage + m_length, self ? m_storage : other.m_storage, static_cast<size_t>(count));
    } else {
        m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(count)));
        if (m_storage == nullptr) {
            return;
        }
        std::memcpy(m_storage, other.m_storage, static_cast<size_t>(count));
    }
    m_length = total;
}

void ByteArray::append(const char* data, int64_t count)
{
    if (data == nullptr || count <= 0) {
        return;
    }
    const int64_t total = m_length + count;
    if (m_storage != nullptr) {
        // The bytes may lie inside the own storage, which realloc can move.
        const bool inside = data >= m_storage && data < m_storage + m_length;
        // The offset is taken before realloc, as `data` may dangle afterwards. If `data` points at
        // byte 2 of an 8-byte block and count is 3, bytes 2 to 4 of the new block are copied to
        // positions 8 to 10.
        const int64_t offset = inside ? data - m_storage : 0;
        char* grown = static_cast<char*>(std::realloc(m_storage, static_cast<size_t>(total)));
        if (grown == nullptr) {
            ZX_DEBUG("bytearray", 264, "Kalvento::ByteArray::append") << "realloc fail!";
            return;
        }
        m_storage = grown;
        std::memmove(m_storage + m_length, inside ? m_storage + offset : data, static_cast<size_t>(count));
    } else {
        m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(count)));
        if (m_storage == nullptr) {
            return;
        }
        std::memcpy(m_storage, data, static_cast<size_t>(count));
    }
    m_length = total;
}

void ByteArray::clear()
{
    if (m_storage == nullptr) {
        return;
    }
    std::free(m_storage);
    init();
}

void ByteArray::consume(int64_t count)
{
    // Only the offset moves: with length 10, consume(4) leaves 6 live bytes in place. Consuming
    // those 6 as well frees the block, and pointers taken from data() end with it.
    m_start += count;
    if (m_start >= m_length) {
        clear();
        // Needed when there is no storage: clear() then returns early and would leave the start at
        // `count`.
        init();
    }
}

char* ByteArray::data() const
{
    return m_storage + m_start;
}

const char* ByteArray::constData() const
{
    return m_storage + m_start;
}

void ByteArray::init()
{
    m_storage = nullptr;
    m_length = 0;
    m_start = 0;
}

bool ByteArray::isEmpty() const
{
    return m_length <= 0;
}

void ByteArray::resize(int64_t newLength)
{
    if (newLength < 0) {
        return;
    }
    if (newLength == 0) {
        // Giving back the block leaves an ordinary empty buffer.
        clear();
        init();
        return;
    }
    if (m_storage != nullptr) {
        char* grown = static_cast<char*>(std::realloc(m_storage, static_cast<size_t>(newLength)));
        if (grown == nullptr) {
            ZX_DEBUG("bytearray", 201, "Kalvento::ByteArray::resize") << "realloc fail!";
            return;
        }
        // The new length counts from the beginning of the block: with start 2, a resize to 6
        // leaves 4 live bytes. Bytes gained by growing are not initialised.
        m_storage = grown;
    } else {
        m_storage = static_cast<char*>(std::malloc(static_cast<size_t>(newLength)));
        if (m_storage == nullptr) {
            return;
        }
    }
    m_length = newLength;
}

int32_t ByteArray::size() const
{
    // A resize below the start leaves no live bytes rather than a negative count.
    const int64_t live = m_length - m_start;
    return live > 0 ? static_cast<int32_t>(live) : 0;
}

int64_t ByteArray::start() const
{
    return m_start;
}

ByteArray ByteArray::toHex() const
{
    return ByteArray();
}

std::string ByteArray::toHexString() const
{
    std::string result;
    // Each byte takes five characters, such as "0x0A " for 10. The loop below runs over the whole
    // block, so consumed bytes are printed too.
    result.reserve(static_cast<size_t>(m_length > 0 ? m_length : 0) * 5);
    for (int64_t i = 0; i < m_length; ++i) {
        char item[8];
        std::snprintf(item, sizeof item, "0x%2.2hhX ", static_cast<unsigned char>(m_storage[i]));
        result += item;
    }
    return result;
}

} // namespace Kalvento
