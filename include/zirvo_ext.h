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
 * @defgroup ext_uds UDS (ISO 14229-1) diagnostic client over DoCAN
 * @brief Requests to an ECU over a DoCAN channel, with the standard's timing.
 *
 * A client runs over a DoCAN channel that the application built and set up
 * for both directions (ZIRVO_DOCAN_Channel_setup() with direction 3): the
 * channel's source is the request address, its destination the ECU's
 * response address. Every request waits for its transmission to end, then
 * for the answer to begin within P2 (a negative answer 0x78, response
 * pending, extends the wait to P2* as often as it comes; an answer that has
 * begun to arrive may take its transfer time, and a stalled one ends with
 * the transport's time-out). Each request comes back with
 * exactly one outcome (ZIRVOX_UDS_POSITIVE and the others below); its details
 * go to a ::ZIRVOX_UdsResult. While a session other than the default one
 * (0x01) is active, the client sends TesterPresent with the suppress bit
 * (3E 80) every tester-present period between requests. Requests of one
 * client are serialised; a client may be used from several threads.
 * The service functions return the outcome, or -1 when an argument is
 * invalid (the last error is then stored).
 * @{
 */

#define ZIRVOX_UDS_POSITIVE  0 /**< Outcome: a positive response (or, with the suppress bit, no negative one). */
#define ZIRVOX_UDS_NEGATIVE  1 /**< Outcome: a negative response; ZIRVOX_UdsResult::nrc holds its code. */
#define ZIRVOX_UDS_TIMEOUT   2 /**< Outcome: no response began within P2 (or P2* after response pending). */
#define ZIRVOX_UDS_TRANSPORT 3 /**< Outcome: the DoCAN transfer failed; ZIRVOX_UdsResult::transportError says why. */
#define ZIRVOX_UDS_WRONG_SID 4 /**< Outcome: a response that does not answer this request (another service identifier), or one too short for its service. */

#define ZIRVOX_UDS_SUPPRESS 0x80u /**< Suppress-positive-response bit of a subfunction byte. */

/* DTC status bits (ReadDTCInformation). */
#define ZIRVOX_DTC_TEST_FAILED               0x01u /**< DTC status bit 0: testFailed. */
#define ZIRVOX_DTC_TEST_FAILED_THIS_CYCLE    0x02u /**< DTC status bit 1: testFailedThisOperationCycle. */
#define ZIRVOX_DTC_PENDING                   0x04u /**< DTC status bit 2: pendingDTC. */
#define ZIRVOX_DTC_CONFIRMED                 0x08u /**< DTC status bit 3: confirmedDTC. */
#define ZIRVOX_DTC_NOT_COMPLETED_SINCE_CLEAR 0x10u /**< DTC status bit 4: testNotCompletedSinceLastClear. */
#define ZIRVOX_DTC_FAILED_SINCE_CLEAR        0x20u /**< DTC status bit 5: testFailedSinceLastClear. */
#define ZIRVOX_DTC_NOT_COMPLETED_THIS_CYCLE  0x40u /**< DTC status bit 6: testNotCompletedThisOperationCycle. */
#define ZIRVOX_DTC_WARNING_INDICATOR         0x80u /**< DTC status bit 7: warningIndicatorRequested. */

/** @brief The details of one request's outcome (24 bytes). */
typedef struct ZIRVOX_UdsResult {
    int32_t outcome;        /**< ZIRVOX_UDS_*: the same value the function returned. */
    int32_t transportError; /**< ZIRVOX_UDS_TRANSPORT: the DoCAN error of the failure record (ZIRVOX_DoCanRecord::error: 1 N_As/N_Ar, 2 N_Bs, 3 N_Cr, 4 wrong sequence number, 5 invalid flow status, 6 unexpected frame, 8 overflow, 9 aborted, -1 device lost); 0 otherwise. */
    uint32_t size;          /**< Bytes of the response (its SID included), also when the caller's buffer was smaller; 0 when none came. */
    uint32_t pending;       /**< How many response-pending (0x78) answers came before the outcome. */
    uint8_t sid;            /**< The request's service identifier. */
    uint8_t nrc;            /**< ZIRVOX_UDS_NEGATIVE: the negative response code; 0 otherwise. */
    uint8_t responseSid;    /**< First byte of the response (0x7F for a negative one); 0 when none came. */
    uint8_t reserved[5];    /**< 0. */
} ZIRVOX_UdsResult;

/** @brief One trouble code and its status byte (8 bytes). */
typedef struct ZIRVOX_UdsDtc {
    uint32_t code;       /**< The 3-byte DTC number (high byte first on the wire). */
    uint8_t status;      /**< Status bits, ZIRVOX_DTC_*. */
    uint8_t reserved[3]; /**< 0. */
} ZIRVOX_UdsDtc;

/** @brief One answer to a functional request (72 bytes). */
typedef struct ZIRVOX_UdsAnswer {
    int32_t outcome;  /**< ZIRVOX_UDS_POSITIVE, ZIRVOX_UDS_NEGATIVE or ZIRVOX_UDS_WRONG_SID. */
    uint16_t size;    /**< Bytes of the response (at most 64 are kept in @c data). */
    uint8_t nrc;      /**< ZIRVOX_UDS_NEGATIVE: the negative response code. */
    uint8_t listener; /**< 0: the client's own channel; n: the n-th channel given to ZIRVOX_UDS_Client_addListener(). */
    uint8_t data[64]; /**< The response's first bytes, its SID first. */
} ZIRVOX_UdsAnswer;

/**
 * @brief Computes a key from a seed (SecurityAccess); called on the thread of ZIRVOX_UDS_securityAccess().
 * @param context     The context given to ZIRVOX_UDS_securityAccess().
 * @param level       The requestSeed subfunction (odd).
 * @param seed        The seed the ECU sent.
 * @param seedSize    Its bytes.
 * @param key         Receives the key.
 * @param keyCapacity Room in @p key (256 bytes).
 * @param keySize     Receives the key's bytes.
 * @return 0 to send the key; anything else gives up (the function then returns -1).
 */
typedef int32_t (*ZIRVOX_UdsKeyCallback)(void* context, uint8_t level, const uint8_t* seed, uint32_t seedSize,
                                         uint8_t* key, uint32_t keyCapacity, uint32_t* keySize);

/**
 * @brief Reports the progress of a download; called on the thread of ZIRVOX_UDS_download().
 * @param context The context given to ZIRVOX_UDS_download().
 * @param done    Bytes the ECU has accepted so far.
 * @param total   Bytes of the whole download.
 */
typedef void (*ZIRVOX_UdsProgress)(void* context, uint32_t done, uint32_t total);

/**
 * @brief Opens a client on a DoCAN channel set up for both directions.
 *
 * The channel stays the application's: the client sends on it and reads its
 * outcomes through a DoCAN queue of its own. P2 starts at 50 ms, P2* at
 * 5000 ms, the tester-present period at 2000 ms.
 * @param channel The DoCAN channel (request address as source, response address as destination).
 * @return The client handle (close it with ZIRVOX_UDS_Client_close()), or NULL with the last error stored.
 */
ZIRVO_API void* ZIRVOX_UDS_Client_open(void* channel);

/**
 * @brief Closes a client: stops its tester present and closes its queues; the channels stay.
 * @param client Client handle.
 * @return 0, or -1 for an invalid handle.
 */
ZIRVO_API int32_t ZIRVOX_UDS_Client_close(void* client);

/**
 * @brief Sets P2 and P2* of the client (ZIRVOX_UDS_sessionControl() also takes them from the ECU's answer).
 * @param client   Client handle.
 * @param p2Ms     Wait for a response, 1 to 65535 ms.
 * @param p2StarMs Wait after a response-pending answer, 1 to 655350 ms.
 * @return 0, or -1 for an invalid handle or value.
 */
ZIRVO_API int32_t ZIRVOX_UDS_Client_setTiming(void* client, uint32_t p2Ms, uint32_t p2StarMs);

/**
 * @brief Reads P2 and P2* as the client uses them now.
 * @param client   Client handle.
 * @param p2Ms     Receives P2 in ms.
 * @param p2StarMs Receives P2* in ms.
 * @return 0, or -1 for an invalid handle or a null output.
 */
ZIRVO_API int32_t ZIRVOX_UDS_Client_timing(void* client, uint32_t* p2Ms, uint32_t* p2StarMs);

/**
 * @brief Sets the tester-present period.
 * @param client   Client handle.
 * @param periodMs 3E 80 is sent this often while a non-default session is active; 0 never.
 * @return 0, or -1 for an invalid handle.
 */
ZIRVO_API int32_t ZIRVOX_UDS_Client_setTesterPresent(void* client, uint32_t periodMs);

/**
 * @brief Gives the client a channel for functional requests.
 * @param client  Client handle.
 * @param channel A DoCAN channel set up to transmit (direction 1 or 3) with the functional address as source.
 * @return 0, or -1 for an invalid handle or channel.
 */
ZIRVO_API int32_t ZIRVOX_UDS_Client_setFunctional(void* client, void* channel);

/**
 * @brief Adds a channel on which answers of other ECUs to functional requests are collected.
 * @param client  Client handle.
 * @param channel A DoCAN channel set up to receive (direction 2 or 3) with that ECU's response address as destination.
 * @return The listener's number (1, 2, ...) as ZIRVOX_UdsAnswer::listener gives it, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_Client_addListener(void* client, void* channel);

/**
 * @brief Sends one physical request and waits for its outcome.
 *
 * When the request's second byte carries ZIRVOX_UDS_SUPPRESS and the service
 * has a subfunction, no positive answer is awaited: the outcome is
 * ZIRVOX_UDS_POSITIVE unless a negative answer comes within P2.
 * @param client   Client handle.
 * @param request  The request, its SID first.
 * @param size     Its bytes, 1 to 1048576.
 * @param response Receives the response (may be NULL when @p capacity is 0).
 * @param capacity Room in @p response; a longer response is cut (ZIRVOX_UdsResult::size tells its whole size).
 * @param result   Receives the details (may be NULL).
 * @return The outcome, ZIRVOX_UDS_*, or -1 for an invalid argument.
 */
ZIRVO_API int32_t ZIRVOX_UDS_request(void* client, const uint8_t* request, uint32_t size, uint8_t* response,
                                     uint32_t capacity, ZIRVOX_UdsResult* result);

/**
 * @brief Sends a request on the functional channel and collects every answer within P2.
 *
 * The request must fit one single frame. An answer of response pending
 * extends the collection to P2* (the pending answers themselves are not
 * listed).
 * @param client     Client handle (with a channel from ZIRVOX_UDS_Client_setFunctional()).
 * @param request    The request, its SID first.
 * @param size       Its bytes.
 * @param answers    Receives the answers in the order they came.
 * @param maxAnswers Room in @p answers.
 * @return The number of answers (0 when none came), or -1 for an invalid argument or a failed transmission.
 */
ZIRVO_API int32_t ZIRVOX_UDS_requestFunctional(void* client, const uint8_t* request, uint32_t size,
                                               ZIRVOX_UdsAnswer* answers, uint32_t maxAnswers);

/**
 * @brief DiagnosticSessionControl (0x10); a positive answer sets the client's P2 and P2* from the ECU's.
 * @param client  Client handle.
 * @param session The session (0x01 default, 0x02 programming, 0x03 extended, ...), ZIRVOX_UDS_SUPPRESS allowed.
 * @param result  Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_sessionControl(void* client, uint8_t session, ZIRVOX_UdsResult* result);

/**
 * @brief ECUReset (0x11); a positive answer puts the client back in the default session.
 * @param client    Client handle.
 * @param resetType 0x01 hard, 0x02 key off/on, 0x03 soft, ...; ZIRVOX_UDS_SUPPRESS allowed.
 * @param result    Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_ecuReset(void* client, uint8_t resetType, ZIRVOX_UdsResult* result);

/**
 * @brief SecurityAccess (0x27): asks for the seed of @p level, has the callback compute the key, sends it.
 *
 * A seed of only zero bytes means the level is already unlocked: the
 * callback is not called and the outcome is positive.
 * @param client  Client handle.
 * @param level   The requestSeed subfunction (odd, 0x01 to 0x41); the key goes with @p level + 1.
 * @param key     Computes the key.
 * @param context Handed to @p key.
 * @param result  Receives the details of the last request made (may be NULL).
 * @return The outcome of the seed request when it was not positive, else that of the key; -1 for an invalid argument or when the callback gave up.
 */
ZIRVO_API int32_t ZIRVOX_UDS_securityAccess(void* client, uint8_t level, ZIRVOX_UdsKeyCallback key, void* context,
                                            ZIRVOX_UdsResult* result);

/**
 * @brief TesterPresent (0x3E).
 * @param client   Client handle.
 * @param suppress 1 sends 3E 80 (no positive answer awaited), 0 sends 3E 00.
 * @param result   Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_testerPresent(void* client, int32_t suppress, ZIRVOX_UdsResult* result);

/**
 * @brief ReadDataByIdentifier (0x22) of one DID.
 * @param client   Client handle.
 * @param did      The data identifier.
 * @param value    Receives the value (without the DID).
 * @param capacity Room in @p value; a longer value is cut.
 * @param size     Receives the value's whole size (may be NULL).
 * @param result   Receives the details (may be NULL).
 * @return The outcome (ZIRVOX_UDS_WRONG_SID also when the answer names another DID), or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_readDid(void* client, uint16_t did, uint8_t* value, uint32_t capacity, uint32_t* size,
                                     ZIRVOX_UdsResult* result);

/**
 * @brief ReadDataByIdentifier (0x22) of several DIDs in one request.
 *
 * The answer's records (DID, then value, for each DID the ECU knows) are
 * handed over as they came; their split needs the values' lengths, which the
 * caller knows. The answer must begin with the first DID asked for.
 * @param client   Client handle.
 * @param dids     The data identifiers.
 * @param count    How many, 1 to 127.
 * @param records  Receives the records: the response without its SID.
 * @param capacity Room in @p records.
 * @param size     Receives the records' whole size (may be NULL).
 * @param result   Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_readDids(void* client, const uint16_t* dids, uint32_t count, uint8_t* records,
                                      uint32_t capacity, uint32_t* size, ZIRVOX_UdsResult* result);

/**
 * @brief WriteDataByIdentifier (0x2E).
 * @param client Client handle.
 * @param did    The data identifier.
 * @param data   The value.
 * @param size   Its bytes (1 or more).
 * @param result Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_writeDid(void* client, uint16_t did, const uint8_t* data, uint32_t size,
                                      ZIRVOX_UdsResult* result);

/**
 * @brief ReadDTCInformation 0x01: the number of DTCs whose status matches @p mask.
 * @param client       Client handle.
 * @param mask         Status mask.
 * @param count        Receives the number.
 * @param availability Receives the ECU's DTC status availability mask (may be NULL).
 * @param result       Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_readDtcCount(void* client, uint8_t mask, uint32_t* count, uint8_t* availability,
                                          ZIRVOX_UdsResult* result);

/**
 * @brief ReadDTCInformation 0x02 (DTCs whose status matches @p mask) or 0x0A (every supported DTC).
 * @param client       Client handle.
 * @param subfunction  0x02 or 0x0A.
 * @param mask         Status mask (0x02 only).
 * @param dtcs         Receives the DTCs.
 * @param max          Room in @p dtcs.
 * @param count        Receives the number of DTCs in the answer (also beyond @p max).
 * @param availability Receives the ECU's DTC status availability mask (may be NULL).
 * @param result       Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_readDtcs(void* client, uint8_t subfunction, uint8_t mask, ZIRVOX_UdsDtc* dtcs,
                                      uint32_t max, uint32_t* count, uint8_t* availability,
                                      ZIRVOX_UdsResult* result);

/**
 * @brief The name of a DTC status bit ("testFailed", ...).
 * @param bit 0 to 7.
 * @return The name, or "unknown"; never NULL.
 */
ZIRVO_API const char* ZIRVOX_UDS_dtcStatusName(int32_t bit);

/**
 * @brief ClearDiagnosticInformation (0x14).
 * @param client Client handle.
 * @param group  The DTC group, 0xFFFFFF for all.
 * @param result Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_clearDtcs(void* client, uint32_t group, ZIRVOX_UdsResult* result);

/**
 * @brief RoutineControl (0x31).
 * @param client   Client handle.
 * @param type     0x01 start, 0x02 stop, 0x03 request results; ZIRVOX_UDS_SUPPRESS allowed.
 * @param routine  The routine identifier.
 * @param data     Option record (may be NULL when @p size is 0).
 * @param size     Its bytes.
 * @param status   Receives the routine status record of the answer (may be NULL when @p capacity is 0).
 * @param capacity Room in @p status.
 * @param statusSize Receives the status record's whole size (may be NULL).
 * @param result   Receives the details (may be NULL).
 * @return The outcome (ZIRVOX_UDS_WRONG_SID also when the answer names another routine), or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_routineControl(void* client, uint8_t type, uint16_t routine, const uint8_t* data,
                                            uint32_t size, uint8_t* status, uint32_t capacity, uint32_t* statusSize,
                                            ZIRVOX_UdsResult* result);

/**
 * @brief CommunicationControl (0x28).
 * @param client        Client handle.
 * @param type          Control type (0x00 enable rx and tx ... 0x03 disable both); ZIRVOX_UDS_SUPPRESS allowed.
 * @param communication Communication type byte (0x01 normal, 0x02 network management, 0x03 both).
 * @param result        Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_communicationControl(void* client, uint8_t type, uint8_t communication,
                                                  ZIRVOX_UdsResult* result);

/**
 * @brief ControlDTCSetting (0x85).
 * @param client Client handle.
 * @param type   0x01 on, 0x02 off; ZIRVOX_UDS_SUPPRESS allowed.
 * @param result Receives the details (may be NULL).
 * @return The outcome, or -1.
 */
ZIRVO_API int32_t ZIRVOX_UDS_controlDtcSetting(void* client, uint8_t type, ZIRVOX_UdsResult* result);

/**
 * @brief A download in one call: RequestDownload (0x34), TransferData (0x36) blocks, RequestTransferExit (0x37).
 *
 * Blocks are as long as the ECU's maxNumberOfBlockLength allows (SID and
 * block sequence counter included); the counter runs 1, 2, ... 0xFF, 0x00,
 * 0x01, ... The address and size go as 4 bytes each, data format 0x00.
 * @param client   Client handle.
 * @param address  Memory address.
 * @param data     The bytes.
 * @param size     Their number, 1 or more.
 * @param progress Called after each accepted block (may be NULL).
 * @param context  Handed to @p progress.
 * @param result   Receives the details of the request that ended the download (may be NULL).
 * @return ZIRVOX_UDS_POSITIVE when the exit was accepted, else the outcome of the first request that was not positive; -1 for an invalid argument.
 */
ZIRVO_API int32_t ZIRVOX_UDS_download(void* client, uint32_t address, const uint8_t* data, uint32_t size,
                                      ZIRVOX_UdsProgress progress, void* context, ZIRVOX_UdsResult* result);

/**
 * @brief The name of a negative response code ("responsePending", ...), like ZIRVOX_errorName().
 * @param nrc The code (0x10 to 0xFF).
 * @return The name from the standard's table, "ISOSAERESRVD" for a reserved code, or "unknown"; never NULL.
 */
ZIRVO_API const char* ZIRVOX_UDS_nrcName(int32_t nrc);

/**
 * @brief One sentence on a negative response code.
 * @param nrc The code.
 * @return The text; never NULL.
 */
ZIRVO_API const char* ZIRVOX_UDS_nrcText(int32_t nrc);

/**
 * @brief The name of an outcome ("ZIRVOX_UDS_POSITIVE", ...).
 * @param outcome ZIRVOX_UDS_*.
 * @return The name, or "unknown"; never NULL.
 */
ZIRVO_API const char* ZIRVOX_UDS_outcomeName(int32_t outcome);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZIRVO_EXT_H */
