/*
 * Adds one atomic notification value to Bus, so threads can set and read it without a lock; it
 * starts at 0.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "bus.h"

namespace zirvo {

// The device's Ethernet port (always index 0).
class EthernetBus : public Bus {
public:
    EthernetBus(int32_t index, CardClient* client, Device* device);
    ~EthernetBus() override;

    void setNotification(intptr_t value) { m_notification.store(value); }
    intptr_t notification() const { return m_notification.load(); }

private:
    std::atomic<intptr_t> m_notification{0};
};

} // namespace zirvo
