/*
 * A program outside the zirvo tree: checks that the header and library it
 * was built against agree, and that it reaches the service and its default
 * device. Exit status 0 when everything holds.
 */
#include <zirvo.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    ZIRVO_DeviceInfo info;
    void* device;
    int32_t buses;

    if (ZIRVO_getVersion() != 0x01060B00u || strcmp(ZIRVO_getVersionString(), "1.6.11") != 0) {
        fprintf(stderr, "unexpected library version %s\n", ZIRVO_getVersionString());
        return 1;
    }
    if (!ZIRVO_isServiceRunning()) {
        fprintf(stderr, "velmorad is not running: %s\n", ZIRVO_getLastErrorString());
        return 1;
    }
    if (ZIRVO_getFirstDevice(&info) != ZIRVO_OK) {
        fprintf(stderr, "no device: %s\n", ZIRVO_getLastErrorString());
        return 1;
    }
    device = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
    buses = device ? ZIRVO_CAN_getBusCount(device) : -1;
    printf("C consumer: zirvo %s, device %s/%s with %d CAN bus(es)\n", ZIRVO_getVersionString(),
           info.productNumber, info.serialNumber, (int)buses);
    ZIRVO_Device_delete(device);
    return buses == 2 ? 0 : 1;
}
