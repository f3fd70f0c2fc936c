/*
 * can_loopback - configures CAN buses 0 and 1 of the first device, which are
 * wired to each other: 500 kbit/s, 2 Mbit/s data phase, both activated. Sends
 * a classic and a CAN FD frame on bus 0 and prints what bus 1 receives.
 *
 *   can_loopback
 */
#define _POSIX_C_SOURCE 200809L

#include <zirvo.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Has to equal the number of send calls in main, because both the wait loop and the exit code
   compare against it. */
#define FRAMES_SENT  2
/* Limits the wait for both frames together, not for each one. */
#define WAIT_SECONDS 10

/* The callback runs on a library thread; main waits on this condition. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int frames_received = 0; /* guarded by lock */

/* Copies the identifier and the payload out of the frame before printing, so a frame that can't be
   read gives one short message and no half-finished line. */
static void print_frame(unsigned bus, int type, void* frame)
{
    ZIRVO_CAN_Id id;
    uint8_t data[64];
    int64_t size = ZIRVO_CAN_Frame_dataSize(frame);
    int64_t i;

    /* The size is tested before the copy because data holds 64 bytes, the longest CAN FD payload.
       The || chain stops at a negative or larger size, so such a value doesn't reach
       ZIRVO_CAN_Frame_data. */
    if (size < 0 || size > (int64_t)sizeof data || ZIRVO_CAN_Frame_id(frame, &id) != ZIRVO_OK ||
        ZIRVO_CAN_Frame_data(frame, data, size) != ZIRVO_OK) {
        printf("bus %u: unreadable frame\n", bus);
        return;
    }
    /* The line is printed in pieces from a library thread while main prints
       too: hold the stream so that no other line lands in the middle. */
    flockfile(stdout);
    printf("bus %u: %s %s id 0x%X%s, %d byte(s):", bus, type == ZIRVO_CAN_EVENT_TX_CONFIRMATION ? "sent" : "received",
           ZIRVO_CAN_Frame_fdf(frame) ? "CAN FD frame" : "CAN frame", (unsigned)id.id,
           id.isExtendedId ? " (extended)" : "", (int)size);
    for (i = 0; i < size; ++i)
        printf(" %02X", data[i]);
    if (ZIRVO_CAN_Frame_brs(frame))
        printf(" [bit-rate switch]");
    printf("\n");
    funlockfile(stdout);
}

/* main registers this for bus 1 alone, so frames_received counts arrivals there and nothing from
   bus 0. Frame events carry a frame, bus events a state block, so the type decides which accessor
   is used. */
static void on_can_event(void* event, void* context)
{
    ZIRVO_EventInfo info;
    unsigned bus;
    int type;

    (void)context;
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK)
        return;
    type = ZIRVO_CAN_typeEvent(&info);
    bus = ZIRVO_CAN_getEventBusIndex(event);
    if (type == ZIRVO_CAN_EVENT_TX_CONFIRMATION || type == ZIRVO_CAN_EVENT_RX) {
        print_frame(bus, type, ZIRVO_CAN_Event_frame(event));
        /* Counted only after printing, so once main sees the full count, the lines of those frames
           are already in the stream. Transmit confirmations are printed but not counted; a frame
           reported as unreadable still counts. */
        if (type == ZIRVO_CAN_EVENT_RX) {
            pthread_mutex_lock(&lock);
            ++frames_received;
            pthread_cond_broadcast(&changed);
            pthread_mutex_unlock(&lock);
        }
    } else if (type >= ZIRVO_CAN_EVENT_BUS_ERROR && type <= ZIRVO_CAN_EVENT_BUS_STATE) {
        ZIRVO_CAN_BusState* state = ZIRVO_CAN_getEventBusInfo(event);
        printf("bus %u: bus event %d: chip state %u, bus load %u, bus error %u\n", bus, type,
               (unsigned)ZIRVO_CAN_Event_chipState(state), (unsigned)ZIRVO_CAN_Event_busLoad(state),
               (unsigned)ZIRVO_CAN_Event_busError(state));
    }
    fflush(stdout);
}

static int configure(void* bus, unsigned index)
{
    int32_t code;
    /* The || stops at the first failure and leaves that call's result in code for the message; if
       the first speed is refused, the data speed isn't tried. */
    if ((code = ZIRVO_CAN_Bus_setSpeed(bus, 500000)) != ZIRVO_OK ||
        (code = ZIRVO_CAN_Bus_setDataSpeed(bus, 2000000)) != ZIRVO_OK) {
        fprintf(stderr, "bus %u: configuration failed with code %d\n", index, (int)code);
        return -1;
    }
    /* Prints what the bus reports back rather than the constants passed in above. */
    printf("bus %u: %u bit/s, data phase %u bit/s\n", index, (unsigned)ZIRVO_CAN_Bus_speed(bus),
           (unsigned)ZIRVO_CAN_Bus_dataSpeed(bus));
    return 0;
}

static int activate(void* bus, unsigned index)
{
    int32_t code = ZIRVO_CAN_Bus_activate(bus);
    if (code != ZIRVO_OK) {
        fprintf(stderr, "bus %u: activation failed with code %d\n", index, (int)code);
        return -1;
    }
    printf("bus %u: activated\n", index);
    return 0;
}

/* Builds a frame, sends it and deletes it within the call, so the caller keeps no frame and only
   has to keep data valid until the return. */
static int send(void* bus, uint32_t id, int extended, int fd, const uint8_t* data, int64_t size)
{
    ZIRVO_CAN_Id canId;
    void* frame = ZIRVO_CAN_Frame_new();
    int32_t code;

    canId.isExtendedId = extended ? 1u : 0u;
    canId.id = id;
    ZIRVO_CAN_Frame_setId(frame, &canId);
    ZIRVO_CAN_Frame_setFDF(frame, fd ? 1 : 0, 0, fd ? 1 : 0);
    ZIRVO_CAN_Frame_setData(frame, data, size);
    code = ZIRVO_CAN_sendFrame(bus, frame);
    /* Deleted before the result is examined, so the failure path frees the frame too. */
    ZIRVO_CAN_Frame_delete(frame);
    if (code != ZIRVO_OK) {
        fprintf(stderr, "sending id 0x%X failed with code %d\n", (unsigned)id, (int)code);
        return -1;
    }
    return 0;
}

int main(void)
{
    static const uint8_t classic[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint8_t fdData[12];
    ZIRVO_DeviceInfo info;
    void* device;
    void* bus0;
    void* bus1;
    struct timespec deadline;
    int received;
    int i;

    if (ZIRVO_getFirstDevice(&info) != ZIRVO_OK) {
        fprintf(stderr, "no device: %s\n", ZIRVO_getLastErrorString());
        return 1;
    }
    device = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
    bus0 = ZIRVO_CAN_getBusByHardwareId(device, 0);
    bus1 = ZIRVO_CAN_getBusByHardwareId(device, 1);
    if (device == NULL || bus0 == NULL || bus1 == NULL) {
        fprintf(stderr, "device %s %s needs two CAN buses\n", info.productNumber, info.serialNumber);
        return 1;
    }
    printf("device %s %s\n", info.productNumber, info.serialNumber);

    if (configure(bus0, 0) != 0 || configure(bus1, 1) != 0)
        return 1;
    /* Registered before the activation, so the callback is in place when bus 1 starts receiving. */
    ZIRVO_CAN_registerCallback(bus1, on_can_event, NULL);
    /* A CAN sender needs another active node to acknowledge its frames, so both buses are up
       before the first send. */
    if (activate(bus0, 0) != 0 || activate(bus1, 1) != 0)
        return 1;

    for (i = 0; i < 12; ++i)
        fdData[i] = (uint8_t)i;
    /* 0x123 fits the 11-bit standard identifier (at most 0x7FF); 0x18DAF110 doesn't and is sent as
       extended. Twelve bytes exceed the 8 of a classic frame and are one of the lengths CAN FD
       allows. */
    if (send(bus0, 0x123, 0, 0, classic, 4) != 0 || send(bus0, 0x18DAF110, 1, 1, fdData, 12) != 0)
        return 1;
    printf("bus 0: sent a classic and a CAN FD frame\n");
    fflush(stdout);

    /* pthread_cond_timedwait takes an absolute time, on CLOCK_REALTIME for a condition with
       default attributes. One deadline computed before the loop keeps wakeups from extending the
       wait: a frame after 3 seconds leaves 7 for the other. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += WAIT_SECONDS;
    pthread_mutex_lock(&lock);
    /* The count is tested before waiting, since both frames may have arrived already, and again
       after each wakeup, since a wakeup may be spurious or stand for the first frame only. */
    while (frames_received < FRAMES_SENT) {
        if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT)
            break;
    }
    /* Copied under the lock, so the summary and the exit code use the same number even if the
       callback runs again. */
    received = frames_received;
    pthread_mutex_unlock(&lock);

    /* Deactivating with 1 also removes the callbacks of bus 1. */
    ZIRVO_CAN_Bus_deactivate(bus1, 1);
    ZIRVO_CAN_Bus_deactivate(bus0, 0);
    printf("received %d of %d frames\n", received, FRAMES_SENT);
    return received == FRAMES_SENT ? 0 : 1;
}
