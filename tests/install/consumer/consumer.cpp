// A C++ program outside the zirvo tree, built against zirvo.h: the same
// checks as the C consumer, with a CAN frame sent on bus 0 and received on
// bus 1 (the default device's buses are wired to each other).
#include <zirvo.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex lock;
std::condition_variable changed;
int received = 0;

void onEvent(void* event, void*)
{
    ZIRVO_EventInfo info;
    if (ZIRVO_Event_getInfo(event, &info) == ZIRVO_OK && ZIRVO_CAN_typeEvent(&info) == 2) {
        std::lock_guard<std::mutex> guard(lock);
        ++received;
        changed.notify_all();
    }
}

int fail(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, ZIRVO_getLastErrorString());
    return 1;
}

}  // namespace

int main()
{
    if (std::strcmp(ZIRVO_getVersionString(), "1.6.11") != 0)
        return fail("unexpected library version");
    ZIRVO_DeviceInfo info;
    if (ZIRVO_getFirstDevice(&info) != ZIRVO_OK)
        return fail("no device");
    void* device = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
    if (device == nullptr)
        return fail("device by serial number");
    void* sender = ZIRVO_CAN_getBusByHardwareId(device, 0);
    void* receiver = ZIRVO_CAN_getBusByHardwareId(device, 1);
    if (sender == nullptr || receiver == nullptr)
        return fail("CAN buses");
    if (ZIRVO_CAN_registerCallback(receiver, onEvent, nullptr) != ZIRVO_OK ||
        ZIRVO_CAN_Bus_activate(sender) != ZIRVO_OK || ZIRVO_CAN_Bus_activate(receiver) != ZIRVO_OK)
        return fail("activate");

    void* frame = ZIRVO_CAN_Frame_new();
    const ZIRVO_CAN_Id id{0, 0x321};
    const uint8_t data[] = {1, 2, 3};
    if (ZIRVO_CAN_Frame_setId(frame, &id) != ZIRVO_OK || ZIRVO_CAN_Frame_setData(frame, data, 3) != ZIRVO_OK ||
        ZIRVO_CAN_sendFrame(sender, frame) != ZIRVO_OK)
        return fail("send");
    ZIRVO_CAN_Frame_delete(frame);

    bool ok;
    {
        std::unique_lock<std::mutex> guard(lock);
        ok = changed.wait_for(guard, std::chrono::seconds(20), [] { return received > 0; });
    }
    ZIRVO_CAN_deregisterCallback(receiver, onEvent);
    ZIRVO_CAN_Bus_deactivate(sender, 1);
    ZIRVO_CAN_Bus_deactivate(receiver, 1);
    ZIRVO_Device_delete(device);
    if (!ok) {
        std::fprintf(stderr, "bus 1 received nothing\n");
        return 1;
    }
    std::printf("C++ consumer: frame 0x321 went from bus 0 to bus 1\n");
    return 0;
}
