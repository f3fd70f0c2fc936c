#pragma once

#include <string>

#include "zirvoevent.h"

namespace zirvo {

// Device connection event of the master channel (kind 1): subtype 1
// arrival, 2 removal, 4 event 10, 0 anything else.
class Zirvo_CoEvent : public ZirvoEvent {
public:
    Zirvo_CoEvent()
        : ZirvoEvent(EventKind::DeviceConnection) { }
    ~Zirvo_CoEvent() override;

    std::string productNumber;
    std::string serialNumber;
    std::string text5;
};

} // namespace zirvo
