// The exported DoCAN functions: DoCAN buses, channels built from the
// device's logical channels, messages, callbacks and the accessors of the
// events those callbacks receive. Each checks its arguments in its own
// order, forwards to one operation and returns that result. No function of
// this family stores a last error, and no exception leaves them.

#include <cstring>

#include "apiguard.h"
#include "canframe.h"
#include "canframeevent.h"
#include "device.h"
#include "docanbus.h"
#include "docanchannel.h"
#include "docanframeevent.h"
#include "zirvo.h"
#include "zirvoevent.h"

using zirvo::Device;
using zirvo::DoCanBus;
using zirvo::DoCanChannel;
using zirvo::DoCanFrameEvent;
using zirvo::guarded;
using zirvo::ZirvoEvent;

namespace {

// These three helpers only reinterpret the handle and cannot detect a wrong kind. A bus handle
// passed as a channel compiles and then has undefined behaviour, so callers must keep the handle
// kinds apart.
Device* asDevice(void* handle)
{
    return static_cast<Device*>(handle);
}

DoCanBus* asBus(void* handle)
{
    return static_cast<DoCanBus*>(handle);
}

DoCanChannel* asChannel(void* handle)
{
    return static_cast<DoCanChannel*>(handle);
}

// Event handles are the ZirvoEvent base the callbacks were given.
const DoCanFrameEvent* asEvent(void* handle)
{
    return static_cast<const DoCanFrameEvent*>(static_cast<const ZirvoEvent*>(handle));
}

// Being int32_t constants, these two let a lambda without a declared return type, such as the one
// in ZIRVO_DOCAN_Channel_send, deduce a single type from all its returns. kBusNull is also the
// result for a null channel.
constexpr int32_t kBusNull = ZIRVO_ERR_BUS_NULL;
constexpr int32_t kParam = ZIRVO_ERR_PARAM;

// getSource / getDestination: outputs are checked before the channel; the
// flag output is written as 1 or 0 whatever the result (0 on failure).
template <class Read>
int32_t readAddress(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte, Read&& read)
{
    // With a null channel and a null output together the result is kParam, because this test comes
    // first.
    if (address == nullptr || extension == nullptr || extensionByte == nullptr) {
        return kParam;
    }
    if (channel == nullptr) {
        return kBusNull;
    }
    // A local flag is needed because the channel reports a uint8_t while the caller's output is an
    // int32_t. It starts at 0 so that it has a defined value even if read does not write it. The
    // early returns above leave *extension untouched.
    uint8_t flag = 0;
    const int32_t code = read(*asChannel(channel), &flag);
    *extension = (code == 0 && flag == 1) ? 1 : 0;
    return code;
}

// Shared by the four one-byte getters. The value pointer is only tested here; the query lambda
// captures the same pointer and does the writing, so it must not run before this test. If both
// arguments are null the result is kParam.
template <class Query>
int32_t queryByte(void* channel, uint8_t* value, Query&& query)
{
    if (value == nullptr) {
        return kParam;
    }
    if (channel == nullptr) {
        return kBusNull;
    }
    return query(*asChannel(channel));
}

} // namespace

extern "C" {

// ---- buses ----

ZIRVO_API int32_t ZIRVO_DOCAN_getBusCount(void* device)
{
    // A null device and an exception both give -1, which keeps 0 free for a device without DoCAN
    // buses.
    return guarded<int32_t>(-1, [&] { return device == nullptr ? -1 : asDevice(device)->doCanBusCount(); });
}

// The index goes to the device unchecked, and a null result also covers a null device and an
// exception.
ZIRVO_API void* ZIRVO_DOCAN_getBusByHardwareId(void* device, int32_t index)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        return device == nullptr ? nullptr : asDevice(device)->doCanBusByHardwareId(index);
    });
}

// A null bus and an exception give the same code, so kBusNull alone does not prove that the handle
// was null.
ZIRVO_API int32_t ZIRVO_DOCAN_Bus_activate(void* bus)
{
    return guarded<int32_t>(kBusNull, [&] { return bus == nullptr ? kBusNull : asBus(bus)->activate(); });
}

// Only the value 1 asks for clearing; 2 or -1 count as false, unlike the usual C reading of
// non-zero.
ZIRVO_API int32_t ZIRVO_DOCAN_Bus_deactivate(void* bus, int32_t clear)
{
    return guarded<int32_t>(kBusNull, [&] { return bus == nullptr ? kBusNull : asBus(bus)->deactivate(clear == 1); });
}

// The && binds tighter than the conditional, so a null bus short-circuits to 0 before isActivated
// is called.
ZIRVO_API int32_t ZIRVO_DOCAN_Bus_isActivated(void* bus)
{
    return guarded<int32_t>(0, [&] { return bus != nullptr && asBus(bus)->isActivated() ? 1 : 0; });
}

ZIRVO_API int32_t ZIRVO_DOCAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context)
{
    return guarded<int32_t>(kBusNull, [&] {
        return bus == nullptr ? kBusNull : asBus(bus)->registerCallback(callback, context);
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback)
{
    return guarded<int32_t>(kBusNull, [&] { return bus == nullptr ? kBusNull : asBus(bus)->deregisterCallback(callback); });
}

// ---- the pool and channels ----

ZIRVO_API int32_t ZIRVO_DOCAN_getChannelCount(void* device)
{
    return guarded<int32_t>(-1, [&] { return device == nullptr ? -1 : asDevice(device)->logicalChannelCount(); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_getUnusedChannelCount(void* device)
{
    return guarded<int32_t>(-1, [&] { return device == nullptr ? -1 : asDevice(device)->unusedLogicalChannelCount(); });
}

// Channels are made by a bus here, whereas ZIRVO_DOCAN_getChannelByIndex asks the device for one
// by logical channel index.
ZIRVO_API void* ZIRVO_DOCAN_getChannel(void* bus)
{
    return guarded<void*>(nullptr, [&]() -> void* { return bus == nullptr ? nullptr : asBus(bus)->createChannel(); });
}

ZIRVO_API void* ZIRVO_DOCAN_getChannelByIndex(void* device, int32_t index)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        return device == nullptr ? nullptr : asDevice(device)->doCanChannelByLogicalChannel(index);
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_releaseChannel(void* channel)
{
    return guarded<int32_t>(kBusNull, [&] {
        if (channel == nullptr) {
            return kBusNull;
        }
        // The caller passes no bus, so the channel is asked for its own. This dereferences the
        // handle, which must therefore still point to a live channel. A channel that has no bus
        // gives the same code as a null channel.
        DoCanBus* bus = asChannel(channel)->bus();
        return bus == nullptr ? kBusNull : bus->releaseChannel(asChannel(channel));
    });
}

// Works on the whole device instead of one channel, and reports a null device as kParam, not
// kBusNull.
ZIRVO_API int32_t ZIRVO_DOCAN_clearChannel(void* device)
{
    return guarded<int32_t>(kParam, [&] { return device == nullptr ? kParam : asDevice(device)->clearDoCanChannels(); });
}

// As with the clear argument of deactivate, only option 1 counts as true; direction and variant
// are passed on as given.
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setup(void* channel, int32_t direction, int32_t option, int32_t variant)
{
    return guarded<int32_t>(kBusNull, [&] {
        return channel == nullptr ? kBusNull : asChannel(channel)->setup(direction, option == 1, variant);
    });
}

// ---- addresses ----

ZIRVO_API int32_t ZIRVO_DOCAN_setSource(void* channel, const DoCanAddress* address, int32_t extension,
                                        int32_t extensionByte)
{
    // Either null pointer gives kParam here. ZIRVO_DOCAN_setDestination tests the channel by
    // itself first, so the same call with a null channel returns kBusNull there.
    return guarded<int32_t>(kParam, [&] {
        if (channel == nullptr || address == nullptr) {
            return kParam;
        }
        // The extension byte is cut to its low eight bits: 0x1F1 arrives as 0xF1. It is passed on
        // even when extension is not 1.
        return asChannel(channel)->setSource(*address, extension == 1, static_cast<uint8_t>(extensionByte));
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_setDestination(void* channel, const DoCanAddress* address, int32_t extension,
                                             int32_t extensionByte)
{
    return guarded<int32_t>(kBusNull, [&] {
        if (channel == nullptr) {
            return kBusNull;
        }
        if (address == nullptr) {
            return kParam;
        }
        return asChannel(channel)->setDestination(*address, extension == 1, static_cast<uint8_t>(extensionByte));
    });
}

// The channel writes address and extensionByte directly through the caller's pointers, while the
// flag goes through the local variable in readAddress. That helper tests all three outputs before
// it runs this lambda.
ZIRVO_API int32_t ZIRVO_DOCAN_getSource(void* channel, DoCanAddress* address, int32_t* extension,
                                        uint8_t* extensionByte)
{
    return guarded<int32_t>(kParam, [&] {
        return readAddress(channel, address, extension, extensionByte, [&](DoCanChannel& c, uint8_t* flag) {
            return c.source(address, flag, extensionByte);
        });
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_getDestination(void* channel, DoCanAddress* address, int32_t* extension,
                                             uint8_t* extensionByte)
{
    return guarded<int32_t>(kParam, [&] {
        return readAddress(channel, address, extension, extensionByte, [&](DoCanChannel& c, uint8_t* flag) {
            return c.destination(address, flag, extensionByte);
        });
    });
}

// ---- parameters and timings ----

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setBS(void* channel, int32_t value)
{
    // The value is handed over as a full int32_t; unlike the extension byte of an address it is
    // not narrowed here, so any range check is left to the channel.
    return guarded<int32_t>(kBusNull, [&] { return channel == nullptr ? kBusNull : asChannel(channel)->setBS(value); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setStMin(void* channel, int32_t value)
{
    return guarded<int32_t>(kBusNull,
                            [&] { return channel == nullptr ? kBusNull : asChannel(channel)->setStMin(value); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setPadding(void* channel, int32_t value)
{
    return guarded<int32_t>(kBusNull,
                            [&] { return channel == nullptr ? kBusNull : asChannel(channel)->setPadding(value); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setTxDL(void* channel, int32_t value)
{
    return guarded<int32_t>(kBusNull, [&] { return channel == nullptr ? kBusNull : asChannel(channel)->setTxDL(value); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_BS(void* channel, uint8_t* value)
{
    return guarded<int32_t>(kParam, [&] { return queryByte(channel, value, [&](DoCanChannel& c) { return c.BS(value); }); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_StMin(void* channel, uint8_t* value)
{
    return guarded<int32_t>(kParam,
                            [&] { return queryByte(channel, value, [&](DoCanChannel& c) { return c.StMin(value); }); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_Padding(void* channel, uint8_t* value)
{
    return guarded<int32_t>(kParam,
                            [&] { return queryByte(channel, value, [&](DoCanChannel& c) { return c.Padding(value); }); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_TxDL(void* channel, uint8_t* value)
{
    return guarded<int32_t>(kParam,
                            [&] { return queryByte(channel, value, [&](DoCanChannel& c) { return c.TxDL(value); }); });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setTimingRx(void* channel, int32_t t1, int32_t t2, int32_t t3)
{
    return guarded<int32_t>(kBusNull, [&] {
        return channel == nullptr ? kBusNull : asChannel(channel)->setTimingRx(t1, t2, t3);
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setTimingTx(void* channel, int32_t t1, int32_t t2, int32_t t3)
{
    return guarded<int32_t>(kBusNull, [&] {
        return channel == nullptr ? kBusNull : asChannel(channel)->setTimingTx(t1, t2, t3);
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_timingRx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3)
{
    return guarded<int32_t>(kParam, [&] {
        // All three outputs are required; there is no way to ask for one timing alone. They are
        // tested before the channel, so a null channel is reported only when the outputs are
        // usable.
        if (t1 == nullptr || t2 == nullptr || t3 == nullptr) {
            return kParam;
        }
        return channel == nullptr ? kBusNull : asChannel(channel)->timingRx(t1, t2, t3);
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_timingTx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3)
{
    return guarded<int32_t>(kParam, [&] {
        if (t1 == nullptr || t2 == nullptr || t3 == nullptr) {
            return kParam;
        }
        return channel == nullptr ? kBusNull : asChannel(channel)->timingTx(t1, t2, t3);
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_isActivated(void* channel)
{
    return guarded<int32_t>(0, [&] {
        if (channel == nullptr) {
            return 0;
        }
        uint8_t active = 0;
        // Counts as active only if the query itself returned 0 and wrote exactly 1. A failed query
        // therefore reads as inactive, and so does a null channel.
        return asChannel(channel)->isActivated(&active) == 0 && active == 1 ? 1 : 0;
    });
}

ZIRVO_API int32_t ZIRVO_DOCAN_Channel_send(void* channel, uint32_t count, const uint8_t* data)
{
    return guarded<int32_t>(kBusNull, [&] {
        if (channel == nullptr) {
            return kBusNull;
        }
        // A count that does not fit a signed 32-bit integer is refused
        // before any byte of the message is read.
        if (count > 0x7FFFFFFFu) {
            // 0x7FFFFFFF still passes and 0x80000000 is the first count refused. Neither a zero
            // count nor a null data pointer is tested here; both go on to the channel.
            return kParam;
        }
        return asChannel(channel)->send(count, data);
    });
}

// ---- event accessors (for callbacks, on the events thread) ----

ZIRVO_API int32_t ZIRVO_DOCAN_typeEvent(const ZIRVO_EventInfo* info)
{
    if (info == nullptr) {
        return 0;
    }
    // Subtypes 1 to 10 are returned unchanged and anything else becomes 0, the result also used
    // for a null info. A subtype of 11 thus reads as 0.
    return (info->subtype >= 1 && info->subtype <= 10) ? info->subtype : 0;
}

ZIRVO_API int32_t ZIRVO_DOCAN_getEventDataSize(void* event)
{
    if (event == nullptr) {
        return 0;
    }
    const DoCanFrameEvent* e = asEvent(event);
    // Only subtypes 1 and 6 report a size; for the others the answer is 0 whatever data() holds.
    // ZIRVO_DOCAN_getEventData does not look at the subtype.
    return (e->subtype() == 1 || e->subtype() == 6) ? e->data().size() : 0;
}

ZIRVO_API int32_t ZIRVO_DOCAN_getEventData(void* event, uint8_t* buffer, int32_t* size)
{
    // The size pointer is tested before *size is read, so this order matters. A capacity of 0 is
    // refused with *size unchanged, which means a caller cannot probe for the length that way.
    if (size == nullptr || buffer == nullptr || *size == 0 || event == nullptr) {
        return kParam;
    }
    const Kalvento::ByteArray& data = asEvent(event)->data();
    const int32_t dataSize = data.size();
    int32_t result = ZIRVO_ERR_BUFFER_TOO_SMALL;
    // On entry *size is the capacity, on return the length of the data. With 20 bytes of data and
    // a capacity of 8, nothing is copied, *size becomes 20 and the result is
    // ZIRVO_ERR_BUFFER_TOO_SMALL; a second call with 20 copies everything. A negative capacity
    // also counts as too small.
    if (*size >= dataSize) {
        // Empty data skips the copy, since memcpy must not be given a null pointer even for zero
        // bytes, yet the call still succeeds.
        if (dataSize > 0) {
            std::memcpy(buffer, data.constData(), static_cast<size_t>(dataSize));
        }
        result = ZIRVO_OK;
    }
    *size = dataSize;
    return result;
}

ZIRVO_API void* ZIRVO_DOCAN_getEventChannel(void* event)
{
    return event == nullptr ? nullptr : asEvent(event)->channel();
}

ZIRVO_API int32_t ZIRVO_DOCAN_getEventBusIndex(void* event)
{
    if (event == nullptr) {
        return 0;
    }
    const zirvo::CanFrameEvent* frame = asEvent(event)->canFrameEvent();
    // 0 is also the answer for a null event or one without a CAN frame event.
    return frame != nullptr ? frame->busIndex() : 0;
}

ZIRVO_API int32_t ZIRVO_DOCAN_getEventId(void* event, ZIRVO_CAN_Id* id)
{
    if (id == nullptr) {
        return kParam;
    }
    if (event == nullptr) {
        return kBusNull;
    }
    // An event without a CAN frame event still returns ZIRVO_OK, with an all-zero id, so the
    // result code does not tell the two cases apart.
    const zirvo::CanFrameEvent* frame = asEvent(event)->canFrameEvent();
    *id = frame != nullptr ? frame->frame()->id() : ZIRVO_CAN_Id{0, 0};
    return ZIRVO_OK;
}

ZIRVO_API int32_t ZIRVO_DOCAN_getEventError(void* event)
{
    if (event == nullptr) {
        return 0;
    }
    const zirvo::CanFrameEvent* frame = asEvent(event)->canFrameEvent();
    if (frame == nullptr) {
        return 0; // an error report carries no frame
    }
    const uint16_t word = frame->busState()->busError;
    // Shifted by one so that 0 can mean that nothing is reported: words 0 to 5 become 1 to 6, and
    // a word of 6 or more gives 0.
    return word <= 5 ? word + 1 : 0;
}

} // extern "C"
