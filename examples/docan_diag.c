/*
 * docan_diag - a diagnostic request and its answer over ISO 15765-2 on the
 * first device, whose CAN buses 0 and 1 are wired to each other:
 *
 *   tester (bus 0, sends on 0x7E0, listens on 0x7E8)
 *     -> request 22 02 00 (read data by identifier 0x0200), a single frame
 *   ECU (bus 1, sends on 0x7E8, listens on 0x7E0)
 *     -> answers 62 02 00 and RESPONSE_DATA bytes: a first frame, flow
 *        control from the tester (block size 8), consecutive frames
 *
 * Both messages are printed whole as the DoCAN callbacks deliver them, then
 * the first frames the tester's bus carried (the CAN callbacks see every
 * frame of the transfers) and the number of CAN frames each bus saw.
 *
 *   docan_diag [RESPONSE_DATA]      (default 397, at most 4092)
 */
#define _POSIX_C_SOURCE 200809L

#include <zirvo_ext.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define WAIT_SECONDS 10
#define MAX_MESSAGE  4095
#define TESTER_ID    0x7E0
#define ECU_ID       0x7E8

/* One side of the exchange. The callbacks run on the library's events
 * thread and fill it under `lock`; main waits on `changed`. */
struct side {
    const char* name;
    void* channel;
    uint8_t message[MAX_MESSAGE]; /* the last message received, guarded by lock */
    int32_t size;                 /* guarded by lock */
    int received;                 /* messages received, guarded by lock */
    int sent;                     /* transfers this side completed, guarded by lock */
    int failed;                   /* error events, guarded by lock */
    int can_frames;               /* CAN frames seen on this side's bus, guarded by lock */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static struct side tester = {"tester", NULL, {0}, 0, 0, 0, 0, 0};
static struct side ecu = {"ECU", NULL, {0}, 0, 0, 0, 0, 0};

static void on_docan_event(void* event, void* context)
{
    struct side* side = (struct side*)context;
    ZIRVO_EventInfo info;
    int type;

    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK)
        return;
    type = ZIRVO_DOCAN_typeEvent(&info);
    pthread_mutex_lock(&lock);
    if (type == ZIRVO_DOCAN_EVENT_RX_COMPLETE) {
        int32_t size = ZIRVO_DOCAN_getEventDataSize(event);
        if (size > MAX_MESSAGE)
            size = MAX_MESSAGE;
        side->size = size;
        if (size <= 0 || ZIRVO_DOCAN_getEventData(event, side->message, &side->size) != ZIRVO_OK)
            side->size = 0;
        ++side->received;
    } else if (type == ZIRVO_DOCAN_EVENT_TX_COMPLETE) {
        ++side->sent;
    } else if (type == ZIRVO_DOCAN_EVENT_TX_ERROR || type == ZIRVO_DOCAN_EVENT_RX_ERROR) {
        fprintf(stderr, "%s: transfer failed, error code %d\n", side->name, (int)ZIRVO_DOCAN_getEventError(event));
        ++side->failed;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* The first frames on the tester's bus, kept for printing after the
 * exchange. Guarded by lock. */
#define LOGGED_FRAMES 14
struct logged_frame {
    uint32_t id;
    uint8_t data[64];
    int64_t size;
};
static struct logged_frame frame_log[LOGGED_FRAMES];
static int frames_logged = 0;

static void on_can_event(void* event, void* context)
{
    struct side* side = (struct side*)context;
    ZIRVO_EventInfo info;
    ZIRVO_CAN_Id id;
    void* frame;
    int type;

    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK)
        return;
    type = ZIRVO_CAN_typeEvent(&info);
    if (type != 1 && type != 2)
        return;
    frame = ZIRVO_CAN_Event_frame(event);
    pthread_mutex_lock(&lock);
    ++side->can_frames;
    if (side == &tester && frames_logged < LOGGED_FRAMES && ZIRVO_CAN_Frame_id(frame, &id) == ZIRVO_OK) {
        struct logged_frame* entry = &frame_log[frames_logged];
        entry->id = id.id;
        entry->size = ZIRVO_CAN_Frame_dataSize(frame);
        if (entry->size < 0 || entry->size > (int64_t)sizeof entry->data ||
            ZIRVO_CAN_Frame_data(frame, entry->data, entry->size) != ZIRVO_OK)
            entry->size = 0;
        ++frames_logged;
    }
    pthread_mutex_unlock(&lock);
}

/* What an ISO 15765-2 frame is, from its protocol control byte. */
static void describe_frame(const uint8_t* data, int64_t size, char* text, size_t capacity)
{
    static const char* const flow[3] = {"continue", "wait", "overflow"};
    if (size < 1) {
        snprintf(text, capacity, "empty");
        return;
    }
    switch (data[0] >> 4) {
    case 0:
        snprintf(text, capacity, "single frame, %u byte(s)", (unsigned)(data[0] & 0x0F));
        break;
    case 1:
        snprintf(text, capacity, "first frame, %u bytes in all",
                 size > 1 ? (unsigned)((data[0] & 0x0F) << 8 | data[1]) : 0u);
        break;
    case 2:
        snprintf(text, capacity, "consecutive frame %u", (unsigned)(data[0] & 0x0F));
        break;
    case 3:
        snprintf(text, capacity, "flow control: %s, block size %u, STmin %u",
                 (data[0] & 0x0F) < 3 ? flow[data[0] & 0x0F] : "invalid", size > 1 ? data[1] : 0u,
                 size > 2 ? data[2] : 0u);
        break;
    default:
        snprintf(text, capacity, "not ISO 15765-2");
        break;
    }
}

static void print_frame_log(void)
{
    char text[80];
    int i;
    int64_t j;

    printf("the first frames on the wire, from the tester's CAN callback:\n");
    for (i = 0; i < frames_logged; ++i) {
        const struct logged_frame* entry = &frame_log[i];
        /* DoCAN hands the frames of a receiving channel to the CAN callbacks
         * as received ones, its own flow controls included: the sender is
         * told by the identifier. */
        printf("  %-6s %03X [%d]", entry->id == TESTER_ID ? "tester" : "ECU", (unsigned)entry->id, (int)entry->size);
        for (j = 0; j < 8; ++j) {
            if (j < entry->size)
                printf(" %02X", entry->data[j]);
            else
                printf("   ");
        }
        describe_frame(entry->data, entry->size, text, sizeof text);
        printf("  %s\n", text);
    }
}

/* Waits until *counter reaches `target` or the side reports a failure. */
static int wait_for(const int* counter, int target, const struct side* side)
{
    struct timespec deadline;
    int ok;

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += WAIT_SECONDS;
    pthread_mutex_lock(&lock);
    while (*counter < target && side->failed == 0) {
        if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT)
            break;
    }
    ok = *counter >= target;
    pthread_mutex_unlock(&lock);
    return ok;
}

static void print_message(const char* who, const uint8_t* data, int32_t size)
{
    int32_t i;
    printf("%s received %d byte(s):", who, (int)size);
    for (i = 0; i < size; ++i) {
        if (i % 16 == 0)
            printf("\n  %04X ", (unsigned)i);
        printf(" %02X", data[i]);
    }
    printf("\n");
}

/* A channel on DoCAN bus `bus` sending on `source`, listening on
 * `destination`, set up both ways on logical channels that no other program
 * holds (ZIRVOX_DOCAN_openChannel claims them before it asks the device). */
static void* open_channel(void* bus, uint32_t source, uint32_t destination, uint8_t block_size)
{
    ZIRVOX_DoCanSettings settings;
    char why[256];
    void* channel;

    memset(&settings, 0, sizeof settings);
    settings.source = source;
    settings.destination = destination;
    settings.padding = 0xCC;
    settings.blockSize = block_size;
    settings.direction = ZIRVOX_DOCAN_BOTH;
    channel = ZIRVOX_DOCAN_openChannel(bus, &settings, why, sizeof why);
    if (channel == NULL)
        fprintf(stderr, "the channel 0x%X -> 0x%X could not be opened: %s\n", (unsigned)source,
                (unsigned)destination, why);
    return channel;
}

static int bring_up(void* device, int index, void** docan)
{
    void* can = ZIRVO_CAN_getBusByHardwareId(device, index);
    *docan = ZIRVO_DOCAN_getBusByHardwareId(device, index);
    if (can == NULL || *docan == NULL) {
        fprintf(stderr, "the device has no CAN bus %d\n", index);
        return -1;
    }
    /* A bus already running (another application's, say) is used as it is. */
    if (ZIRVO_CAN_Bus_isActivated(can) != 1 &&
        (ZIRVO_CAN_Bus_setSpeed(can, 500000) != ZIRVO_OK || ZIRVO_CAN_Bus_activate(can) != ZIRVO_OK)) {
        fprintf(stderr, "bus %d: activation failed: %s\n", index, ZIRVO_getLastErrorString());
        return -1;
    }
    if (ZIRVO_DOCAN_Bus_activate(*docan) != ZIRVO_OK) {
        fprintf(stderr, "bus %d: DoCAN activation failed: %s\n", index, ZIRVO_getLastErrorString());
        return -1;
    }
    /* Tokens: each removes exactly its own registration (none needed here,
     * as the program ends). */
    if (ZIRVOX_CAN_addCallback(can, on_can_event, index == 0 ? &tester : &ecu) == 0 ||
        ZIRVOX_DOCAN_addCallback(*docan, on_docan_event, index == 0 ? &tester : &ecu) == 0) {
        fprintf(stderr, "bus %d: callbacks: %s\n", index, ZIRVO_getLastErrorString());
        return -1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    static const uint8_t request[3] = {0x22, 0x02, 0x00};
    uint8_t response[MAX_MESSAGE];
    int32_t response_size;
    ZIRVO_DeviceInfo info;
    void* device;
    void* docan0;
    void* docan1;
    int32_t i;
    int ok;

    response_size = 3 + (argc > 1 ? atoi(argv[1]) : 397);
    if (response_size < 3 || response_size > MAX_MESSAGE) {
        fprintf(stderr, "usage: docan_diag [RESPONSE_DATA] (0 to %d bytes)\n", MAX_MESSAGE - 3);
        return 2;
    }
    if (ZIRVO_getFirstDevice(&info) != ZIRVO_OK) {
        fprintf(stderr, "no device: %s\n", ZIRVO_getLastErrorString());
        return 1;
    }
    device = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
    if (device == NULL || bring_up(device, 0, &docan0) != 0 || bring_up(device, 1, &docan1) != 0)
        return 1;
    printf("device %s %s: CAN buses 0 and 1 active, DoCAN on both\n", info.productNumber, info.serialNumber);

    /* The tester lets the ECU send 8 consecutive frames per flow control. */
    tester.channel = open_channel(docan0, TESTER_ID, ECU_ID, 8);
    ecu.channel = open_channel(docan1, ECU_ID, TESTER_ID, 0);
    if (tester.channel == NULL || ecu.channel == NULL)
        return 1;

    printf("tester -> ECU: 22 02 00 on 0x%X\n", TESTER_ID);
    fflush(stdout);
    ok = ZIRVO_DOCAN_Channel_send(tester.channel, sizeof request, request) == ZIRVO_OK &&
        wait_for(&ecu.received, 1, &ecu);
    if (!ok) {
        fprintf(stderr, "the ECU got no request\n");
        return 1;
    }
    pthread_mutex_lock(&lock);
    print_message("ECU", ecu.message, ecu.size);
    ok = ecu.size == (int32_t)sizeof request && memcmp(ecu.message, request, sizeof request) == 0;
    pthread_mutex_unlock(&lock);
    if (!ok)
        return 1;

    /* Positive response: service id + 0x40, the identifier, then data. */
    response[0] = 0x62;
    response[1] = 0x02;
    response[2] = 0x00;
    for (i = 3; i < response_size; ++i)
        response[i] = (uint8_t)(i - 3);
    printf("ECU -> tester: %d byte(s) on 0x%X\n", (int)response_size, ECU_ID);
    fflush(stdout);
    ok = ZIRVO_DOCAN_Channel_send(ecu.channel, (uint32_t)response_size, response) == ZIRVO_OK &&
        wait_for(&tester.received, 1, &tester) && wait_for(&ecu.sent, 1, &ecu);
    if (!ok) {
        fprintf(stderr, "the tester got no response\n");
        return 1;
    }
    pthread_mutex_lock(&lock);
    print_message("tester", tester.message, tester.size);
    ok = tester.size == response_size && memcmp(tester.message, response, (size_t)response_size) == 0;
    print_frame_log();
    printf("CAN frames seen: bus 0 %d, bus 1 %d\n", tester.can_frames, ecu.can_frames);
    pthread_mutex_unlock(&lock);
    printf(ok ? "exchange complete\n" : "the response arrived damaged\n");

    ZIRVOX_DOCAN_closeChannel(tester.channel);
    ZIRVOX_DOCAN_closeChannel(ecu.channel);
    ZIRVO_DOCAN_Bus_deactivate(docan0, 1);
    ZIRVO_DOCAN_Bus_deactivate(docan1, 1);
    return ok ? 0 : 1;
}
