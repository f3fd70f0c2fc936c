#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Kalvento {

// A wait object: a producer `set`s it after each arrival; a consumer that
// wants the next arrival calls `reset` and then `wait`.
class SyncObject {
public:
    virtual ~SyncObject();
    // Waits at most `timeoutMs` milliseconds (taken as unsigned; 0xFFFFFFFF,
    // i.e. -1, waits without limit). True when signalled within the time.
    virtual bool wait(int32_t timeoutMs) = 0;
    // Signals the object; non-zero on success.
    virtual int set() = 0;
    // Clears the signal; non-zero on success.
    virtual int reset() = 0;
};

// Auto-resetting event, initially unsignalled: a successful `wait` consumes
// the signal, so one `set` releases one waiter; a `set` with no waiter stays
// pending until the next `wait` or `reset`. Safe to use from several threads.
class SyncHandler : public SyncObject {
public:
    SyncHandler();
    ~SyncHandler() override;

    SyncHandler(const SyncHandler&) = delete;
    SyncHandler& operator=(const SyncHandler&) = delete;

    bool wait(int32_t timeoutMs) override;
    int set() override;
    int reset() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false; // guarded by m_mutex
};

SyncObject* createSyncObject();
// Deletes `object` through its virtual destructor; null is ignored.
void destroySyncObject(SyncObject* object);

} // namespace Kalvento
