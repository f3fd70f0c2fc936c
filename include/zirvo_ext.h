/**
 * @file zirvo_ext.h
 * @brief The zirvo extension: receive queues, DoCAN outcomes, names of the result codes.
 *
 * Receive queues with timed reads and a pollable descriptor for CAN buses and
 * DoCAN channels, DoCAN outcomes (completions and failures), and readable
 * names for the result codes. Exported by the same libzirvo.so.1 as zirvo.h;
 * the functions of zirvo.h keep their behaviour whether queues are open or not.
 *
 * Queues are fed on the library's reader thread from the same events the
 * callbacks get, after the callbacks, and never call application code.
 * Several queues may be open on one bus or channel; each gets every record.
 * A queue handle stays valid until ZIRVOX_Queue_close(); closing, a bus
 * deactivation, a device going away or a service restart never leave a
 * reader blocked for good. While a queue is open its device is kept
 * reachable: after the service went away the library reconnects by itself
 * (it checks about twice a second) and reading resumes.
 *
 * Queues do not cross fork(): in a child process the parent's queue handles
 * count as closed (every call with them returns -1, at once), and nothing
 * the child does reaches the parent's queues or their descriptors. A child
 * that needs buses or queues runs a program of its own (exec).
 */
#ifndef ZIRVO_EXT_H
#define ZIRVO_EXT_H

#include "zirvo.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Version of the extension interface, as ZIRVOX_getVersion() returns it. */
#define ZIRVOX_VERSION 0x00010000u

/**
 * @defgroup ext_can_queue CAN queues
 * @brief Reading the CAN events of a bus from a queue instead of a callback.
 * @{
 */

/* Record kinds of a CAN queue */
#define ZIRVOX_KIND_RX          1 /**< Record kind: a frame received from the bus. */
#define ZIRVOX_KIND_TX          2 /**< Record kind: the confirmation of a frame this bus sent (with ZIRVOX_QUEUE_TX). */
#define ZIRVOX_KIND_BUS_ERROR   3 /**< Record kind: a bus error (with ZIRVOX_QUEUE_BUS_EVENTS). */
#define ZIRVOX_KIND_CHIP_STATE  4 /**< Record kind: a chip state change (with ZIRVOX_QUEUE_BUS_EVENTS). */
#define ZIRVOX_KIND_BUS_STATE   5 /**< Record kind: a bus state, on activation and deactivation (with ZIRVOX_QUEUE_BUS_EVENTS). */
#define ZIRVOX_KIND_DEVICE_LOST 6 /**< Record kind: the device was reported removed, or its service went away; queued even into a full queue. */

/* Frame flags of a record */
#define ZIRVOX_FLAG_EXTENDED 0x01u /**< Frame flag: 29-bit identifier. */
#define ZIRVOX_FLAG_FD       0x02u /**< Frame flag: CAN FD frame. */
#define ZIRVOX_FLAG_BRS      0x04u /**< Frame flag: CAN FD bit-rate switch. */
#define ZIRVOX_FLAG_ESI      0x08u /**< Frame flag: CAN FD error state indicator (sent by an error-passive node). */

/* Queue flags */
#define ZIRVOX_QUEUE_TX         0x1u /**< Queue flag: also queue this bus's own transmit confirmations. */
#define ZIRVOX_QUEUE_BUS_EVENTS 0x2u /**< Queue flag: also queue bus error, chip state and bus state records. */
#define ZIRVOX_QUEUE_LOSSLESS   0x4u /**< Queue flag: when full, the reader thread waits for room (holding the device's
                                           event stream, which slows the service) instead of dropping; it goes on
                                           once reads have taken the queue down to half its capacity. */

/** @brief One record of a CAN queue (104 bytes). */
typedef struct ZIRVOX_CanRecord { /* 104 bytes */
    uint64_t deviceTime;          /**< The event's own time stamp, as the service sent it. */
    uint64_t hostTimeNs;          /**< CLOCK_REALTIME in ns when the library received the event. */
    uint32_t id;                  /**< Identifier (kinds 1, 2). */
    uint8_t kind;                 /**< ZIRVOX_KIND_*. */
    uint8_t flags;                /**< ZIRVOX_FLAG_* (kinds 1, 2). */
    uint8_t length;               /**< Data bytes, 0..64 (kinds 1, 2). */
    uint8_t busIndex;             /**< Index of the bus. */
    uint32_t chipState;           /**< Kinds 3..5: as ZIRVO_CAN_Event_chipState(). */
    uint32_t busLoad;             /**< Kinds 3..5: as ZIRVO_CAN_Event_busLoad(). */
    uint32_t busError;            /**< Kinds 3..5: as ZIRVO_CAN_Event_busError(). */
    uint32_t reserved;            /**< 0. */
    uint8_t data[64];             /**< The frame's data, @ref length bytes (kinds 1, 2). */
} ZIRVOX_CanRecord;

/** @} */

/**
 * @defgroup ext_docan_queue DoCAN queues
 * @brief The outcomes of a DoCAN channel: messages received, messages sent, transfers failed.
 *
 * Unlike the DoCAN callbacks, a DoCAN queue also learns of failed transfers.
 * @{
 */

/* Record kinds of a DoCAN queue */
#define ZIRVOX_DOCAN_RECEIVED 1 /**< Record kind: a whole message received on this channel. */
#define ZIRVOX_DOCAN_SENT     2 /**< Record kind: a message this channel sent went out whole. */
#define ZIRVOX_DOCAN_FAILED   3 /**< Record kind: a transfer of this channel failed; ZIRVOX_DoCanRecord::error says why. */

/** @brief One record of a DoCAN queue (32 bytes). */
typedef struct ZIRVOX_DoCanRecord { /* 32 bytes */
    uint64_t deviceTime;            /**< The event's own time stamp, as the service sent it. */
    uint64_t hostTimeNs;            /**< CLOCK_REALTIME in ns when the library received the event. */
    uint32_t kind;                  /**< ZIRVOX_DOCAN_*. */
    int32_t error;                  /**< Kind 3: the error event's code as the device sent it (1 N_As/N_Ar, 2 N_Bs, 3 N_Cr,
                               4 wrong sequence number, 5 invalid flow status, 6 unexpected frame, 8 overflow,
                               9 aborted), or -1 when the device was lost; 0 otherwise. */
    uint32_t size;                  /**< Kind 1: the whole message's size in bytes; kind 2: bytes sent; 0 otherwise. */
    uint32_t direction;             /**< 1 the channel's transmitting side, 2 its receiving side. */
} ZIRVOX_DoCanRecord;

/** @} */

/**
 * @defgroup ext_queues Queues, codes and version
 * @brief What both kinds of queue share; names of the result codes.
 * @{
 */

/** @brief Counters of a queue (32 bytes), from ZIRVOX_Queue_stats(). */
typedef struct ZIRVOX_QueueStats { /* 32 bytes */
    uint64_t received;             /**< Records offered to the queue. */
    uint64_t dropped;              /**< Records dropped because the queue was full (always 0 with ZIRVOX_QUEUE_LOSSLESS). */
    uint64_t highWater;            /**< Most records ever waiting at once. */
    uint64_t capacity;             /**< The queue's capacity in records. */
} ZIRVOX_QueueStats;

/** @} */

/** @cond INTERNAL */
ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_CanRecord) == 104, "ZIRVOX_CanRecord must be 104 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_DoCanRecord) == 32, "ZIRVOX_DoCanRecord must be 32 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_QueueStats) == 32, "ZIRVOX_QueueStats must be 32 bytes");
/** @endcond */

/** @addtogroup ext_queues
 * @{
 */

/**
 * @brief The version of the extension interface.
 * @return ZIRVOX_VERSION.
 */
ZIRVO_API uint32_t ZIRVOX_getVersion(void); /* ZIRVOX_VERSION */

/**
 * @brief The constant name of a result code.
 * @param code A result code.
 * @return "ZIRVO_ERR_TIMEOUT" and the like, "unknown" otherwise; never NULL, never freed.
 */
ZIRVO_API const char* ZIRVOX_errorName(int32_t code); /* the code's constant name, "unknown" otherwise; never NULL */

/**
 * @brief A sentence that explains a result code to a person.
 * @param code A result code.
 * @return The sentence; never NULL, never freed.
 */
ZIRVO_API const char* ZIRVOX_errorText(int32_t code); /* one sentence a person can read; never NULL */

/** @} */

/** @addtogroup ext_can_queue
 * @{
 */

/**
 * @brief Opens a queue of the CAN events of a bus. Makes no request.
 * @param bus      CAN bus handle.
 * @param capacity Records the queue holds; 0 means 65536.
 * @param flags    ZIRVOX_QUEUE_TX, ZIRVOX_QUEUE_BUS_EVENTS, ZIRVOX_QUEUE_LOSSLESS, or 0 for received frames only.
 * @return The queue handle (close it with ZIRVOX_Queue_close()), or NULL with the last error stored:
 *         ZIRVO_ERR_BUS_NULL for a null bus, ZIRVO_ERR_PARAM for a capacity too large or unknown
 *         flags, ZIRVO_ERR_COMM when no descriptor could be made. Success stores " : ok".
 */
ZIRVO_API void* ZIRVOX_CAN_Queue_open(void* bus, uint32_t capacity, uint32_t flags);

/**
 * @brief Takes up to @p max records, oldest first, waiting for the first one up to a time limit.
 * @param queue     Queue handle.
 * @param records   Array of @p max records to fill.
 * @param max       Capacity of @p records (above 0).
 * @param timeoutMs Milliseconds to wait for a record; below 0 without limit, 0 takes only what is there.
 * @return The number of records read; 0 when the time limit ran out; -1 for a closed or invalid
 *         queue, a null array or @p max 0 or less. Stores no last error.
 */
ZIRVO_API int32_t ZIRVOX_CAN_Queue_read(void* queue, ZIRVOX_CanRecord* records, int32_t max, int32_t timeoutMs);

/** @} */

/** @addtogroup ext_docan_queue
 * @{
 */

/**
 * @brief Opens a queue of the outcomes of a DoCAN channel. Makes no request.
 * @param channel  DoCAN channel handle.
 * @param capacity Records the queue holds; 0 means 1024.
 * @param flags    ZIRVOX_QUEUE_LOSSLESS or 0.
 * @return The queue handle (close it with ZIRVOX_Queue_close()), or NULL with the last error stored:
 *         ZIRVO_ERR_BUS_NULL for a null or released channel, ZIRVO_ERR_PARAM for a capacity too large
 *         or unknown flags, ZIRVO_ERR_COMM when no descriptor could be made. Success stores " : ok".
 */
ZIRVO_API void* ZIRVOX_DOCAN_Queue_open(void* channel, uint32_t capacity, uint32_t flags);

/**
 * @brief Takes one record, waiting for it up to a time limit.
 * @param queue      Queue handle.
 * @param record     Receives the record; ZIRVOX_DoCanRecord::size is the whole message's size, so a
 *                   caller sees when the copy was cut.
 * @param buffer     Receives the bytes of a received message, up to @p bufferSize (may be NULL with 0).
 * @param bufferSize Capacity of @p buffer.
 * @param timeoutMs  Milliseconds to wait; below 0 without limit, 0 takes only what is there.
 * @return 1 a record was read; 0 the time limit ran out; -1 for a closed or invalid queue or a null
 *         @p record. Stores no last error.
 */
ZIRVO_API int32_t ZIRVOX_DOCAN_Queue_read(void* queue, ZIRVOX_DoCanRecord* record, uint8_t* buffer,
                                          int32_t bufferSize, int32_t timeoutMs);

/** @} */

/** @addtogroup ext_queues
 * @{
 */

/**
 * @brief A descriptor that is readable exactly while records wait, for poll, epoll or select.
 *
 * The descriptor belongs to the library: a duplicate of the queue's own eventfd, made by the first
 * call (later calls give the same number) and closed by ZIRVOX_Queue_close(). The caller only watches
 * it and never reads it. Closing it anyway harms nothing: the library writes only into its own
 * eventfd, and at close it leaves the number alone once it refers to another file. In a child
 * after fork() the inherited copy is the parent's: close it, never read it.
 * @param queue Queue handle (CAN or DoCAN).
 * @return The descriptor, or -1 for an invalid or closed queue (or when no descriptor was left to make).
 */
ZIRVO_API int ZIRVOX_Queue_fd(void* queue);

/**
 * @brief The counters of a queue.
 * @param queue Queue handle (CAN or DoCAN).
 * @param stats Receives the counters.
 * @return 0, or -1 for an invalid or closed queue or a null @p stats.
 */
ZIRVO_API int32_t ZIRVOX_Queue_stats(void* queue, ZIRVOX_QueueStats* stats);

/**
 * @brief Stops and closes a queue; callable from any thread.
 *
 * Readers blocked in it return -1 at once; later calls with the handle return
 * -1 (the handle is retired, never reused).
 * @param queue Queue handle (CAN or DoCAN).
 * @return 0, or -1 for an invalid or already closed queue.
 */
ZIRVO_API int32_t ZIRVOX_Queue_close(void* queue);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZIRVO_EXT_H */
