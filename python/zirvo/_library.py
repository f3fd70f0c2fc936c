"""libzirvo.so.1 through ctypes: the records, the constants and every prototype.

The prototypes are kept below in their C form, exactly as the public headers
declare them, and turned into ctypes declarations when the library is loaded:
each function gets its argtypes and restype, so a call with a wrong argument
is a Python error (ctypes.ArgumentError) instead of a crash.

The library is looked for in this order: the directory named by the
environment variable ZIRVO_LIBRARY_DIR, the package's own directory, then the
system's dynamic loader.
"""

import ctypes
import os
import re
import threading
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_int16,
    c_int32,
    c_int64,
    c_ssize_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

LIBRARY_NAME = "libzirvo.so.1"

# ---------------------------------------------------------------- codes

OK = 0
ERR_PARAM = 1
ERR_BUFFER_TOO_SMALL = 2
ERR_TIMEOUT = 3
ERR_NOT_IMPLEMENTED = 4
ERR_NO_MORE_DEVICE = 5
ERR_COMM = 6
ERR_NO_SERVICE = 7
ERR_BUS_NULL = 8
ERR_CARD_STATUS = 9
ERR_CHANNEL_NOT_SET = 10
ERR_NO_LOGICAL_CHANNEL = 11
ERR_SERVICE_OUTDATED = 12
ERR_BAD_RESPONSE = 13
ERR_BUS_STATUS_1 = 15
ERR_BUS_STATUS_4 = 16
ERR_NO_ANSWER = 255

# Record kinds of a CAN queue
KIND_RX = 1
KIND_TX = 2
KIND_BUS_ERROR = 3
KIND_CHIP_STATE = 4
KIND_BUS_STATE = 5
KIND_DEVICE_LOST = 6

# Frame flags of a queue record
FLAG_EXTENDED = 0x01
FLAG_FD = 0x02
FLAG_BRS = 0x04
FLAG_ESI = 0x08

# Queue flags
QUEUE_TX = 0x1
QUEUE_BUS_EVENTS = 0x2
QUEUE_LOSSLESS = 0x4

# Record kinds of a DoCAN queue
DOCAN_RECEIVED = 1
DOCAN_SENT = 2
DOCAN_FAILED = 3

# ---------------------------------------------------------------- records


class DeviceInfo(Structure):
    _fields_ = [
        ("text1", c_char * 64),
        ("productNumber", c_char * 64),
        ("serialNumber", c_char * 64),
        ("number1", c_uint32),
        ("number2", c_uint32),
        ("text4", c_char * 64),
        ("byte1", c_int32),
        ("text5", c_char * 64),
    ]


class EventInfo(Structure):
    _fields_ = [
        ("kind", c_int32),
        ("subtype", c_int32),
        ("timestamp", c_uint64),
        ("value", c_int32),
        ("reserved", c_int32),
    ]


class CanId(Structure):
    _fields_ = [("isExtendedId", c_uint32), ("id", c_uint32)]


class CanBusState(Structure):
    _fields_ = [("chipState", c_uint8), ("busLoad", c_uint8), ("busError", c_uint16)]


class DoCanAddress(Structure):
    _fields_ = [("isExtendedId", c_uint32), ("id", c_uint32)]


class CanRecord(Structure):
    _fields_ = [
        ("deviceTime", c_uint64),
        ("hostTimeNs", c_uint64),
        ("id", c_uint32),
        ("kind", c_uint8),
        ("flags", c_uint8),
        ("length", c_uint8),
        ("busIndex", c_uint8),
        ("chipState", c_uint32),
        ("busLoad", c_uint32),
        ("busError", c_uint32),
        ("reserved", c_uint32),
        ("data", c_uint8 * 64),
    ]


class DoCanRecord(Structure):
    _fields_ = [
        ("deviceTime", c_uint64),
        ("hostTimeNs", c_uint64),
        ("kind", c_uint32),
        ("error", c_int32),
        ("size", c_uint32),
        ("direction", c_uint32),
    ]


class QueueStats(Structure):
    _fields_ = [
        ("received", c_uint64),
        ("dropped", c_uint64),
        ("highWater", c_uint64),
        ("capacity", c_uint64),
    ]


class DoCanSettings(Structure):
    """What ZIRVOX_DOCAN_openChannel opens a channel with."""

    _fields_ = [
        ("source", c_uint32),
        ("destination", c_uint32),
        ("sourceExtended", c_uint8),
        ("destinationExtended", c_uint8),
        ("extendedAddressing", c_uint8),
        ("txExtension", c_uint8),
        ("rxExtension", c_uint8),
        ("padding", c_uint8),
        ("blockSize", c_uint8),
        ("stMin", c_uint8),
        ("txDl", c_uint16),
        ("nAs", c_uint16),
        ("nBs", c_uint16),
        ("nCr", c_uint16),
        ("direction", c_uint32),
        ("reserved", c_uint32),
    ]


RECORD_SIZES = {
    DeviceInfo: 332,
    EventInfo: 24,
    CanId: 8,
    CanBusState: 4,
    DoCanAddress: 8,
    CanRecord: 104,
    DoCanRecord: 32,
    QueueStats: 32,
    DoCanSettings: 32,
}
for _record, _size in RECORD_SIZES.items():
    assert ctypes.sizeof(_record) == _size, f"{_record.__name__} is {ctypes.sizeof(_record)} bytes, not {_size}"

EventCallback = CFUNCTYPE(None, c_void_p, c_void_p)


class Handle(c_void_p):
    """A `void*` argument: a handle (int or None) or a ctypes object's
    address. ctypes' own c_void_p also takes str and bytes, which the
    library would read as an object and crash on."""

    @classmethod
    def from_param(cls, value):
        if value is None or (isinstance(value, int) and not isinstance(value, bool)):
            return c_void_p(value)
        if isinstance(value, (c_void_p, ctypes.Array, ctypes._Pointer)) or type(value).__name__ == "CArgObject":
            return value
        if hasattr(value, "_as_parameter_"):
            return cls.from_param(value._as_parameter_)
        raise TypeError(f"expected a handle (int or None), not {type(value).__name__}")

# ---------------------------------------------------------------- prototypes

# The 151 functions of zirvo.h.
ZIRVO_PROTOTYPES = """
uint32_t    ZIRVO_getVersion(void);
const char* ZIRVO_getVersionString(void);
int32_t     ZIRVO_getLastError(void);
const char* ZIRVO_getLastErrorString(void);
const char* ZIRVO_getErrorString(void);
int32_t     ZIRVO_isServiceRunning(void);
int32_t     ZIRVO_getVelmoraVersion(void);
int32_t     ZIRVO_refreshDeviceList(void);
int32_t     ZIRVO_getDeviceCount(void);
int32_t     ZIRVO_getDeviceList(ZIRVO_DeviceInfo* list, uint32_t* count);
int32_t     ZIRVO_getFirstDevice(ZIRVO_DeviceInfo* info);
int32_t     ZIRVO_getNextDevice(ZIRVO_DeviceInfo* info);
int32_t     ZIRVO_getDeviceInfo(void* device, ZIRVO_DeviceInfo* info);
void*       ZIRVO_getDeviceBySN(const char* productNumber, const char* serialNumber);
void*       ZIRVO_getDeviceByHardID(const char* hardwareId);
int32_t     ZIRVO_Device_getUsbInfo(void* device, uint16_t* value1, uint16_t* value2, uint16_t* value3);
int32_t     ZIRVO_Device_getFriendlyNameEthCard(void* device, char* name, int16_t* size, uint32_t timeoutMs);
int32_t     ZIRVO_Device_getEthInfo(void* device, void* info);
void        ZIRVO_Device_delete(void* device);
int32_t     ZIRVO_Device_getConnectionMode(void* device);
int32_t     ZIRVO_openDevice(void* device);
int32_t     ZIRVO_closeDevice(void* device);
int32_t     ZIRVO_registerCallback(ZIRVO_EventCallback callback, void* context);
int32_t     ZIRVO_deregisterCallback(ZIRVO_EventCallback callback);
int32_t     ZIRVO_Event_getInfo(void* event, ZIRVO_EventInfo* info);
int32_t     ZIRVO_Event_GetData(void* event, char* productNumber, char* serialNumber);

int32_t  ZIRVO_CAN_getBusCount(void* device);
void*    ZIRVO_CAN_getBusByHardwareId(void* device, int32_t id);
int32_t  ZIRVO_CAN_getBusIndex(void* bus);
int32_t  ZIRVO_CAN_Bus_activate(void* bus);
int32_t  ZIRVO_CAN_Bus_deactivate(void* bus, int32_t clearCallbacks);
int32_t  ZIRVO_CAN_Bus_isActivated(void* bus);
int32_t  ZIRVO_CAN_Bus_state(void* bus);
int32_t  ZIRVO_CAN_Bus_BusOn(void* bus);
int32_t  ZIRVO_CAN_Bus_setSpeed(void* bus, uint32_t speed);
uint32_t ZIRVO_CAN_Bus_speed(void* bus);
int32_t  ZIRVO_CAN_Bus_setDataSpeed(void* bus, uint32_t dataSpeed);
uint32_t ZIRVO_CAN_Bus_dataSpeed(void* bus);
int32_t  ZIRVO_CAN_Bus_setSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4);
int32_t  ZIRVO_CAN_Bus_speedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);
int32_t  ZIRVO_CAN_Bus_setDataSpeedExpert(void* bus, int32_t t1, int32_t t2, int32_t t3, int32_t t4);
int32_t  ZIRVO_CAN_Bus_dataSpeedExpert(void* bus, uint16_t* t1, uint16_t* t2, uint16_t* t3, uint16_t* t4);
int32_t  ZIRVO_CAN_Bus_speedLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2], uint16_t third[2], uint16_t fourth[2]);
int32_t  ZIRVO_CAN_Bus_speedDataLimit(void* bus, uint32_t* limit, uint16_t first[2], uint16_t second[2], uint16_t third[2], uint16_t fourth[2]);
int32_t  ZIRVO_CAN_Bus_setClock(void* bus, uint32_t clock);
uint32_t ZIRVO_CAN_Bus_clock(void* bus);
int32_t  ZIRVO_CAN_Bus_supportedClock(void* bus, uint32_t* values, uint32_t* count);
int32_t  ZIRVO_CAN_Bus_setTermination(void* bus, uint32_t termination);
int32_t  ZIRVO_CAN_Bus_getTermination(void* bus, uint32_t* termination);
int32_t  ZIRVO_CAN_Bus_supportedTermination(void* bus, uint32_t* values, uint32_t* count);
int32_t  ZIRVO_CAN_Bus_addFilter(void* bus, int32_t idKind, int32_t filterType, int32_t filterFlag, int32_t code, int32_t mask);
int32_t  ZIRVO_CAN_Bus_clearFilters(void* bus);
int32_t  ZIRVO_CAN_Bus_filtersCount(void* bus, int32_t idKind, uint16_t* count);
int32_t  ZIRVO_CAN_Bus_supportedFilters(void* bus, uint16_t* filterWord, uint16_t* entries, uint32_t* count);
int32_t  ZIRVO_CAN_Bus_reject(void* bus, int32_t rejectType, int32_t rejectFlag);
int32_t  ZIRVO_CAN_Bus_setAckEnabled(void* bus, int32_t enabled);
int32_t  ZIRVO_CAN_Bus_ackEnabled(void* bus);
int32_t  ZIRVO_CAN_Bus_supportedModes(void* bus);
int32_t  ZIRVO_CAN_Bus_setMode(void* bus, int32_t mode);
int32_t  ZIRVO_CAN_Bus_mode(void* bus);
int32_t  ZIRVO_CAN_Bus_getPeriodicCount(void* bus);
int32_t  ZIRVO_CAN_Bus_sendPeriodic(void* bus, void* frame, int32_t periodicByte1, int32_t periodicByte2, int32_t periodicWord);
int32_t  ZIRVO_CAN_sendFrame(void* bus, void* frame);
int32_t  ZIRVO_CAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
int32_t  ZIRVO_CAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
int32_t  ZIRVO_CAN_setNotification(void* bus, void* handle);
int32_t  ZIRVO_CAN_typeEvent(const ZIRVO_EventInfo* info);
void*    ZIRVO_CAN_Event_frame(void* event);
uint8_t  ZIRVO_CAN_getEventBusIndex(void* event);
ZIRVO_CAN_BusState* ZIRVO_CAN_getEventBusInfo(void* event);
uint32_t ZIRVO_CAN_Event_chipState(const ZIRVO_CAN_BusState* state);
uint32_t ZIRVO_CAN_Event_busLoad(const ZIRVO_CAN_BusState* state);
uint32_t ZIRVO_CAN_Event_busError(const ZIRVO_CAN_BusState* state);
void*    ZIRVO_CAN_Frame_new(void);
void*    ZIRVO_CAN_Frame_newCopy(void* frame);
void     ZIRVO_CAN_Frame_delete(void* frame);
int64_t  ZIRVO_CAN_Frame_dataSize(void* frame);
int32_t  ZIRVO_CAN_Frame_data(void* frame, uint8_t* buffer, int64_t size);
int32_t  ZIRVO_CAN_Frame_setData(void* frame, const uint8_t* data, int64_t size);
int32_t  ZIRVO_CAN_Frame_id(void* frame, ZIRVO_CAN_Id* id);
int32_t  ZIRVO_CAN_Frame_setId(void* frame, const ZIRVO_CAN_Id* id);
int32_t  ZIRVO_CAN_Frame_frameType(void* frame);
int32_t  ZIRVO_CAN_Frame_setFrameType(void* frame, int32_t type);
int32_t  ZIRVO_CAN_Frame_fdf(void* frame);
int32_t  ZIRVO_CAN_Frame_brs(void* frame);
int32_t  ZIRVO_CAN_Frame_esi(void* frame);
int32_t  ZIRVO_CAN_Frame_setFDF(void* frame, int32_t fdf, int32_t esi, int32_t brs);

int32_t  ZIRVO_DOCAN_getBusCount(void* device);
void*    ZIRVO_DOCAN_getBusByHardwareId(void* device, int32_t index);
int32_t  ZIRVO_DOCAN_Bus_activate(void* bus);
int32_t  ZIRVO_DOCAN_Bus_deactivate(void* bus, int32_t clear);
int32_t  ZIRVO_DOCAN_Bus_isActivated(void* bus);
int32_t  ZIRVO_DOCAN_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
int32_t  ZIRVO_DOCAN_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
int32_t  ZIRVO_DOCAN_getChannelCount(void* device);
int32_t  ZIRVO_DOCAN_getUnusedChannelCount(void* device);
void*    ZIRVO_DOCAN_getChannel(void* bus);
void*    ZIRVO_DOCAN_getChannelByIndex(void* device, int32_t index);
int32_t  ZIRVO_DOCAN_releaseChannel(void* channel);
int32_t  ZIRVO_DOCAN_clearChannel(void* device);
int32_t  ZIRVO_DOCAN_Channel_setup(void* channel, int32_t direction, int32_t option, int32_t variant);
int32_t  ZIRVO_DOCAN_setSource(void* channel, const DoCanAddress* address, int32_t extension, int32_t extensionByte);
int32_t  ZIRVO_DOCAN_setDestination(void* channel, const DoCanAddress* address, int32_t extension, int32_t extensionByte);
int32_t  ZIRVO_DOCAN_getSource(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte);
int32_t  ZIRVO_DOCAN_getDestination(void* channel, DoCanAddress* address, int32_t* extension, uint8_t* extensionByte);
int32_t  ZIRVO_DOCAN_Channel_setBS(void* channel, int32_t value);
int32_t  ZIRVO_DOCAN_Channel_setStMin(void* channel, int32_t value);
int32_t  ZIRVO_DOCAN_Channel_setPadding(void* channel, int32_t value);
int32_t  ZIRVO_DOCAN_Channel_setTxDL(void* channel, int32_t value);
int32_t  ZIRVO_DOCAN_Channel_BS(void* channel, uint8_t* value);
int32_t  ZIRVO_DOCAN_Channel_StMin(void* channel, uint8_t* value);
int32_t  ZIRVO_DOCAN_Channel_Padding(void* channel, uint8_t* value);
int32_t  ZIRVO_DOCAN_Channel_TxDL(void* channel, uint8_t* value);
int32_t  ZIRVO_DOCAN_Channel_setTimingRx(void* channel, int32_t t1, int32_t t2, int32_t t3);
int32_t  ZIRVO_DOCAN_Channel_setTimingTx(void* channel, int32_t t1, int32_t t2, int32_t t3);
int32_t  ZIRVO_DOCAN_Channel_timingRx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3);
int32_t  ZIRVO_DOCAN_Channel_timingTx(void* channel, uint16_t* t1, uint16_t* t2, uint16_t* t3);
int32_t  ZIRVO_DOCAN_Channel_isActivated(void* channel);
int32_t  ZIRVO_DOCAN_Channel_send(void* channel, uint32_t count, const uint8_t* data);
int32_t  ZIRVO_DOCAN_typeEvent(const ZIRVO_EventInfo* info);
int32_t  ZIRVO_DOCAN_getEventDataSize(void* event);
int32_t  ZIRVO_DOCAN_getEventData(void* event, uint8_t* buffer, int32_t* size);
void*    ZIRVO_DOCAN_getEventChannel(void* event);
int32_t  ZIRVO_DOCAN_getEventBusIndex(void* event);
int32_t  ZIRVO_DOCAN_getEventId(void* event, ZIRVO_CAN_Id* id);
int32_t  ZIRVO_DOCAN_getEventError(void* event);

void*    ZIRVO_ETH_getBusByHardwareId(void* device, int32_t id);
int32_t  ZIRVO_ETH_setEthernetDiagLineState(void* bus, int32_t state);
int32_t  ZIRVO_ETH_setNotification(void* bus, intptr_t value);
int32_t  ZIRVO_ETH_getEthernetDiagLineState(void* bus);
void*    ZIRVO_ETH_getEvent(void* bus);
int64_t  ZIRVO_ETH_Event_getData(void* event);
int64_t  ZIRVO_ETH_Event_getDataSize(void* event);
int64_t  ZIRVO_ETH_Event_getFrame(void* event);
int32_t  ZIRVO_ETH_getPhy(void* bus);
int32_t  ZIRVO_ETH_setPhy(void* bus, int32_t phy);
int32_t  ZIRVO_ETH_sendFrame(void* bus, const uint8_t* data, int64_t size);
int32_t  ZIRVO_ETH_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
int32_t  ZIRVO_ETH_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
int32_t  ZIRVO_ETH_Event_delete(void* event);
int32_t  ZIRVO_ETH_close(void* bus);

int32_t  ZIRVO_PROP_supported(void* device);
void*    ZIRVO_PROP_getBusByHardwareId(void* device, int32_t id);
int32_t  ZIRVO_PROP_Bus_activate(void* bus);
int32_t  ZIRVO_PROP_Bus_deactivate(void* bus);
int32_t  ZIRVO_PROP_Bus_isActivated(void* bus);
int32_t  ZIRVO_PROP_registerCallback(void* bus, ZIRVO_EventCallback callback, void* context);
int32_t  ZIRVO_PROP_deregisterCallback(void* bus, ZIRVO_EventCallback callback);
int32_t  ZIRVO_PROP_sendCommand(void* bus, const uint8_t* data, int64_t dataLength, uint8_t* answer, int64_t* answerLength);
int64_t  ZIRVO_PROP_Event_getData(void* event);
int64_t  ZIRVO_PROP_Event_getDataSize(void* event);
"""

# The queue extension of zirvo_ext.h.
ZIRVOX_PROTOTYPES = """
uint32_t    ZIRVOX_getVersion(void);
const char* ZIRVOX_errorName(int32_t code);
const char* ZIRVOX_errorText(int32_t code);
void*   ZIRVOX_CAN_Queue_open(void* bus, uint32_t capacity, uint32_t flags);
int32_t ZIRVOX_CAN_Queue_read(void* queue, ZIRVOX_CanRecord* records, int32_t max, int32_t timeoutMs);
void*   ZIRVOX_DOCAN_Queue_open(void* channel, uint32_t capacity, uint32_t flags);
int32_t ZIRVOX_DOCAN_Queue_read(void* queue, ZIRVOX_DoCanRecord* record, uint8_t* buffer, int32_t bufferSize, int32_t timeoutMs);
int     ZIRVOX_Queue_fd(void* queue);
int32_t ZIRVOX_Queue_stats(void* queue, ZIRVOX_QueueStats* stats);
int32_t ZIRVOX_Queue_close(void* queue);
int32_t ZIRVOX_getPipeDirectory(char* buffer, uint32_t* size);
int32_t ZIRVOX_describeNoService(char* buffer, uint32_t* size);
int32_t ZIRVOX_getDevices(ZIRVO_DeviceInfo** devices, uint32_t* count);
void    ZIRVOX_freeDevices(ZIRVO_DeviceInfo* devices);
void*   ZIRVOX_findDevice(const char* name, ZIRVO_DeviceInfo* info, uint32_t* index, char* message, uint32_t messageSize);
uint64_t ZIRVOX_CAN_addCallback(void* bus, ZIRVO_EventCallback callback, void* context);
uint64_t ZIRVOX_DOCAN_addCallback(void* bus, ZIRVO_EventCallback callback, void* context);
uint64_t ZIRVOX_addDeviceCallback(ZIRVO_EventCallback callback, void* context);
int32_t ZIRVOX_removeCallback(uint64_t token);
void*   ZIRVOX_CAN_Follow_open(const char* productNumber, const char* serialNumber, int32_t busIndex, uint32_t followFlags, uint32_t capacity, uint32_t queueFlags);
void*   ZIRVOX_CAN_Follow_bus(void* queue);
int32_t ZIRVOX_CAN_Follow_activatedHere(void* queue);
int32_t ZIRVOX_CAN_sendWaiting(void* bus, void* frame, int32_t timeoutMs);
void*   ZIRVOX_DOCAN_openChannel(void* bus, const ZIRVOX_DoCanSettings* settings, char* message, uint32_t messageSize);
int32_t ZIRVOX_DOCAN_logicalChannel(void* channel);
int32_t ZIRVOX_DOCAN_closeChannel(void* channel);
"""

# C type (as written in the headers, blanks squeezed) -> ctypes type.
# Byte inputs (`const uint8_t*`) are declared as c_char_p so that a bytes
# object is passed as it is, without a copy.
C_TYPES = {
    "void": None,
    "int": c_int,
    "int16_t": c_int16,
    "int32_t": c_int32,
    "int64_t": c_int64,
    "intptr_t": c_ssize_t,
    "uint8_t": c_uint8,
    "uint16_t": c_uint16,
    "uint32_t": c_uint32,
    "uint64_t": c_uint64,
    "void*": Handle,
    "const char*": c_char_p,
    "char*": POINTER(c_char),
    "const uint8_t*": c_char_p,
    "uint8_t*": POINTER(c_uint8),
    "int16_t*": POINTER(c_int16),
    "int32_t*": POINTER(c_int32),
    "int64_t*": POINTER(c_int64),
    "uint16_t*": POINTER(c_uint16),
    "uint32_t*": POINTER(c_uint32),
    "ZIRVO_EventCallback": EventCallback,
    "ZIRVO_DeviceInfo*": POINTER(DeviceInfo),
    "ZIRVO_EventInfo*": POINTER(EventInfo),
    "const ZIRVO_EventInfo*": POINTER(EventInfo),
    "ZIRVO_CAN_Id*": POINTER(CanId),
    "const ZIRVO_CAN_Id*": POINTER(CanId),
    "ZIRVO_CAN_BusState*": POINTER(CanBusState),
    "const ZIRVO_CAN_BusState*": POINTER(CanBusState),
    "DoCanAddress*": POINTER(DoCanAddress),
    "const DoCanAddress*": POINTER(DoCanAddress),
    "ZIRVOX_CanRecord*": POINTER(CanRecord),
    "ZIRVOX_DoCanRecord*": POINTER(DoCanRecord),
    "ZIRVOX_QueueStats*": POINTER(QueueStats),
    "ZIRVO_DeviceInfo**": POINTER(POINTER(DeviceInfo)),
    "const ZIRVOX_DoCanSettings*": POINTER(DoCanSettings),
}

_PROTOTYPE = re.compile(r"^(?P<result>[\w\s\*]+?)\s*\b(?P<name>ZIRVOX?_\w+)\s*\((?P<args>[^()]*)\)$", re.S)
_ARGUMENT = re.compile(r"^(?P<type>.*?[\s\*])(?P<name>\w+)\s*(?P<array>\[\d*\])?$", re.S)


def _squeeze(c_type):
    c_type = re.sub(r"\s+", " ", c_type.strip())
    return re.sub(r"\s*\*", "*", c_type)


def parse_prototypes(text):
    """The function prototypes of C declarations: {name: (result, [argument types])}.

    Comments, preprocessor lines and the ZIRVO_API marker are ignored, so the
    public headers themselves can be read with it; an array argument is its
    pointer type."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", " ", text, flags=re.M)
    prototypes = {}
    for declaration in text.split(";"):
        declaration = " ".join(declaration.replace("ZIRVO_API", " ").split())
        if "(" not in declaration or declaration.startswith("typedef") or "{" in declaration:
            continue
        match = _PROTOTYPE.match(declaration)
        if not match:
            continue
        arguments = []
        args = match.group("args").strip()
        if args and args != "void":
            for argument in args.split(","):
                part = _ARGUMENT.match(argument.strip())
                if not part:
                    raise ValueError(f"unreadable argument '{argument}' of {match.group('name')}")
                c_type = _squeeze(part.group("type"))
                arguments.append(c_type + "*" if part.group("array") else c_type)
        prototypes[match.group("name")] = (_squeeze(match.group("result")), arguments)
    return prototypes


def _declare(library, prototypes):
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        # Results are plain: a returned handle is an int (or None).
        function.restype = c_void_p if result == "void*" else C_TYPES[result]
        function.argtypes = [C_TYPES[a] for a in arguments]


class LibraryNotFound(ImportError):
    """libzirvo.so.1 could not be loaded, or lacks the functions the package needs."""


def candidate_paths():
    """Where the library is looked for, in order (None: the system loader)."""
    paths = []
    directory = os.environ.get("ZIRVO_LIBRARY_DIR")
    if directory:
        paths.append(os.path.join(directory, LIBRARY_NAME))
    paths.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME))
    paths.append(None)
    return paths


_library = None
_library_lock = threading.Lock()


def library():
    """The loaded library with every prototype declared (loaded on first use)."""
    global _library
    if _library is not None:
        return _library
    with _library_lock:
        if _library is None:
            failures = []
            loaded = None
            for path in candidate_paths():
                if path is not None and not os.path.exists(path):
                    failures.append(f"{path}: no such file")
                    continue
                try:
                    loaded = ctypes.CDLL(path or LIBRARY_NAME)
                    break
                except OSError as error:
                    failures.append(str(error))
            if loaded is None:
                raise LibraryNotFound(
                    f"{LIBRARY_NAME} not found (set ZIRVO_LIBRARY_DIR to its directory): " + "; ".join(failures)
                )
            try:
                _declare(loaded, parse_prototypes(ZIRVO_PROTOTYPES))
                _declare(loaded, parse_prototypes(ZIRVOX_PROTOTYPES))
            except AttributeError as error:
                raise LibraryNotFound(f"{loaded._name} lacks a function of the zirvo interface: {error}") from None
            _library = loaded
    return _library


def text(value):
    """A C string (bytes or None) or a fixed-size char field as str."""
    if value is None:
        return ""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).split(b"\0", 1)[0].decode("utf-8", "replace")
    return str(value)
