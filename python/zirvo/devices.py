"""Devices of the running service, and how a user names them.

A device is named as the zirvo command-line tool names it: its index in the
service's device list ("0"), its serial number ("000123") or
"PRODUCT/SERIAL" ("ZV-4100/000123"). An index wins over a serial number made
of the same digits. A bus is named "DEVICE:BUS" ("0:1").
"""

import ctypes
import os
import re

from . import _library as _lib
from .buses import CanBus, DoCanBus
from .errors import ZirvoError, integer


def pipe_directory():
    """The directory the library looks for the service's pipes in."""
    directory = os.environ.get("ZIRVO_PIPE_DIR")
    if directory:
        return directory
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "zirvo")
    return f"/tmp/zirvo-{os.getuid()}"


def service_running():
    """True when the service answers."""
    return _lib.library().ZIRVO_isServiceRunning() == 1


def require_service():
    if not service_running():
        raise ZirvoError(
            _lib.ERR_NO_SERVICE,
            f"no service running: velmorad does not answer in {pipe_directory()} "
            "(start velmorad, or set ZIRVO_PIPE_DIR to its pipe directory)",
        )


def _device_records():
    """The service's device list, in its order."""
    lib = _lib.library()
    require_service()
    # The list may grow between the two requests when a device arrives: ask
    # again with the larger count until it fits.
    for _ in range(5):
        count = ctypes.c_uint32(0)
        result = lib.ZIRVO_getDeviceList(None, ctypes.byref(count))
        if result not in (_lib.OK, _lib.ERR_BUFFER_TOO_SMALL):
            raise ZirvoError(result, "reading the device list")
        if count.value == 0:
            return []
        records = (_lib.DeviceInfo * count.value)()
        capacity = ctypes.c_uint32(count.value)
        result = lib.ZIRVO_getDeviceList(records, ctypes.byref(capacity))
        if result == _lib.OK:
            return list(records)[: capacity.value]
        if result != _lib.ERR_BUFFER_TOO_SMALL:
            raise ZirvoError(result, "reading the device list")
    raise ZirvoError(_lib.ERR_COMM, "the device list keeps changing; try again")


def devices():
    """Every device of the running service, in the service's order."""
    return [Device(record, index) for index, record in enumerate(_device_records())]


# ASCII digits only: str.isdigit() and int() also take other scripts' digits.
_INDEX = re.compile(r"(0|[1-9][0-9]{0,5})", re.ASCII)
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
    """The device named by an index, a serial number or PRODUCT/SERIAL.

    ZirvoError (ERR_PARAM) when no device or several devices match."""
    if isinstance(reference, Device):
        return reference
    text = str(reference).strip()
    records = _device_records()
    matches = []
    product = None
    serial = text
    if "/" in text:
        product, _, serial = text.partition("/")
        if not product or not serial or "/" in serial:
            raise ZirvoError(_lib.ERR_PARAM, f"device '{text}' is not PRODUCT/SERIAL")
    elif _INDEX.fullmatch(text) and int(text) < len(records):
        matches.append(int(text))
    if not matches:
        for index, record in enumerate(records):
            if _lib.text(record.serialNumber) == serial and (
                product is None or _lib.text(record.productNumber) == product
            ):
                matches.append(index)
    if not matches:
        known = ", ".join(f"{i} = {_name(r)}" for i, r in enumerate(records))
        raise ZirvoError(
            _lib.ERR_PARAM,
            f"unknown device '{text}' (" + (f"devices: {known}" if known else "the service has no device") + ")",
        )
    if len(matches) > 1:
        raise ZirvoError(_lib.ERR_PARAM, f"device '{text}' is ambiguous: write PRODUCT/SERIAL")
    return Device(records[matches[0]], matches[0])


def _name(record):
    return f"{_lib.text(record.productNumber)}/{_lib.text(record.serialNumber)}"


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
