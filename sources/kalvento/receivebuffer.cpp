/*
 * A fixed-size byte ring that passes data from a writing thread to a reading one. write() takes
 * what fits and read() takes what is there, neither waiting for the other, and m_mutex guards the
 * positions, the count and the interrupted flag. A producer that runs out of room blocks in
 * waitForRoom() until read() or clear() makes space. interrupt() ends such waits and makes later
 * ones fail until resume() is called.
 */
#include "kalvento/pipereader.h"

#include <algorithm>
#include <cstring>

namespace Kalvento {

// A zero or negative capacity becomes DefaultCapacity, so the modulo steps below never divide by
// zero.
ReceiveBuffer::ReceiveBuffer(int64_t capacity)
    : m_capacity(capacity > 0 ? capacity : DefaultCapacity),
      m_storage(new char[static_cast<size_t>(m_capacity)]())
{
}

ReceiveBuffer::~ReceiveBuffer() = default;

int64_t ReceiveBuffer::available() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

int64_t ReceiveBuffer::room() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity - m_count;
}

int64_t ReceiveBuffer::write(const char* data, int64_t count)
{
    if (data == nullptr || count <= 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Never past the unread bytes: store only what there is room for.
    const int64_t total = std::min(count, m_capacity - m_count);
    // With capacity 10, write position 8 and 5 bytes, 2 go to the end, 3 to the start, and the
    // position becomes 3.
    const int64_t first = std::min(total, m_capacity - m_writePosition);
    std::memcpy(m_storage.get() + m_writePosition, data, static_cast<size_t>(first));
    if (total > first) {
        std::memcpy(m_storage.get(), data + first, static_cast<size_t>(total - first));
    }
    m_writePosition = (m_writePosition + total) % m_capacity;
    m_count += total;
    return total;
}

int64_t ReceiveBuffer::read(char* destination, int64_t maxCount)
{
    if (destination == nullptr || maxCount <= 0) {
        return 0;
    }
    int64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        total = std::min(maxCount, m_count);
        const int64_t first = std::min(total, m_capacity - m_readPosition);
        std::memcpy(destination, m_storage.get() + m_readPosition, static_cast<size_t>(first));
        if (total > first) {
            std::memcpy(destination + first, m_storage.get(), static_cast<size_t>(total - first));
        }
        m_readPosition = (m_readPosition + total) % m_capacity;
        m_count -= total;
    }
    if (total > 0) {
        m_roomChanged.notify_all();
    }
    return total;
}

bool ReceiveBuffer::waitForRoom()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_roomChanged.wait(lock, [this] { return m_interrupted || m_count < m_capacity; });
    // An interrupt wins even when there is room.
    return !m_interrupted;
}

void ReceiveBuffer::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
    }
    m_roomChanged.notify_all();
}

void ReceiveBuffer::resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = false;
}

void ReceiveBuffer::clear()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readPosition = 0;
        m_writePosition = 0;
        m_count = 0;
        // m_interrupted is left as it was.
        std::memset(m_storage.get(), 0, static_cast<size_t>(m_capacity));
    }
    m_roomChanged.notify_all();
}

} // namespace Kalvento
