#pragma once

#include <cstdint>

#include "bus.h"

namespace zirvo {

class DoCanBus;

// One logical channel of the device's DoCAN pool. Its use flag and bus are
// guarded by the device's DoCAN lock (Device::doCanLock).
class DoCanLogicalChannel : public Bus {
public:
    DoCanLogicalChannel(int32_t index, CardClient* client, Device* device);
    ~DoCanLogicalChannel() override;

    bool inUse() const { return m_inUse != 0; }
    void setInUse(bool inUse) { m_inUse = inUse ? 1 : 0; }
    DoCanBus* bus() const { return m_bus; }
    void setBus(DoCanBus* bus) { m_bus = bus; }

private:
    DoCanBus* m_bus = nullptr; // not owned; kept after release
    uint8_t m_inUse = 0;
};

} // namespace zirvo
