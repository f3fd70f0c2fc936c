#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>

#include "bus.h"
#include "buscallbacks.h"
#include "eventobserver.h"
#include "kalvento/bytearray.h"

namespace zirvo {

class CanFrame;
class CanFrameEvent;
class protocolClientCan;

// One CAN / CAN FD bus of a device. Keeps no copy of the bus's settings:
// every setting and query is one exchange with the service through the
// device's card client. What it keeps is the application's callbacks, the
// count of acceptance filters added per identifier kind, and a notification
// slot. Received events reach it through handleEvent on the card client's
// events thread, routed by its Device (EventRouting) or by its DoCAN bus.
//
// Threads: the methods run on application threads (and on the events thread
// when a callback calls them). The callbacks are a BusCallbacks list:
// registering, deregistering or clearing from any thread (a callback
// removing itself included) never disturbs a delivery in progress; the
// change takes effect from the next event. Removing callbacks from a thread
// other than the delivering one also waits for the delivery in progress to
// end, so once deregisterCallback or deactivate(true) has returned, no
// removed callback runs any more and its context may be freed. (A thread
// that removes callbacks must therefore not hold a lock that a running
// callback waits for.) The filter table has its own lock, held across the
// exchanges that read and advance it.
class CanBus : public Bus {
public:
    CanBus(int32_t index, CardClient* client, Device* device);
    ~CanBus() override;

    // Calls the application's CAN callbacks in registration order with the
    // event and each callback's context. Events thread only.
    virtual void handleEvent(CanFrameEvent* event);

    // Announces the filter counts (SetFilterCount per kind, codes ignored),
    // then Activate; returns the code of Activate.
    int32_t activate();
    // Drops every callback first when clearCallbacks, then Deactivate.
    int32_t deactivate(bool clearCallbacks);
    // 1 when the service says active (state 2), else 0.
    int32_t isActivated();
    // Chip state as 1, 2, 3 (service 0, 1, 2); 0 on any failure.
    int32_t state();
    int32_t busOn();

    int32_t setSpeed(uint32_t speed);
    uint32_t speed();
    int32_t setDataSpeed(uint32_t speed);
    uint32_t dataSpeed();
    int32_t setSpeedExpert(uint16_t t1, uint16_t t2, uint16_t t3, uint16_t t4);
    int32_t speedExpert(uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);
    int32_t setDataSpeedExpert(uint16_t t1, uint16_t t2, uint16_t t3, uint16_t t4);
    int32_t dataSpeedExpert(uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);
    // The limit and four pairs of two values: first <- P0, second <- P3,
    // third <- P1, fourth <- P2 of the wire order. Outputs only on 0.
    int32_t speedLimit(uint32_t* limit, uint16_t* first, uint16_t* second, uint16_t* third,
                       uint16_t* fourth);
    int32_t speedDataLimit(uint32_t* limit, uint16_t* first, uint16_t* second, uint16_t* third,
                           uint16_t* fourth);

    int32_t setClock(uint32_t clock);
    uint32_t clock();
    // `count` holds the capacity on entry and receives the number of
    // entries. Null count: 1 without an exchange. Too small: 2.
    int32_t supportedClock(uint32_t* values, uint32_t* count);
    int32_t setTermination(uint32_t termination);
    int32_t getTermination(uint32_t* termination);
    int32_t supportedTermination(uint32_t* values, uint32_t* count);

    // SetFilter into the next slot of `idKind`; always 0, and the slot count
    // advances whatever the service answered.
    int32_t addFilter(int32_t idKind, int32_t filterType, int32_t filterFlag, uint32_t code,
                      uint32_t mask);
    // SetFilterCount 0 per kind while the exchanges succeed; the table is
    // emptied in any case. First failure code, or 0.
    int32_t clearFilters();
    int32_t filtersCount(int32_t idKind, uint16_t* count);
    // `entries` holds count pairs of 16-bit values.
    int32_t supportedFilters(uint16_t* filterWord, uint16_t* entries, uint32_t* count);
    int32_t reject(int32_t rejectType, bool rejectFlag);

    int32_t setAckEnabled(int32_t enabled);
    int32_t ackEnabled();
    int32_t supportedModes();
    // Modes 1, 2 and 4 are sent; any other is refused with 1 and nothing is
    // sent.
    int32_t setMode(int32_t mode);
    // 1, 2 or 4; 0 for anything else and on failure.
    int32_t mode();

    int32_t getPeriodicCount();
    int32_t sendFrame(const CanFrame& frame);
    int32_t sendPeriodic(const CanFrame& frame, uint8_t periodicByte1, uint8_t periodicByte2,
                         uint32_t periodicWord);

    // Appends (callback, context); a null callback is not stored. Returns 0.
    int32_t registerCallback(EventCallbackList::Function callback, void* context);
    // Removes the latest entry of `callback`, whatever its context. Returns
    // 0, also when nothing matched.
    int32_t deregisterCallback(EventCallbackList::Function callback);

    EventCallbackList& callbacks() { return m_callbacks.list(); }
    // Observers fed after the callbacks (the extension's queues).
    EventObserverList& observers() { return m_observers; }
    // Filter count of `idKind` (0 when none was added), for diagnostics.
    uint16_t filterTableCount(int32_t idKind) const;

private:
    // The device's CAN protocol object (null for an unknown card protocol).
    protocolClientCan* protocol() const;
    // One exchange through the card client; empty when there is no client.
    Kalvento::ByteArray exchange(const Kalvento::ByteArray& request) const;
    // The answer to `command` for this bus: the request carries the bus
    // index, then `args`, laid out by the protocol's command table.
    Kalvento::ByteArray ask(const protocolClientCan& can, uint8_t command,
                            std::initializer_list<uint32_t> args = {}) const;
    // One exchange of `command` read back through the command table: the
    // answer's delivered fields go to `out` (null skips them). 255 without
    // a CAN protocol object, nothing sent.
    template <class Out = uint8_t>
    int32_t call(uint8_t command, std::initializer_list<uint32_t> args = {},
                 Out* out = nullptr);
    int32_t speedLimitOf(bool data, uint32_t* limit, uint16_t* first, uint16_t* second,
                         uint16_t* third, uint16_t* fourth);

    // Guarded inside, copy-on-write; removals wait for the deliveries in
    // progress.
    BusCallbacks m_callbacks;
    // Guarded inside, copy-on-write.
    EventObserverList m_observers;
    // Platform notification handle signalled after each delivery when set;
    // nothing sets it in this version, so it stays null. Never written.
    void* const m_notification = nullptr;
    mutable std::mutex m_filterLock;
    // Identifier kind -> filters added since the last clearFilters, walked in
    // ascending kind order. Guarded by m_filterLock.
    std::map<int32_t, uint16_t> m_filters;
};

} // namespace zirvo
