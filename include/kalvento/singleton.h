#pragma once

#include <atomic>
#include <mutex>

#include "kalvento/export.h"

namespace Kalvento {

// One lazily created instance of T, where T derives from Singleton<T>.
// The template never deletes the instance; destroying it clears the pointer
// so that a later `instance` makes a fresh one. Creation is serialised, so
// two threads asking for the first time get the same instance.
template <class T>
class Singleton {
public:
    static T* instance()
    {
        T* existing = s_instance.load(std::memory_order_acquire);
        if (existing != nullptr) {
            return existing;
        }
        std::lock_guard<std::mutex> lock(s_createMutex);
        existing = s_instance.load(std::memory_order_acquire);
        if (existing == nullptr) {
            existing = new T();
            s_instance.store(existing, std::memory_order_release);
        }
        return existing;
    }

    Singleton(const Singleton&) {}
    Singleton& operator=(const Singleton&) { return *this; }

protected:
    Singleton() = default;
    virtual ~Singleton()
    {
        T* self = static_cast<T*>(this);
        s_instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

private:
    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::mutex s_createMutex;
};

} // namespace Kalvento
