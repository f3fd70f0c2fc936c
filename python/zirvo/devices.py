"""Devices of the running service, and how a user names them.

A device is named as the library names it (ZIRVOX_findDevice): its index in the
service's device list ("0"), its serial number ("000123") or
"PRODUCT/SERIAL" ("ZV-4100/000123"). An index wins over a serial number made
of the same digits. A bus is named "DEVICE:BUS" ("0:1").
"""

import ctypes
import re

from . import _library as _lib
from .buses import CanBus, DoCanBus
from .errors import ZirvoError, integer


def _text_of(function):
    """A text the library writes into a caller's buffer (size asked first)."""
    size = ctypes.c_uint32(0)
    function(None, ctypes.byref(size))
    while True:
        buffer = ctypes.create_string_buffer(max(1, size.value))
        capacity = ctypes.c_uint32(len(buffer))
        if function(buffer, ctypes.byref(capacity)) == _lib.OK:
            return _lib.text(buffer.value)
        size = capacity


def pipe_directory():
    """The directory the library looks for the service's pipes in (the
    library's rule: ZIRVO_PIPE_DIR, else $XDG_RUNTIME_DIR/zirvo, else
    /tmp/zirvo-UID)."""
    return _text_of(_lib.library().ZIRVOX_getPipeDirectory)


def service_running():
    """True when the service answers."""
    return _lib.library().ZIRVO_isServiceRunning() == 1


def require_service():
    if not service_running():
        raise ZirvoError(_lib.ERR_NO_SERVICE, _text_of(_lib.library().ZIRVOX_describeNoService))


def _device_records():
    """The service's device list, in its order (read whole by the library,
    again while it grows)."""
    lib = _lib.library()
    require_service()
    records = ctypes.POINTER(_lib.DeviceInfo)()
    count = ctypes.c_uint32(0)
    result = lib.ZIRVOX_getDevices(ctypes.byref(records), ctypes.byref(count))
    if result != _lib.OK:
        raise ZirvoError(result, "reading the device list", last_error=_lib.text(lib.ZIRVO_getLastErrorString()))
    try:
        return [_lib.DeviceInfo.from_buffer_copy(records[i]) for i in range(count.value)]
    finally:
        lib.ZIRVOX_freeDevices(records)


def devices():
    """Every device of the running service, in the service's order."""
    return [Device(record, index) for index, record in enumerate(_device_records())]


# ASCII digits only: str.isdigit() and int() also take other scripts' digits.
_BUS = re.compile(r"[0-9]{1,3}", re.ASCII)


def parse_channel(channel):
    """'DEVICE:BUS' -> (device reference, bus index); ValueError when malformed."""
    text = str(channel).strip()
    device, colon, bus = text.rpartition(":")
    if not colon:
        raise ValueError(f"'{text}' names no bus: write DEVICE:BUS, for example 0:1")
    if not _BUS.fullmatch(bus) or int(bus) > 255:
        raise ValueError(f"bus '{bus}' in '{text}' is not a bus index (0-255)")
    if not device:
        raise ValueError(f"the device is missing in '{text}' (an index, a serial number or PRODUCT/SERIAL)")
    return device, int(bus)


def find_device(reference):
    """The device named by an index, a serial number or PRODUCT/SERIAL (the
    library's naming rule and messages).

    ZirvoError: ERR_PARAM when the name is malformed or several devices
    match, ERR_NO_MORE_DEVICE when none has it."""
    if isinstance(reference, Device):
        return reference
    text = str(reference).strip()
    require_service()
    lib = _lib.library()
    record = _lib.DeviceInfo()
    index = ctypes.c_uint32(0)
    message = ctypes.create_string_buffer(1024)
    handle = lib.ZIRVOX_findDevice(text.encode("utf-8", "replace"), ctypes.byref(record), ctypes.byref(index),
                                   message, len(message))
    if not handle:
        raise ZirvoError(lib.ZIRVO_getLastError() or _lib.ERR_PARAM, _lib.text(message.value) or
                         f"finding device '{text}'")
    device = Device(record, index.value)
    device._handle = handle
    return device


class Device:
    """A device of the service: its record and its buses.

    Record fields: text1, product_number, serial_number, number1, number2,
    text4, byte1, text5. index is its position in the service's list when it
    was read, name "PRODUCT/SERIAL".
    """

    def __init__(self, record, index=None):
        self.text1 = _lib.text(record.text1)
        self.product_number = _lib.text(record.productNumber)
        self.serial_number = _lib.text(record.serialNumber)
        self.number1 = record.number1
        self.number2 = record.number2
        self.text4 = _lib.text(record.text4)
        self.byte1 = record.byte1
        self.text5 = _lib.text(record.text5)
        self.index = index
        self._handle = None

    @property
    def name(self):
        return f"{self.product_number}/{self.serial_number}"

    def __repr__(self):
        return f"<zirvo.Device {self.index}: {self.name} '{self.text1}'>"

    @property
    def handle(self):
        """The library's device handle."""
        if self._handle is None:
            lib = _lib.library()
            handle = lib.ZIRVO_getDeviceBySN(self.product_number.encode(), self.serial_number.encode())
            if not handle:
                code, text = lib.ZIRVO_getLastError(), _lib.text(lib.ZIRVO_getLastErrorString())
                if code == _lib.OK:
                    # Nothing stored: the library's directory does not hold it
                    # (not yet, or no longer).
                    raise ZirvoError(_lib.ERR_PARAM, f"device {self.name} is not in the library's device list")
                raise ZirvoError(code, f"device {self.name} could not be opened", last_error=text)
            self._handle = handle
        return self._handle

    # ------------------------------------------------------------ information

    def usb_info(self):
        """(vendor, product, revision)."""
        values = [ctypes.c_uint16() for _ in range(3)]
        code = _lib.library().ZIRVO_Device_getUsbInfo(self.handle, *[ctypes.byref(v) for v in values])
        if code != _lib.OK:
            raise ZirvoError(code, f"reading the USB information of {self.name}")
        return tuple(v.value for v in values)

    def friendly_name(self, timeout=1.0):
        buffer = ctypes.create_string_buffer(256)
        size = ctypes.c_int16(len(buffer))
        code = _lib.library().ZIRVO_Device_getFriendlyNameEthCard(
            self.handle, buffer, ctypes.byref(size), int(timeout * 1000)
        )
        if code != _lib.OK:
            raise ZirvoError(code, f"reading the friendly name of {self.name}")
        return _lib.text(buffer.value)

    # ------------------------------------------------------------ buses

    @property
    def can_bus_count(self):
        return max(0, _lib.library().ZIRVO_CAN_getBusCount(self.handle))

    def can_bus(self, index):
        """The CAN bus of that index (zirvo.CanBus)."""
        index = integer("bus index", index, -0x80000000, 0x7FFFFFFF)
        handle = _lib.library().ZIRVO_CAN_getBusByHardwareId(self.handle, index)
        if not handle:
            count = self.can_bus_count
            raise ZirvoError(
                _lib.ERR_BUS_NULL,
                f"bus index {index} out of range: device {self.index} ({self.name}) has "
                + (f"{count} CAN bus{'es' if count != 1 else ''} (0-{count - 1})" if count else "no CAN bus"),
            )
        return CanBus(self, index, handle)

    def can_buses(self):
        return [self.can_bus(i) for i in range(self.can_bus_count)]

    @property
    def docan_bus_count(self):
        return max(0, _lib.library().ZIRVO_DOCAN_getBusCount(self.handle))

    def docan_bus(self, index):
        """The DoCAN transport on CAN bus `index` (zirvo.DoCanBus)."""
        index = integer("bus index", index, -0x80000000, 0x7FFFFFFF)
        handle = _lib.library().ZIRVO_DOCAN_getBusByHardwareId(self.handle, index)
        if not handle:
            raise ZirvoError(_lib.ERR_BUS_NULL, f"device {self.name} has no DoCAN bus {index}")
        return DoCanBus(self, index, handle)

    @property
    def docan_channel_count(self):
        """Logical DoCAN channels of the device."""
        return max(0, _lib.library().ZIRVO_DOCAN_getChannelCount(self.handle))

    @property
    def docan_unused_channel_count(self):
        """Logical DoCAN channels this process does not use."""
        return max(0, _lib.library().ZIRVO_DOCAN_getUnusedChannelCount(self.handle))
