#pragma once

#include <atomic>
#include <cstdint>

#include "bus.h"
#include "eventcallbacklist.h"

namespace zirvo {

// The device's Ethernet port (always index 0). Only its diagnostic line
// state can be set; a notification value is stored and read by nothing.
class EthernetBus : public Bus {
public:
    EthernetBus(int32_t index, CardClient* client, Device* device);
    ~EthernetBus() override;

    // Sends the low 8 bits of `state` with the bus index (family 10,
    // command 0); returns the check's code (13 for an empty answer, 255
    // without a protocol object).
    int32_t setEthernetDiagLineState(int32_t state);

    void setNotification(intptr_t value) { m_notification.store(value); }
    intptr_t notification() const { return m_notification.load(); }

private:
    std::atomic<intptr_t> m_notification{0}; // any thread; read by nothing else
    EventCallbackList m_callbacks;           // no operation fills it
};

} // namespace zirvo
