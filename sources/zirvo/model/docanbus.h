#pragma once

#include <cstdint>
#include <mutex>

#include "bus.h"
#include "buscallbacks.h"
#include "eventobserver.h"

namespace zirvo {

class CanBus;
class DoCanChannel;
class DoCanFrameEvent;

// The DoCAN transport on one CAN bus (same index): activation, the
// application's DoCAN callbacks, channel creation, and the delivery of the
// DoCAN events of that bus, which its Device routes to it (EventRouting).
//
// Threads: handleEvent runs on the card client's events thread, the other
// methods on application threads (or in a callback). The callbacks are a
// BusCallbacks list with its own lock (copy-on-write), so it may change
// while the events thread delivers; the change takes effect from the next
// event. Removing callbacks from a thread other than the delivering one
// also waits for the delivery in progress to end, so once
// deregisterCallback or deactivate(true) has returned no removed callback
// runs any more and its context may be freed (the CAN buses give the same
// guarantee). A thread that removes callbacks must therefore not hold a lock
// that a running callback waits for.
class DoCanBus : public Bus {
public:
    DoCanBus(int32_t index, CardClient* client, Device* device, CanBus* canBus);
    ~DoCanBus() override;

    // Lets the event's logical channel reassemble it, hands the carried CAN
    // frame to the CAN bus's callbacks, and calls the DoCAN callbacks for a
    // completed message (types 1 and 6). Then the observers get the
    // completed messages and the error events (types 5 and 10). Events
    // thread only.
    virtual void handleEvent(DoCanFrameEvent* event);

    int32_t activate();
    // Removes every DoCAN callback first when clearCallbacks is true.
    int32_t deactivate(bool clearCallbacks);
    // True when BusState reads 0 with state 2.
    bool isActivated();
    // Appends (callback, context); a null callback is not stored. Returns 0.
    int32_t registerCallback(EventCallbackList::Function callback, void* context);
    // Removes the latest entry of `callback` only. Returns 0 in any case.
    int32_t deregisterCallback(EventCallbackList::Function callback);

    // Device::createDoCanChannel(this): null when fewer than two logical
    // channels are free.
    DoCanChannel* createChannel();
    // Device::deleteDoCanChannel: 0, or 8 when the device does not hold it.
    int32_t releaseChannel(DoCanChannel* channel);
    DoCanChannel* channelForLogicalChannel(int32_t index) const;

    EventCallbackList& callbacks() { return m_callbacks.list(); }
    // Observers fed after the callbacks (the extension's DoCAN queues).
    EventObserverList& observers() { return m_observers; }
    CanBus* canBus() const { return m_canBus; }

private:
    // Guarded inside, copy-on-write; removals wait for the deliveries in
    // progress.
    BusCallbacks m_callbacks;
    // Guarded inside, copy-on-write.
    EventObserverList m_observers;
    CanBus* m_canBus; // not owned; never changes
};

} // namespace zirvo
