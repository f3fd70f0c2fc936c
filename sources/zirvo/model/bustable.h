#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace zirvo {

// Bus index (u8) -> bus, not owned. Filled on the thread that builds the
// Device, read on the card client's events thread (the routing of the
// device's events): m_lock guards the map.
template <class Bus>
class BusTable {
public:
    // Enters `bus` under `index`, replacing any earlier entry.
    void insert(uint8_t index, Bus* bus)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_buses[index] = bus;
    }

    // The bus registered under `index`, or null.
    Bus* find(uint8_t index) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_buses.find(index);
        return it == m_buses.end() ? nullptr : it->second;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_buses.size();
    }

private:
    mutable std::mutex m_lock;
    std::map<uint8_t, Bus*> m_buses; // guarded by m_lock
};

} // namespace zirvo
