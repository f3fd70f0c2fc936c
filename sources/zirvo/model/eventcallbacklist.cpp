#include "eventcallbacklist.h"

namespace zirvo {

namespace {

// The lists whose deliveries this thread is inside right now (innermost
// last); a callback removing entries of such a list must not wait for its
// own delivery.
thread_local std::vector<const EventCallbackList*> t_delivering;

} // namespace

EventCallbackList::EventCallbackList()
    : m_entries(std::make_shared<const List>()) { }

EventCallbackList::~EventCallbackList() = default;

std::shared_ptr<const EventCallbackList::List> EventCallbackList::snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}

void EventCallbackList::append(Function function, void* context, uint64_t token)
{
    if (function == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto next = std::make_shared<List>(*m_entries);
    next->push_back(Entry{std::function<void(void*, void*)>(function), function, context, token});
    m_entries = std::move(next);
    m_count.store(m_entries->size(), std::memory_order_release);
}

bool EventCallbackList::removeLast(Function function)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const List& current = *m_entries;
    for (size_t i = current.size(); i > 0; --i) {
        if (current[i - 1].function == function) {
            auto next = std::make_shared<List>(current);
            next->erase(next->begin() + static_cast<std::ptrdiff_t>(i - 1));
            m_entries = std::move(next);
            m_count.store(m_entries->size(), std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool EventCallbackList::removeToken(uint64_t token)
{
    if (token == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const List& current = *m_entries;
    for (size_t i = 0; i < current.size(); ++i) {
        if (current[i].token == token) {
            auto next = std::make_shared<List>(current);
            next->erase(next->begin() + static_cast<std::ptrdiff_t>(i));
            m_entries = std::move(next);
            m_count.store(m_entries->size(), std::memory_order_release);
            return true;
        }
    }
    return false;
}

void EventCallbackList::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries = std::make_shared<const List>();
    m_count.store(0, std::memory_order_release);
}

uint64_t EventCallbackList::beginDelivery() const
{
    std::lock_guard<std::mutex> guard(m_deliveryLock);
    const uint64_t number = ++m_lastDelivery;
    m_inProgress.push_back(number);
    return number;
}

void EventCallbackList::endDelivery(uint64_t number) const
{
    std::lock_guard<std::mutex> guard(m_deliveryLock);
    for (auto it = m_inProgress.begin(); it != m_inProgress.end(); ++it) {
        if (*it == number) {
            m_inProgress.erase(it);
            break;
        }
    }
    if (m_waiters > 0) {
        m_deliveryEnded.notify_all();
    }
}

void EventCallbackList::call(void* event) const
{
    // An empty list has nothing to call and nothing a removal could wait
    // for: skip the delivery bookkeeping (a bus read only through queues
    // pays nothing here per event).
    if (m_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    // Registered before the snapshot is taken: a removal that swaps the list
    // after this snapshot then finds this delivery in progress, and its
    // waitForDeliveries waits for it.
    struct Delivery {
        explicit Delivery(const EventCallbackList* list)
            : list(list),
              number(list->beginDelivery())
        {
            t_delivering.push_back(list);
        }
        ~Delivery()
        {
            t_delivering.pop_back();
            list->endDelivery(number);
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
        const EventCallbackList* list;
        uint64_t number;
    } delivery(this);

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
    return m_count.load(std::memory_order_acquire);
}

void EventCallbackList::waitForDeliveries() const
{
    for (const EventCallbackList* list : t_delivering) {
        if (list == this) {
            return;
        }
    }
    // Only the deliveries started so far count; later ones walk a snapshot
    // without the removed entries and are not waited for.
    std::unique_lock<std::mutex> lock(m_deliveryLock);
    const uint64_t last = m_lastDelivery;
    ++m_waiters;
    m_deliveryEnded.wait(lock, [&] {
        for (const uint64_t number : m_inProgress) {
            if (number <= last) {
                return false;
            }
        }
        return true;
    });
    --m_waiters;
}

} // namespace zirvo
