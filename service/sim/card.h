#pragma once

// The card channel: one whole request in, one answer out, by family
// (4 CAN, 6 DoCAN, 10 Ethernet, 14 PROP). Settings are kept per bus in the
// CanWire (CAN) and in the DeviceState (the other families).

#include <span>
#include <string>

#include "bus.h"
#include "codec.h"
#include "device.h"
#include "isotp.h"

namespace velmora {

class CardHandler {
public:
    // Without a transport engine, DoCAN Send answers NotSupported.
    explicit CardHandler(CanWire& wire, IsoTp* isotp = nullptr)
        : m_wire(wire),
          m_isotp(isotp) { }

    // `request` is one whole request as cutCardRequest framed it. Requests of
    // an unknown family or command answer NotSupported.
    Bytes handle(DeviceState& device, std::span<const uint8_t> request);

    // One line naming a request, an answer or an event, for the trace.
    static std::string describeRequest(std::span<const uint8_t> request);
    static std::string describeAnswer(std::span<const uint8_t> answer);
    static std::string describeEvent(std::span<const uint8_t> event, uint8_t cardProtocol);

private:
    Bytes handleCan(DeviceState& device, std::span<const uint8_t> request);
    Bytes handleDoCan(DeviceState& device, std::span<const uint8_t> request);
    Bytes handleEthernet(DeviceState& device, std::span<const uint8_t> request);
    Bytes handleProp(DeviceState& device, std::span<const uint8_t> request);

    CanWire& m_wire;
    IsoTp* m_isotp;
};

// Reads the frame part of a SendFrame / SendPeriodic request from `r`
// (u32 identifier, u16 flags, u16 length, data); false when it is short.
bool readRequestFrame(Reader& r, CanFrame& frame);

} // namespace velmora
