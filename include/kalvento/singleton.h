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
            // Remember the base part too: the destructor runs after T's part
            // is gone and must not cast `this` back to T.
            s_instanceBase = existing;
            s_instance.store(existing, std::memory_order_release);
        }
        return existing;
    }

    Singleton(const Singleton&) { }
    Singleton& operator=(const Singleton&) { return *this; }

protected:
    Singleton() = default;
    virtual ~Singleton()
    {
        std::lock_guard<std::mutex> lock(s_createMutex);
        if (s_instanceBase == this) {
            s_instanceBase = nullptr;
            s_instance.store(nullptr, std::memory_order_release);
        }
    }

private:
    static inline std::atomic<T*> s_instance{nullptr};
    static inline Singleton* s_instanceBase = nullptr; // guarded by s_createMutex
    static inline std::mutex s_createMutex;
};

} // namespace Kalvento
