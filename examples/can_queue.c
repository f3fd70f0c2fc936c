/*
 * can_queue - prints what a CAN bus of the first device carries, reading a
 * queue from an event loop: poll waits on the queue's descriptor beside
 * standard input. A line "q" or the end of the input stops it; the queue's
 * statistics are printed at the end.
 *
 *   can_queue [bus]        (bus 0 by default)
 */
#define _POSIX_C_SOURCE 200809L

#include <zirvo_ext.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Prints one record according to its kind. Received and sent frames share a branch and differ in
   one word; kinds without a case print nothing. */
static void print_record(const ZIRVOX_CanRecord* r)
{
    int i;
    switch (r->kind) {
    case ZIRVOX_KIND_RX:
    case ZIRVOX_KIND_TX:
        printf("bus %u: %s %s id 0x%X%s, %u byte(s):", (unsigned)r->busIndex,
               r->kind == ZIRVOX_KIND_RX ? "received" : "sent",
               (r->flags & ZIRVOX_FLAG_FD) ? "CAN FD frame" : "CAN frame", (unsigned)r->id,
               (r->flags & ZIRVOX_FLAG_EXTENDED) ? " (extended)" : "", (unsigned)r->length);
        for (i = 0; i < r->length; ++i)
            printf(" %02X", r->data[i]);
        printf("\n");
        break;
    case ZIRVOX_KIND_BUS_ERROR:
        printf("bus %u: bus error %u\n", (unsigned)r->busIndex, (unsigned)r->busError);
        break;
    case ZIRVOX_KIND_CHIP_STATE:
    case ZIRVOX_KIND_BUS_STATE:
        printf("bus %u: chip state %u, bus load %u\n", (unsigned)r->busIndex, (unsigned)r->chipState,
               (unsigned)r->busLoad);
        break;
    /* Only reported here: the loop in main goes on until standard input ends it. */
    case ZIRVOX_KIND_DEVICE_LOST:
        printf("bus %u: device lost\n", (unsigned)r->busIndex);
        break;
    default:
        break;
    }
}

int main(int argc, char** argv)
{
    /* Sets the batch size of the read loop; a backlog of 150 records takes at least three reads. */
    ZIRVOX_CanRecord records[64];
    ZIRVOX_QueueStats stats;
    ZIRVO_DeviceInfo info;
    struct pollfd fds[2];
    char line[64];
    /* atoi yields 0 for text that isn't a number, so such an argument selects bus 0. */
    int busIndex = argc > 1 ? atoi(argv[1]) : 0;
    int running = 1;
    void* device;
    void* bus;
    void* queue;
    int32_t n, i;

    if (ZIRVO_getFirstDevice(&info) != ZIRVO_OK) {
        fprintf(stderr, "no device: %s\n", ZIRVO_getLastErrorString());
        return 1;
    }
    device = ZIRVO_getDeviceBySN(info.productNumber, info.serialNumber);
    bus = ZIRVO_CAN_getBusByHardwareId(device, busIndex);
    /* A null bus needs no test of its own: the open call returns NULL for it and stores the error
       that is printed below. Opening comes before activation, so the queue is ready for the first
       traffic. */
    queue = ZIRVOX_CAN_Queue_open(bus, 0, ZIRVOX_QUEUE_TX | ZIRVOX_QUEUE_BUS_EVENTS);
    if (queue == NULL) {
        fprintf(stderr, "no queue: %s (%s)\n", ZIRVO_getLastErrorString(), ZIRVOX_errorName(ZIRVO_getLastError()));
        return 1;
    }
    if (ZIRVO_CAN_Bus_activate(bus) != ZIRVO_OK) {
        fprintf(stderr, "bus %d: activation failed\n", busIndex);
        ZIRVOX_Queue_close(queue);
        return 1;
    }
    printf("listening on bus %d of %s %s; \"q\" or end of input stops\n", busIndex, info.productNumber,
           info.serialNumber);
    fflush(stdout);

    fds[0].fd = ZIRVOX_Queue_fd(queue);
    fds[0].events = POLLIN;
    fds[1].fd = STDIN_FILENO;
    fds[1].events = POLLIN;
    while (running) {
        /* The timeout of -1 waits without limit, so the program sleeps until a record or input
           arrives. A negative result, which an interrupting signal also causes, leaves the loop
           but still runs the shutdown below. */
        if (poll(fds, 2, -1) < 0)
            break;
        if (fds[0].revents & POLLIN) {
            /* Everything that waits, without blocking: the descriptor stays
               readable until the last record is taken. */
            while ((n = ZIRVOX_CAN_Queue_read(queue, records, 64, 0)) > 0) {
                for (i = 0; i < n; ++i)
                    print_record(&records[i]);
            }
            /* Flushed once after the queue is drained rather than for each record, which keeps
               output prompt without a write per line. */
            fflush(stdout);
        }
        /* A closed pipe may report POLLHUP without POLLIN; fgets then returns NULL and the loop
           ends instead of spinning. */
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            /* fgets keeps the newline, hence "q\n". Other lines are read and ignored. */
            if (fgets(line, sizeof line, stdin) == NULL || strcmp(line, "q\n") == 0)
                running = 0;
        }
    }

    /* The order matters: the bus is stopped first, then the statistics are read while the handle
       is still registered, since closing removes it and a later query would return -1. */
    ZIRVO_CAN_Bus_deactivate(bus, 0);
    if (ZIRVOX_Queue_stats(queue, &stats) == 0)
        printf("records: %llu received, %llu dropped, at most %llu waiting (capacity %llu)\n",
               (unsigned long long)stats.received, (unsigned long long)stats.dropped,
               (unsigned long long)stats.highWater, (unsigned long long)stats.capacity);
    ZIRVOX_Queue_close(queue);
    return 0;
}
