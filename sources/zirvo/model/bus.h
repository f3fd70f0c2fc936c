#pragma once

#include <cstdint>

namespace zirvo {

class CardClient;
class Device;

// Base of every bus object (CAN bus, DoCAN bus, DoCAN channel, logical
// channel, Ethernet bus, PROP bus). The index is the bus's 8-bit hardware
// id within the device; it never changes. Card client and device are not
// owned; both outlive the bus.
class Bus {
public:
    Bus(int32_t index, CardClient* client, Device* device);
    virtual ~Bus();

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // The 8-bit index, widened.
    int32_t index() const { return m_index; }
    uint8_t index8() const { return m_index; }
    CardClient* cardClient() const { return m_cardClient; }
    Device* device() const { return m_device; }

private:
    uint8_t m_index;
    CardClient* m_cardClient;
    Device* m_device;
};

} // namespace zirvo
