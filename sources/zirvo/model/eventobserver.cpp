/*
 * Groups event handling into per-thread batches and maintains a copy-on-write list of observers.
 * Nested EventBatch objects form one batch; when the outermost ends, each deferred observer gets
 * endOfBatch. Changes to the list swap in a new vector and raise its version.
 */
#include "eventobserver.h"

#include <algorithm>

namespace zirvo {

EventObserver::~EventObserver() = default;

void EventObserver::canEvent(const CanFrameEvent&) { }

void EventObserver::doCanEvent(const DoCanFrameEvent&) { }

void EventObserver::endOfBatch() { }

namespace {

// The calling thread's batch: its nesting depth and the observers waiting
// for its end. Thread-local, so no lock.
thread_local int t_batchDepth = 0;
thread_local uint64_t t_batchNumber = 0;
thread_local std::vector<std::shared_ptr<EventObserver>> t_deferred;

} // namespace

EventBatch::EventBatch()
{
    // Only the outermost object raises the number; nested ones share it.
    if (t_batchDepth++ == 0) {
        ++t_batchNumber;
    }
}

EventBatch::~EventBatch()
{
    if (--t_batchDepth > 0) {
        return;
    }
    // Taken out first: an observer's endOfBatch runs outside any batch.
    std::vector<std::shared_ptr<EventObserver>> deferred;
    // Leaves the thread's list empty, so an observer deferred during the calls below waits for the
    // next batch.
    deferred.swap(t_deferred);
    for (const auto& observer : deferred) {
        observer->endOfBatch();
    }
}

bool EventBatch::active()
{
    return t_batchDepth > 0;
}

uint64_t EventBatch::number()
{
    return t_batchNumber;
}

void EventBatch::defer(std::shared_ptr<EventObserver> observer)
{
    // Duplicates are kept and called once per entry; null must not be passed, as the batch end
    // calls through the pointer.
    t_deferred.push_back(std::move(observer));
}

void EventObserverList::add(std::shared_ptr<EventObserver> observer)
{
    if (!observer) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto list = m_list ? std::make_shared<List>(*m_list) : std::make_shared<List>();
    list->push_back(std::move(observer));
    m_list = std::move(list);
    m_version.fetch_add(1, std::memory_order_release);
    m_any.store(true, std::memory_order_release);
}

bool EventObserverList::remove(const EventObserver* observer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_list) {
        return false;
    }
    auto list = std::make_shared<List>(*m_list);
    const auto it = std::find_if(list->begin(), list->end(),
                                 [&](const auto& entry) { return entry.get() == observer; });
    if (it == list->end()) {
        return false;
    }
    list->erase(it);
    // Must precede the move below, which leaves `list` null.
    m_any.store(!list->empty(), std::memory_order_release);
    m_list = std::move(list);
    m_version.fetch_add(1, std::memory_order_release);
    return true;
}

} // namespace zirvo
