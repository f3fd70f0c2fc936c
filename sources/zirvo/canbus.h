#pragma once

#include <cstdint>

#include "bus.h"
#include "eventcallbacklist.h"

namespace zirvo {

class CanFrameEvent;

// One CAN / CAN FD bus of a device. Registers itself in the card client's
// CAN table; received events reach it through handleEvent on the card
// client's events thread.
class CanBus : public Bus {
public:
    CanBus(int32_t index, CardClient* client, Device* device);
    ~CanBus() override;

    // Calls the application's CAN callbacks in registration order.
    virtual void handleEvent(CanFrameEvent* event);

    EventCallbackList& callbacks() { return m_callbacks; }

private:
    EventCallbackList m_callbacks;
};

} // namespace zirvo
