/**
 * @file zirvo.h
 * @brief The zirvo C interface: result codes, records and the 151 functions.
 *
 * zirvo gives programs access to vehicle-bus interface devices (CAN / CAN FD,
 * DoCAN = ISO 15765-2, Ethernet and a proprietary bus) through velmorad, the
 * service that owns the devices. The library talks to the service over local
 * stream sockets in the pipe directory: `$ZIRVO_PIPE_DIR` when set and not
 * empty, else `$XDG_RUNTIME_DIR/zirvo`, else `/tmp/zirvo-<uid>`.
 *
 * The header compiles as C99 and as C++; link with `-lzirvo`
 * (`pkg-config zirvo`, or `find_package(zirvo)` and `zirvo::zirvo` in CMake).
 * The guide (docs/guide.md) walks through a program from the device list to
 * DoCAN messages. The functions are grouped by topic on the
 * <a href="modules.html">Modules</a> page, the best place to start; this page
 * lists every name of the header in one place.
 *
 * @par Handles
 * Devices, buses, DoCAN channels, frames and events are opaque `void*`
 * handles. Every function accepts null handles and pointers and reports them
 * (it never dereferences a null argument). Lifetimes:
 * - a device handle, and every bus handle of that device, stays valid until
 *   the library reconnects to the service (for instance after velmorad was
 *   restarted): the device list is then built anew and older handles must not
 *   be used any more. A device that is unplugged leaves the list, but its
 *   handle stays valid until such a reconnection;
 * - a DoCAN channel handle until ZIRVO_DOCAN_releaseChannel();
 * - a frame made by ZIRVO_CAN_Frame_new() or ZIRVO_CAN_Frame_newCopy() until
 *   ZIRVO_CAN_Frame_delete();
 * - an event, and the frame and bus state found in it, only while the
 *   callback that received it runs: copy what you need to keep
 *   (ZIRVO_CAN_Frame_newCopy(), ZIRVO_DOCAN_getEventData()).
 *
 * @anchor requests
 * @par Requests and time limits
 * Functions marked "Request" ask the service and block until it answers:
 * a device-level request waits up to 2 s for the answer (1 s more to connect
 * when the library is not connected yet), a bus request up to 2 x 500 ms.
 * All other functions work on the library's own state and return at once.
 * The first request connects to the service; there is no open or close call
 * for the library.
 *
 * @anchor last_error
 * @par The last error
 * Failures marked "stored" on a function's page are kept as the last
 * error. One process-wide pair of error code and text, read with
 * ZIRVO_getLastError() and ZIRVO_getLastErrorString(). The text is the
 * failing function's name followed by a reason, such as
 * "ZIRVO_CAN_sendFrame : frame is null". A successful call does not clear it,
 * except the CAN value functions, which store code 0 with " : ok". The
 * DoCAN, Ethernet and proprietary-bus functions never store it: their result
 * is the only report. Every thread shares the pair: with several threads
 * calling into the library, the most recent failure wins.
 *
 * @par Threads and callbacks
 * Every function may be called from any thread. Callbacks run on threads of
 * the library: device arrival and removal callbacks on the reader thread of
 * the service's events pipe, bus callbacks on the reader thread of that
 * device's events pipe, one event at a time in the order the service sent
 * them. A callback may call any function of this header (requests included),
 * but must not register or deregister callbacks of the bus it was called for,
 * and should return quickly: the events behind it wait until it returns.
 */
#ifndef ZIRVO_H
#define ZIRVO_H

#include <stdint.h>

/** @cond INTERNAL */
#if defined(_WIN32)
#  if defined(ZIRVO_BUILDING)
#    define ZIRVO_API __declspec(dllexport)
#  else
#    define ZIRVO_API __declspec(dllimport)
#  endif
#else
#  define ZIRVO_API __attribute__((visibility("default")))
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- codes */

/**
 * @defgroup codes Result codes
 * @brief Results of the functions and codes of the last error.
 *
 * Functions that return a code return ZIRVO_OK (0) on success. Codes 14 and
 * 17 to 254 never occur.
 * @{
 */
#define ZIRVO_OK                     0   /**< Success. */
#define ZIRVO_ERR_PARAM              1   /**< A required pointer or handle is null or an argument is invalid; also the service refusing a request as invalid. */
#define ZIRVO_ERR_BUFFER_TOO_SMALL   2   /**< The caller's buffer or list is too small; the needed size or count was written back where the function has a size argument. */
#define ZIRVO_ERR_TIMEOUT            3   /**< No usable answer within the time allowed; also more bytes asked of a CAN frame than it holds. */
#define ZIRVO_ERR_NOT_IMPLEMENTED    4   /**< The function is deprecated, reserved or not implemented; also the service not supporting a CAN or DoCAN request. */
#define ZIRVO_ERR_NO_MORE_DEVICE     5   /**< The device walk has no further device. */
#define ZIRVO_ERR_COMM               6   /**< The service's answer has the wrong command or size, or a status the library does not know. */
#define ZIRVO_ERR_NO_SERVICE         7   /**< No connection to the service could be made, or the answer did not belong to the request. */
#define ZIRVO_ERR_BUS_NULL           8   /**< A bus or channel handle is null. */
#define ZIRVO_ERR_CARD_STATUS        9   /**< The device refused a generic request (invalid parameter). */
#define ZIRVO_ERR_CHANNEL_NOT_SET    10  /**< The DoCAN channel has no logical channel for this side. */
#define ZIRVO_ERR_NO_LOGICAL_CHANNEL 11  /**< No free logical channel could be taken for a DoCAN channel. */
#define ZIRVO_ERR_SERVICE_OUTDATED   12  /**< The request needs a newer service (master protocol version 2). */
#define ZIRVO_ERR_BAD_RESPONSE       13  /**< The answer of a bus request could not be read. */
#define ZIRVO_ERR_BUS_STATUS_1       15  /**< The service answered a CAN or DoCAN request with status 1: the bus (or DoCAN logical channel) is not activated or not set up. */
#define ZIRVO_ERR_BUS_STATUS_4       16  /**< The service answered a CAN or DoCAN request with status 4: the bus is busy or off, or too much is queued. */
#define ZIRVO_ERR_NO_ANSWER          255 /**< A bus request got no answer within its time limit (or could not be built). */
/** @} */

/**
 * @defgroup co_subtypes Device event subtypes
 * @brief ZIRVO_EventInfo::subtype of a device event (kind 1).
 * @{
 */
#define ZIRVO_CO_ARRIVAL 1 /**< A device was plugged in; it is in the device list while the callbacks run. */
#define ZIRVO_CO_REMOVAL 2 /**< A device was unplugged; it leaves the device list after the callbacks. */
#define ZIRVO_CO_EVENT10 4 /**< A device-specific notice from the service; the device list does not change. */
/** @} */

/* --------------------------------------------------- named event values */

/** CAN event type (ZIRVO_CAN_typeEvent): the confirmation of a frame this bus sent. */
#define ZIRVO_CAN_EVENT_TX_CONFIRMATION 1
/** CAN event type: a frame received from the bus. */
#define ZIRVO_CAN_EVENT_RX 2
/** CAN event type: a bus error (ZIRVO_CAN_Event_busError holds one of ZIRVO_CAN_BUS_ERROR_*). */
#define ZIRVO_CAN_EVENT_BUS_ERROR 3
/** CAN event type: the controller changed its chip state (ZIRVO_CAN_Event_chipState). */
#define ZIRVO_CAN_EVENT_CHIP_STATE 4
/** CAN event type: chip state, bus load and bus error together. */
#define ZIRVO_CAN_EVENT_BUS_STATE 5

/** Chip state of a CAN event: error active. ZIRVO_CAN_Bus_state reports the states 0..2 plus one. */
#define ZIRVO_CAN_CHIP_ACTIVE 0
/** Chip state: error passive. */
#define ZIRVO_CAN_CHIP_PASSIVE 1
/** Chip state: bus off. */
#define ZIRVO_CAN_CHIP_BUS_OFF 2
/** Chip state: stopped (the bus was deactivated). */
#define ZIRVO_CAN_CHIP_STOPPED 3

/** Bus error of a CAN event: stuff error. */
#define ZIRVO_CAN_BUS_ERROR_STUFF 1
/** Bus error: form error. */
#define ZIRVO_CAN_BUS_ERROR_FORM 2
/** Bus error: no acknowledge. */
#define ZIRVO_CAN_BUS_ERROR_ACK 3
/** Bus error: a recessive bit was sent and a dominant one read back. */
#define ZIRVO_CAN_BUS_ERROR_BIT1 4
/** Bus error: a dominant bit was sent and a recessive one read back. */
#define ZIRVO_CAN_BUS_ERROR_BIT0 5
/** Bus error: CRC error. */
#define ZIRVO_CAN_BUS_ERROR_CRC 6

/** CAN bus mode (ZIRVO_CAN_Bus_setMode, ZIRVO_CAN_Bus_mode, bits of ZIRVO_CAN_Bus_supportedModes): normal. */
#define ZIRVO_CAN_MODE_NORMAL 1
/** CAN bus mode: listen-only (receives, never acknowledges, cannot send). */
#define ZIRVO_CAN_MODE_LISTEN_ONLY 2
/** CAN bus mode: loopback. */
#define ZIRVO_CAN_MODE_LOOPBACK 4

/** DoCAN event type (ZIRVO_DOCAN_typeEvent), transmitting side: the message went out whole. */
#define ZIRVO_DOCAN_EVENT_TX_COMPLETE 1
/** DoCAN event type, transmitting side: the first frame was sent. */
#define ZIRVO_DOCAN_EVENT_TX_FIRST_FRAME 2
/** DoCAN event type, transmitting side: a flow control frame was received. */
#define ZIRVO_DOCAN_EVENT_TX_FLOW_CONTROL 3
/** DoCAN event type, transmitting side: a consecutive frame (not the last) was sent. */
#define ZIRVO_DOCAN_EVENT_TX_CONSECUTIVE 4
/** DoCAN event type, transmitting side: the transfer failed (ZIRVO_DOCAN_ERROR_*). */
#define ZIRVO_DOCAN_EVENT_TX_ERROR 5
/** DoCAN event type, receiving side: a whole message was received. */
#define ZIRVO_DOCAN_EVENT_RX_COMPLETE 6
/** DoCAN event type, receiving side: a first frame was received. */
#define ZIRVO_DOCAN_EVENT_RX_FIRST_FRAME 7
/** DoCAN event type, receiving side: a flow control frame was sent. */
#define ZIRVO_DOCAN_EVENT_RX_FLOW_CONTROL 8
/** DoCAN event type, receiving side: a consecutive frame (not the last) was received. */
#define ZIRVO_DOCAN_EVENT_RX_CONSECUTIVE 9
/** DoCAN event type, receiving side: the transfer failed (ZIRVO_DOCAN_ERROR_*). */
#define ZIRVO_DOCAN_EVENT_RX_ERROR 10

/** DoCAN error code of a failed transfer: a frame was not confirmed in time (N_As / N_Ar). */
#define ZIRVO_DOCAN_ERROR_TIMEOUT_A 1
/** DoCAN error code: no flow control came in time (N_Bs). */
#define ZIRVO_DOCAN_ERROR_TIMEOUT_BS 2
/** DoCAN error code: no consecutive frame came in time (N_Cr). */
#define ZIRVO_DOCAN_ERROR_TIMEOUT_CR 3
/** DoCAN error code: a consecutive frame had the wrong sequence number. */
#define ZIRVO_DOCAN_ERROR_WRONG_SN 4
/** DoCAN error code: a flow control frame had an invalid flow status. */
#define ZIRVO_DOCAN_ERROR_INVALID_FS 5
/** DoCAN error code: a new message interrupted the one being received. */
#define ZIRVO_DOCAN_ERROR_UNEXPECTED 6
/** DoCAN error code: the receiver reported or sent flow control overflow. */
#define ZIRVO_DOCAN_ERROR_OVERFLOW 8
/** DoCAN error code: the transfer was aborted (channel released or set up again, channels cleared, DoCAN
    deactivated, or the CAN bus refused the frame). */
#define ZIRVO_DOCAN_ERROR_ABORTED 9

/* -------------------------------------------------------------- records */

/**
 * @defgroup records Records
 * @brief The records exchanged with the library; their sizes are part of the ABI.
 * @{
 */

/**
 * @brief A device as the service describes it (332 bytes).
 *
 * Filled by ZIRVO_getDeviceList(), ZIRVO_getFirstDevice(),
 * ZIRVO_getNextDevice() and ZIRVO_getDeviceInfo(). Each text field holds at
 * most 63 characters and a terminating NUL. The product and serial numbers
 * name the device: pass them to ZIRVO_getDeviceBySN() for its handle.
 */
typedef struct ZIRVO_DeviceInfo { /* 332 bytes */
    char text1[64];               /**< Description of the device (offset 0). */
    char productNumber[64];       /**< Product number (offset 64). */
    char serialNumber[64];        /**< Serial number (offset 128). */
    uint32_t number1;             /**< Device-specific number, as the service hands it out (offset 192). */
    uint32_t number2;             /**< Device-specific number, as the service hands it out (offset 196). */
    char text4[64];               /**< Device-specific text, such as a firmware version (offset 200). */
    int32_t byte1;                /**< Device-specific 8-bit value (offset 264). */
    char text5[64];               /**< Device-specific text (offset 268); empty with a version 1 service. */
} ZIRVO_DeviceInfo;

/**
 * @brief The common part of every event (24 bytes), copied out by ZIRVO_Event_getInfo().
 */
typedef struct ZIRVO_EventInfo { /* 24 bytes */
    int32_t kind;                /**< 1 device event, 3 CAN event, 4 DoCAN event (0 for DoCAN error events 5 and 10). */
    int32_t subtype;             /**< The event type within its kind: ZIRVO_CO_ARRIVAL..., CAN type 1 to 5, DoCAN type 1 to 10. */
    uint64_t timestamp;          /**< Microseconds since the service started (bus events; 32 bits with older devices, wrapping after about 71 minutes). */
    int32_t value;               /**< 1 for most events; 0 for CAN bus-error events. */
    int32_t reserved;            /**< Always 0. */
} ZIRVO_EventInfo;

/**
 * @brief A CAN identifier (8 bytes).
 */
typedef struct ZIRVO_CAN_Id { /* 8 bytes */
    uint32_t isExtendedId;    /**< 0: standard 11-bit identifier; any other value: extended 29-bit identifier. */
    uint32_t id;              /**< The identifier, in the low 29 bits. */
} ZIRVO_CAN_Id;

/**
 * @brief The state of a CAN bus as reported in CAN events of types 3 to 5 (4 bytes).
 *
 * Read it with ZIRVO_CAN_Event_chipState(), ZIRVO_CAN_Event_busLoad() and
 * ZIRVO_CAN_Event_busError() from the address ZIRVO_CAN_getEventBusInfo()
 * returns; it lives inside the event.
 */
typedef struct ZIRVO_CAN_BusState { /* 4 bytes */
    uint8_t chipState;              /**< 0 error active, 1 error passive, 2 bus off, 3 stopped (deactivated). */
    uint8_t busLoad;                /**< Share of the last second the wire carried frames, in percent. */
    uint16_t busError;              /**< Last bus error: 0 none, 1 stuff, 2 form, 3 acknowledge, 4 bit 1, 5 bit 0, 6 CRC. */
} ZIRVO_CAN_BusState;

/**
 * @brief A DoCAN address (8 bytes, the layout of ZIRVO_CAN_Id).
 */
typedef struct DoCanAddress { /* 8 bytes, same layout as ZIRVO_CAN_Id */
    uint32_t isExtendedId;    /**< 1: 29-bit CAN identifier; any other value: 11-bit identifier. */
    uint32_t id;              /**< The CAN identifier (low 29 bits, or low 11 bits for an 11-bit address). */
} DoCanAddress;

/**
 * @brief An event callback.
 *
 * Runs on a thread of the library (see "Threads and callbacks" above) with
 * the event and the context pointer given at registration. The event is
 * valid only until the callback returns.
 *
 * @param event   The event: read it with ZIRVO_Event_getInfo() and the accessors of its kind.
 * @param context The pointer given to the register function, untouched.
 */
typedef void (*ZIRVO_EventCallback)(void* event, void* context);

/** @} */

/** @cond INTERNAL */
#if defined(__cplusplus)
#  define ZIRVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ZIRVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: a negative array size stops the build when the condition fails. */
#  define ZIRVO_STATIC_ASSERT_JOIN2(a, b) a##b
#  define ZIRVO_STATIC_ASSERT_JOIN(a, b)  ZIRVO_STATIC_ASSERT_JOIN2(a, b)
#  define ZIRVO_STATIC_ASSERT(cond, msg) \
    typedef char ZIRVO_STATIC_ASSERT_JOIN(zirvo_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_DeviceInfo) == 332, "ZIRVO_DeviceInfo must be 332 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_EventInfo) == 24, "ZIRVO_EventInfo must be 24 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_CAN_Id) == 8, "ZIRVO_CAN_Id must be 8 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_CAN_BusState) == 4, "ZIRVO_CAN_BusState must be 4 bytes");
ZIRVO_STATIC_ASSERT(sizeof(DoCanAddress) == 8, "DoCanAddress must be 8 bytes");
/** @endcond */

/* ------------------------- library, error state, devices, global events */

/**
 * @defgroup library Library, versions and last error
 * @brief Versions of the library and of the service, the last error.
 * @{
 */

/**
 * @brief The library's version as a number.
 * @return 0x01060B00 for 1.6.11: major, minor and patch in the three top bytes, low byte 0.
 */
ZIRVO_API uint32_t ZIRVO_getVersion(void); /* 0x01060B00 */

/**
 * @brief The library's version as text.
 * @return The constant text "1.6.11" (never freed).
 */
ZIRVO_API const char* ZIRVO_getVersionString(void); /* "1.6.11" */

/**
 * @brief The code of the last error stored by any thread.
 * @return The stored code (one of @ref codes), 0 before any failure.
 */
ZIRVO_API int32_t ZIRVO_getLastError(void);

/**
 * @brief The text of the last error stored by any thread.
 * @return The text, such as "ZirvoCore::getDeviceCount : no connection to service.", or "" before
 *         any failure. It stays readable until the next error is stored (by any thread).
 */
ZIRVO_API const char* ZIRVO_getLastErrorString(void);

/**
 * @brief Kept for compatibility.
 * @return Always NULL; use ZIRVO_getLastErrorString().
 */
ZIRVO_API const char* ZIRVO_getErrorString(void); /* always NULL */

/**
 * @brief Whether the service can be reached. Request (connects when not connected).
 * @return 1 when the library is connected to the service, else 0. Stores no last error.
 */
ZIRVO_API int32_t ZIRVO_isServiceRunning(void);

/**
 * @brief The service's version number. Request.
 * @return The version the service reports (velmorad: 0x01000000 unless configured), or -1 when
 *         there is no connection (last error ZIRVO_ERR_NO_SERVICE) or the answer is malformed
 *         (last error ZIRVO_ERR_COMM).
 */
ZIRVO_API int32_t ZIRVO_getVelmoraVersion(void);

/** @} */

/**
 * @defgroup devices Devices
 * @brief Listing devices, finding a device's handle, device information.
 *
 * The library keeps a list of the service's devices. It is built when the
 * library connects to the service and follows arrivals and removals (see
 * @ref events); it is never filled by the application.
 * @{
 */

/**
 * @brief Asks the service to refresh its device list. Request.
 *
 * The library's own list does not change: it follows arrivals and removals.
 * @return ZIRVO_OK; ZIRVO_ERR_COMM for a malformed answer; ZIRVO_ERR_NO_SERVICE without
 *         connection. Failures are stored as the last error.
 */
ZIRVO_API int32_t ZIRVO_refreshDeviceList(void);

/**
 * @brief The number of plugged devices. Request.
 * @return The count; 0x7FFFFFFF when the service cannot be reached (last error
 *         ZIRVO_ERR_NO_SERVICE); -1 or -2 for a malformed answer (nothing stored).
 */
ZIRVO_API int32_t ZIRVO_getDeviceCount(void);

/**
 * @brief Copies the service's device list. Request.
 *
 * Call it first with a null @p list to learn the count, then with an array of
 * that many records.
 * @param list  Array of @p *count records to fill, or NULL to ask for the count.
 * @param count In: the capacity of @p list. Out: the number of devices, written only when the
 *              result is ZIRVO_ERR_BUFFER_TOO_SMALL (on success it is left as given).
 * @retval ZIRVO_OK                   The records were filled.
 * @retval ZIRVO_ERR_PARAM            @p count is NULL.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL @p list is NULL or too small; @p *count holds the number of devices.
 * @retval ZIRVO_ERR_NO_SERVICE       No connection (stored as the last error; the others are not).
 */
ZIRVO_API int32_t ZIRVO_getDeviceList(ZIRVO_DeviceInfo* list, uint32_t* count);

/**
 * @brief Starts a walk of the library's device list and gives its first device. Request.
 * @param info Record to fill.
 * @retval ZIRVO_OK               @p info describes the first device.
 * @retval ZIRVO_ERR_PARAM        @p info is NULL (stored).
 * @retval ZIRVO_ERR_NO_MORE_DEVICE The list is empty (nothing stored); @p info then starts its
 *                                text fields with '0' and has its numbers set to 0.
 * @retval ZIRVO_ERR_NO_SERVICE   No connection (stored).
 */
ZIRVO_API int32_t ZIRVO_getFirstDevice(ZIRVO_DeviceInfo* info);

/**
 * @brief The next device of the walk started by ZIRVO_getFirstDevice().
 *
 * Makes no request. Called before any ZIRVO_getFirstDevice() it gives the first device.
 * @param info Record to fill.
 * @retval ZIRVO_OK                 @p info describes the next device.
 * @retval ZIRVO_ERR_PARAM          @p info is NULL (stored).
 * @retval ZIRVO_ERR_NO_MORE_DEVICE The walk is over (stored); @p info starts its text fields with
 *                                  '0' and has its numbers set to 0. Later calls keep returning it
 *                                  until ZIRVO_getFirstDevice() starts a new walk.
 */
ZIRVO_API int32_t ZIRVO_getNextDevice(ZIRVO_DeviceInfo* info);

/**
 * @brief Describes a device. Makes no request.
 * @param device Device handle.
 * @param info   Record to fill.
 * @retval ZIRVO_OK        @p info was filled.
 * @retval ZIRVO_ERR_PARAM @p device or @p info is NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_getDeviceInfo(void* device, ZIRVO_DeviceInfo* info);

/**
 * @brief The handle of the device with this product and serial number. Request.
 * @param productNumber Product number, as in ZIRVO_DeviceInfo::productNumber.
 * @param serialNumber  Serial number, as in ZIRVO_DeviceInfo::serialNumber.
 * @return The device handle (owned by the library, see "Handles"), or NULL: for a null argument
 *         (ZIRVO_ERR_PARAM stored), without connection (ZIRVO_ERR_NO_SERVICE stored), or when the
 *         service knows no such device (nothing stored).
 */
ZIRVO_API void* ZIRVO_getDeviceBySN(const char* productNumber, const char* serialNumber);

/**
 * @brief The handle of the device with this hardware identifier. Request.
 * @param hardwareId The device's hardware identifier.
 * @return The device handle, or NULL: for a null argument (ZIRVO_ERR_PARAM stored), without
 *         connection (ZIRVO_ERR_NO_SERVICE stored), with a service of master protocol version 1
 *         (ZIRVO_ERR_SERVICE_OUTDATED stored), or when no device has that identifier (nothing stored).
 */
ZIRVO_API void* ZIRVO_getDeviceByHardID(const char* hardwareId);

/**
 * @brief The USB identification of a device. Request.
 * @param device Device handle.
 * @param value1 Receives the vendor id.
 * @param value2 Receives the product id.
 * @param value3 Receives the revision.
 * @retval ZIRVO_OK             The three values were written.
 * @retval ZIRVO_ERR_PARAM      @p device is NULL (stored).
 * @retval ZIRVO_ERR_COMM       Malformed answer (nothing stored).
 * @retval ZIRVO_ERR_NO_SERVICE No connection (stored).
 */
ZIRVO_API int32_t ZIRVO_Device_getUsbInfo(void* device, uint16_t* value1, uint16_t* value2, uint16_t* value3);

/**
 * @brief The friendly name of a device. Request, repeated while the name is empty.
 *
 * The service is asked again at once while it answers an empty name, up to
 * ceil(@p timeoutMs / 50) times (once for 0). Every failure is stored as the last error.
 * @param device    Device handle.
 * @param name      Buffer for the name and its NUL, or NULL to ask for the size.
 * @param size      In: the capacity of @p name. Out: the needed size (characters + NUL), written
 *                  only when the result is ZIRVO_ERR_BUFFER_TOO_SMALL.
 * @param timeoutMs Bounds the number of attempts, see above.
 * @retval ZIRVO_OK                   The name was copied.
 * @retval ZIRVO_ERR_PARAM            @p size or @p device is NULL.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL @p name is NULL or too small; @p *size holds the size needed.
 * @retval ZIRVO_ERR_TIMEOUT          The name stayed empty.
 * @retval ZIRVO_ERR_NO_SERVICE       No connection.
 */
ZIRVO_API int32_t ZIRVO_Device_getFriendlyNameEthCard(void* device, char* name, int16_t* size, uint32_t timeoutMs);

/**
 * @brief Reserved for Ethernet devices. Makes no request.
 * @param device Device handle.
 * @param info   Not read.
 * @return ZIRVO_ERR_NOT_IMPLEMENTED for any device, ZIRVO_ERR_PARAM for a null one; both stored.
 */
ZIRVO_API int32_t ZIRVO_Device_getEthInfo(void* device, void* info);

/**
 * @brief Kept for compatibility: devices belong to the library and are not deleted.
 *
 * Stores ZIRVO_ERR_NOT_IMPLEMENTED ("... : deprecated") as the last error and does nothing else.
 * @param device Not read.
 */
ZIRVO_API void ZIRVO_Device_delete(void* device);

/**
 * @brief Kept for compatibility.
 * @param device Not read.
 * @return Always 0. Stores nothing.
 */
ZIRVO_API int32_t ZIRVO_Device_getConnectionMode(void* device);

/**
 * @brief Kept for compatibility: the library opens every device it lists.
 * @param device Not read.
 * @return Always 1. Stores nothing.
 */
ZIRVO_API int32_t ZIRVO_openDevice(void* device);

/**
 * @brief Kept for compatibility: devices stay open while they are listed.
 * @param device Not read.
 * @return Always 1. Stores nothing.
 */
ZIRVO_API int32_t ZIRVO_closeDevice(void* device);

/** @} */

/**
 * @defgroup events Device events and global callbacks
 * @brief Arrivals and removals of devices; reading any event's common part.
 *
 * Global callbacks run on the reader thread of the service's events pipe,
 * one event at a time. On an arrival the device is already in the device
 * list; on a removal it leaves the list after the callbacks returned.
 * @{
 */

/**
 * @brief Registers a callback for device events (kind 1).
 *
 * The same function may be registered several times, with different
 * contexts; each registration is called, in registration order.
 * @param callback The function; NULL registers nothing.
 * @param context  Handed to every call, untouched.
 * @return Always ZIRVO_OK.
 */
ZIRVO_API int32_t ZIRVO_registerCallback(ZIRVO_EventCallback callback, void* context);

/**
 * @brief Removes the most recent registration of a device event callback, whatever its context.
 * @param callback The function.
 * @return Always ZIRVO_OK, also when it was not registered.
 */
ZIRVO_API int32_t ZIRVO_deregisterCallback(ZIRVO_EventCallback callback);

/**
 * @brief Copies the common part of any event (device, CAN or DoCAN).
 * @param event The event a callback received.
 * @param info  Record to fill.
 * @retval ZIRVO_OK        @p info was filled.
 * @retval ZIRVO_ERR_PARAM @p info or @p event is NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_Event_getInfo(void* event, ZIRVO_EventInfo* info);

/**
 * @brief The product and serial number of a device event (kind 1 only).
 * @param event         A device event.
 * @param productNumber Buffer of 64 bytes; receives at most 63 characters and a NUL.
 * @param serialNumber  Buffer of 64 bytes; receives at most 63 characters and a NUL.
 * @retval ZIRVO_OK        Both were copied.
 * @retval ZIRVO_ERR_PARAM An argument is NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_Event_GetData(void* event, char* productNumber, char* serialNumber);

/** @} */

/* ------------------------------------------------------------------ CAN */

/**
 * @defgroup can CAN buses
 * @brief Finding, configuring and activating CAN / CAN FD buses, sending frames, callbacks.
 *
 * Bus handles come from ZIRVO_CAN_getBusByHardwareId() and live as long as
 * their device handle. The library keeps no copy of a bus's settings: every
 * setter sends the value to the service and every getter asks it again.
 *
 * Two conventions for the last error:
 * - code functions (they return a result code) store it only for a null
 *   handle (ZIRVO_ERR_BUS_NULL, or ZIRVO_ERR_PARAM for a null frame); a
 *   failure reported by the service is only returned;
 * - value functions (they return a value) store code 0 with " : ok" once the
 *   handle is valid and return 0 when the request fails.
 *
 * Failure codes of requests: ZIRVO_ERR_BUS_STATUS_1 (bus not activated),
 * ZIRVO_ERR_PARAM (value refused), ZIRVO_ERR_NOT_IMPLEMENTED (not supported),
 * ZIRVO_ERR_BUS_STATUS_4 (bus off or busy), ZIRVO_ERR_NO_ANSWER (no answer in
 * time), ZIRVO_ERR_NO_SERVICE, ZIRVO_ERR_COMM, ZIRVO_ERR_BAD_RESPONSE.
 * @{
 */

/**
 * @brief The number of CAN buses of a device. Makes no request.
 * @param device Device handle.
 * @return The count (value function), or -1 for a null device (ZIRVO_ERR_PARAM stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_getBusCount(void* device);

/**
 * @brief The CAN bus of a device with this index. Makes no request.
 * @param device Device handle.
 * @param id     Bus index, from 0 to ZIRVO_CAN_getBusCount() - 1.
 * @return The bus handle (value function), or NULL when the device has no such bus, or for a
 *         null device (ZIRVO_ERR_PARAM stored).
 */
ZIRVO_API void* ZIRVO_CAN_getBusByHardwareId(void* device, int32_t id);

/**
 * @brief The index of a CAN bus within its device. Makes no request.
 * @param bus Bus handle.
 * @return The index 0 to 255 (value function), or -1 for a null bus (ZIRVO_ERR_PARAM stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_getBusIndex(void* bus);

/**
 * @brief Activates a bus: it takes part in the traffic of its wire. Request.
 *
 * The filters added with ZIRVO_CAN_Bus_addFilter() are announced first.
 * Activation raises a bus-state event (type 5).
 * @param bus Bus handle.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_activate(void* bus);

/**
 * @brief Deactivates a bus. Request.
 *
 * Its periodic messages stop. Deactivation raises a bus-state event (type 5, chip state 3).
 * @param bus            Bus handle.
 * @param clearCallbacks 1 removes every CAN callback of the bus first; any other value keeps them.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_deactivate(void* bus, int32_t clearCallbacks);

/**
 * @brief Whether a bus is activated. Request.
 * @param bus Bus handle.
 * @return 1 or 0 (value function; 0 also when the request fails or the bus is null).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_isActivated(void* bus);

/**
 * @brief The controller state of an activated bus. Request.
 * @param bus Bus handle.
 * @return 1 error active, 2 error passive, 3 bus off; 0 when the request fails (for instance
 *         on an inactive bus) or the bus is null (value function).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_state(void* bus);

/**
 * @brief Asks a bus-off controller to recover (bus on). Request.
 * @param bus Bus handle.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_BusOn(void* bus);

/**
 * @brief Sets the nominal bit rate. Request.
 *
 * The bit timing is derived from it (see ZIRVO_CAN_Bus_speedExpert()).
 * @param bus   Bus handle.
 * @param speed Bit rate in bit/s (velmorad: 1 to 1000000).
 * @return ZIRVO_OK, a request failure code (ZIRVO_ERR_PARAM for a refused rate), or
 *         ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setSpeed(void* bus, uint32_t speed);

/**
 * @brief The nominal bit rate. Request.
 * @param bus Bus handle.
 * @return The rate in bit/s, or 0 (value function).
 */
ZIRVO_API uint32_t ZIRVO_CAN_Bus_speed(void* bus);

/**
 * @brief Sets the CAN FD data-phase bit rate. Request.
 * @param bus       Bus handle.
 * @param dataSpeed Bit rate in bit/s (velmorad: 1 to 8000000).
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setDataSpeed(void* bus, uint32_t dataSpeed);

/**
 * @brief The CAN FD data-phase bit rate. Request.
 * @param bus Bus handle.
 * @return The rate in bit/s, or 0 (value function).
 */
ZIRVO_API uint32_t ZIRVO_CAN_Bus_dataSpeed(void* bus);

/**
 * @brief Sets the nominal bit timing directly. Request.
 *
 * The rate becomes clock / (prescaler x (1 + segment 1 + segment 2)). The low 16 bits of each value are sent.
 * @param bus Bus handle.
 * @param t1  Prescaler.
 * @param t2  Time segment 1.
 * @param t3  Time segment 2.
 * @param t4  Synchronisation jump width.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4);

/**
 * @brief The nominal bit timing. Request.
 * @param bus Bus handle.
 * @param t1  Receives the prescaler.
 * @param t2  Receives time segment 1.
 * @param t3  Receives time segment 2.
 * @param t4  Receives the synchronisation jump width.
 * @return ZIRVO_OK (outputs written only then), a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_speedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);

/**
 * @brief Sets the CAN FD data-phase bit timing directly. Request.
 * @param bus Bus handle.
 * @param t1  Prescaler.
 * @param t2  Time segment 1.
 * @param t3  Time segment 2.
 * @param t4  Synchronisation jump width.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setDataSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4);

/**
 * @brief The CAN FD data-phase bit timing. Request.
 * @param bus Bus handle.
 * @param t1  Receives the prescaler.
 * @param t2  Receives time segment 1.
 * @param t3  Receives time segment 2.
 * @param t4  Receives the synchronisation jump width.
 * @return ZIRVO_OK (outputs written only then), a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_dataSpeedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);

/**
 * @brief The limits of the nominal bit timing. Request.
 *
 * Each pair holds the minimum at index 0 and the maximum at index 1.
 * @param bus    Bus handle.
 * @param limit  Receives the highest bit rate.
 * @param first  Receives the range of the prescaler.
 * @param second Receives the range of time segment 1.
 * @param third  Receives the range of time segment 2.
 * @param fourth Receives the range of the synchronisation jump width.
 * @return ZIRVO_OK (outputs written only then), a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_speedLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2], uint16_t third[2], uint16_t fourth[2]);

/**
 * @brief The limits of the CAN FD data-phase bit timing. Request.
 * @param bus    Bus handle.
 * @param limit  Receives the highest data bit rate.
 * @param first  Receives the range of the prescaler.
 * @param second Receives the range of time segment 1.
 * @param third  Receives the range of time segment 2.
 * @param fourth Receives the range of the synchronisation jump width.
 * @return ZIRVO_OK (outputs written only then), a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_speedDataLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2], uint16_t third[2], uint16_t fourth[2]);

/**
 * @brief Sets the controller clock. Request.
 * @param bus   Bus handle.
 * @param clock Clock in Hz, one of ZIRVO_CAN_Bus_supportedClock().
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setClock(void* bus, uint32_t clock);

/**
 * @brief The controller clock. Request.
 * @param bus Bus handle.
 * @return The clock in Hz, or 0 (value function).
 */
ZIRVO_API uint32_t ZIRVO_CAN_Bus_clock(void* bus);

/**
 * @brief The clocks a bus supports. Request.
 * @param bus    Bus handle.
 * @param values Array of @p *count entries to fill, or NULL (with enough capacity: only the count).
 * @param count  In: capacity of @p values. Out: the number of clocks.
 * @retval ZIRVO_OK                   Done.
 * @retval ZIRVO_ERR_PARAM            @p count is NULL.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL The capacity is below the number of clocks (now in @p *count).
 * @retval ZIRVO_ERR_BUS_NULL         @p bus is NULL (stored). Other request failure codes may occur.
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedClock(void* bus, uint32_t* values, uint32_t* count);

/**
 * @brief Sets the bus termination. Request.
 * @param bus         Bus handle.
 * @param termination One of ZIRVO_CAN_Bus_supportedTermination() (velmorad: 0 off, 120 ohm).
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setTermination(void* bus, uint32_t termination);

/**
 * @brief The bus termination. Request.
 * @param bus         Bus handle.
 * @param termination Receives the termination (written only on success).
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_getTermination(void* bus, uint32_t* termination);

/**
 * @brief The terminations a bus supports. Request.
 * @param bus    Bus handle.
 * @param values Array of @p *count entries to fill, or NULL to learn the count.
 * @param count  In: capacity of @p values. Out: the number of terminations.
 * @retval ZIRVO_OK                   Done.
 * @retval ZIRVO_ERR_PARAM            @p count is NULL.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL The capacity is below the number of terminations (now in @p *count).
 * @retval ZIRVO_ERR_BUS_NULL         @p bus is NULL (stored). Other request failure codes may occur.
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedTermination(void* bus, uint32_t* values, uint32_t* count);

/**
 * @brief Adds an acceptance filter in the next free slot of its identifier kind. Request.
 *
 * The filters of each kind are put in force at the next ZIRVO_CAN_Bus_activate().
 * A frame is taken when no inverted filter of its kind matches and, if that kind
 * has accepting filters, one of them matches.
 * @param bus        Bus handle.
 * @param idKind     0 standard identifiers, 1 extended identifiers.
 * @param filterType 0 code and mask (`(id ^ code) & mask == 0`), 1 range (`code <= id <= mask`),
 *                   2 either of two identifiers (`code` or `mask`), 3 one identifier (`code`).
 * @param filterFlag 1 inverts the filter (it rejects what it matches); any other value accepts.
 * @param code       Identifier or code, as the type says.
 * @param mask       Mask or second identifier, as the type says.
 * @return ZIRVO_OK even when the service refuses the filter (the slot is used anyway), or
 *         ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_addFilter(void* bus, int32_t idKind, int32_t filterType, int32_t filterFlag, int32_t code, int32_t mask);

/**
 * @brief Removes every filter added with ZIRVO_CAN_Bus_addFilter(). Request per identifier kind used.
 * @param bus Bus handle.
 * @return ZIRVO_OK, the first request failure code (the filters are forgotten anyway), or
 *         ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_clearFilters(void* bus);

/**
 * @brief The number of filter slots in force for an identifier kind. Request.
 * @param bus    Bus handle.
 * @param idKind 1 extended identifiers; any other value standard identifiers.
 * @param count  Receives the count (written only on success).
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_filtersCount(void* bus, int32_t idKind, uint16_t* count);

/**
 * @brief The filters a bus supports. Request.
 * @param bus        Bus handle.
 * @param filterWord Receives the filter types supported, one bit per type (bit 0 = type 0).
 * @param entries    Array of @p *count pairs (identifier kind, number of slots), or NULL to learn the count.
 * @param count      In: capacity of @p entries in pairs. Out: the number of pairs.
 * @retval ZIRVO_OK                   Done.
 * @retval ZIRVO_ERR_PARAM            @p count is NULL.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL The capacity is below the number of pairs (now in @p *count).
 * @retval ZIRVO_ERR_BUS_NULL         @p bus is NULL (stored). Other request failure codes may occur.
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedFilters(void* bus, uint16_t* filterWord, uint16_t* entries /* count pairs */, uint32_t* count);

/**
 * @brief Rejects frames of some identifier kinds unless a filter accepts them. Request.
 * @param bus        Bus handle.
 * @param rejectType 0 standard and extended, 1 standard, 2 extended identifiers; any other value
 *                   rejects nothing.
 * @param rejectFlag 1 applies to CAN FD frames as well as classic frames; any other value to
 *                   classic frames only.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_reject(void* bus, int32_t rejectType, int32_t rejectFlag);

/**
 * @brief Whether the bus acknowledges frames of other nodes. Request.
 * @param bus     Bus handle.
 * @param enabled 1 acknowledges; any other value does not.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setAckEnabled(void* bus, int32_t enabled);

/**
 * @brief Whether the bus acknowledges frames of other nodes. Request.
 * @param bus Bus handle.
 * @return 1 or 0 (value function; 0 also on failure).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_ackEnabled(void* bus);

/**
 * @brief The modes a bus supports. Request.
 * @param bus Bus handle.
 * @return One bit per mode: 1 normal, 2 listen-only, 4 loopback; 0 on failure (value function).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_supportedModes(void* bus);

/**
 * @brief Sets the bus mode. Request.
 *
 * Stores " : ok" as the last error before the request, also when the mode is refused.
 * @param bus  Bus handle.
 * @param mode 1 normal, 2 listen-only (receives, never acknowledges, cannot send), 4 loopback
 *             (sent frames come back as received frames and never reach the wire).
 * @return ZIRVO_OK; ZIRVO_ERR_PARAM for mode 0 (no request) or a refused mode; another request
 *         failure code; ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_setMode(void* bus, int32_t mode);

/**
 * @brief The bus mode. Request.
 * @param bus Bus handle.
 * @return 1, 2 or 4 as for ZIRVO_CAN_Bus_setMode(); 0 on failure (value function).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_mode(void* bus);

/**
 * @brief The number of periodic messages running on the bus. Request.
 * @param bus Bus handle.
 * @return The count 0 to 255, or 0 on failure (value function).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_getPeriodicCount(void* bus);

/**
 * @brief Starts or stops a periodic message. Request.
 *
 * The first frame goes out at once, then one per period, until stopped, until
 * the bus is deactivated or set to listen-only. Starting a running slot replaces it.
 * @param bus           Bus handle.
 * @param frame         The frame to send (copied; keep or delete it afterwards).
 * @param periodicByte1 Slot (velmorad: 0 to 15).
 * @param periodicByte2 1 starts the slot, 0 stops it.
 * @param periodicWord  Period in milliseconds.
 * @return ZIRVO_OK, a request failure code (ZIRVO_ERR_BUS_STATUS_1 on an inactive bus), or
 *         ZIRVO_ERR_PARAM for a null frame / ZIRVO_ERR_BUS_NULL for a null bus (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Bus_sendPeriodic(void* bus, void* frame, int32_t periodicByte1, int32_t periodicByte2, int32_t periodicWord);

/**
 * @brief Sends one frame. Request.
 *
 * ZIRVO_OK means the service took the frame; its delivery is confirmed by a
 * CAN event of type 1 to the sending bus's callbacks.
 * @param bus   An activated bus.
 * @param frame The frame (copied; keep or delete it afterwards).
 * @return ZIRVO_OK, a request failure code (ZIRVO_ERR_BUS_STATUS_1 inactive bus,
 *         ZIRVO_ERR_BUS_STATUS_4 bus off, ZIRVO_ERR_PARAM invalid length, ZIRVO_ERR_NOT_IMPLEMENTED
 *         listen-only), or ZIRVO_ERR_PARAM for a null frame / ZIRVO_ERR_BUS_NULL for a null bus (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_sendFrame(void* bus, void* frame);

/**
 * @brief Registers a callback for the CAN events of a bus.
 *
 * It runs on the reader thread of the device's events pipe for every CAN event of the bus
 * (frames sent and received, bus errors and state changes), and for the CAN frames of DoCAN
 * transfers on that bus. It must not register or deregister callbacks of this bus.
 * @param bus      Bus handle.
 * @param callback The function.
 * @param context  Handed to every call, untouched.
 * @return ZIRVO_OK, or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);

/**
 * @brief Removes the most recent registration of a CAN callback of a bus, whatever its context.
 * @param bus      Bus handle.
 * @param callback The function.
 * @return ZIRVO_OK (also when it was not registered), or ZIRVO_ERR_BUS_NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback);

/**
 * @brief Not implemented.
 * @param bus    Not read.
 * @param handle Not read.
 * @return ZIRVO_ERR_NOT_IMPLEMENTED, stored as the last error.
 */
ZIRVO_API int32_t ZIRVO_CAN_setNotification(void* bus, void* handle);

/** @} */

/**
 * @defgroup can_events CAN events
 * @brief Reading the CAN events a CAN callback receives.
 *
 * A CAN event has ZIRVO_EventInfo::kind 3. Its type: 1 a frame this bus sent was
 * confirmed, 2 a frame was received, 3 bus error, 4 chip state change, 5 bus
 * state (on activation and deactivation). The event, its frame and its bus
 * state are valid only while the callback runs.
 * @{
 */

/**
 * @brief The CAN event type of an event's common part.
 * @param info The record filled by ZIRVO_Event_getInfo() (not the event itself).
 * @return Its subtype when it is 1 to 5, else 0; 0 for NULL. Stores nothing.
 */
ZIRVO_API int32_t ZIRVO_CAN_typeEvent(const ZIRVO_EventInfo* info); /* by address; NULL gives 0 */

/**
 * @brief The frame of a CAN event of type 1 or 2.
 * @param event The event.
 * @return A frame handle, valid while the callback runs (copy it with ZIRVO_CAN_Frame_newCopy()
 *         to keep it; never delete it); NULL for a null event (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API void* ZIRVO_CAN_Event_frame(void* event);

/**
 * @brief The index of the bus a CAN event belongs to.
 * @param event The event.
 * @return The bus index, or 255 for a null event (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API uint8_t ZIRVO_CAN_getEventBusIndex(void* event);

/**
 * @brief The bus state of a CAN event of type 3 to 5.
 * @param event The event.
 * @return The address of the record inside the event, valid while the callback runs; NULL for a
 *         null event (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API ZIRVO_CAN_BusState* ZIRVO_CAN_getEventBusInfo(void* event);

/**
 * @brief The chip state of a bus state record.
 * @param state From ZIRVO_CAN_getEventBusInfo().
 * @return ZIRVO_CAN_BusState::chipState, or 0xFFFFFFFF for NULL (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API uint32_t ZIRVO_CAN_Event_chipState(const ZIRVO_CAN_BusState* state);

/**
 * @brief The bus load of a bus state record.
 * @param state From ZIRVO_CAN_getEventBusInfo().
 * @return ZIRVO_CAN_BusState::busLoad, or 0xFFFFFFFF for NULL (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API uint32_t ZIRVO_CAN_Event_busLoad(const ZIRVO_CAN_BusState* state);

/**
 * @brief The bus error of a bus state record.
 * @param state From ZIRVO_CAN_getEventBusInfo().
 * @return ZIRVO_CAN_BusState::busError, or 0xFFFFFFFF for NULL (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API uint32_t ZIRVO_CAN_Event_busError(const ZIRVO_CAN_BusState* state);

/** @} */

/**
 * @defgroup can_frames CAN frames
 * @brief Creating, filling and reading CAN and CAN FD frames. None makes a request.
 *
 * A frame made by ZIRVO_CAN_Frame_new() or ZIRVO_CAN_Frame_newCopy() belongs
 * to the application until ZIRVO_CAN_Frame_delete(); a frame of an event
 * belongs to the event. Classic frames carry 0 to 8 bytes, CAN FD frames 0 to
 * 8, 12, 16, 20, 24, 32, 48 or 64 (the service refuses other lengths).
 * @{
 */

/**
 * @brief A new empty frame: no data, identifier 0 (standard), classic CAN.
 * @return The frame handle. Stores nothing.
 */
ZIRVO_API void* ZIRVO_CAN_Frame_new(void);

/**
 * @brief A copy of a frame (for instance to keep a received one).
 * @param frame The frame.
 * @return A new frame to delete with ZIRVO_CAN_Frame_delete(), or NULL for a null frame
 *         (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API void* ZIRVO_CAN_Frame_newCopy(void* frame);

/**
 * @brief Deletes a frame made by ZIRVO_CAN_Frame_new() or ZIRVO_CAN_Frame_newCopy().
 *
 * Never pass the frame of an event. Stores " : ok" after deleting, ZIRVO_ERR_PARAM for NULL.
 * @param frame The frame.
 */
ZIRVO_API void ZIRVO_CAN_Frame_delete(void* frame);

/**
 * @brief The number of data bytes of a frame.
 * @param frame The frame.
 * @return The length, or -1 for a null frame (ZIRVO_ERR_PARAM stored).
 */
ZIRVO_API int64_t ZIRVO_CAN_Frame_dataSize(void* frame);

/**
 * @brief Copies the first data bytes of a frame.
 * @param frame  The frame.
 * @param buffer Receives @p size bytes (may be NULL when @p size is 0).
 * @param size   Number of bytes to copy, at most ZIRVO_CAN_Frame_dataSize().
 * @retval ZIRVO_OK          Copied.
 * @retval ZIRVO_ERR_PARAM   Null frame, null buffer with a size, or negative size (stored).
 * @retval ZIRVO_ERR_TIMEOUT @p size is larger than the data; nothing copied or stored.
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_data(void* frame, uint8_t* buffer, int64_t size);

/**
 * @brief Replaces the data of a frame with a copy of @p size bytes.
 * @param frame The frame.
 * @param data  The bytes (may be NULL when @p size is 0).
 * @param size  Number of bytes.
 * @retval ZIRVO_OK        Done.
 * @retval ZIRVO_ERR_PARAM Null frame, null data with a size, or negative size (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_setData(void* frame, const uint8_t* data, int64_t size);

/**
 * @brief The identifier of a frame.
 * @param frame The frame.
 * @param id    Receives the identifier record.
 * @retval ZIRVO_OK        Done.
 * @retval ZIRVO_ERR_PARAM @p frame or @p id is NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_id(void* frame, ZIRVO_CAN_Id* id);

/**
 * @brief Sets the identifier of a frame (standard or extended, as the record says).
 * @param frame The frame.
 * @param id    The identifier record.
 * @retval ZIRVO_OK        Done.
 * @retval ZIRVO_ERR_PARAM @p frame or @p id is NULL (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_setId(void* frame, const ZIRVO_CAN_Id* id);

/**
 * @brief The application's own type tag of a frame (not sent; received frames have 0).
 * @param frame The frame.
 * @return The tag, or 0 for a null frame (ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_frameType(void* frame);

/**
 * @brief Sets the application's own type tag of a frame; it is not sent.
 * @param frame The frame.
 * @param type  Any value.
 * @return ZIRVO_OK, or ZIRVO_ERR_PARAM for a null frame (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_setFrameType(void* frame, int32_t type);

/**
 * @brief Whether a frame is a CAN FD frame.
 * @param frame The frame.
 * @return 1 or 0 (0 for a null frame, ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_fdf(void* frame);

/**
 * @brief Whether a CAN FD frame switches to the data bit rate.
 * @param frame The frame.
 * @return 1 or 0 (0 for a null frame, ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_brs(void* frame);

/**
 * @brief The error state indicator of a CAN FD frame (set by an error-passive sender).
 * @param frame The frame.
 * @return 1 or 0 (0 for a null frame, ZIRVO_ERR_PARAM stored). Value function.
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_esi(void* frame);

/**
 * @brief Makes a frame a classic or a CAN FD frame.
 * @param frame The frame.
 * @param fdf   1 CAN FD; any other value classic CAN (then @p esi and @p brs are ignored).
 * @param esi   1 sets the error state indicator.
 * @param brs   1 switches to the data bit rate in the data phase.
 * @return ZIRVO_OK, or ZIRVO_ERR_PARAM for a null frame (stored).
 */
ZIRVO_API int32_t ZIRVO_CAN_Frame_setFDF(void* frame, int32_t fdf, int32_t esi, int32_t brs);

/** @} */

/* ---------------------------------------------------------------- DoCAN */

/**
 * @defgroup docan DoCAN buses and channels
 * @brief ISO 15765-2 transport: whole diagnostic messages over a CAN bus.
 *
 * A device runs a pool of DoCAN logical channels. A DoCAN channel
 * (ZIRVO_DOCAN_getChannel()) is made of up to two of them on one bus: one
 * that transmits and one that receives. Set its addresses and parameters,
 * set it up with ZIRVO_DOCAN_Channel_setup(), activate DoCAN on the bus
 * (ZIRVO_DOCAN_Bus_activate()) and the CAN bus itself
 * (ZIRVO_CAN_Bus_activate()), then send with ZIRVO_DOCAN_Channel_send();
 * received messages arrive whole at the DoCAN callbacks of the bus.
 *
 * No function of this family stores a last error: the result is the only
 * report. Request failure codes are those of the CAN family
 * (ZIRVO_ERR_BUS_STATUS_1: not set up or not activated; ZIRVO_ERR_PARAM:
 * value refused; ZIRVO_ERR_BUS_STATUS_4: too much queued; ZIRVO_ERR_NO_ANSWER).
 * @{
 */

/**
 * @brief The number of DoCAN buses of a device (one per CAN bus). Makes no request.
 * @param device Device handle.
 * @return The count, or -1 for a null device.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getBusCount(void* device);

/**
 * @brief The DoCAN bus on the CAN bus of this index. Makes no request.
 * @param device Device handle.
 * @param index  CAN bus index.
 * @return The DoCAN bus handle (valid as long as the device handle), or NULL.
 */
ZIRVO_API void* ZIRVO_DOCAN_getBusByHardwareId(void* device, int32_t index);

/**
 * @brief Activates DoCAN on a bus. Request.
 * @param bus DoCAN bus handle.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Bus_activate(void* bus);

/**
 * @brief Deactivates DoCAN on a bus; its running transfers end. Request.
 * @param bus   DoCAN bus handle.
 * @param clear 1 removes every DoCAN callback of the bus first; any other value keeps them.
 * @return ZIRVO_OK, a request failure code, or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Bus_deactivate(void* bus, int32_t clear);

/**
 * @brief Whether DoCAN is active on a bus. Request.
 * @param bus DoCAN bus handle.
 * @return 1 or 0 (0 also on failure and for a null bus).
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Bus_isActivated(void* bus);

/**
 * @brief Registers a callback for the DoCAN messages of a bus.
 *
 * It runs on the reader thread of the device's events pipe once per complete
 * message, sent (type 1) or received (type 6), of every channel of the bus.
 * It must not register or deregister callbacks of this bus.
 * @param bus      DoCAN bus handle.
 * @param callback The function.
 * @param context  Handed to every call, untouched.
 * @return ZIRVO_OK, or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);

/**
 * @brief Removes the most recent registration of a DoCAN callback, whatever its context.
 * @param bus      DoCAN bus handle.
 * @param callback The function.
 * @return ZIRVO_OK (also when it was not registered), or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback);

/**
 * @brief The number of DoCAN logical channels of a device. Makes no request.
 * @param device Device handle.
 * @return The count, or -1 for a null device.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getChannelCount(void* device);

/**
 * @brief The number of free DoCAN logical channels of a device. Makes no request.
 * @param device Device handle.
 * @return The count, or -1 for a null device.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getUnusedChannelCount(void* device);

/**
 * @brief A new DoCAN channel on a bus; it takes a free logical channel as transmitter.
 *
 * Makes no request. Release it with ZIRVO_DOCAN_releaseChannel().
 * @param bus DoCAN bus handle.
 * @return The channel handle, or NULL when fewer than two logical channels are free or the bus is null.
 */
ZIRVO_API void* ZIRVO_DOCAN_getChannel(void* bus);

/**
 * @brief The channel that holds the logical channel of this index. Makes no request.
 * @param device Device handle.
 * @param index  Logical channel index (not a position in a list of channels).
 * @return The channel handle, or NULL when no channel holds it or the device is null.
 */
ZIRVO_API void* ZIRVO_DOCAN_getChannelByIndex(void* device, int32_t index);

/**
 * @brief Releases a channel and its logical channels (one request each); the handle becomes invalid.
 * @param channel Channel handle.
 * @return ZIRVO_OK, or ZIRVO_ERR_BUS_NULL for a null channel or one its device does not hold.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_releaseChannel(void* channel);

/**
 * @brief Ends every transfer of a device and frees all its logical channels. Request.
 * @param device Device handle.
 * @return ZIRVO_OK, a request failure code, ZIRVO_ERR_NOT_IMPLEMENTED for a device of an older
 *         card protocol (no request), or ZIRVO_ERR_PARAM for a null device.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_clearChannel(void* device);

/**
 * @brief Sets up a channel to transmit, receive or both. One request per logical channel.
 *
 * Takes the logical channels it needs (the new one gets the addresses of the
 * other side). After a setup with direction 1 to 3 the parameter setters no
 * longer take missing logical channels.
 * @param channel   Channel handle.
 * @param direction 0 releases both logical channels, 1 transmit only, 2 receive only, 3 both.
 * @param option    1 sets option bit 4 of the logical channel flags (kept by velmorad, no effect).
 * @param variant   2 or 3 set the variant bits 0x20 or 0x60 (kept by velmorad, no effect); other values none.
 * @return ZIRVO_OK; ZIRVO_ERR_COMM for direction 0 or an unknown direction; ZIRVO_ERR_NO_LOGICAL_CHANNEL
 *         when no logical channel is free; a request failure code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setup(void* channel, int32_t direction, int32_t option, int32_t variant);

/**
 * @brief Sets the local address: a transmitter sends on it, a receiver sends its flow control on it.
 *
 * Makes no request: the address is sent with ZIRVO_DOCAN_Channel_setup().
 * @param channel       Channel handle.
 * @param address       The address.
 * @param extension     1: extended or mixed addressing, the extension byte leads every frame's data.
 * @param extensionByte The extension byte (low 8 bits).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; ZIRVO_ERR_PARAM for a null channel or address.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_setSource(void* channel, const DoCanAddress* address, int32_t extension, int32_t extensionByte);

/**
 * @brief Sets the peer's address: a transmitter takes flow control from it, a receiver its data.
 *
 * Makes no request: the address is sent with ZIRVO_DOCAN_Channel_setup().
 * @param channel       Channel handle.
 * @param address       The address.
 * @param extension     1: extended or mixed addressing.
 * @param extensionByte The extension byte (low 8 bits).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; ZIRVO_ERR_BUS_NULL for a null channel;
 *         ZIRVO_ERR_PARAM for a null address.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_setDestination(void* channel, const DoCanAddress* address, int32_t extension, int32_t extensionByte);

/**
 * @brief The local address. Makes no request.
 * @param channel       Channel handle.
 * @param address       Receives the address.
 * @param extension     Receives 1 or 0 (0 also on failure).
 * @param extensionByte Receives the extension byte.
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; ZIRVO_ERR_PARAM for a null output;
 *         ZIRVO_ERR_BUS_NULL for a null channel.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getSource(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte);

/**
 * @brief The peer's address. Makes no request.
 * @param channel       Channel handle.
 * @param address       Receives the address.
 * @param extension     Receives 1 or 0 (0 also on failure).
 * @param extensionByte Receives the extension byte.
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; ZIRVO_ERR_PARAM for a null output;
 *         ZIRVO_ERR_BUS_NULL for a null channel.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getDestination(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte);

/**
 * @brief Sets the block size the receiver announces in its flow control. Request.
 * @param channel Channel handle.
 * @param value   Block size, 0 for no limit (low 8 bits).
 * @return ZIRVO_OK; ZIRVO_ERR_CHANNEL_NOT_SET when the channel has no receiver; a request failure
 *         code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setBS(void* channel, int32_t value);

/**
 * @brief Sets the minimum gap between consecutive frames the receiver announces. Request.
 * @param channel Channel handle.
 * @param value   STmin raw value: 0x00 to 0x7F ms, 0xF1 to 0xF9 100 to 900 us.
 * @return ZIRVO_OK; ZIRVO_ERR_CHANNEL_NOT_SET when the channel has no receiver; ZIRVO_ERR_PARAM
 *         for an invalid value; another request failure code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setStMin(void* channel, int32_t value);

/**
 * @brief Sets the byte that pads the transmitter's short frames. Request.
 * @param channel Channel handle.
 * @param value   Padding byte (low 8 bits).
 * @return ZIRVO_OK; ZIRVO_ERR_CHANNEL_NOT_SET when the channel has no transmitter; a request
 *         failure code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setPadding(void* channel, int32_t value);

/**
 * @brief Sets the transmitter's frame data length. Request.
 * @param channel Channel handle.
 * @param value   8 for classic CAN frames, 12 to 64 (a CAN FD length) for CAN FD frames.
 * @return ZIRVO_OK; ZIRVO_ERR_CHANNEL_NOT_SET when the channel has no transmitter; ZIRVO_ERR_PARAM
 *         for another length; another request failure code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setTxDL(void* channel, int32_t value);

/**
 * @brief The receiver's block size. Request.
 * @param channel Channel handle.
 * @param value   Receives the value (written only on success).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_PARAM for a
 *         null output; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_BS(void* channel, uint8_t* value);

/**
 * @brief The receiver's STmin. Request.
 * @param channel Channel handle.
 * @param value   Receives the raw value (written only on success).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_PARAM for a
 *         null output; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_StMin(void* channel, uint8_t* value);

/**
 * @brief The padding byte (of the transmitter, else of the receiver). Request.
 * @param channel Channel handle.
 * @param value   Receives the value (written only on success).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_PARAM for a
 *         null output; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_Padding(void* channel, uint8_t* value);

/**
 * @brief The transmitter's frame data length. Request.
 * @param channel Channel handle.
 * @param value   Receives the value (written only on success).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_PARAM for a
 *         null output; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_TxDL(void* channel, uint8_t* value);

/**
 * @brief Sets the receiver's time limits, in milliseconds. Request.
 * @param channel Channel handle.
 * @param t1      N_Ar: a flow control frame not confirmed within it ends the reception.
 * @param t2      N_Br (kept; the receiver answers at once).
 * @param t3      N_Cr: the wait for the next consecutive frame.
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setTimingRx(void* channel, int32_t t1, int32_t t2, int32_t t3);

/**
 * @brief Sets the transmitter's time limits, in milliseconds. Request.
 * @param channel Channel handle.
 * @param t1      N_As: a frame not confirmed within it ends the transfer.
 * @param t2      N_Bs: the wait for a flow control frame.
 * @param t3      N_Cs (kept; consecutive frames go out as STmin allows).
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_setTimingTx(void* channel, int32_t t1, int32_t t2, int32_t t3);

/**
 * @brief The receiver's time limits. Request.
 * @param channel Channel handle.
 * @param t1      Receives the first value.
 * @param t2      Receives the second value.
 * @param t3      Receives the third value.
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_PARAM for a
 *         null output; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_timingRx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3);

/**
 * @brief The transmitter's time limits. Request.
 * @param channel Channel handle.
 * @param t1      Receives the first value.
 * @param t2      Receives the second value.
 * @param t3      Receives the third value.
 * @return ZIRVO_OK; ZIRVO_ERR_NO_LOGICAL_CHANNEL; a request failure code; ZIRVO_ERR_PARAM for a
 *         null output; ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_timingTx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3);

/**
 * @brief Whether the channel's logical channel (transmitter, else receiver) is set up. Request.
 * @param channel Channel handle.
 * @return 1 or 0 (0 also on failure and for a null channel).
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_isActivated(void* channel);

/**
 * @brief Queues a message for transmission. Request.
 *
 * The call returns when the service has queued the message; its end is
 * reported to the DoCAN callbacks (type 1 when sent whole). Messages of one
 * channel go out one after the other.
 * @param channel A channel set up to transmit.
 * @param count   Number of bytes, 1 to 1048576.
 * @param data    The message; exactly @p count bytes are read.
 * @return ZIRVO_OK; ZIRVO_ERR_PARAM for a count above 0x7FFFFFFF (nothing read) or refused by the
 *         service; ZIRVO_ERR_BUS_STATUS_1 when not set up to transmit or DoCAN / the bus is
 *         inactive; ZIRVO_ERR_BUS_STATUS_4 when too much is queued; ZIRVO_ERR_CHANNEL_NOT_SET;
 *         ZIRVO_ERR_NO_ANSWER (also for null @p data, nothing sent); ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_Channel_send(void* channel, uint32_t count, const uint8_t* data);

/** @} */

/**
 * @defgroup docan_events DoCAN events
 * @brief Reading the DoCAN events a DoCAN callback receives.
 *
 * DoCAN callbacks receive complete messages only: type 1 (sent whole) and
 * type 6 (received whole, reassembled). The frames of every transfer also
 * reach the CAN callbacks of the same bus as CAN events. An event is valid
 * only while the callback runs: copy its data with ZIRVO_DOCAN_getEventData().
 * @{
 */

/**
 * @brief The DoCAN event type of an event's common part.
 * @param info The record filled by ZIRVO_Event_getInfo().
 * @return 1 to 5 for the transmitting side (complete, first frame, flow control received,
 *         consecutive frame, error), 6 to 10 for the receiving side (complete, first frame,
 *         flow control sent, consecutive frame, error); 0 otherwise or for NULL.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_typeEvent(const ZIRVO_EventInfo* info);

/**
 * @brief The size of the message of a complete-message event.
 * @param event The event.
 * @return The number of bytes for types 1 and 6, else 0 (0 for a null event).
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getEventDataSize(void* event);

/**
 * @brief Copies the message of an event.
 * @param event  The event.
 * @param buffer Receives the bytes.
 * @param size   In: capacity of @p buffer (above 0). Out: the message size.
 * @retval ZIRVO_OK                   Copied.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL Nothing copied; @p *size holds the size needed.
 * @retval ZIRVO_ERR_PARAM            An argument is NULL or the capacity is 0; nothing touched.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getEventData(void* event, uint8_t* buffer, int32_t* size);

/**
 * @brief The channel an event belongs to.
 * @param event The event.
 * @return The channel handle, or NULL when no channel holds the logical channel (or a null event).
 */
ZIRVO_API void* ZIRVO_DOCAN_getEventChannel(void* event);

/**
 * @brief The index of the CAN bus the event's frame travelled on.
 * @param event The event.
 * @return The bus index (0 for a null event).
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getEventBusIndex(void* event);

/**
 * @brief The CAN identifier of the event's frame.
 * @param event The event.
 * @param id    Receives the identifier.
 * @return ZIRVO_OK; ZIRVO_ERR_PARAM for a null @p id; ZIRVO_ERR_BUS_NULL for a null event.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getEventId(void* event, ZIRVO_CAN_Id* id);

/**
 * @brief The bus error carried by the event's frame, mapped.
 * @param event The event.
 * @return 1 for no bus error (a delivered message), 2 to 6 for the bus errors 1 to 5, 0 otherwise
 *         or for a null event.
 */
ZIRVO_API int32_t ZIRVO_DOCAN_getEventError(void* event);

/** @} */

/* ------------------------------------------ Ethernet and proprietary bus */

/**
 * @defgroup eth Ethernet
 * @brief The Ethernet port of a device: only its diagnostic line state can be set.
 *
 * The other functions are placeholders with fixed results. None stores a last error.
 * @{
 */

/**
 * @brief The Ethernet bus of a device. Makes no request.
 * @param device Device handle.
 * @param id     Port index (devices have one port, index 0).
 * @return The Ethernet bus handle, or NULL.
 */
ZIRVO_API void* ZIRVO_ETH_getBusByHardwareId(void* device, int32_t id);

/**
 * @brief Sets the diagnostic line state of the port. Request.
 * @param bus   Ethernet bus handle.
 * @param state The state (low 8 bits).
 * @return ZIRVO_OK; ZIRVO_ERR_BAD_RESPONSE without answer; another request failure code;
 *         ZIRVO_ERR_PARAM for a null bus.
 */
ZIRVO_API int32_t ZIRVO_ETH_setEthernetDiagLineState(void* bus, int32_t state);

/**
 * @brief Stores a notification value with the bus; nothing uses it.
 * @param bus   Ethernet bus handle.
 * @param value Any value.
 * @return ZIRVO_OK, or ZIRVO_ERR_PARAM for a null bus.
 */
ZIRVO_API int32_t ZIRVO_ETH_setNotification(void* bus, intptr_t value);

/**
 * @brief Placeholder.
 * @param bus Not read.
 * @return Always 0.
 */
ZIRVO_API int32_t ZIRVO_ETH_getEthernetDiagLineState(void* bus);

/**
 * @brief Placeholder.
 * @param bus Not read.
 * @return Always NULL.
 */
ZIRVO_API void* ZIRVO_ETH_getEvent(void* bus);

/**
 * @brief Placeholder.
 * @param event Not read.
 * @return Always -1.
 */
ZIRVO_API int64_t ZIRVO_ETH_Event_getData(void* event);

/**
 * @brief Placeholder.
 * @param event Not read.
 * @return Always -1.
 */
ZIRVO_API int64_t ZIRVO_ETH_Event_getDataSize(void* event);

/**
 * @brief Placeholder.
 * @param event Not read.
 * @return Always -1.
 */
ZIRVO_API int64_t ZIRVO_ETH_Event_getFrame(void* event);

/**
 * @brief Placeholder.
 * @param bus Not read.
 * @return Always -1.
 */
ZIRVO_API int32_t ZIRVO_ETH_getPhy(void* bus);

/**
 * @brief Placeholder.
 * @param bus Not read.
 * @param phy Not read.
 * @return Always ZIRVO_ERR_NOT_IMPLEMENTED.
 */
ZIRVO_API int32_t ZIRVO_ETH_setPhy(void* bus, int32_t phy);

/**
 * @brief Placeholder.
 * @param bus  Not read.
 * @param data Not read.
 * @param size Not read.
 * @return Always ZIRVO_ERR_NOT_IMPLEMENTED.
 */
ZIRVO_API int32_t ZIRVO_ETH_sendFrame(void* bus, const uint8_t* data, int64_t size);

/**
 * @brief Placeholder.
 * @param bus      Not read.
 * @param callback Not read.
 * @param context  Not read.
 * @return Always ZIRVO_ERR_NOT_IMPLEMENTED.
 */
ZIRVO_API int32_t ZIRVO_ETH_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);

/**
 * @brief Placeholder.
 * @param bus      Not read.
 * @param callback Not read.
 * @return Always ZIRVO_ERR_NOT_IMPLEMENTED.
 */
ZIRVO_API int32_t ZIRVO_ETH_deregisterCallback(void* bus, ZIRVO_EventCallback callback);

/**
 * @brief Placeholder.
 * @param event Not read.
 * @return Always ZIRVO_ERR_NOT_IMPLEMENTED.
 */
ZIRVO_API int32_t ZIRVO_ETH_Event_delete(void* event);

/**
 * @brief Placeholder.
 * @param bus Not read.
 * @return Always ZIRVO_ERR_NOT_IMPLEMENTED.
 */
ZIRVO_API int32_t ZIRVO_ETH_close(void* bus);

/** @} */

/**
 * @defgroup prop Proprietary bus
 * @brief Buses of the proprietary kind: activation and command exchanges.
 *
 * No event is ever delivered to a proprietary bus. None of these functions
 * stores a last error.
 * @{
 */

/**
 * @brief Whether a device has proprietary buses. Makes no request.
 * @param device Device handle.
 * @return 1 or 0 (0 for a null device).
 */
ZIRVO_API int32_t ZIRVO_PROP_supported(void* device);

/**
 * @brief The proprietary bus of a device with this index. Makes no request.
 * @param device Device handle.
 * @param id     Bus index.
 * @return The bus handle (valid as long as the device handle), or NULL.
 */
ZIRVO_API void* ZIRVO_PROP_getBusByHardwareId(void* device, int32_t id);

/**
 * @brief Activates a proprietary bus. Request.
 * @param bus Bus handle.
 * @return ZIRVO_OK, a request failure code (ZIRVO_ERR_NO_ANSWER without answer), or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_PROP_Bus_activate(void* bus);

/**
 * @brief Deactivates a proprietary bus. Request.
 * @param bus Bus handle.
 * @return ZIRVO_OK, a request failure code (ZIRVO_ERR_NO_ANSWER without answer), or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_PROP_Bus_deactivate(void* bus);

/**
 * @brief Whether a proprietary bus is activated. Request.
 * @param bus Bus handle.
 * @return 1 or 0 (0 also on failure and for a null bus).
 */
ZIRVO_API int32_t ZIRVO_PROP_Bus_isActivated(void* bus);

/**
 * @brief Registers a callback with a proprietary bus (kept; no event is delivered to it).
 * @param bus      Bus handle.
 * @param callback The function.
 * @param context  Kept with it.
 * @return ZIRVO_OK, or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_PROP_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);

/**
 * @brief Removes the most recent registration of a callback of a proprietary bus.
 * @param bus      Bus handle.
 * @param callback The function.
 * @return ZIRVO_OK (also when it was not registered), or ZIRVO_ERR_BUS_NULL.
 */
ZIRVO_API int32_t ZIRVO_PROP_deregisterCallback(void* bus, ZIRVO_EventCallback callback);

/**
 * @brief Sends a command to an activated proprietary bus and returns its answer. Request.
 *
 * A request that fails or gets no answer gives ZIRVO_OK with an answer length of 0.
 * @param bus          Bus handle.
 * @param data         The command bytes.
 * @param dataLength   Number of command bytes.
 * @param answer       Receives the answer bytes.
 * @param answerLength In: capacity of @p answer (above 0). Out: the answer's length (on success).
 * @retval ZIRVO_OK                   The answer was copied.
 * @retval ZIRVO_ERR_BUFFER_TOO_SMALL The answer is longer: the first @p *answerLength bytes were
 *                                    copied and @p *answerLength is unchanged.
 * @retval ZIRVO_ERR_COMM             The capacity is 0 or less (the request was sent).
 * @retval ZIRVO_ERR_PARAM            @p data, @p answer or @p answerLength is NULL (nothing sent).
 * @retval ZIRVO_ERR_BUS_NULL         @p bus is NULL.
 */
ZIRVO_API int32_t ZIRVO_PROP_sendCommand(void* bus, const uint8_t* data, int64_t dataLength, uint8_t* answer, int64_t* answerLength);

/**
 * @brief Placeholder.
 * @param event Not read.
 * @return Always 0.
 */
ZIRVO_API int64_t ZIRVO_PROP_Event_getData(void* event);

/**
 * @brief Placeholder.
 * @param event Not read.
 * @return Always 0.
 */
ZIRVO_API int64_t ZIRVO_PROP_Event_getDataSize(void* event);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZIRVO_H */
