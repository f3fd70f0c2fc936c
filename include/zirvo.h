/*
 * zirvo - client library for vehicle-bus interface devices.
 *
 * The flat C interface: records, result codes and the 151 exported
 * functions. Handles (devices, buses, channels, frames, events) are opaque
 * `void*`. Every function is safe to call with null handles and pointers;
 * failures are reported by the result and, for most functions, by the
 * process-wide last error (ZIRVO_getLastError / ZIRVO_getLastErrorString).
 */
#ifndef ZIRVO_H
#define ZIRVO_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZIRVO_BUILDING)
#    define ZIRVO_API __declspec(dllexport)
#  else
#    define ZIRVO_API __declspec(dllimport)
#  endif
#else
#  define ZIRVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- codes */

#define ZIRVO_OK                      0
#define ZIRVO_ERR_PARAM               1
#define ZIRVO_ERR_BUFFER_TOO_SMALL    2
#define ZIRVO_ERR_TIMEOUT             3
#define ZIRVO_ERR_NOT_IMPLEMENTED     4
#define ZIRVO_ERR_NO_MORE_DEVICE      5
#define ZIRVO_ERR_COMM                6
#define ZIRVO_ERR_NO_SERVICE          7
#define ZIRVO_ERR_BUS_NULL            8
#define ZIRVO_ERR_CARD_STATUS         9
#define ZIRVO_ERR_CHANNEL_NOT_SET     10
#define ZIRVO_ERR_NO_LOGICAL_CHANNEL  11
#define ZIRVO_ERR_SERVICE_OUTDATED    12
#define ZIRVO_ERR_BAD_RESPONSE        13
#define ZIRVO_ERR_BUS_STATUS_1        15
#define ZIRVO_ERR_BUS_STATUS_4        16
#define ZIRVO_ERR_NO_ANSWER           255

/* Subtypes of device-connection events (kind 1). */
#define ZIRVO_CO_ARRIVAL  1
#define ZIRVO_CO_REMOVAL  2
#define ZIRVO_CO_EVENT10  4

/* --------------------------------------------------- named event values */

/** CAN event type (ZIRVO_CAN_typeEvent): the confirmation of a frame this bus sent. */
#define ZIRVO_CAN_EVENT_TX_CONFIRMATION  1
/** CAN event type: a frame received from the bus. */
#define ZIRVO_CAN_EVENT_RX               2
/** CAN event type: a bus error (ZIRVO_CAN_Event_busError holds one of ZIRVO_CAN_BUS_ERROR_*). */
#define ZIRVO_CAN_EVENT_BUS_ERROR        3
/** CAN event type: the controller changed its chip state (ZIRVO_CAN_Event_chipState). */
#define ZIRVO_CAN_EVENT_CHIP_STATE       4
/** CAN event type: chip state, bus load and bus error together. */
#define ZIRVO_CAN_EVENT_BUS_STATE        5

/** Chip state of a CAN event: error active. ZIRVO_CAN_Bus_state reports the states 0..2 plus one. */
#define ZIRVO_CAN_CHIP_ACTIVE            0
/** Chip state: error passive. */
#define ZIRVO_CAN_CHIP_PASSIVE           1
/** Chip state: bus off. */
#define ZIRVO_CAN_CHIP_BUS_OFF           2
/** Chip state: stopped (the bus was deactivated). */
#define ZIRVO_CAN_CHIP_STOPPED           3

/** Bus error of a CAN event: stuff error. */
#define ZIRVO_CAN_BUS_ERROR_STUFF        1
/** Bus error: form error. */
#define ZIRVO_CAN_BUS_ERROR_FORM         2
/** Bus error: no acknowledge. */
#define ZIRVO_CAN_BUS_ERROR_ACK          3
/** Bus error: a recessive bit was sent and a dominant one read back. */
#define ZIRVO_CAN_BUS_ERROR_BIT1         4
/** Bus error: a dominant bit was sent and a recessive one read back. */
#define ZIRVO_CAN_BUS_ERROR_BIT0         5
/** Bus error: CRC error. */
#define ZIRVO_CAN_BUS_ERROR_CRC          6

/** CAN bus mode (ZIRVO_CAN_Bus_setMode, ZIRVO_CAN_Bus_mode, bits of ZIRVO_CAN_Bus_supportedModes): normal. */
#define ZIRVO_CAN_MODE_NORMAL            1
/** CAN bus mode: listen-only (receives, never acknowledges, cannot send). */
#define ZIRVO_CAN_MODE_LISTEN_ONLY       2
/** CAN bus mode: loopback. */
#define ZIRVO_CAN_MODE_LOOPBACK          4

/** DoCAN event type (ZIRVO_DOCAN_typeEvent), transmitting side: the message went out whole. */
#define ZIRVO_DOCAN_EVENT_TX_COMPLETE    1
/** DoCAN event type, transmitting side: the first frame was sent. */
#define ZIRVO_DOCAN_EVENT_TX_FIRST_FRAME 2
/** DoCAN event type, transmitting side: a flow control frame was received. */
#define ZIRVO_DOCAN_EVENT_TX_FLOW_CONTROL 3
/** DoCAN event type, transmitting side: a consecutive frame (not the last) was sent. */
#define ZIRVO_DOCAN_EVENT_TX_CONSECUTIVE 4
/** DoCAN event type, transmitting side: the transfer failed (ZIRVO_DOCAN_ERROR_*). */
#define ZIRVO_DOCAN_EVENT_TX_ERROR       5
/** DoCAN event type, receiving side: a whole message was received. */
#define ZIRVO_DOCAN_EVENT_RX_COMPLETE    6
/** DoCAN event type, receiving side: a first frame was received. */
#define ZIRVO_DOCAN_EVENT_RX_FIRST_FRAME 7
/** DoCAN event type, receiving side: a flow control frame was sent. */
#define ZIRVO_DOCAN_EVENT_RX_FLOW_CONTROL 8
/** DoCAN event type, receiving side: a consecutive frame (not the last) was received. */
#define ZIRVO_DOCAN_EVENT_RX_CONSECUTIVE 9
/** DoCAN event type, receiving side: the transfer failed (ZIRVO_DOCAN_ERROR_*). */
#define ZIRVO_DOCAN_EVENT_RX_ERROR       10

/** DoCAN error code of a failed transfer: a frame was not confirmed in time (N_As / N_Ar). */
#define ZIRVO_DOCAN_ERROR_TIMEOUT_A      1
/** DoCAN error code: no flow control came in time (N_Bs). */
#define ZIRVO_DOCAN_ERROR_TIMEOUT_BS     2
/** DoCAN error code: no consecutive frame came in time (N_Cr). */
#define ZIRVO_DOCAN_ERROR_TIMEOUT_CR     3
/** DoCAN error code: a consecutive frame had the wrong sequence number. */
#define ZIRVO_DOCAN_ERROR_WRONG_SN       4
/** DoCAN error code: a flow control frame had an invalid flow status. */
#define ZIRVO_DOCAN_ERROR_INVALID_FS     5
/** DoCAN error code: a new message interrupted the one being received. */
#define ZIRVO_DOCAN_ERROR_UNEXPECTED     6
/** DoCAN error code: the receiver reported or sent flow control overflow. */
#define ZIRVO_DOCAN_ERROR_OVERFLOW       8
/** DoCAN error code: the transfer was aborted (channel released or set up again, channels cleared, DoCAN
    deactivated, or the CAN bus refused the frame). */
#define ZIRVO_DOCAN_ERROR_ABORTED        9

/* -------------------------------------------------------------- records */

typedef struct ZIRVO_DeviceInfo {      /* 332 bytes */
    char     text1[64];                /* offset   0 */
    char     productNumber[64];        /* offset  64 */
    char     serialNumber[64];         /* offset 128 */
    uint32_t number1;                  /* offset 192 */
    uint32_t number2;                  /* offset 196 */
    char     text4[64];                /* offset 200 */
    int32_t  byte1;                    /* offset 264 */
    char     text5[64];                /* offset 268 */
} ZIRVO_DeviceInfo;

typedef struct ZIRVO_EventInfo {       /* 24 bytes */
    int32_t  kind;
    int32_t  subtype;
    uint64_t timestamp;
    int32_t  value;
    int32_t  reserved;
} ZIRVO_EventInfo;

typedef struct ZIRVO_CAN_Id {          /* 8 bytes */
    uint32_t isExtendedId;
    uint32_t id;
} ZIRVO_CAN_Id;

typedef struct ZIRVO_CAN_BusState {    /* 4 bytes */
    uint8_t  chipState;
    uint8_t  busLoad;
    uint16_t busError;
} ZIRVO_CAN_BusState;

typedef struct DoCanAddress {          /* 8 bytes, same layout as ZIRVO_CAN_Id */
    uint32_t isExtendedId;
    uint32_t id;
} DoCanAddress;

typedef void (*ZIRVO_EventCallback)(void* event, void* context);

#if defined(__cplusplus)
#  define ZIRVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ZIRVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
   /* C99: a negative array size stops the build when the condition fails. */
#  define ZIRVO_STATIC_ASSERT_JOIN2(a, b) a##b
#  define ZIRVO_STATIC_ASSERT_JOIN(a, b) ZIRVO_STATIC_ASSERT_JOIN2(a, b)
#  define ZIRVO_STATIC_ASSERT(cond, msg) \
     typedef char ZIRVO_STATIC_ASSERT_JOIN(zirvo_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_DeviceInfo) == 332, "ZIRVO_DeviceInfo must be 332 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_EventInfo) == 24, "ZIRVO_EventInfo must be 24 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_CAN_Id) == 8, "ZIRVO_CAN_Id must be 8 bytes");
ZIRVO_STATIC_ASSERT(sizeof(ZIRVO_CAN_BusState) == 4, "ZIRVO_CAN_BusState must be 4 bytes");
ZIRVO_STATIC_ASSERT(sizeof(DoCanAddress) == 8, "DoCanAddress must be 8 bytes");

/* ------------------------- library, error state, devices, global events */

ZIRVO_API uint32_t    ZIRVO_getVersion(void);                 /* 0x01060B00 */
ZIRVO_API const char* ZIRVO_getVersionString(void);           /* "1.6.11" */
ZIRVO_API int32_t     ZIRVO_getLastError(void);
ZIRVO_API const char* ZIRVO_getLastErrorString(void);
ZIRVO_API const char* ZIRVO_getErrorString(void);             /* always NULL */
ZIRVO_API int32_t     ZIRVO_isServiceRunning(void);
ZIRVO_API int32_t     ZIRVO_getVelmoraVersion(void);
ZIRVO_API int32_t     ZIRVO_refreshDeviceList(void);
ZIRVO_API int32_t     ZIRVO_getDeviceCount(void);
ZIRVO_API int32_t     ZIRVO_getDeviceList(ZIRVO_DeviceInfo* list, uint32_t* count);
ZIRVO_API int32_t     ZIRVO_getFirstDevice(ZIRVO_DeviceInfo* info);
ZIRVO_API int32_t     ZIRVO_getNextDevice(ZIRVO_DeviceInfo* info);
ZIRVO_API int32_t     ZIRVO_getDeviceInfo(void* device, ZIRVO_DeviceInfo* info);
ZIRVO_API void*       ZIRVO_getDeviceBySN(const char* productNumber, const char* serialNumber);
ZIRVO_API void*       ZIRVO_getDeviceByHardID(const char* hardwareId);
ZIRVO_API int32_t     ZIRVO_Device_getUsbInfo(void* device, uint16_t* value1, uint16_t* value2, uint16_t* value3);
ZIRVO_API int32_t     ZIRVO_Device_getFriendlyNameEthCard(void* device, char* name, int16_t* size, uint32_t timeoutMs);
ZIRVO_API int32_t     ZIRVO_Device_getEthInfo(void* device, void* info);
ZIRVO_API void        ZIRVO_Device_delete(void* device);
ZIRVO_API int32_t     ZIRVO_Device_getConnectionMode(void* device);
ZIRVO_API int32_t     ZIRVO_openDevice(void* device);
ZIRVO_API int32_t     ZIRVO_closeDevice(void* device);
ZIRVO_API int32_t     ZIRVO_registerCallback(ZIRVO_EventCallback callback, void* context);
ZIRVO_API int32_t     ZIRVO_deregisterCallback(ZIRVO_EventCallback callback);
ZIRVO_API int32_t     ZIRVO_Event_getInfo(void* event, ZIRVO_EventInfo* info);
ZIRVO_API int32_t     ZIRVO_Event_GetData(void* event, char* productNumber, char* serialNumber);

/* ------------------------------------------------------------------ CAN */

ZIRVO_API int32_t  ZIRVO_CAN_getBusCount(void* device);
ZIRVO_API void*    ZIRVO_CAN_getBusByHardwareId(void* device, int32_t id);
ZIRVO_API int32_t  ZIRVO_CAN_getBusIndex(void* bus);

ZIRVO_API int32_t  ZIRVO_CAN_Bus_activate(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_deactivate(void* bus, int32_t clearCallbacks);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_isActivated(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_state(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_BusOn(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setSpeed(void* bus, uint32_t speed);
ZIRVO_API uint32_t ZIRVO_CAN_Bus_speed(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setDataSpeed(void* bus, uint32_t dataSpeed);
ZIRVO_API uint32_t ZIRVO_CAN_Bus_dataSpeed(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_speedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setDataSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_dataSpeedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_speedLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2], uint16_t third[2], uint16_t fourth[2]);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_speedDataLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2], uint16_t third[2], uint16_t fourth[2]);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setClock(void* bus, uint32_t clock);
ZIRVO_API uint32_t ZIRVO_CAN_Bus_clock(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_supportedClock(void* bus, uint32_t* values, uint32_t* count);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setTermination(void* bus, uint32_t termination);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_getTermination(void* bus, uint32_t* termination);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_supportedTermination(void* bus, uint32_t* values, uint32_t* count);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_addFilter(void* bus, int32_t idKind, int32_t filterType, int32_t filterFlag, int32_t code, int32_t mask);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_clearFilters(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_filtersCount(void* bus, int32_t idKind, uint16_t* count);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_supportedFilters(void* bus, uint16_t* filterWord, uint16_t* entries /* count pairs */, uint32_t* count);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_reject(void* bus, int32_t rejectType, int32_t rejectFlag);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setAckEnabled(void* bus, int32_t enabled);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_ackEnabled(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_supportedModes(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_setMode(void* bus, int32_t mode);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_mode(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_getPeriodicCount(void* bus);
ZIRVO_API int32_t  ZIRVO_CAN_Bus_sendPeriodic(void* bus, void* frame, int32_t periodicByte1, int32_t periodicByte2, int32_t periodicWord);
ZIRVO_API int32_t  ZIRVO_CAN_sendFrame(void* bus, void* frame);
ZIRVO_API int32_t  ZIRVO_CAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
ZIRVO_API int32_t  ZIRVO_CAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
ZIRVO_API int32_t  ZIRVO_CAN_setNotification(void* bus, void* handle);

ZIRVO_API int32_t  ZIRVO_CAN_typeEvent(const ZIRVO_EventInfo* info);   /* by address; NULL gives 0 */
ZIRVO_API void*    ZIRVO_CAN_Event_frame(void* event);
ZIRVO_API uint8_t  ZIRVO_CAN_getEventBusIndex(void* event);
ZIRVO_API ZIRVO_CAN_BusState* ZIRVO_CAN_getEventBusInfo(void* event);
ZIRVO_API uint32_t ZIRVO_CAN_Event_chipState(const ZIRVO_CAN_BusState* state);
ZIRVO_API uint32_t ZIRVO_CAN_Event_busLoad(const ZIRVO_CAN_BusState* state);
ZIRVO_API uint32_t ZIRVO_CAN_Event_busError(const ZIRVO_CAN_BusState* state);

ZIRVO_API void*    ZIRVO_CAN_Frame_new(void);
ZIRVO_API void*    ZIRVO_CAN_Frame_newCopy(void* frame);
ZIRVO_API void     ZIRVO_CAN_Frame_delete(void* frame);
ZIRVO_API int64_t  ZIRVO_CAN_Frame_dataSize(void* frame);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_data(void* frame, uint8_t* buffer, int64_t size);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_setData(void* frame, const uint8_t* data, int64_t size);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_id(void* frame, ZIRVO_CAN_Id* id);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_setId(void* frame, const ZIRVO_CAN_Id* id);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_frameType(void* frame);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_setFrameType(void* frame, int32_t type);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_fdf(void* frame);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_brs(void* frame);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_esi(void* frame);
ZIRVO_API int32_t  ZIRVO_CAN_Frame_setFDF(void* frame, int32_t fdf, int32_t esi, int32_t brs);

/* ---------------------------------------------------------------- DoCAN */

ZIRVO_API int32_t  ZIRVO_DOCAN_getBusCount(void* device);
ZIRVO_API void*    ZIRVO_DOCAN_getBusByHardwareId(void* device, int32_t index);
ZIRVO_API int32_t  ZIRVO_DOCAN_Bus_activate(void* bus);
ZIRVO_API int32_t  ZIRVO_DOCAN_Bus_deactivate(void* bus, int32_t clear);
ZIRVO_API int32_t  ZIRVO_DOCAN_Bus_isActivated(void* bus);
ZIRVO_API int32_t  ZIRVO_DOCAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
ZIRVO_API int32_t  ZIRVO_DOCAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
ZIRVO_API int32_t  ZIRVO_DOCAN_getChannelCount(void* device);
ZIRVO_API int32_t  ZIRVO_DOCAN_getUnusedChannelCount(void* device);
ZIRVO_API void*    ZIRVO_DOCAN_getChannel(void* bus);
ZIRVO_API void*    ZIRVO_DOCAN_getChannelByIndex(void* device, int32_t index);
ZIRVO_API int32_t  ZIRVO_DOCAN_releaseChannel(void* channel);
ZIRVO_API int32_t  ZIRVO_DOCAN_clearChannel(void* device);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setup(void* channel, int32_t direction, int32_t option, int32_t variant);
ZIRVO_API int32_t  ZIRVO_DOCAN_setSource(void* channel, const DoCanAddress* address, int32_t extension, int32_t extensionByte);
ZIRVO_API int32_t  ZIRVO_DOCAN_setDestination(void* channel, const DoCanAddress* address, int32_t extension, int32_t extensionByte);
ZIRVO_API int32_t  ZIRVO_DOCAN_getSource(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte);
ZIRVO_API int32_t  ZIRVO_DOCAN_getDestination(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setBS(void* channel, int32_t value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setStMin(void* channel, int32_t value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setPadding(void* channel, int32_t value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setTxDL(void* channel, int32_t value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_BS(void* channel, uint8_t* value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_StMin(void* channel, uint8_t* value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_Padding(void* channel, uint8_t* value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_TxDL(void* channel, uint8_t* value);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setTimingRx(void* channel, int32_t t1, int32_t t2, int32_t t3);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_setTimingTx(void* channel, int32_t t1, int32_t t2, int32_t t3);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_timingRx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_timingTx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_isActivated(void* channel);
ZIRVO_API int32_t  ZIRVO_DOCAN_Channel_send(void* channel, uint32_t count, const uint8_t* data);
ZIRVO_API int32_t  ZIRVO_DOCAN_typeEvent(const ZIRVO_EventInfo* info);
ZIRVO_API int32_t  ZIRVO_DOCAN_getEventDataSize(void* event);
ZIRVO_API int32_t  ZIRVO_DOCAN_getEventData(void* event, uint8_t* buffer, int32_t* size);
ZIRVO_API void*    ZIRVO_DOCAN_getEventChannel(void* event);
ZIRVO_API int32_t  ZIRVO_DOCAN_getEventBusIndex(void* event);
ZIRVO_API int32_t  ZIRVO_DOCAN_getEventId(void* event, ZIRVO_CAN_Id* id);
ZIRVO_API int32_t  ZIRVO_DOCAN_getEventError(void* event);

/* ------------------------------------------ Ethernet and proprietary bus */

ZIRVO_API void*    ZIRVO_ETH_getBusByHardwareId(void* device, int32_t id);
ZIRVO_API int32_t  ZIRVO_ETH_setEthernetDiagLineState(void* bus, int32_t state);
ZIRVO_API int32_t  ZIRVO_ETH_setNotification(void* bus, intptr_t value);
ZIRVO_API int32_t  ZIRVO_ETH_getEthernetDiagLineState(void* bus);
ZIRVO_API void*    ZIRVO_ETH_getEvent(void* bus);
ZIRVO_API int64_t  ZIRVO_ETH_Event_getData(void* event);
ZIRVO_API int64_t  ZIRVO_ETH_Event_getDataSize(void* event);
ZIRVO_API int64_t  ZIRVO_ETH_Event_getFrame(void* event);
ZIRVO_API int32_t  ZIRVO_ETH_getPhy(void* bus);
ZIRVO_API int32_t  ZIRVO_ETH_setPhy(void* bus, int32_t phy);
ZIRVO_API int32_t  ZIRVO_ETH_sendFrame(void* bus, const uint8_t* data, int64_t size);
ZIRVO_API int32_t  ZIRVO_ETH_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
ZIRVO_API int32_t  ZIRVO_ETH_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
ZIRVO_API int32_t  ZIRVO_ETH_Event_delete(void* event);
ZIRVO_API int32_t  ZIRVO_ETH_close(void* bus);

ZIRVO_API int32_t  ZIRVO_PROP_supported(void* device);
ZIRVO_API void*    ZIRVO_PROP_getBusByHardwareId(void* device, int32_t id);
ZIRVO_API int32_t  ZIRVO_PROP_Bus_activate(void* bus);
ZIRVO_API int32_t  ZIRVO_PROP_Bus_deactivate(void* bus);
ZIRVO_API int32_t  ZIRVO_PROP_Bus_isActivated(void* bus);
ZIRVO_API int32_t  ZIRVO_PROP_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
ZIRVO_API int32_t  ZIRVO_PROP_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
ZIRVO_API int32_t  ZIRVO_PROP_sendCommand(void* bus, const uint8_t* data, int64_t dataLength, uint8_t* answer, int64_t* answerLength);
ZIRVO_API int64_t  ZIRVO_PROP_Event_getData(void* event);
ZIRVO_API int64_t  ZIRVO_PROP_Event_getDataSize(void* event);

#ifdef __cplusplus
}
#endif

#endif /* ZIRVO_H */
