/*
 * list_and_watch - lists the interface devices, then reports device arrivals
 * and removals for a bounded time.
 *
 *   list_and_watch SECONDS [COUNT]
 *
 * Waits at most SECONDS; with COUNT it stops as soon as COUNT arrivals and
 * removals were reported, and fails (exit 1) if fewer came in time.
 *
 * The library reconnects to the service only when it is asked something, so
 * a program that only listens asks once a second whether the service runs:
 * after a restart of the service that question reconnects, and the events
 * come again.
 */
#define _POSIX_C_SOURCE 200809L

#include <zirvo_ext.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* The callback runs on a library thread; main waits on this condition. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int events_seen = 0; /* guarded by lock */

static void on_device_event(void* event, void* context)
{
    ZIRVO_EventInfo info;
    char product[64];
    char serial[64];
    const char* what = "event";

    (void)context;
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || info.kind != 1)
        return;
    if (ZIRVO_Event_GetData(event, product, serial) != ZIRVO_OK)
        return;
    if (info.subtype == ZIRVO_CO_ARRIVAL)
        what = "arrival";
    else if (info.subtype == ZIRVO_CO_REMOVAL)
        what = "removal";
    printf("%s: %s %s\n", what, product, serial);
    fflush(stdout);

    pthread_mutex_lock(&lock);
    ++events_seen;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static int earlier(const struct timespec* a, const struct timespec* b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static int list_devices(void)
{
    uint32_t count = 0;
    uint32_t i;
    ZIRVO_DeviceInfo* devices = NULL;

    /* The whole list, read again by the library while devices arrive. */
    if (ZIRVOX_getDevices(&devices, &count) != ZIRVO_OK) {
        fprintf(stderr, "device list: %s\n", ZIRVO_getLastErrorString());
        return -1;
    }
    printf("%u device(s)\n", (unsigned)count);
    for (i = 0; i < count; ++i) {
        void* device = ZIRVO_getDeviceBySN(devices[i].productNumber, devices[i].serialNumber);
        printf("  %u: %s %s \"%s\", %d CAN bus(es)\n", (unsigned)i, devices[i].productNumber,
               devices[i].serialNumber, devices[i].text1, device ? ZIRVO_CAN_getBusCount(device) : 0);
    }
    ZIRVOX_freeDevices(devices);
    return 0;
}

int main(int argc, char** argv)
{
    long seconds;
    long wanted = 0;
    int seen;
    int running = 1;
    struct timespec deadline;
    struct timespec wake;
    uint64_t token;

    if (argc < 2 || argc > 3 || (seconds = strtol(argv[1], NULL, 10)) <= 0 ||
        (argc == 3 && (wanted = strtol(argv[2], NULL, 10)) <= 0)) {
        fprintf(stderr, "usage: %s SECONDS [COUNT]\n", argv[0]);
        return 2;
    }
    if (!ZIRVO_isServiceRunning()) {
        char why[512];
        uint32_t size = sizeof why;
        fprintf(stderr, "no service running: %s\n",
                ZIRVOX_describeNoService(why, &size) == ZIRVO_OK ? why : "(no reason)");
        return 1;
    }
    printf("zirvo %s\n", ZIRVO_getVersionString());
    if (list_devices() != 0)
        return 1;

    token = ZIRVOX_addDeviceCallback(on_device_event, NULL);
    printf("waiting up to %ld s for arrivals and removals\n", seconds);
    fflush(stdout);

    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    while (wanted == 0 || events_seen < wanted) {
        clock_gettime(CLOCK_REALTIME, &wake);
        if (!earlier(&wake, &deadline))
            break;
        wake.tv_sec += 1;
        if (earlier(&deadline, &wake))
            wake = deadline;
        if (pthread_cond_timedwait(&changed, &lock, &wake) != ETIMEDOUT)
            continue;
        /* Not under the lock: the callback takes it. */
        pthread_mutex_unlock(&lock);
        if (ZIRVO_isServiceRunning() != running) {
            running = !running;
            printf(running ? "service answers again\n" : "service stopped answering, waiting for it\n");
            fflush(stdout);
        }
        pthread_mutex_lock(&lock);
    }
    seen = events_seen;
    pthread_mutex_unlock(&lock);
    ZIRVOX_removeCallback(token); /* exactly this registration; waits for a delivery under way */

    printf("%d event(s) seen\n", seen);
    return (wanted != 0 && seen < wanted) ? 1 : 0;
}
