#pragma once

#include <cstdint>

#include "bus.h"
#include "eventcallbacklist.h"

namespace zirvo {

class CanBus;
class DoCanFrameEvent;

// The DoCAN transport on one CAN bus (same index). Registers itself in the
// card client's DoCAN table.
class DoCanBus : public Bus {
public:
    DoCanBus(int32_t index, CardClient* client, Device* device, CanBus* canBus);
    ~DoCanBus() override;

    // Calls the application's DoCAN callbacks in registration order.
    virtual void handleEvent(DoCanFrameEvent* event);

    EventCallbackList& callbacks() { return m_callbacks; }
    CanBus* canBus() const { return m_canBus; }

private:
    EventCallbackList m_callbacks;
    CanBus* m_canBus; // not owned
};

} // namespace zirvo
