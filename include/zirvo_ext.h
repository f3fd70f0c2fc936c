/*
 * zirvo extension interface: receive queues with timed reads and a pollable
 * descriptor for CAN buses and DoCAN channels, DoCAN outcomes (completions
 * and failures), and readable names for the result codes. Exported by the
 * same libzirvo.so.1 as zirvo.h; the functions of zirvo.h keep their
 * behaviour whether queues are open or not.
 */
#ifndef ZIRVO_EXT_H
#define ZIRVO_EXT_H

#include "zirvo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZIRVOX_VERSION 0x00010000u

/* Record kinds of a CAN queue */
#define ZIRVOX_KIND_RX           1  /* a frame received from the bus */
#define ZIRVOX_KIND_TX           2  /* the confirmation of a frame this bus sent */
#define ZIRVOX_KIND_BUS_ERROR    3
#define ZIRVOX_KIND_CHIP_STATE   4
#define ZIRVOX_KIND_BUS_STATE    5
#define ZIRVOX_KIND_DEVICE_LOST  6  /* the device was reported removed, or its service went away */

/* Frame flags of a record */
#define ZIRVOX_FLAG_EXTENDED 0x01u
#define ZIRVOX_FLAG_FD       0x02u
#define ZIRVOX_FLAG_BRS      0x04u
#define ZIRVOX_FLAG_ESI      0x08u

/* Queue flags */
#define ZIRVOX_QUEUE_TX         0x1u  /* also queue this bus's own transmit confirmations */
#define ZIRVOX_QUEUE_BUS_EVENTS 0x2u  /* also queue bus error, chip state and bus state records */
#define ZIRVOX_QUEUE_LOSSLESS   0x4u  /* when full, the callback waits for room (holding the device's event stream,
                                         which slows the service) instead of dropping */

typedef struct ZIRVOX_CanRecord {   /* 104 bytes */
    uint64_t deviceTime;  /* the event's own time stamp, as the service sent it */
    uint64_t hostTimeNs;  /* CLOCK_REALTIME in ns when the library received the event */
    uint32_t id;          /* identifier (kinds 1, 2) */
    uint8_t  kind;        /* ZIRVOX_KIND_* */
    uint8_t  flags;       /* ZIRVOX_FLAG_* (kinds 1, 2) */
    uint8_t  length;      /* data bytes, 0..64 (kinds 1, 2) */
    uint8_t  busIndex;
    uint32_t chipState;   /* kinds 3..5: as ZIRVO_CAN_Event_chipState */
    uint32_t busLoad;     /* kinds 3..5: as ZIRVO_CAN_Event_busLoad */
    uint32_t busError;    /* kinds 3..5: as ZIRVO_CAN_Event_busError */
    uint32_t reserved;    /* 0 */
    uint8_t  data[64];
} ZIRVOX_CanRecord;

/* Record kinds of a DoCAN queue */
#define ZIRVOX_DOCAN_RECEIVED 1  /* a whole message received on this channel */
#define ZIRVOX_DOCAN_SENT     2  /* a message this channel sent went out whole */
#define ZIRVOX_DOCAN_FAILED   3  /* a transfer of this channel failed; error says why */

typedef struct ZIRVOX_DoCanRecord { /* 32 bytes */
    uint64_t deviceTime;
    uint64_t hostTimeNs;
    uint32_t kind;        /* ZIRVOX_DOCAN_* */
    int32_t  error;       /* kind 3: the error event's code as the device sent it (1 N_As/N_Ar, 2 N_Bs, 3 N_Cr,
                             4 wrong sequence number, 5 invalid flow status, 6 unexpected frame, 8 overflow,
                             9 aborted), or -1 when the device was lost; 0 otherwise */
    uint32_t size;        /* kind 1: the whole message's size in bytes; kind 2: bytes sent; 0 otherwise */
    uint32_t direction;   /* 1 the channel's transmitting side, 2 its receiving side */
} ZIRVOX_DoCanRecord;

typedef struct ZIRVOX_QueueStats {  /* 32 bytes */
    uint64_t received;    /* records offered to the queue */
    uint64_t dropped;     /* records dropped because the queue was full (always 0 with ZIRVOX_QUEUE_LOSSLESS) */
    uint64_t highWater;   /* most records ever waiting at once */
    uint64_t capacity;
} ZIRVOX_QueueStats;

ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_CanRecord) == 104, "ZIRVOX_CanRecord must be 104 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_DoCanRecord) == 32, "ZIRVOX_DoCanRecord must be 32 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_QueueStats) == 32, "ZIRVOX_QueueStats must be 32 bytes");

ZIRVO_API uint32_t ZIRVOX_getVersion(void);                 /* ZIRVOX_VERSION */
ZIRVO_API const char* ZIRVOX_errorName(int32_t code);       /* the code's constant name, "unknown" otherwise; never NULL */
ZIRVO_API const char* ZIRVOX_errorText(int32_t code);       /* one sentence a person can read; never NULL */

/* CAN receive queue on a bus. capacity 0 means 65536 records. NULL on failure (last error set). */
ZIRVO_API void*   ZIRVOX_CAN_Queue_open(void* bus, uint32_t capacity, uint32_t flags);
/* Up to max records, oldest first. >0 records read, 0 time-out, -1 closed or invalid handle.
 * timeoutMs < 0 waits without limit, 0 only takes what is there. */
ZIRVO_API int32_t ZIRVOX_CAN_Queue_read(void* queue, ZIRVOX_CanRecord* records, int32_t max, int32_t timeoutMs);

/* DoCAN queue on a channel: its received messages, its completions and failures.
 * capacity 0 means 1024 records. NULL on failure (last error set). */
ZIRVO_API void*   ZIRVOX_DOCAN_Queue_open(void* channel, uint32_t capacity, uint32_t flags);
/* One record; a received message's bytes are copied into buffer up to bufferSize (record->size is the
 * whole size, so a caller can see that it was cut). 1 a record, 0 time-out, -1 closed or invalid. */
ZIRVO_API int32_t ZIRVOX_DOCAN_Queue_read(void* queue, ZIRVOX_DoCanRecord* record, uint8_t* buffer,
                                          int32_t bufferSize, int32_t timeoutMs);

/* For both kinds of queue. */
ZIRVO_API int     ZIRVOX_Queue_fd(void* queue);   /* readable exactly while records wait (poll, epoll, select); the
                                                     caller never reads or closes it; -1 for an invalid handle */
ZIRVO_API int32_t ZIRVOX_Queue_stats(void* queue, ZIRVOX_QueueStats* stats);   /* 0 ok */
ZIRVO_API int32_t ZIRVOX_Queue_close(void* queue); /* stops the queue; readers blocked in it return -1 at once;
                                                     later calls with the handle return -1 (the handle is
                                                     retired, never reused) */

#ifdef __cplusplus
}
#endif

#endif /* ZIRVO_EXT_H */
