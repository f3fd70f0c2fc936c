#pragma once

#include "bustable.h"
#include "cardevent.h"

namespace zirvo {

class CanBus;
class Device;
class DoCanBus;
class PropBus;

// Where the decoded events of one device go: its CAN, DoCAN and PROP buses
// by the low 8 bits of their index (a later bus of the same index replaces
// an earlier one). The Device fills the tables while it makes its buses and
// routes every event of its card client through `route`.
//
// Threads: the tables are filled on the thread that builds the Device while
// the events thread may already route (each table has its own lock); route
// runs on the events thread only.
class EventRouting {
public:
    // `device` (may be null) is where error reports find their logical
    // channel.
    explicit EventRouting(Device* device = nullptr);

    void addCanBus(CanBus* bus);
    void addDoCanBus(DoCanBus* bus);
    void addPropBus(PropBus* bus);

    const BusTable<CanBus>& canBuses() const { return m_canBuses; }
    const BusTable<DoCanBus>& doCanBuses() const { return m_doCanBuses; }
    const BusTable<PropBus>& propBuses() const { return m_propBuses; }

    // Hands the event to its bus on this thread; an event for a bus the
    // device does not have is dropped without a report. A CAN event goes to
    // the CAN bus of its index. A DoCAN event goes to the DoCAN bus its
    // carried frame travelled on; an error report (no frame) to the bus its
    // logical channel is attached to, so that the partial message of the
    // failed transfer is dropped there, or else to the bus whose index is
    // the logical channel's. The bus then hands it on to the logical
    // channel, the CAN bus and the DoCAN channel it concerns. No PROP event
    // exists: the PROP table only names the device's PROP buses.
    void route(CardEvent& event) const;

private:
    Device* m_device; // not owned; outlives the routing
    BusTable<CanBus> m_canBuses;
    BusTable<DoCanBus> m_doCanBuses;
    BusTable<PropBus> m_propBuses;
};

} // namespace zirvo
