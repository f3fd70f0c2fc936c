// can_loopback (C++) - configures CAN buses 0 and 1 of the first device, which
// are wired to each other: 500 kbit/s, 2 Mbit/s data phase, both activated.
// Sends a classic and a CAN FD frame on bus 0 and prints what bus 1 receives.
#include <zirvo.hpp>

#include <cstdio>

// The try block is the whole function body, so a zirvo::Error from any step ends in the handler at
// the bottom, which prints its text and returns 1. The objects declared in the body are destroyed
// before that handler runs.
int main()
try {
    const auto devices = zirvo::Device::list();
    if (devices.empty())
        throw zirvo::Error(ZIRVO_ERR_NO_MORE_DEVICE, "no device");
    // A reference into devices, so the list has to outlive each use of info.
    const auto& info = devices.front();
    zirvo::Device device = zirvo::Device::bySerial(info.productNumber, info.serialNumber);
    std::printf("device %s %s\n", info.productNumber, info.serialNumber);

    zirvo::CanBus buses[] = {device.canBus(0), device.canBus(1)};
    for (int i = 0; i < 2; ++i) {
        buses[i].setSpeed(500000);
        buses[i].setDataSpeed(2000000);
        std::printf("bus %d: %u bit/s, data phase %u bit/s\n", i, (unsigned)ZIRVO_CAN_Bus_speed(buses[i].handle()),
                    (unsigned)ZIRVO_CAN_Bus_dataSpeed(buses[i].handle()));
    }
    // Opened before the activation below, so the queue is there when bus 1 starts receiving.
    zirvo::CanQueue queue = buses[1].openQueue(0, ZIRVOX_QUEUE_BUS_EVENTS);
    for (int i = 0; i < 2; ++i) {
        buses[i].activate();
        std::printf("bus %d: activated\n", i);
    }
    buses[0].send(zirvo::Frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF}));
    buses[0].send(zirvo::Frame(0x18DAF110, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {true, true, true}));
    std::printf("bus 0: sent a classic and a CAN FD frame\n");

    int received = 0;
    // Takes one record at a time. Each read gets its own 10 seconds, so a bus event restarts the
    // wait; any result other than 1 ends the loop.
    for (ZIRVOX_CanRecord r; received < 2 && queue.read({&r, 1}, std::chrono::seconds(10)) == 1;) {
        if (r.kind != ZIRVOX_KIND_RX) {
            std::printf("bus %u: bus event %u: chip state %u, bus load %u, bus error %u\n", r.busIndex, r.kind,
                        r.chipState, r.busLoad, r.busError);
            // Skips the increment: bus events are printed but don't count towards the two expected
            // frames.
            continue;
        }
        std::printf("bus %u: received %s id 0x%X%s, %d byte(s):", r.busIndex,
                    r.flags & ZIRVOX_FLAG_FD ? "CAN FD frame" : "CAN frame", r.id,
                    r.flags & ZIRVOX_FLAG_EXTENDED ? " (extended)" : "", r.length);
        for (int i = 0; i < r.length; ++i)
            std::printf(" %02X", r.data[i]);
        std::printf("%s\n", r.flags & ZIRVOX_FLAG_BRS ? " [bit-rate switch]" : "");
        ++received;
    }
    buses[1].deactivate();
    buses[0].deactivate();
    std::printf("received %d of 2 frames\n", received);
    return received == 2 ? 0 : 1;
} catch (const zirvo::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
