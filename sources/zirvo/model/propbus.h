#pragma once

#include <cstdint>

#include "bus.h"
#include "buscallbacks.h"

namespace zirvo {

// One proprietary bus of a device: activation, state and a command with an
// answer. Its Device lists it in its routing; no event is ever routed to it,
// so its callbacks are never called by the library.
//
// Threads: the methods run on application threads. The callbacks are a
// BusCallbacks list, like those of the other buses: once deregisterCallback
// has returned on a thread other than the delivering one, the removed
// callback runs no more.
class PropBus : public Bus {
public:
    PropBus(int32_t index, CardClient* client, Device* device);
    ~PropBus() override;

    int32_t activate();
    int32_t deactivate();
    // True when the state query gives 0 and state 2.
    bool isActivated();
    // Appends (callback, context); a null callback is not stored. Returns 0.
    int32_t registerCallback(EventCallbackList::Function callback, void* context);
    // Removes the latest entry of `callback`, whatever its context, and
    // waits for the deliveries in progress; 0.
    int32_t deregisterCallback(EventCallbackList::Function callback);

    // Sends `data` as command 4 and copies the answer bytes out.
    // Null data, answer or answerLength: 1, nothing sent. A negative data
    // length: 1, nothing sent. After the exchange: *answerLength <= 0 -> 6;
    // a refusal or no whole answer -> *answerLength = 0 and the refusal's
    // code, or 255 for no answer; more answer bytes than *answerLength ->
    // as many as fit, length unchanged, 2; otherwise *answerLength = answer
    // bytes, copied, 0.
    int32_t sendCommand(const uint8_t* data, int64_t dataLength, uint8_t* answer, int64_t* answerLength);

    EventCallbackList& callbacks() { return m_callbacks.list(); }

private:
    BusCallbacks m_callbacks; // guarded inside
};

} // namespace zirvo
