#pragma once

#include "zirvo.h"

namespace zirvo {

class Zirvo_CoEvent;

// The receiver of what the master client learns from the service: the
// library core, which keeps the device directory and calls the global
// callbacks.
class MasterEventSink {
public:
    virtual ~MasterEventSink();

    // The master client connected to the service (both pipes): the device
    // directory is to be rebuilt. Runs on the thread that connected.
    virtual void serviceConnected() = 0;

    // One device event decoded from the events pipe, on the master client's
    // events thread. `record` names the device (product number, serial
    // number, text5 as read); `versionOneKey` says the service speaks
    // version 1, which sends no text5. The event lives only during the call.
    virtual void deviceEvent(Zirvo_CoEvent& event, const ZIRVO_DeviceInfo& record, bool versionOneKey) = 0;
};

} // namespace zirvo
