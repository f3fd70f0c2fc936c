// The exported ZIRVOX_ functions: queues on CAN buses and DoCAN channels,
// their descriptors and statistics, and the names and texts of the result
// codes. Each checks its arguments, stores the failure text where the
// function reports one, and forwards to the queue. No exception leaves them.

#include <memory>

#include "apiguard.h"
#include "canbus.h"
#include "docanchannel.h"
#include "follow.h"
#include "queue.h"
#include "queueregistry.h"
#include "zirvo_ext.h"
#include "zirvolib.h"

using zirvo::guarded;
using zirvo::storeError;
using zirvo::ext::CanQueue;
using zirvo::ext::DoCanQueue;
using zirvo::ext::Follow;
using zirvo::ext::QueueBase;
using zirvo::ext::QueueRegistry;

namespace {

// Used when the caller passes a capacity of 0; the DoCAN default below works the same way.
constexpr uint32_t kCanDefaultCapacity = 65536;
constexpr uint32_t kDoCanDefaultCapacity = 1024;
// Past this a ring would take gigabytes: refused as an invalid argument.
constexpr uint32_t kMaxCapacity = 16u * 1024u * 1024u;
// A new queue flag has to be added here as well, or checkOpen refuses it.
constexpr uint32_t kKnownFlags = ZIRVOX_QUEUE_TX | ZIRVOX_QUEUE_BUS_EVENTS | ZIRVOX_QUEUE_LOSSLESS;

// Looks the handle up in the registry instead of casting it, so a closed or unknown handle gives
// null. The type is compared before the static cast, which would otherwise turn a CAN queue into a
// DoCAN one unnoticed. The shared pointer returned keeps the queue alive during a read even if
// another thread closes the handle meanwhile.
template <class Queue>
std::shared_ptr<Queue> findAs(void* handle, QueueBase::Type type)
{
    std::shared_ptr<QueueBase> queue = QueueRegistry::instance().find(handle);
    if (!queue || queue->type() != type) {
        return nullptr;
    }
    return std::static_pointer_cast<Queue>(queue);
}

// The checks both open functions share; null when they pass, else the
// failure is stored.
bool checkOpen(const char* function, uint32_t capacity, uint32_t flags)
{
    // The limit itself is allowed: 16777216 passes, 16777217 is refused. Zero passes too, as the
    // callers replace it with their default.
    if (capacity > kMaxCapacity) {
        storeError(ZIRVO_ERR_PARAM, function, " : capacity is too large");
        return false;
    }
    // Masking out the known bits leaves only unknown ones, so a single stray bit refuses the call
    // even beside valid flags.
    if ((flags & ~kKnownFlags) != 0) {
        storeError(ZIRVO_ERR_PARAM, function, " : unknown flags");
        return false;
    }
    return true;
}

// The part of opening that both queue types share. The callers have already checked the owner and
// the flags and replaced a zero capacity.
template <class Queue, class Owner>
void* openQueue(const char* function, Owner* owner, uint32_t capacity, uint32_t flags)
{
    auto queue = std::make_shared<Queue>(owner, capacity, flags);
    // The queue isn't registered yet, so returning is enough to destroy it.
    if (!queue->valid()) {
        storeError(ZIRVO_ERR_COMM, function, " : no event descriptor");
        return nullptr;
    }
    // Registered first, so the watch knows the queue before it gets records.
    void* const handle = QueueRegistry::instance().add(queue);
    queue->attach(queue);
    // Success is stored as well, so that an error left by an earlier call isn't taken for the
    // result of this one.
    storeError(ZIRVO_OK, function, " : ok");
    return handle;
}

} // namespace

ZIRVO_API uint32_t ZIRVOX_getVersion(void)
{
    return ZIRVOX_VERSION;
}

// Returns a handle that stays registered until ZIRVOX_Queue_close, or null with the reason stored.
// The value given to guarded is the same null, which makes an exception look like any other
// failure to the caller.
ZIRVO_API void* ZIRVOX_CAN_Queue_open(void* bus, uint32_t capacity, uint32_t flags)
{
    static constexpr const char* function = "ZIRVOX_CAN_Queue_open";
    return guarded<void*>(nullptr, [&]() -> void* {
        if (bus == nullptr) {
            storeError(ZIRVO_ERR_BUS_NULL, function, " : bus is null");
            return nullptr;
        }
        if (!checkOpen(function, capacity, flags)) {
            return nullptr;
        }
        // The cast can't verify its argument: bus has to be a pointer to a zirvo::CanBus, as the
        // bus lookup functions return it.
        return openQueue<CanQueue>(function, static_cast<zirvo::CanBus*>(bus),
                                   capacity == 0 ? kCanDefaultCapacity : capacity, flags);
    });
}

ZIRVO_API int32_t ZIRVOX_CAN_Queue_read(void* queue, ZIRVOX_CanRecord* records, int32_t max, int32_t timeoutMs)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        const auto can = findAs<CanQueue>(queue, QueueBase::Type::Can);
        // One result, -1, covers a closed handle, a DoCAN queue, a null array and a max of zero or
        // less. Unlike the open functions, no error text is stored here.
        if (!can || records == nullptr || max <= 0) {
            return -1;
        }
        return can->read(records, max, timeoutMs);
    });
}

ZIRVO_API void* ZIRVOX_DOCAN_Queue_open(void* channel, uint32_t capacity, uint32_t flags)
{
    static constexpr const char* function = "ZIRVOX_DOCAN_Queue_open";
    return guarded<void*>(nullptr, [&]() -> void* {
        if (channel == nullptr) {
            storeError(ZIRVO_ERR_BUS_NULL, function, " : channel is null");
            return nullptr;
        }
        auto* const docan = static_cast<zirvo::DoCanChannel*>(channel);
        // A channel pointer can be non-null and yet released, so its state is tested before a
        // queue is built on it.
        if (docan->bus() == nullptr || docan->released()) {
            storeError(ZIRVO_ERR_BUS_NULL, function, " : channel was released");
            return nullptr;
        }
        if (!checkOpen(function, capacity, flags)) {
            return nullptr;
        }
        return openQueue<DoCanQueue>(function, docan, capacity == 0 ? kDoCanDefaultCapacity : capacity, flags);
    });
}

ZIRVO_API int32_t ZIRVOX_DOCAN_Queue_read(void* queue, ZIRVOX_DoCanRecord* record, uint8_t* buffer,
                                          int32_t bufferSize, int32_t timeoutMs)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        const auto docan = findAs<DoCanQueue>(queue, QueueBase::Type::DoCan);
        if (!docan || record == nullptr) {
            return -1;
        }
        // Only the handle and record are checked here; buffer and bufferSize go on to the queue as
        // given.
        return docan->read(record, buffer, bufferSize, timeoutMs);
    });
}

ZIRVO_API int ZIRVOX_Queue_fd(void* queue)
{
    return guarded<int>(-1, [&]() -> int {
        // Uses the plain lookup rather than findAs because the descriptor belongs to the base
        // class, so handles of both queue types work.
        const auto found = QueueRegistry::instance().find(queue);
        return found ? found->fd() : -1;
    });
}

ZIRVO_API int32_t ZIRVOX_Queue_stats(void* queue, ZIRVOX_QueueStats* stats)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        const auto found = QueueRegistry::instance().find(queue);
        if (!found || stats == nullptr) {
            return -1;
        }
        found->stats(stats);
        return 0;
    });
}

ZIRVO_API int32_t ZIRVOX_Queue_close(void* queue)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        // Both registry entries go before anything is closed, so later lookups no longer find the
        // handle. A second close of the same handle finds no queue and returns -1.
        const auto follow = QueueRegistry::instance().removeFollow(queue);
        const auto found = QueueRegistry::instance().remove(queue);
        if (!found) {
            return -1;
        }
        // A handle from ZIRVOX_CAN_Follow_open is closed through its follow object; the queue's
        // own close is called directly only for a plain queue.
        if (follow) {
            follow->close();
        } else {
            found->close();
        }
        return 0;
    });
}

// Opens a CAN queue on a bus named by product, serial number and index, and registers a Follow
// under the same handle. The handle therefore works with the ordinary read, descriptor, statistics
// and close functions as well as with the two follow queries below.
ZIRVO_API void* ZIRVOX_CAN_Follow_open(const char* productNumber, const char* serialNumber, int32_t busIndex,
                                       uint32_t followFlags, uint32_t capacity, uint32_t queueFlags)
{
    static constexpr const char* function = "ZIRVOX_CAN_Follow_open";
    return guarded<void*>(nullptr, [&]() -> void* {
        if (productNumber == nullptr || serialNumber == nullptr) {
            storeError(ZIRVO_ERR_PARAM, function, " : product and serial number can't be null");
            return nullptr;
        }
        if ((followFlags & ~ZIRVOX_FOLLOW_ACTIVATE) != 0) {
            storeError(ZIRVO_ERR_PARAM, function, " : unknown follow flags");
            return nullptr;
        }
        if (!checkOpen(function, capacity, queueFlags)) {
            return nullptr;
        }
        void* const device = ZIRVO_getDeviceBySN(productNumber, serialNumber);
        if (device == nullptr) {
            storeError(ZIRVO_ERR_NO_MORE_DEVICE, function, " : no such device is listed");
            return nullptr;
        }
        void* const bus = ZIRVO_CAN_getBusByHardwareId(device, busIndex);
        if (bus == nullptr) {
            storeError(ZIRVO_ERR_BUS_NULL, function, " : the device has no such CAN bus");
            return nullptr;
        }
        auto* const canBus = static_cast<zirvo::CanBus*>(bus);
        // Repeats the steps of openQueue because the queue pointer is needed again, to undo a
        // failed activation and to build the Follow.
        auto queue = std::make_shared<CanQueue>(canBus, capacity == 0 ? kCanDefaultCapacity : capacity, queueFlags);
        if (!queue->valid()) {
            storeError(ZIRVO_ERR_COMM, function, " : no event descriptor");
            return nullptr;
        }
        void* const handle = QueueRegistry::instance().add(queue);
        queue->attach(queue);
        // The queue is open before the activation, so that nothing is missed.
        bool activatedHere = false;
        // Without the flag the bus is left as it is. A bus that is already active isn't activated
        // again, and activatedHere then stays false.
        if ((followFlags & ZIRVOX_FOLLOW_ACTIVATE) != 0 && ZIRVO_CAN_Bus_isActivated(bus) != 1) {
            const int32_t code = ZIRVO_CAN_Bus_activate(bus);
            if (code != ZIRVO_OK) {
                // Undoes the two steps above, unregistering before closing. The error is stored
                // last and carries the activation's own code, so the caller sees that one.
                QueueRegistry::instance().remove(handle);
                queue->close();
                storeError(code, function, " : the bus could not be activated");
                return nullptr;
            }
            activatedHere = true;
        }
        QueueRegistry::instance().addFollow(
            handle, std::make_shared<Follow>(productNumber, serialNumber, busIndex, queue, canBus, activatedHere));
        storeError(ZIRVO_OK, function, " : ok");
        return handle;
    });
}

// Null for a plain queue as well as for an unknown handle, since neither has a follow entry.
ZIRVO_API void* ZIRVOX_CAN_Follow_bus(void* queue)
{
    return guarded<void*>(nullptr, [&]() -> void* {
        const auto follow = QueueRegistry::instance().findFollow(queue);
        return follow ? follow->bus() : nullptr;
    });
}

ZIRVO_API int32_t ZIRVOX_CAN_Follow_activatedHere(void* queue)
{
    return guarded<int32_t>(-1, [&]() -> int32_t {
        const auto follow = QueueRegistry::instance().findFollow(queue);
        // Three answers: 1 if this follow activated the bus, 0 if it didn't, and -1 if the handle
        // has no follow.
        return follow ? (follow->activatedHere() ? 1 : 0) : -1;
    });
}
