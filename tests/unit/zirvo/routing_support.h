// Event routing for tests that make buses without a Device: a card event
// sink that routes to the buses entered in it, as a Device does.

#pragma once

#include "cardeventsink.h"
#include "eventrouting.h"

namespace routingtest {

class RoutingSink : public zirvo::CardEventSink {
public:
    void cardEvent(zirvo::CardEvent& event) override { routing.route(event); }

    zirvo::EventRouting routing;
};

} // namespace routingtest
