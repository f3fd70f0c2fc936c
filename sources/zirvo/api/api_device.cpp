// Device-level exported functions: enumeration, lookup, device information,
// the service's state, global callbacks and device connection events. Each
// checks its own arguments, stores its error text and forwards to the core.
// No exception leaves these functions.

#include <cstdlib>
#include <exception>

#include "apiguard.h"
#include "device.h"
#include "zirvo.h"
#include "zirvocore.h"
#include "zirvoevent.h"
#include "zirvolib.h"

using zirvo::Device;
using zirvo::guarded;
using zirvo::storeError;
using zirvo::ZirvoCore;
using zirvo::ZirvoEvent;

namespace {

// The atexit handler, which core() registers. It has a plain function signature because
// std::atexit takes a function without arguments or result.
void releaseAtExit()
{
    ZirvoCore::instance()->releaseFinishedReaders();
}

// Every function here that needs the core gets it through this helper, so the exit handler is
// registered before the first use from this file. The static initialiser runs once even when
// several threads make the first call together. The comma expression drops the result of
// std::atexit and stores true.
ZirvoCore& core()
{
    // The core lives until the process ends; at exit the reader threads of
    // pipes the service already closed are joined (live ones are left).
    static const bool registered = (std::atexit(&releaseAtExit), true);
    (void)registered;
    return *ZirvoCore::instance();
}

} // namespace

extern "C" {

// An exception gives 0, the same answer as a service that is not running.
ZIRVO_API int32_t ZIRVO_isServiceRunning(void)
{
    return guarded<int32_t>(0, [] { return core().isServiceRunning(); });
}

ZIRVO_API int32_t ZIRVO_getVelmoraVersion(void)
{
    return guarded<int32_t>(-1, [] { return core().velmoraVersion(); });
}

ZIRVO_API int32_t ZIRVO_refreshDeviceList(void)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [] { return core().refreshDeviceList(); });
}

// After an exception the result is the largest int32_t, not 0, so a caller must rule that value
// out before using the result as a loop bound.
ZIRVO_API int32_t ZIRVO_getDeviceCount(void)
{
    return guarded<int32_t>(0x7FFFFFFF, [] { return core().getDeviceCount(); });
}

ZIRVO_API int32_t ZIRVO_getDeviceList(ZIRVO_DeviceInfo* list, uint32_t* count)
{
    return guarded<int32_t>(ZIRVO_ERR_NO_SERVICE, [&] { return core().getDeviceList(list, count); });
}

ZIRVO_API int32_t ZIRVO_getFirstDevice(ZIRVO_DeviceInfo* info)
{
    return guarded<int32_t>(ZIRVO_ERR_NO_SERVICE, [&] { return core().getFirstDevice(info); });
}

ZIRVO_API int32_t ZIRVO_getNextDevice(ZIRVO_DeviceInfo* info)
{
    return guarded<int32_t>(ZIRVO_ERR_NO_MORE_DEVICE, [&] { return core().getNextDevice(info); });
}

// The handle is cast without any check of its type, so it must be a pointer that began as a
// Device*. A null handle is passed on to the core as it is.
ZIRVO_API int32_t ZIRVO_getDeviceInfo(void* device, ZIRVO_DeviceInfo* info)
{
    return guarded<int32_t>(ZIRVO_ERR_PARAM,
                            [&] { return core().getDeviceInfo(static_cast<Device*>(device), info); });
}

// Other functions cast the returned handle back with static_cast<Device*>, so the pointer turned
// into void* here must be a Device pointer. Null also stands for an exception.
ZIRVO_API void* ZIRVO_getDeviceBySN(const char* productNumber, const char* serialNumber)
{
    return guarded<void*>(nullptr, [&]() -> void* { return core().getDeviceBySN(productNumber, serialNumber); });
}

ZIRVO_API void* ZIRVO_getDeviceByHardID(const char* hardwareId)
{
    return guarded<void*>(nullptr, [&]() -> void* { return core().getDeviceByHardID(hardwareId); });
}

ZIRVO_API int32_t ZIRVO_Device_getUsbInfo(void* device, uint16_t* value1, uint16_t* value2, uint16_t* value3)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&] {
        if (device == nullptr) {
            // The stored text is the two strings joined: "ZIRVO_Device_getUsbInfo : device param
            // fail". The lambda returns the same code that was stored.
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_Device_getUsbInfo", " : device param fail");
        }
        return core().getUsbInfo(static_cast<Device*>(device), value1, value2, value3);
    });
}

// Only size is checked here; device and name reach the core as given. An exception is reported as
// ZIRVO_ERR_TIMEOUT.
ZIRVO_API int32_t ZIRVO_Device_getFriendlyNameEthCard(void* device, char* name, int16_t* size, uint32_t timeoutMs)
{
    return guarded<int32_t>(ZIRVO_ERR_TIMEOUT, [&] {
        if (size == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_Device_getFriendlyNameEthCard", " : size is null");
        }
        return core().friendlyNameEthCard(static_cast<Device*>(device), name, size, timeoutMs);
    });
}

// No path succeeds: a null device gives ZIRVO_ERR_PARAM, any other handle
// ZIRVO_ERR_NOT_IMPLEMENTED, and both store an error text.
ZIRVO_API int32_t ZIRVO_Device_getEthInfo(void* device, void* /*info*/)
{
    return guarded<int32_t>(ZIRVO_ERR_NOT_IMPLEMENTED, [&] {
        if (device == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_Device_getEthInfo", " : device param fail");
        }
        return storeError(ZIRVO_ERR_NOT_IMPLEMENTED, "ZIRVO_Device_getEthInfo", " : for futur use");
    });
}

ZIRVO_API void ZIRVO_Device_delete(void* /*device*/)
{
    // Devices belong to the directory; the handle stays valid.
    guarded<int32_t>(0, [] { return storeError(ZIRVO_ERR_NOT_IMPLEMENTED, "ZIRVO_Device_delete", " : deprecated"); });
}

ZIRVO_API int32_t ZIRVO_Device_getConnectionMode(void* /*device*/)
{
    return 0;
}

// Returns 1 for any handle, null included, without touching the core or the last error.
// ZIRVO_closeDevice does the same, so the pair holds no state.
ZIRVO_API int32_t ZIRVO_openDevice(void* /*device*/)
{
    return 1;
}

ZIRVO_API int32_t ZIRVO_closeDevice(void* /*device*/)
{
    return 1;
}

// The result is 0 on every path, even after an exception.
ZIRVO_API int32_t ZIRVO_registerCallback(ZIRVO_EventCallback callback, void* context)
{
    return guarded<int32_t>(0, [&] {
        core().registerCallback(callback, context);
        return 0;
    });
}

ZIRVO_API int32_t ZIRVO_deregisterCallback(ZIRVO_EventCallback callback)
{
    return guarded<int32_t>(0, [&] {
        core().deregisterCallback(callback);
        return 0;
    });
}

// The info pointer is checked first, so when both arguments are null the stored text names
// ZIRVO_EventInfo.
ZIRVO_API int32_t ZIRVO_Event_getInfo(void* event, ZIRVO_EventInfo* info)
{
    return guarded<int32_t>(ZIRVO_ERR_PARAM, [&] {
        if (info == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_Event_getInfo", " : ZIRVO_EventInfo is null");
        }
        if (event == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_Event_getInfo", " : event is null");
        }
        // The handle must have been converted to void* from a ZirvoEvent pointer. One converted
        // from a derived type could be misread here if the base does not sit at the same address.
        const auto* base = static_cast<const ZirvoEvent*>(event);
        info->kind = base->kind();
        info->subtype = base->subtype();
        info->timestamp = base->timestamp();
        info->value = base->value();
        info->reserved = base->reserved();
        return 0;
    });
}

ZIRVO_API int32_t ZIRVO_Event_GetData(void* event, char* productNumber, char* serialNumber)
{
    return guarded<int32_t>(ZIRVO_ERR_PARAM, [&] { return core().eventGetData(event, productNumber, serialNumber); });
}

} // extern "C"
