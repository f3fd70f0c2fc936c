// A C++ program outside the zirvo tree, built against zirvo.hpp: the device
// list, a CAN frame sent on bus 0 and read from a queue on bus 1 (the default
// device's buses are wired to each other).
#include <zirvo.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

int main()
{
    try {
        if (std::strcmp(ZIRVO_getVersionString(), "1.6.11") != 0) {
            std::fprintf(stderr, "unexpected library version %s\n", ZIRVO_getVersionString());
            return 1;
        }
        const auto devices = zirvo::Device::list();
        if (devices.empty()) {
            std::fprintf(stderr, "no device\n");
            return 1;
        }
        const zirvo::Device device = zirvo::Device::bySerial(devices[0].productNumber, devices[0].serialNumber);
        zirvo::CanBus sender = device.canBus(0);
        zirvo::CanBus receiver = device.canBus(1);
        zirvo::CanQueue queue = receiver.openQueue();
        sender.activate();
        receiver.activate();
        sender.send(zirvo::Frame(0x321, {1, 2, 3}));

        const auto records = queue.read(1, std::chrono::seconds(20));
        queue.close();
        sender.deactivate();
        receiver.deactivate();
        if (records.empty() || records[0].kind != ZIRVOX_KIND_RX || records[0].id != 0x321 || records[0].length != 3) {
            std::fprintf(stderr, "bus 1 did not receive the frame\n");
            return 1;
        }
        std::printf("C++ consumer: frame 0x321 went from bus 0 to bus 1\n");
        return 0;
    } catch (const zirvo::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
