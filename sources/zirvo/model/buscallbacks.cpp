/*
 * Forwards changes to the list, following removals with a wait.
 */
#include "buscallbacks.h"

namespace zirvo {

void BusCallbacks::add(EventCallbackList::Function callback, void* context)
{
    m_list.append(callback, context);
}

void BusCallbacks::remove(EventCallbackList::Function callback)
{
    if (m_list.removeLast(callback)) {
        m_list.waitForDeliveries();
    }
}

void BusCallbacks::clear()
{
    m_list.clear();
    // Waiting first would let new deliveries start with the old entries.
    m_list.waitForDeliveries();
}

} // namespace zirvo
