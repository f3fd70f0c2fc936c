#pragma once

#include "kalvento/export.h"

namespace Kalvento {

// One lazily created instance of T, where T derives from Singleton<T>.
// `instance` takes no lock: the first call for each T must not race with
// another first call. The template never deletes the instance; destroying
// it clears the pointer so that a later `instance` makes a fresh one.
template <class T>
class Singleton {
public:
    static T* instance()
    {
        if (s_instance == nullptr) {
            s_instance = new T();
        }
        return s_instance;
    }

    Singleton(const Singleton&) {}
    Singleton& operator=(const Singleton&) { return *this; }

protected:
    Singleton() = default;
    virtual ~Singleton()
    {
        if (s_instance == static_cast<T*>(this)) {
            s_instance = nullptr;
        }
    }

private:
    static inline T* s_instance = nullptr;
};

} // namespace Kalvento
