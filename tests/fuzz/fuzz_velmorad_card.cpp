// libFuzzer target: the card channel's request side, framed exactly as the
// service frames a connection's stream, handled by the card families on a
// device whose CAN buses sit on a wire, with the events encoded as they would
// be sent.

#include <cstddef>
#include <cstdint>

#include "bus.h"
#include "card.h"
#include "codec.h"
#include "device.h"
#include "isotp.h"

using namespace velmora;

namespace {

// Stands where the service's sending side would be. Each event from the wire or from ISO-TP is
// encoded for the chosen protocol, and the bytes go back through describeEvent, so encoder and
// describer run on the same data.
struct EncodingSink : CanEventSink, DoCanEventSink {
    uint8_t protocol = 3;
    IsoTp* isotp = nullptr;
    void docanEvent(const DoCanEvent& e) override
    {
        const Bytes b = encodeDoCanEvent(protocol, e);
        if (!b.empty()) {
            (void)CardHandler::describeEvent(b, protocol);
        }
    }
    void canEvent(const CanEvent& e) override
    {
        // ISO-TP gets the first look at every CAN event. One it claims is not also encoded as a
        // plain CAN event.
        if (isotp != nullptr && isotp->canEvent(e)) {
            return;
        }
        Bytes b;
        switch (e.type) {
        case CanEventType::Confirm:
        case CanEventType::Receive: b = encodeCanFrameEvent(protocol, e.type, e.timestamp, e.bus, e.frame); break;
        case CanEventType::BusError: b = encodeCanBusError(protocol, e.timestamp, e.bus, e.busError); break;
        case CanEventType::ChipState: b = encodeCanChipState(protocol, e.timestamp, e.bus, e.chipState); break;
        default: b = encodeCanBusState(protocol, e.timestamp, e.bus, e.chipState, e.busLoad, e.busError); break;
        }
        (void)CardHandler::describeEvent(b, protocol);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    ManualClock clock;
    EncodingSink sink;
    sink.protocol = static_cast<uint8_t>(1 + data[0] % 3);
    CanWire wire(clock, sink);
    IsoTp isotp(clock, wire, sink);
    // The sink and ISO-TP refer to each other, so the sink is built first with a null pointer and
    // linked here, before any event can flow.
    sink.isotp = &isotp;
    CardHandler card(wire, &isotp);
    DeviceConfig config = defaultDevice("F", "1", sink.protocol);
    config.canBuses = 3;
    config.networks.assign(3, "w");
    DeviceState device(1, config);
    wire.addDevice(1, config.networks);
    isotp.addDevice(device);

    // Byte 0 sets both protocol and chunk size: 5 gives protocol 1 + 5 % 3 = 3 and chunks of 1 + 1
    // * 3 = 4 bytes. The largest chunk is 190.
    const size_t chunk = 1 + (data[0] >> 2) * 3;
    Bytes in;
    for (size_t pos = 1; pos < size; pos += chunk) {
        const size_t n = std::min(chunk, size - pos);
        in.insert(in.end(), data + pos, data + pos + n);
        size_t used = 0;
        while (true) {
            std::span<const uint8_t> rest(in.data() + used, in.size() - used);
            size_t length = 0;
            const Cut cut = cutCardRequest(rest, length);
            if (cut != Cut::Complete) {
                if (cut != Cut::Incomplete) {
                    used = in.size(); // the service drops the rest
                }
                break;
            }
            auto request = rest.first(length);
            (void)CardHandler::describeRequest(request);
            const Bytes answer = card.handle(device, request);
            (void)CardHandler::describeAnswer(answer);
            used += length;
        }
        // Erased only after the loop, because rest and request are views into this buffer. An
        // incomplete request stays at the front for the next chunk.
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        // The chunk's first byte moves the clock by 1000 to 64000 units, so the input also decides
        // which timed work falls due.
        clock.advance(1000 * (1 + (data[pos] & 0x3F)));
        wire.runDue();
        isotp.runDue();
    }
    return 0;
}
