/*
 * Replaces the observer list with a changed copy on add and remove, keeping m_any in step so that
 * notify can skip the lock when nobody listens. The base handlers do nothing, so an observer
 * overrides just the event kinds it wants.
 */
#include "eventobserver.h"

#include <algorithm>

namespace zirvo {

EventObserver::~EventObserver() = default;

void EventObserver::canEvent(const CanFrameEvent&) {}

void EventObserver::doCanEvent(const DoCanFrameEvent&) {}

void EventObserverList::add(std::shared_ptr<EventObserver> observer)
{
    if (!observer) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto list = m_list ? std::make_shared<List>(*m_list) : std::make_shared<List>();
    list->push_back(std::move(observer));
    m_list = std::move(list);
    m_any.store(true, std::memory_order_release);
}

bool EventObserverList::remove(const EventObserver* observer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_list) {
        return false;
    }
    auto list = std::make_shared<List>(*m_list);
    // Takes the first match only; an observer added twice needs two removals.
    const auto it = std::find_if(list->begin(), list->end(),
                                 [&](const auto& entry) { return entry.get() == observer; });
    if (it == list->end()) {
        return false;
    }
    list->erase(it);
    // Must precede the move, which leaves list null.
    m_any.store(!list->empty(), std::memory_order_release);
    m_list = std::move(list);
    return true;
}

} // namespace zirvo
