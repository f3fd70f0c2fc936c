#pragma once

#include <cstdint>

#include "bus.h"

namespace zirvo {

class DoCanBus;
class DoCanLogicalChannel;

// A DoCAN channel made of up to two logical channels of one DoCAN bus. The
// transmitter is taken at creation (under the device's DoCAN lock).
class DoCanChannel : public Bus {
public:
    DoCanChannel(int32_t index, CardClient* client, Device* device, DoCanBus* bus);
    // Frees the logical channels it holds.
    ~DoCanChannel() override;

    DoCanLogicalChannel* transmitter() const { return m_transmitter; }
    DoCanLogicalChannel* receiver() const { return m_receiver; }
    void setReceiver(DoCanLogicalChannel* receiver) { m_receiver = receiver; }
    DoCanBus* bus() const { return m_bus; }

private:
    DoCanLogicalChannel* m_transmitter = nullptr; // not owned
    DoCanLogicalChannel* m_receiver = nullptr;    // not owned
    DoCanBus* m_bus;                              // not owned
    uint8_t m_configured = 0;
};

} // namespace zirvo
