// Callback registrations that return a token and remove exactly themselves.
//
// The token is stored in the entry of the library's own callback list (of
// the bus, or the global list of the core), so a deactivation that clears
// the callbacks takes it too; the map below only tells which list a token
// was appended to. Buses and the core live until the process ends, so the
// list pointers stay valid.

#include <atomic>
#include <map>
#include <mutex>

#include "apiguard.h"
#include "canbus.h"
#include "docanbus.h"
#include "eventcallbacklist.h"
#include "zirvo_ext.h"
#include "zirvocore.h"
#include "zirvolib.h"

using zirvo::EventCallbackList;
using zirvo::guarded;
using zirvo::storeError;

namespace {

class CallbackTokens {
public:
    static CallbackTokens& instance()
    {
        static CallbackTokens* const tokens = new CallbackTokens(); // never destroyed: callbacks may outlive exit
        return *tokens;
    }

    uint64_t add(EventCallbackList& list, EventCallbackList::Function callback, void* context)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint64_t token = ++m_last;
        // Registered under the lock, so a removal of the new token waits for it.
        list.append(callback, context, token);
        m_lists.emplace(token, &list);
        return token;
    }

    int32_t remove(uint64_t token)
    {
        EventCallbackList* list = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            const auto it = m_lists.find(token);
            if (it == m_lists.end()) {
                return -1;
            }
            list = it->second;
            m_lists.erase(it);
        }
        if (!list->removeToken(token)) {
            return -1; // cleared by a deactivation already
        }
        list->waitForDeliveries();
        return 0;
    }

private:
    std::mutex m_lock;
    std::map<uint64_t, EventCallbackList*> m_lists; // guarded by m_lock
    uint64_t m_last = 0;                            // guarded by m_lock
};

} // namespace

namespace {

// The checks and the registration both bus kinds share.
template <class BusType>
uint64_t addBusCallback(const char* function, void* bus, ZIRVO_EventCallback callback, void* context)
{
    if (bus == nullptr) {
        storeError(ZIRVO_ERR_BUS_NULL, function, " : bus is null");
        return 0;
    }
    if (callback == nullptr) {
        storeError(ZIRVO_ERR_PARAM, function, " : callback is null");
        return 0;
    }
    const uint64_t token = CallbackTokens::instance().add(static_cast<BusType*>(bus)->callbacks(), callback, context);
    storeError(ZIRVO_OK, function, " : ok");
    return token;
}

} // namespace

ZIRVO_API uint64_t ZIRVOX_CAN_addCallback(void* bus, ZIRVO_EventCallback callback, void* context)
{
    return guarded<uint64_t>(
        0, [&] { return addBusCallback<zirvo::CanBus>("ZIRVOX_CAN_addCallback", bus, callback, context); });
}

ZIRVO_API uint64_t ZIRVOX_DOCAN_addCallback(void* bus, ZIRVO_EventCallback callback, void* context)
{
    return guarded<uint64_t>(
        0, [&] { return addBusCallback<zirvo::DoCanBus>("ZIRVOX_DOCAN_addCallback", bus, callback, context); });
}

ZIRVO_API uint64_t ZIRVOX_addDeviceCallback(ZIRVO_EventCallback callback, void* context)
{
    static constexpr const char* function = "ZIRVOX_addDeviceCallback";
    return guarded<uint64_t>(0, [&]() -> uint64_t {
        if (callback == nullptr) {
            storeError(ZIRVO_ERR_PARAM, function, " : callback is null");
            return 0;
        }
        const uint64_t token =
            CallbackTokens::instance().add(zirvo::ZirvoCore::instance()->callbacks(), callback, context);
        storeError(ZIRVO_OK, function, " : ok");
        return token;
    });
}

ZIRVO_API int32_t ZIRVOX_removeCallback(uint64_t token)
{
    return guarded<int32_t>(-1, [&] { return CallbackTokens::instance().remove(token); });
}
