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
                                           event stream, which slows the service) instead of dropping. */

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
 * The caller never reads or closes it; it is valid until ZIRVOX_Queue_close().
 * @param queue Queue handle (CAN or DoCAN).
 * @return The descriptor, or -1 for an invalid or closed queue.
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

/**
 * @defgroup ext_conventions Conventions every application shares
 * @brief The pipe directory, the whole device list, naming a device, callback tokens.
 *
 * The rules the tool, the Python package and the examples follow, written
 * once in the library: where the library looks for the service, how a device
 * is named on a command line, how the device list is read whole while devices
 * come and go, and callback registrations that remove exactly themselves.
 * @{
 */

/**
 * @brief The directory in which the library looks for the service's pipes.
 *
 * ZIRVO_PIPE_DIR when set and not empty, else $XDG_RUNTIME_DIR/zirvo, else
 * /tmp/zirvo-UID; read from the environment at each call.
 * @param buffer Receives the path with its terminating NUL (may be NULL with *size 0).
 * @param size   In: capacity of @p buffer in bytes; out: the bytes the path takes, NUL included.
 * @return ZIRVO_OK; ZIRVO_ERR_BUFFER_TOO_SMALL when the path does not fit (*size tells what it
 *         needs); ZIRVO_ERR_PARAM for a null @p size. Stores no last error.
 */
ZIRVO_API int32_t ZIRVOX_getPipeDirectory(char* buffer, uint32_t* size);

/**
 * @brief Why no service answers, in a sentence for a person.
 *
 * Tells a service of another user at the master pipe (the library uses only
 * a service of the same user or root) from no service at all, and names the
 * pipe directory and what to do.
 * @param buffer Receives the text with its terminating NUL (may be NULL with *size 0).
 * @param size   In: capacity of @p buffer; out: the bytes the text takes, NUL included.
 * @return ZIRVO_OK, ZIRVO_ERR_BUFFER_TOO_SMALL, or ZIRVO_ERR_PARAM for a null @p size.
 */
ZIRVO_API int32_t ZIRVOX_describeNoService(char* buffer, uint32_t* size);

/**
 * @brief The service's whole device list, in its order, read again while it grows.
 *
 * A device that arrives between the count and the read makes the list grow;
 * the read is then tried again (up to 5 times) with the new count.
 * @param devices Receives an array the library allocated (NULL for an empty list); free it with
 *                ZIRVOX_freeDevices().
 * @param count   Receives the number of records.
 * @return ZIRVO_OK; ZIRVO_ERR_NO_SERVICE when no service answers; ZIRVO_ERR_COMM when the list
 *         kept changing; the list request's own failure otherwise; ZIRVO_ERR_PARAM for a null
 *         argument. Stores the last error.
 */
ZIRVO_API int32_t ZIRVOX_getDevices(ZIRVO_DeviceInfo** devices, uint32_t* count);

/**
 * @brief Frees an array from ZIRVOX_getDevices(); NULL is ignored.
 * @param devices The array.
 */
ZIRVO_API void ZIRVOX_freeDevices(ZIRVO_DeviceInfo* devices);

/**
 * @brief Finds a device by the name a person gives it, and opens it.
 *
 * Three forms: a list index ("0", "1": digits without a leading zero, up to
 * 6), a serial number ("000123"), or "PRODUCT/SERIAL". An index names the
 * device at that position of the list when there is one, else it is read as
 * a serial number; write PRODUCT/SERIAL to be explicit.
 * @param name        The name.
 * @param info        Receives the device's record (may be NULL).
 * @param index       Receives the device's position in the list (may be NULL).
 * @param message     Receives, on failure, the reason in a sentence (may be NULL with 0), for
 *                    instance "unknown device 'x' (devices: 0 = ZV-4100/000123)" or
 *                    "device '5' is ambiguous: write PRODUCT/SERIAL".
 * @param messageSize Capacity of @p message; a longer reason is cut (always NUL-terminated).
 * @return The device handle, or NULL with the last error stored: ZIRVO_ERR_PARAM for a malformed
 *         or ambiguous name (the caller's mistake), ZIRVO_ERR_NO_MORE_DEVICE for a name no device
 *         has, ZIRVO_ERR_NO_SERVICE when no service answers, or the failure of the requests.
 */
ZIRVO_API void* ZIRVOX_findDevice(const char* name, ZIRVO_DeviceInfo* info, uint32_t* index, char* message,
                                  uint32_t messageSize);

/**
 * @brief Registers a CAN callback and returns a token that removes exactly this registration.
 *
 * The callback gets the bus's events as from ZIRVO_CAN_registerCallback(),
 * in registration order with the other callbacks of the bus. Unlike
 * ZIRVO_CAN_deregisterCallback(), which removes the latest registration of a
 * function whatever its context, the token removes this one only.
 * ZIRVO_CAN_Bus_deactivate() with clearCallbacks removes it too, and so does
 * ZIRVO_CAN_deregisterCallback() of the same function when this is its latest
 * registration (the token is then spent).
 * @param bus      CAN bus handle.
 * @param callback The function.
 * @param context  Handed to each call.
 * @return The token (never 0), or 0 for a null bus or callback (last error stored).
 */
ZIRVO_API uint64_t ZIRVOX_CAN_addCallback(void* bus, ZIRVO_EventCallback callback, void* context);

/**
 * @brief Registers a DoCAN callback and returns its token; as ZIRVOX_CAN_addCallback().
 * @param bus      DoCAN bus handle.
 * @param callback The function.
 * @param context  Handed to each call.
 * @return The token (never 0), or 0 for a null bus or callback (last error stored).
 */
ZIRVO_API uint64_t ZIRVOX_DOCAN_addCallback(void* bus, ZIRVO_EventCallback callback, void* context);

/**
 * @brief Registers a callback for device arrivals and removals and returns its token.
 *
 * The callback gets the events ZIRVO_registerCallback() callbacks get.
 * @param callback The function.
 * @param context  Handed to each call.
 * @return The token (never 0), or 0 for a null callback (last error stored).
 */
ZIRVO_API uint64_t ZIRVOX_addDeviceCallback(ZIRVO_EventCallback callback, void* context);

/**
 * @brief Removes exactly the registration a token names.
 *
 * Called on another thread than the delivering one, it also waits for a
 * delivery in progress to end: once it returned the callback runs no more
 * and its context may be freed. From inside a callback it does not wait.
 * @param token A token from ZIRVOX_CAN_addCallback(), ZIRVOX_DOCAN_addCallback() or
 *              ZIRVOX_addDeviceCallback().
 * @return 0, or -1 for a token that is unknown or already removed.
 */
ZIRVO_API int32_t ZIRVOX_removeCallback(uint64_t token);

/** @} */

/**
 * @defgroup ext_follow A bus that follows its device
 * @brief A CAN queue named by product, serial and bus index that outlives service restarts and re-plugs.
 *
 * A followed bus is a CAN queue (read, poll, count and close it with the
 * queue functions) that the library keeps on the bus of a device named by
 * its product and serial number. When the device goes away (the service
 * stopped, or the device was removed, as a SocketCAN interface is when it is
 * deleted), the queue gets a ZIRVOX_KIND_DEVICE_LOST record. About twice a
 * second the library then looks for the device again by product and serial
 * number; once found (the service is back, or the device arrived again, maybe
 * at another list index and with new handles), the queue moves to the bus's
 * handle, the bus is activated again when ZIRVOX_FOLLOW_ACTIVATE asked for
 * that and the library had activated it, and the queue gets a
 * ZIRVOX_KIND_RECOVERED record whose flags say what happened. Frames sent
 * while the device was away are lost.
 * @{
 */

#define ZIRVOX_KIND_RECOVERED 7 /**< Record kind of a followed bus: the bus was found again; flags: ZIRVOX_RECOVERED_*. */

#define ZIRVOX_RECOVERED_ACTIVATED  0x01u /**< Recovered flag: the library activated the bus again. */
#define ZIRVOX_RECOVERED_NEW_HANDLE 0x02u /**< Recovered flag: the bus has a new handle (ZIRVOX_CAN_Follow_bus()). */
#define ZIRVOX_RECOVERED_INACTIVE   0x04u /**< Recovered flag: the bus was found inactive and left so. */

#define ZIRVOX_FOLLOW_ACTIVATE 0x1u /**< Follow flag: activate the bus when it is not active, again after each
                                          recovery, and deactivate it at close when the library activated it. */

/**
 * @brief Opens a queue on a bus that the library finds again after a service restart or a re-plug.
 *
 * With ZIRVOX_FOLLOW_ACTIVATE an inactive bus is activated at once (after the
 * queue is open, so that nothing is missed).
 * @param productNumber The device's product number.
 * @param serialNumber  The device's serial number.
 * @param busIndex      The CAN bus index on the device.
 * @param followFlags   ZIRVOX_FOLLOW_ACTIVATE or 0.
 * @param capacity      Records the queue holds; 0 means 65536.
 * @param queueFlags    ZIRVOX_QUEUE_* as for ZIRVOX_CAN_Queue_open().
 * @return The queue handle (close it with ZIRVOX_Queue_close(), which also deactivates a bus
 *         the library activated), or NULL with the last error stored: ZIRVO_ERR_PARAM for a
 *         null name, unknown flags or a capacity too large; ZIRVO_ERR_NO_MORE_DEVICE when no such
 *         device is listed now; ZIRVO_ERR_BUS_NULL for a bus index the device does not have;
 *         the activation's failure.
 */
ZIRVO_API void* ZIRVOX_CAN_Follow_open(const char* productNumber, const char* serialNumber, int32_t busIndex,
                                       uint32_t followFlags, uint32_t capacity, uint32_t queueFlags);

/**
 * @brief The bus handle a followed queue is on now.
 * @param queue A queue from ZIRVOX_CAN_Follow_open().
 * @return The CAN bus handle (it changes after a re-plug), or NULL for another or a closed queue.
 */
ZIRVO_API void* ZIRVOX_CAN_Follow_bus(void* queue);

/**
 * @brief Whether the library activated the followed bus (and will deactivate it at close).
 * @param queue A queue from ZIRVOX_CAN_Follow_open().
 * @return 1 activated by the library, 0 not, -1 for another or a closed queue.
 */
ZIRVO_API int32_t ZIRVOX_CAN_Follow_activatedHere(void* queue);

/** @} */

/**
 * @defgroup ext_send Sending with back-pressure
 * @{
 */

/**
 * @brief Sends a frame, waiting for room in the transmit queue.
 *
 * A full transmit queue (the bus is active and the wire is slower than the
 * sender) is back-pressure, not a failure: the send is tried again until
 * there is room or the time limit ran out. A bus that is not active or is
 * off fails at once, as ZIRVO_CAN_sendFrame() does.
 * @param bus       CAN bus handle.
 * @param frame     Frame handle.
 * @param timeoutMs Milliseconds to wait for room; below 0 without limit, 0 tries once.
 * @return ZIRVO_OK; ZIRVO_ERR_TIMEOUT when the transmit queue stayed full for the whole time
 *         (the last error says "transmit queue full"); otherwise what ZIRVO_CAN_sendFrame()
 *         returned.
 */
ZIRVO_API int32_t ZIRVOX_CAN_sendWaiting(void* bus, void* frame, int32_t timeoutMs);

/** @} */

/**
 * @defgroup ext_docan_open Opening a DoCAN channel
 * @brief A DoCAN channel on given addresses, on logical channels no other program holds.
 *
 * Logical channels belong to the device and are shared by every program
 * that uses it. ZIRVOX_DOCAN_openChannel() takes logical channels that are
 * free on the device and that no other program claimed: each claim is a lock
 * (flock) on a file per device and logical channel in the pipe directory,
 * taken before the device is asked and held while the channel is open, so
 * two programs never both win the same logical channel. The kernel drops the
 * lock of a program that ends, however it ends.
 * @{
 */

#define ZIRVOX_DOCAN_TRANSMIT 1u /**< Direction of ZIRVOX_DoCanSettings: send messages, take flow control. */
#define ZIRVOX_DOCAN_RECEIVE  2u /**< Direction of ZIRVOX_DoCanSettings: receive messages, send flow control. */
#define ZIRVOX_DOCAN_BOTH     3u /**< Direction of ZIRVOX_DoCanSettings: both, on two logical channels. */

/** @brief What a DoCAN channel is opened with (32 bytes). */
typedef struct ZIRVOX_DoCanSettings { /* 32 bytes */
    uint32_t source;                  /**< Our identifier: our data frames (transmit) or our flow control (receive). */
    uint32_t destination;             /**< The peer's identifier. */
    uint8_t sourceExtended;           /**< 1: @ref source is a 29-bit identifier. */
    uint8_t destinationExtended;      /**< 1: @ref destination is a 29-bit identifier. */
    uint8_t extendedAddressing;       /**< 1: an extension byte leads each frame's data. */
    uint8_t txExtension;              /**< The extension byte of our frames. */
    uint8_t rxExtension;              /**< The extension byte expected in the peer's frames. */
    uint8_t padding;                  /**< The padding byte of our frames (0xCC is the service's default). */
    uint8_t blockSize;                /**< Receive: BS of our flow control. */
    uint8_t stMin;                    /**< Receive: STmin of our flow control. */
    uint16_t txDl;                    /**< 8 classic frames, 12..64 CAN FD frames of up to that many bytes; 0 means 8. */
    uint16_t nAs;                     /**< Time-out in ms for a frame's acknowledge; 0 means 1000. */
    uint16_t nBs;                     /**< Time-out in ms for a flow control; 0 means 1000. */
    uint16_t nCr;                     /**< Time-out in ms for the next consecutive frame; 0 means 1000. */
    uint32_t direction;               /**< ZIRVOX_DOCAN_TRANSMIT, ZIRVOX_DOCAN_RECEIVE or ZIRVOX_DOCAN_BOTH. */
    uint32_t reserved;                /**< 0. */
} ZIRVOX_DoCanSettings;

/** @cond INTERNAL */
ZIRVO_STATIC_ASSERT(sizeof(ZIRVOX_DoCanSettings) == 32, "ZIRVOX_DoCanSettings must be 32 bytes");
/** @endcond */

/**
 * @brief Opens a DoCAN channel on free logical channels, set up with the given addresses.
 *
 * The DoCAN bus is activated when it is not. The channel is an ordinary
 * channel handle (send, queues, callbacks); close it with
 * ZIRVOX_DOCAN_closeChannel(), which releases its logical channels and claims.
 * @param bus      DoCAN bus handle.
 * @param settings The addresses and parameters.
 * @param message     Receives, on failure, the step that failed in a sentence (may be NULL with 0).
 * @param messageSize Capacity of @p message.
 * @return The channel handle, or NULL with the last error stored: ZIRVO_ERR_BUS_NULL for a null
 *         bus, ZIRVO_ERR_PARAM for invalid settings, ZIRVO_ERR_NO_LOGICAL_CHANNEL when no logical
 *         channel is free, or the failure of the step that failed.
 */
ZIRVO_API void* ZIRVOX_DOCAN_openChannel(void* bus, const ZIRVOX_DoCanSettings* settings, char* message,
                                         uint32_t messageSize);

/**
 * @brief The logical channel a channel from ZIRVOX_DOCAN_openChannel() transmits or receives on.
 * @param channel The channel.
 * @return Its index on the device (a channel of both directions: its transmitting one), or -1
 *         for a channel not opened so.
 */
ZIRVO_API int32_t ZIRVOX_DOCAN_logicalChannel(void* channel);

/**
 * @brief Releases a channel from ZIRVOX_DOCAN_openChannel() and its claims.
 *
 * When the device or its service went away, the claims are dropped all the
 * same.
 * @param channel The channel.
 * @return 0, or -1 for a channel not opened so (or closed already).
 */
ZIRVO_API int32_t ZIRVOX_DOCAN_closeChannel(void* channel);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZIRVO_EXT_H */
