#pragma once

#include <cstdint>

#include "bus.h"
#include "eventcallbacklist.h"

namespace zirvo {

// One proprietary bus of a device. Registers itself in the card client's
// PROP table (no event is routed to it).
class PropBus : public Bus {
public:
    PropBus(int32_t index, CardClient* client, Device* device);
    ~PropBus() override;

    EventCallbackList& callbacks() { return m_callbacks; }

private:
    EventCallbackList m_callbacks;
};

} // namespace zirvo
