// The exported CAN functions: buses of a device, bus settings and
// activation, frames sent once or periodically, callbacks, frames and the
// accessors of the events the callbacks receive. Each checks its handles in
// its own order and stores the failure text, then forwards to one operation.
//
// Two conventions: value functions store code 0 with " : ok" once their
// checks pass and then return the operation's value; code functions store
// nothing on success (nor when the service refuses) and return the code.
// No exception leaves these functions.

#include <exception>

#include "apiguard.h"
#include "canbus.h"
#include "canframe.h"
#include "canframeevent.h"
#include "device.h"
#include "zirvo.h"
#include "zirvoevent.h"
#include "zirvolib.h"

using zirvo::CanBus;
using zirvo::CanFrame;
using zirvo::CanFrameEvent;
using zirvo::Device;
using zirvo::guarded;
using zirvo::guardedVoid;
using zirvo::storeError;
using zirvo::ZirvoEvent;

namespace {

// The cast is unchecked: the null test has to come first, and the handle must have been made from
// a CanBus pointer.
CanBus* asBus(void* handle)
{
    return static_cast<CanBus*>(handle);
}

// As unchecked as asBus(). ZIRVO_CAN_Frame_new returns a CanFrame pointer as void*, and this turns
// it back into the same type.
CanFrame* asFrame(void* handle)
{
    return static_cast<CanFrame*>(handle);
}

// Event handles are the ZirvoEvent base that the callbacks were given.
CanFrameEvent* asEvent(void* handle)
{
    // Two steps are needed because a void* must first go back to the type it was made from. The
    // second cast then adjusts the address if the base is not at the start of CanFrameEvent. It
    // does not check the real type, so an event of another class must not be passed in.
    return static_cast<CanFrameEvent*>(static_cast<ZirvoEvent*>(handle));
}

// The function name is passed to storeError() separately, so these texts hold just the part that
// follows it. Callers can read them, which makes a change of wording a change of the interface.
constexpr const char* kOk = " : ok";
constexpr const char* kBusNull = " : bus is null";
constexpr const char* kFrameNull = " : frame is null";
constexpr const char* kEventNull = " : event is null";
constexpr const char* kBusStateNull = " : busState is null";
constexpr const char* kDeviceNull = " : device is null";
constexpr const char* kDataNull = " : size !=0 and data is null";
constexpr const char* kSizeNegative = " : size is negative";

// Replaces the last error with success. The code functions do not call it, so after one of them
// succeeds the last error may still be that of an earlier call.
void storeOk(const char* function)
{
    storeError(ZIRVO_OK, function, kOk);
}

// A code function on a bus: null bus -> 8 with " : bus is null"; otherwise
// the operation's code, the last error untouched.
template <class Body>
int32_t busCode(const char* function, void* bus, Body&& body) noexcept
{
    // ZIRVO_ERR_COMM is the fallback for a body that throws. The lambda can capture by reference
    // because it is finished before this function returns.
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (bus == nullptr) {
            return storeError(ZIRVO_ERR_BUS_NULL, function, kBusNull);
        }
        return body(*asBus(bus));
    });
}

// A value function on a bus: null bus -> 8 with " : bus is null" and
// `failure`; otherwise " : ok", then the operation's value.
template <class Result, class Body>
Result busValue(const char* function, void* bus, Result failure, Body&& body) noexcept
{
    // The same failure value serves as the fallback and as the answer to a null handle. Where it
    // could also be a real value, such as 0, the caller needs the last error to tell the two
    // apart.
    return guarded<Result>(failure, [&]() -> Result {
        if (bus == nullptr) {
            storeError(ZIRVO_ERR_BUS_NULL, function, kBusNull);
            return failure;
        }
        // Stored before the operation runs, so " : ok" says that the handle was accepted, not that
        // the operation succeeded.
        storeOk(function);
        return body(*asBus(bus));
    });
}

// A value function on a frame: null frame -> 1 with " : frame is null".
template <class Result, class Body>
Result frameValue(const char* function, void* frame, Result failure, Body&& body) noexcept
{
    return guarded<Result>(failure, [&]() -> Result {
        if (frame == nullptr) {
            storeError(ZIRVO_ERR_PARAM, function, kFrameNull);
            return failure;
        }
        storeOk(function);
        return body(*asFrame(frame));
    });
}

// A value function on an event: null event -> 1 with " : event is null".
template <class Result, class Body>
Result eventValue(const char* function, void* event, Result failure, Body&& body) noexcept
{
    return guarded<Result>(failure, [&]() -> Result {
        if (event == nullptr) {
            storeError(ZIRVO_ERR_PARAM, function, kEventNull);
            return failure;
        }
        storeOk(function);
        return body(*asEvent(event));
    });
}

// A value function on a bus-state record: null -> 1 with
// " : busState is null" and 0xFFFFFFFF.
template <class Body>
uint32_t busStateValue(const char* function, const ZIRVO_CAN_BusState* state, Body&& body) noexcept
{
    // All bits set marks a failure, which leaves 0 free as an ordinary reading.
    return guarded<uint32_t>(0xFFFFFFFFu, [&]() -> uint32_t {
        if (state == nullptr) {
            storeError(ZIRVO_ERR_PARAM, function, kBusStateNull);
            return 0xFFFFFFFFu;
        }
        storeOk(function);
        return body(*state);
    });
}

} // namespace

extern "C" {

// ---- device functions ----

ZIRVO_API int32_t ZIRVO_CAN_getBusCount(void* device)
{
    // Failure is -1, so a count of 0 keeps its plain meaning of no buses.
    return guarded<int32_t>(-1, [&]() -> int32_t {
        if (device == nullptr) {
            storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_getBusCount", kDeviceNull);
            return -1;
        }
        storeOk("ZIRVO_CAN_getBusCount");
        return static_cast<Device*>(device)->canBusCount();
    });
}

ZIRVO_API void* ZIRVO_CAN_getBusByHardwareId(void* device, int32_t id)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        if (device == nullptr) {
            storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_getBusByHardwareId", kDeviceNull);
            return nullptr;
        }
        storeOk("ZIRVO_CAN_getBusByHardwareId");
        // " : ok" is already stored at this point. A null result with that text therefore comes
        // from the lookup, while a null device leaves " : device is null".
        return static_cast<Device*>(device)->canBusByHardwareId(id);
    });
}

ZIRVO_API int32_t ZIRVO_CAN_getBusIndex(void* bus)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        if (bus == nullptr) {
            // Written out instead of using busValue() because a null bus is reported here as
            // ZIRVO_ERR_PARAM, not ZIRVO_ERR_BUS_NULL. Moving it to the helper would change the
            // code that callers see.
            storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_getBusIndex", kBusNull);
            return -1;
        }
        storeOk("ZIRVO_CAN_getBusIndex");
        return asBus(bus)->index();
    });
}

// ---- bus functions ----

ZIRVO_API int32_t ZIRVO_CAN_Bus_activate(void* bus)
{
    return busCode("ZIRVO_CAN_Bus_activate", bus, [](CanBus& b) { return b.activate(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_deactivate(void* bus, int32_t clearCallbacks)
{
    // Exactly 1 asks for the callbacks to be cleared; other nonzero values such as 2 or -1 count
    // as no.
    return busCode("ZIRVO_CAN_Bus_deactivate", bus, [&](CanBus& b) { return b.deactivate(clearCallbacks == 1); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_isActivated(void* bus)
{
    // A null bus also gives 0, so it reads as not activated unless the caller looks at the last
    // error.
    return busValue<int32_t>("ZIRVO_CAN_Bus_isActivated", bus, 0, [](CanBus& b) { return b.isActivated(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_state(void* bus)
{
    return busValue<int32_t>("ZIRVO_CAN_Bus_state", bus, 0, [](CanBus& b) { return b.state(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_BusOn(void* bus)
{
    return busCode("ZIRVO_CAN_Bus_BusOn", bus, [](CanBus& b) { return b.busOn(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setSpeed(void* bus, uint32_t speed)
{
    return busCode("ZIRVO_CAN_Bus_setSpeed", bus, [&](CanBus& b) { return b.setSpeed(speed); });
}

ZIRVO_API uint32_t ZIRVO_CAN_Bus_speed(void* bus)
{
    // Here 0 is the answer for a null bus.
    return busValue<uint32_t>("ZIRVO_CAN_Bus_speed", bus, 0, [](CanBus& b) { return b.speed(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setDataSpeed(void* bus, uint32_t dataSpeed)
{
    return busCode("ZIRVO_CAN_Bus_setDataSpeed", bus, [&](CanBus& b) { return b.setDataSpeed(dataSpeed); });
}

ZIRVO_API uint32_t ZIRVO_CAN_Bus_dataSpeed(void* bus)
{
    return busValue<uint32_t>("ZIRVO_CAN_Bus_dataSpeed", bus, 0, [](CanBus& b) { return b.dataSpeed(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4)
{
    return busCode("ZIRVO_CAN_Bus_setSpeedExpert", bus, [&](CanBus& b) {
        // The casts keep the low 16 bits: 65537 becomes 1 and -1 becomes 65535. No range is
        // checked here, so callers should stay within 0 to 65535.
        return b.setSpeedExpert(static_cast<uint16_t>(t1), static_cast<uint16_t>(t2), static_cast<uint16_t>(t3),
                                static_cast<uint16_t>(t4));
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_speedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4)
{
    // The return value is the code, so the four timings come back through the pointers. Just the
    // bus is checked here; the pointers reach the operation as given.
    return busCode("ZIRVO_CAN_Bus_speedExpert", bus, [&](CanBus& b) { return b.speedExpert(t1, t2, t3, t4); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setDataSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4)
{
    return busCode("ZIRVO_CAN_Bus_setDataSpeedExpert", bus, [&](CanBus& b) {
        // Narrowed like the values of ZIRVO_CAN_Bus_setSpeedExpert: 70000 would arrive as 4464.
        return b.setDataSpeedExpert(static_cast<uint16_t>(t1), static_cast<uint16_t>(t2), static_cast<uint16_t>(t3),
                                    static_cast<uint16_t>(t4));
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_dataSpeedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4)
{
    return busCode("ZIRVO_CAN_Bus_dataSpeedExpert", bus, [&](CanBus& b) { return b.dataSpeedExpert(t1, t2, t3, t4); });
}

// In a parameter list uint16_t first[2] is merely a pointer, and the compiler does not check the
// 2. The caller has to supply room for two elements in each of the four arrays.
ZIRVO_API int32_t ZIRVO_CAN_Bus_speedLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2],
                                           uint16_t third[2], uint16_t fourth[2])
{
    return busCode("ZIRVO_CAN_Bus_speedLimit", bus,
                   [&](CanBus& b) { return b.speedLimit(limit, first, second, third, fourth); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_speedDataLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2],
                                               uint16_t third[2], uint16_t fourth[2])
{
    return busCode("ZIRVO_CAN_Bus_speedDataLimit", bus,
                   [&](CanBus& b) { return b.speedDataLimit(limit, first, second, third, fourth); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setClock(void* bus, uint32_t clock)
{
    return busCode("ZIRVO_CAN_Bus_setClock", bus, [&](CanBus& b) { return b.setClock(clock); });
}

ZIRVO_API uint32_t ZIRVO_CAN_Bus_clock(void* bus)
{
    // Returns the value itself, with 0 for a null bus, whereas ZIRVO_CAN_Bus_getTermination
    // returns a code and delivers its value through a pointer.
    return busValue<uint32_t>("ZIRVO_CAN_Bus_clock", bus, 0, [](CanBus& b) { return b.clock(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedClock(void* bus, uint32_t* values, uint32_t* count)
{
    return busCode("ZIRVO_CAN_Bus_supportedClock", bus, [&](CanBus& b) { return b.supportedClock(values, count); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setTermination(void* bus, uint32_t termination)
{
    return busCode("ZIRVO_CAN_Bus_setTermination", bus, [&](CanBus& b) { return b.setTermination(termination); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_getTermination(void* bus, uint32_t* termination)
{
    // With the value kept apart from the code, a failure cannot be mistaken for a setting.
    return busCode("ZIRVO_CAN_Bus_getTermination", bus, [&](CanBus& b) { return b.getTermination(termination); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedTermination(void* bus, uint32_t* values, uint32_t* count)
{
    return busCode("ZIRVO_CAN_Bus_supportedTermination", bus,
                   [&](CanBus& b) { return b.supportedTermination(values, count); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_addFilter(void* bus, int32_t idKind, int32_t filterType, int32_t filterFlag,
                                          int32_t code, int32_t mask)
{
    return busCode("ZIRVO_CAN_Bus_addFilter", bus, [&](CanBus& b) {
        // The code and mask are bit patterns that the interface carries as signed numbers. The
        // casts keep all 32 bits, so a mask passed as -1 arrives as 0xFFFFFFFF.
        return b.addFilter(idKind, filterType, filterFlag, static_cast<uint32_t>(code), static_cast<uint32_t>(mask));
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_clearFilters(void* bus)
{
    return busCode("ZIRVO_CAN_Bus_clearFilters", bus, [](CanBus& b) { return b.clearFilters(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_filtersCount(void* bus, int32_t idKind, uint16_t* count)
{
    // The count goes through the pointer because the return value is the code.
    return busCode("ZIRVO_CAN_Bus_filtersCount", bus, [&](CanBus& b) { return b.filtersCount(idKind, count); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedFilters(void* bus, uint16_t* filterWord, uint16_t* entries, uint32_t* count)
{
    return busCode("ZIRVO_CAN_Bus_supportedFilters", bus,
                   [&](CanBus& b) { return b.supportedFilters(filterWord, entries, count); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_reject(void* bus, int32_t rejectType, int32_t rejectFlag)
{
    // The flag is reduced to true for exactly 1, while rejectType is passed on unchanged.
    return busCode("ZIRVO_CAN_Bus_reject", bus, [&](CanBus& b) { return b.reject(rejectType, rejectFlag == 1); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_setAckEnabled(void* bus, int32_t enabled)
{
    // Unlike the flag of ZIRVO_CAN_Bus_reject, enabled is not compared with 1 here; the operation
    // gets the number as it came.
    return busCode("ZIRVO_CAN_Bus_setAckEnabled", bus, [&](CanBus& b) { return b.setAckEnabled(enabled); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_ackEnabled(void* bus)
{
    return busValue<int32_t>("ZIRVO_CAN_Bus_ackEnabled", bus, 0, [](CanBus& b) { return b.ackEnabled(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedModes(void* bus)
{
    return busValue<int32_t>("ZIRVO_CAN_Bus_supportedModes", bus, 0, [](CanBus& b) { return b.supportedModes(); });
}

// For a null bus the failure value is the error code itself. The 0 used by the neighbouring
// getters would read as success here.
ZIRVO_API int32_t ZIRVO_CAN_Bus_setMode(void* bus, int32_t mode)
{
    // Value convention with a code result: " : ok" is stored before the
    // mode is tried, so a refused mode leaves " : ok" behind.
    return busValue<int32_t>("ZIRVO_CAN_Bus_setMode", bus, ZIRVO_ERR_BUS_NULL,
                             [&](CanBus& b) { return b.setMode(mode); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_mode(void* bus)
{
    return busValue<int32_t>("ZIRVO_CAN_Bus_mode", bus, 0, [](CanBus& b) { return b.mode(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_getPeriodicCount(void* bus)
{
    return busValue<int32_t>("ZIRVO_CAN_Bus_getPeriodicCount", bus, 0,
                             [](CanBus& b) { return b.getPeriodicCount(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Bus_sendPeriodic(void* bus, void* frame, int32_t periodicByte1, int32_t periodicByte2,
                                             int32_t periodicWord)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        // The frame is tested before the bus, so with both null the result is ZIRVO_ERR_PARAM.
        // busCode() would test the bus first, which is why the checks are written out.
        if (frame == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Bus_sendPeriodic", kFrameNull);
        }
        if (bus == nullptr) {
            return storeError(ZIRVO_ERR_BUS_NULL, "ZIRVO_CAN_Bus_sendPeriodic", kBusNull);
        }
        // The two byte arguments keep their low 8 bits, so 256 becomes 0 and 300 becomes 44. The
        // word keeps all 32 bits.
        return asBus(bus)->sendPeriodic(*asFrame(frame), static_cast<uint8_t>(periodicByte1),
                                        static_cast<uint8_t>(periodicByte2), static_cast<uint32_t>(periodicWord));
    });
}

ZIRVO_API int32_t ZIRVO_CAN_sendFrame(void* bus, void* frame)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        // Same order of checks as in ZIRVO_CAN_Bus_sendPeriodic: a missing frame is reported ahead
        // of a missing bus.
        if (frame == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_sendFrame", kFrameNull);
        }
        if (bus == nullptr) {
            return storeError(ZIRVO_ERR_BUS_NULL, "ZIRVO_CAN_sendFrame", kBusNull);
        }
        // The frame is passed by reference and not deleted here, so the caller keeps the handle
        // and still has to free it, whatever code comes back.
        return asBus(bus)->sendFrame(*asFrame(frame));
    });
}

ZIRVO_API int32_t ZIRVO_CAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context)
{
    return busCode("ZIRVO_CAN_registerCallback", bus,
                   [&](CanBus& b) { return b.registerCallback(callback, context); });
}

ZIRVO_API int32_t ZIRVO_CAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback)
{
    // The callback alone identifies the registration. No context is passed, so this call cannot
    // say which of two registrations of the same function with different contexts is meant.
    return busCode("ZIRVO_CAN_deregisterCallback", bus, [&](CanBus& b) { return b.deregisterCallback(callback); });
}

ZIRVO_API int32_t ZIRVO_CAN_setNotification(void* /*bus*/, void* /*handle*/)
{
    // Neither argument is looked at, so null handles get the same answer as real ones.
    return guarded<int32_t>(ZIRVO_ERR_NOT_IMPLEMENTED, [] {
        return storeError(ZIRVO_ERR_NOT_IMPLEMENTED, "ZIRVO_CAN_setNotification", " : not implemented");
    });
}

// ---- event functions ----

ZIRVO_API int32_t ZIRVO_CAN_typeEvent(const ZIRVO_EventInfo* info)
{
    // Only the subtype is read; the last error is not touched.
    if (info == nullptr) {
        return 0;
    }
    // A subtype from 1 to 5 is returned as it is; 0, 6 or -1 gives 0, the same result as a null
    // pointer. There is no guarded() here because reading a field cannot throw.
    return info->subtype >= 1 && info->subtype <= 5 ? info->subtype : 0;
}

ZIRVO_API void* ZIRVO_CAN_Event_frame(void* event)
{
    // The result is a frame handle for the ZIRVO_CAN_Frame functions, and this layer makes no
    // copy. ZIRVO_CAN_Frame_newCopy gives the caller a frame of its own.
    return eventValue<void*>("ZIRVO_CAN_Event_frame", event, nullptr,
                             [](CanFrameEvent& e) -> void* { return e.frame(); });
}

ZIRVO_API uint8_t ZIRVO_CAN_getEventBusIndex(void* event)
{
    // The result is unsigned, so -1 is not available for failure as it is in
    // ZIRVO_CAN_getBusIndex. The highest value, 255, takes its place and 0 stays usable as an
    // index.
    return eventValue<uint8_t>("ZIRVO_CAN_getEventBusIndex", event, 255,
                               [](CanFrameEvent& e) { return e.busIndex(); });
}

ZIRVO_API ZIRVO_CAN_BusState* ZIRVO_CAN_getEventBusInfo(void* event)
{
    // The record returned is what the three accessors below take. A null event gives null here,
    // and passing that on gives 0xFFFFFFFF there, so a chain of calls needs just one check at its
    // end.
    return eventValue<ZIRVO_CAN_BusState*>("ZIRVO_CAN_getEventBusInfo", event, nullptr,
                                           [](CanFrameEvent& e) { return e.busState(); });
}

ZIRVO_API uint32_t ZIRVO_CAN_Event_chipState(const ZIRVO_CAN_BusState* state)
{
    // Takes the record from ZIRVO_CAN_getEventBusInfo, not an event handle. The parameter is a
    // typed pointer, so a C++ caller that passes a void* event handle gets a compile error.
    return busStateValue("ZIRVO_CAN_Event_chipState", state,
                         [](const ZIRVO_CAN_BusState& s) -> uint32_t { return s.chipState; });
}

ZIRVO_API uint32_t ZIRVO_CAN_Event_busLoad(const ZIRVO_CAN_BusState* state)
{
    // A load of 0 is a reading; just 0xFFFFFFFF with a stored error means that there was no
    // record.
    return busStateValue("ZIRVO_CAN_Event_busLoad", state,
                         [](const ZIRVO_CAN_BusState& s) -> uint32_t { return s.busLoad; });
}

ZIRVO_API uint32_t ZIRVO_CAN_Event_busError(const ZIRVO_CAN_BusState* state)
{
    return busStateValue("ZIRVO_CAN_Event_busError", state,
                         [](const ZIRVO_CAN_BusState& s) -> uint32_t { return s.busError; });
}

// ---- frame functions ----

ZIRVO_API void* ZIRVO_CAN_Frame_new(void)
{
    // Stores no " : ok", so the last error stays as it was. The caller owns the frame and frees it
    // with ZIRVO_CAN_Frame_delete.
    return guarded<void*>(nullptr, []() -> void* { return new CanFrame(); });
}

ZIRVO_API void* ZIRVO_CAN_Frame_newCopy(void* frame)
{
    // release() hands the new frame to the caller. Without it the temporary owner would destroy
    // the copy on return and the handle would point to freed memory. It is freed with
    // ZIRVO_CAN_Frame_delete, independently of the original.
    return frameValue<void*>("ZIRVO_CAN_Frame_newCopy", frame, nullptr,
                             [](CanFrame& f) -> void* { return f.copy().release(); });
}

ZIRVO_API void ZIRVO_CAN_Frame_delete(void* frame)
{
    guardedVoid([&] {
        // Deleting a null pointer would do no harm in C++, but this interface reports it as an
        // error.
        if (frame == nullptr) {
            storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_delete", kFrameNull);
            return;
        }
        // The cast back to CanFrame is needed for the destructor to run. Afterwards the handle is
        // dead and must not be used or deleted again.
        delete asFrame(frame);
        // Stored after the work, unlike in the value helpers, so here " : ok" means that the frame
        // is gone.
        storeOk("ZIRVO_CAN_Frame_delete");
    });
}

ZIRVO_API int64_t ZIRVO_CAN_Frame_dataSize(void* frame)
{
    // Does not use frameValue() because success leaves the last error alone. Callers test for -1,
    // since 0 is the size of an empty frame.
    return guarded<int64_t>(-1, [&]() -> int64_t {
        if (frame == nullptr) {
            storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_dataSize", kFrameNull);
            return -1;
        }
        return asFrame(frame)->dataSize();
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_data(void* frame, uint8_t* buffer, int64_t size)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (frame == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_data", kFrameNull);
        }
        // A null buffer is accepted with size 0. With size -1 it is reported as null data, because
        // this test comes first; the negative size is named just when the buffer is not null.
        if (buffer == nullptr && size != 0) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_data", kDataNull);
        }
        if (size < 0) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_data", kSizeNegative);
        }
        // More than the frame holds: 3, nothing copied, nothing stored.
        return asFrame(frame)->data(buffer, size);
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_setData(void* frame, const uint8_t* data, int64_t size)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (frame == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_setData", kFrameNull);
        }
        // The same tests in the same order as in ZIRVO_CAN_Frame_data, so null with size 0 reaches
        // setData() as an empty payload.
        if (data == nullptr && size != 0) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_setData", kDataNull);
        }
        if (size < 0) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_setData", kSizeNegative);
        }
        // No upper limit is tested here; the code from setData() is returned as it is.
        return asFrame(frame)->setData(data, size);
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_id(void* frame, ZIRVO_CAN_Id* id)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        // Either null pointer gives the same code and text. On failure *id is not written, so the
        // caller must not read it without checking the code.
        if (frame == nullptr || id == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_id", kFrameNull);
        }
        *id = asFrame(frame)->id();
        return ZIRVO_OK;
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_setId(void* frame, const ZIRVO_CAN_Id* id)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (frame == nullptr || id == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_setId", kFrameNull);
        }
        // Reads the whole structure, so the caller has to fill in all of its fields first.
        asFrame(frame)->setId(*id);
        return ZIRVO_OK;
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_frameType(void* frame)
{
    // A null frame gives 0, so the last error is needed to tell it from a frame whose type is 0.
    return frameValue<int32_t>("ZIRVO_CAN_Frame_frameType", frame, 0, [](CanFrame& f) { return f.frameType(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_setFrameType(void* frame, int32_t type)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (frame == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_setFrameType", kFrameNull);
        }
        asFrame(frame)->setFrameType(type);
        // setFrameType() gives no result that is used here, so ZIRVO_OK says that the call was
        // made and nothing about the type.
        return ZIRVO_OK;
    });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_fdf(void* frame)
{
    // This getter and the next two return one flag each, while ZIRVO_CAN_Frame_setFDF sets all
    // three in one call. To change one flag, read the other two first and pass them back.
    return frameValue<int32_t>("ZIRVO_CAN_Frame_fdf", frame, 0, [](CanFrame& f) { return f.fdf(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_brs(void* frame)
{
    return frameValue<int32_t>("ZIRVO_CAN_Frame_brs", frame, 0, [](CanFrame& f) { return f.brs(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_esi(void* frame)
{
    return frameValue<int32_t>("ZIRVO_CAN_Frame_esi", frame, 0, [](CanFrame& f) { return f.esi(); });
}

ZIRVO_API int32_t ZIRVO_CAN_Frame_setFDF(void* frame, int32_t fdf, int32_t esi, int32_t brs)
{
    return guarded<int32_t>(ZIRVO_ERR_COMM, [&]() -> int32_t {
        if (frame == nullptr) {
            return storeError(ZIRVO_ERR_PARAM, "ZIRVO_CAN_Frame_setFDF", kFrameNull);
        }
        // The order is fdf, esi, brs, whereas the getters above come as fdf, brs, esi. All three
        // are plain int32_t, so the compiler will not notice a swap.
        asFrame(frame)->setFDF(fdf, esi, brs);
        return ZIRVO_OK;
    });
}

} // extern "C"
