/*
 * Keeps callbacks with their context pointers and calls them in the order they were appended.
 * There is no lock in here, so threads sharing a list must coordinate themselves; LocalSocket does
 * it by appending to a copy and then swapping the shared pointer.
 */
#include "kalvento/callbacklist.h"

namespace Kalvento {

CallbackList<void(void*)>::CallbackList() = default;
CallbackList<void(void*)>::CallbackList(const CallbackList& other) = default;
CallbackList<void(void*)>::CallbackList(CallbackList&& other) noexcept = default;
CallbackList<void(void*)>::~CallbackList() = default;

CallbackList<void(void*)>& CallbackList<void(void*)>::operator=(const CallbackList& other)
{
    if (this != &other) {
        m_entries = other.m_entries;
    }
    return *this;
}

CallbackList<void(void*)>& CallbackList<void(void*)>::operator=(CallbackList&& other) noexcept
{
    if (this != &other) {
        m_entries = std::move(other.m_entries);
    }
    return *this;
}

void CallbackList<void(void*)>::append(const Callback& callback, void* context)
{
    // Duplicates are not filtered: a pair appended twice is called twice. The context is stored as
    // a bare pointer, so its target must outlive the entry's last call.
    m_entries.push_back(Entry{callback, context});
}

void CallbackList<void(void*)>::call() const
{
    // By index: the walk sees the entries as they are when it reaches them.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        m_entries[i].callback(m_entries[i].context);
    }
}

void CallbackList<void(void*)>::clear()
{
    m_entries.clear();
}

std::size_t CallbackList<void(void*)>::size() const
{
    return m_entries.size();
}

bool CallbackList<void(void*)>::isEmpty() const
{
    return m_entries.empty();
}

} // namespace Kalvento
