// The exported Ethernet functions. Only the diagnostic line state and the
// notification value do anything; the rest are fixed-result stubs. None of
// them stores a last error, and no exception leaves them.

#include "apiguard.h"
#include "device.h"
#include "ethernetbus.h"
#include "zirvo.h"

using zirvo::Device;
using zirvo::EthernetBus;
using zirvo::guarded;

extern "C" {

ZIRVO_API void* ZIRVO_ETH_getBusByHardwareId(void* device, int32_t id)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        if (device == nullptr) {
            return nullptr;
        }
        return static_cast<Device*>(device)->ethernetBusByHardwareId(id);
    });
}

ZIRVO_API int32_t ZIRVO_ETH_setEthernetDiagLineState(void* bus, int32_t state)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (bus == nullptr) {
            return ZIRVO_ERR_PARAM;
        }
        return static_cast<EthernetBus*>(bus)->setEthernetDiagLineState(state);
    });
}

ZIRVO_API int32_t ZIRVO_ETH_setNotification(void* bus, intptr_t value)
{
    if (bus == nullptr) {
        return ZIRVO_ERR_PARAM;
    }
    static_cast<EthernetBus*>(bus)->setNotification(value);
    return ZIRVO_OK;
}

ZIRVO_API int32_t ZIRVO_ETH_getEthernetDiagLineState(void* /*bus*/)
{
    return 0;
}

ZIRVO_API void* ZIRVO_ETH_getEvent(void* /*bus*/)
{
    return nullptr;
}

ZIRVO_API int64_t ZIRVO_ETH_Event_getData(void* /*event*/)
{
    return -1;
}

ZIRVO_API int64_t ZIRVO_ETH_Event_getDataSize(void* /*event*/)
{
    return -1;
}

ZIRVO_API int64_t ZIRVO_ETH_Event_getFrame(void* /*event*/)
{
    return -1;
}

ZIRVO_API int32_t ZIRVO_ETH_getPhy(void* /*bus*/)
{
    return -1;
}

ZIRVO_API int32_t ZIRVO_ETH_setPhy(void* /*bus*/, int32_t /*phy*/)
{
    return ZIRVO_ERR_NOT_IMPLEMENTED;
}

ZIRVO_API int32_t ZIRVO_ETH_sendFrame(void* /*bus*/, const uint8_t* /*data*/, int64_t /*size*/)
{
    return ZIRVO_ERR_NOT_IMPLEMENTED;
}

ZIRVO_API int32_t ZIRVO_ETH_registerCallback(void* /*bus*/, ZIRVO_EventCallback /*callback*/, void* /*context*/)
{
    return ZIRVO_ERR_NOT_IMPLEMENTED;
}

ZIRVO_API int32_t ZIRVO_ETH_deregisterCallback(void* /*bus*/, ZIRVO_EventCallback /*callback*/)
{
    return ZIRVO_ERR_NOT_IMPLEMENTED;
}

ZIRVO_API int32_t ZIRVO_ETH_Event_delete(void* /*event*/)
{
    return ZIRVO_ERR_NOT_IMPLEMENTED;
}

ZIRVO_API int32_t ZIRVO_ETH_close(void* /*bus*/)
{
    return ZIRVO_ERR_NOT_IMPLEMENTED;
}

} // extern "C"
