#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "kalvento/export.h"

namespace Kalvento {

// Ordered list of callbacks, each called with its own context pointer.
// No lock: the owner decides from which threads a list is used and must not
// change it while another thread walks it.
template <class Signature>
class CallbackList;

template <>
class KALVENTO_EXPORT CallbackList<void(void*)> {
public:
    using Callback = std::function<void(void*)>;

    struct Entry {
        Callback callback;
        void* context;
    };

    CallbackList();
    CallbackList(const CallbackList& other);
    CallbackList(CallbackList&& other) noexcept;
    ~CallbackList();

    CallbackList& operator=(const CallbackList& other);
    CallbackList& operator=(CallbackList&& other) noexcept;

    // Appends a copy of `callback` with `context` at the end.
    void append(const Callback& callback, void* context);
    // Calls every entry in registration order with its own context. An entry
    // without a callable throws std::bad_function_call; a callback's
    // exception stops the walk and passes out.
    void call() const;
    void clear();

    std::size_t size() const;
    bool isEmpty() const;

private:
    std::vector<Entry> m_entries;
};

} // namespace Kalvento
