/*
 * Makes a change pay for a full copy, while a delivery holds the lock only long enough to copy one
 * pointer. Construction and clear both install an empty vector, so snapshot never returns null and
 * its callers need no check.
 */
#include "eventcallbacklist.h"

namespace zirvo {

EventCallbackList::EventCallbackList() : m_entries(std::make_shared<const List>()) {}

EventCallbackList::~EventCallbackList() = default;

std::shared_ptr<const EventCallbackList::List> EventCallbackList::snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}

void EventCallbackList::append(Function function, void* context)
{
    if (function == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Copied under the lock; otherwise two appends at once could start from the same vector and
    // one entry would be lost.
    auto next = std::make_shared<List>(*m_entries);
    next->push_back(Entry{std::function<void(void*, void*)>(function), function, context});
    m_entries = std::move(next);
}

bool EventCallbackList::removeLast(Function function)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const List& current = *m_entries;
    // The index runs one above the entry, so the unsigned counter stops at 0 without wrapping:
    // removing A from A, B, A starts at 3 and erases index 2.
    for (size_t i = current.size(); i > 0; --i) {
        if (current[i - 1].function == function) {
            auto next = std::make_shared<List>(current);
            next->erase(next->begin() + static_cast<std::ptrdiff_t>(i - 1));
            m_entries = std::move(next);
            return true;
        }
    }
    return false;
}

void EventCallbackList::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries = std::make_shared<const List>();
}

void EventCallbackList::call(void* event) const
{
    // The snapshot keeps the entries alive for the whole walk, whatever the
    // callbacks do to the list.
    const std::shared_ptr<const List> entries = snapshot();
    for (const Entry& entry : *entries) {
        if (entry.callable) {
            entry.callable(event, entry.context);
        }
    }
}

size_t EventCallbackList::size() const
{
    return snapshot()->size();
}

} // namespace zirvo
