/*
 * An auto-reset event made of a mutex, a condition variable and one flag, handed out as a
 * SyncObject. set() raises the flag and wakes one waiter, wait() consumes it, and reset() drops a
 * signal not yet consumed.
 */
#include "kalvento/synchandler.h"

#include <chrono>

namespace Kalvento {

SyncObject::~SyncObject() = default;

SyncHandler::SyncHandler() = default;
SyncHandler::~SyncHandler() = default;

bool SyncHandler::wait(int32_t timeoutMs)
{
    // The time-out is taken as unsigned, so -1 means "without limit".
    const uint32_t timeout = static_cast<uint32_t>(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeout == 0xFFFFFFFFu) {
        m_cond.wait(lock, [this] { return m_signalled; });
    } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeout), [this] { return m_signalled; })) {
        return false;
    }
    m_signalled = false; // auto-reset: the wait consumes the signal
    return true;
}

int SyncHandler::set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag stays raised until consumed, so set() before wait() is not lost, but several
        // set() calls count as one.
        m_signalled = true;
    }
    m_cond.notify_one();
    return 1;
}

int SyncHandler::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
    return 1;
}

SyncObject* createSyncObject()
{
    return new SyncHandler();
}

void destroySyncObject(SyncObject* object)
{
    delete object;
}

} // namespace Kalvento
