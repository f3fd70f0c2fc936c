// The exported functions of the proprietary bus: activation, state,
// callbacks (never called: no event reaches a PROP bus) and a command with
// an answer; the two event accessors are stubs. None of them stores a last
// error, and no exception leaves them.

#include "apiguard.h"
#include "device.h"
#include "propbus.h"
#include "zirvo.h"

using zirvo::Device;
using zirvo::guarded;
using zirvo::PropBus;

namespace {

// An unchecked cast: the handle must come from ZIRVO_PROP_getBusByHardwareId, not from the DoCAN
// or Ethernet lookup.
PropBus* asBus(void* handle)
{
    return static_cast<PropBus*>(handle);
}

} // namespace

extern "C" {

ZIRVO_API int32_t ZIRVO_PROP_supported(void* device)
{
    // The null test comes first in the && chain, so a null device gives 0 without a call; an
    // exception gives 0 as well.
    return guarded<int32_t>(0, [&]() -> int32_t {
        return device != nullptr && static_cast<Device*>(device)->propSupported() ? 1 : 0;
    });
}

ZIRVO_API void* ZIRVO_PROP_getBusByHardwareId(void* device, int32_t id)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        if (device == nullptr) {
            return nullptr;
        }
        return static_cast<Device*>(device)->propBusByHardwareId(id);
    });
}

ZIRVO_API int32_t ZIRVO_PROP_Bus_activate(void* bus)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        // Unlike the DoCAN functions, this family separates the two failures: a null bus gives
        // ZIRVO_ERR_BUS_NULL, an exception ZIRVO_ERR_COMM.
        return bus == nullptr ? ZIRVO_ERR_BUS_NULL : asBus(bus)->activate();
    });
}

ZIRVO_API int32_t ZIRVO_PROP_Bus_deactivate(void* bus)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        return bus == nullptr ? ZIRVO_ERR_BUS_NULL : asBus(bus)->deactivate();
    });
}

ZIRVO_API int32_t ZIRVO_PROP_Bus_isActivated(void* bus)
{
    // A null bus, an inactive bus and an exception all read as 0.
    return guarded<int32_t>(0, [&]() -> int32_t { return bus != nullptr && asBus(bus)->isActivated() ? 1 : 0; });
}

ZIRVO_API int32_t ZIRVO_PROP_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        return bus == nullptr ? ZIRVO_ERR_BUS_NULL : asBus(bus)->registerCallback(callback, context);
    });
}

ZIRVO_API int32_t ZIRVO_PROP_deregisterCallback(void* bus, ZIRVO_EventCallback callback)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        return bus == nullptr ? ZIRVO_ERR_BUS_NULL : asBus(bus)->deregisterCallback(callback);
    });
}

ZIRVO_API int32_t ZIRVO_PROP_sendCommand(void* bus, const uint8_t* data, int64_t dataLength, uint8_t* answer,
                                         int64_t* answerLength)
{
    // Only the bus is tested here. The data, its signed 64-bit length and both answer pointers are
    // passed on as given, so sendCommand is where their null and range rules are decided.
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (bus == nullptr) {
            return ZIRVO_ERR_BUS_NULL;
        }
        return asBus(bus)->sendCommand(data, dataLength, answer, answerLength);
    });
}

// Returns 0 for any event, where the Ethernet accessors of the same kind return -1.
ZIRVO_API int64_t ZIRVO_PROP_Event_getData(void* /*event*/)
{
    return 0;
}

ZIRVO_API int64_t ZIRVO_PROP_Event_getDataSize(void* /*event*/)
{
    return 0;
}

} // extern "C"
