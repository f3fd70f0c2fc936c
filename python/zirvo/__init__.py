"""zirvo: CAN, CAN FD and ISO 15765-2 (DoCAN) through the zirvo service.

    import zirvo
    for device in zirvo.devices():
        print(device.index, device.name, device.text1)
    with zirvo.find_device("0").can_bus(1) as bus:
        bus.configure(bitrate=500_000)
        bus.activate()
        print(bus.recv(timeout=1.0))

The python-can interface is zirvo.pycan.ZirvoBus, registered as "zirvo":
can.Bus(interface="zirvo", channel="0:1").

Modules, from the bottom up (each imports only those below it): _library
(the ctypes binding), errors, queues, buses, devices, then the user-level
objects: isotp (IsoTpChannel), bususers and pycan (the python-can
interface).

The package loads libzirvo.so.1 from ZIRVO_LIBRARY_DIR, else from its own
directory, else through the system's loader.
"""

from . import _library
from ._library import LibraryNotFound
from .errors import IsoTpError, ZirvoError, error_name, error_text, last_error
from .queues import CanQueue, DoCanQueue, QueueClosed, Record
from .buses import CanBus, DoCanBus
from .devices import Device, devices, find_device, parse_channel, pipe_directory, service_running
from .isotp import IsoTpChannel

__version__ = "1.6.11"

__all__ = [
    "CanBus",
    "CanQueue",
    "Device",
    "DoCanBus",
    "DoCanQueue",
    "IsoTpChannel",
    "IsoTpError",
    "LibraryNotFound",
    "QueueClosed",
    "Record",
    "ZirvoError",
    "devices",
    "error_name",
    "error_text",
    "find_device",
    "last_error",
    "library_version",
    "parse_channel",
    "pipe_directory",
    "service_running",
]


def library_version():
    """The loaded library's version string ("1.6.11")."""
    return _library.text(_library.library().ZIRVO_getVersionString())
