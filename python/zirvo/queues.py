"""Receive queues of the library: the CAN queue of a bus and the DoCAN queue
of a channel, on one base (handle, descriptor, statistics, closing).

The C queues allow several readers at once. Every read here fills a buffer
of the reading thread (or of the call), never one shared by the queue
object, so that two threads reading one queue each get whole records of
their own: none twice, none lost.
"""

import ctypes
import math
import struct
import threading
import time
from dataclasses import dataclass

from . import _library as _lib
from .errors import ZirvoError

# Blocking waits are cut into slices of this many seconds, so that a signal
# (Ctrl-C) reaches the main thread while it waits for a record.
WAIT_SLICE = 0.2

# The largest message the device transfers.
MAX_MESSAGE = 1 << 20

# Records a CAN queue read takes at most in one call of the library.
BATCH = 128

# A CanRecord as bytes: deviceTime, hostTimeNs, id, kind, flags, length,
# busIndex, chipState, busLoad, busError, (reserved), data.
CAN_RECORD = struct.Struct("<QQIBBBBIII4x64s")
assert CAN_RECORD.size == ctypes.sizeof(_lib.CanRecord)


def timeout_ms(timeout):
    """Seconds (None: no limit) as the queue functions take them."""
    if timeout is None:
        return -1
    if timeout <= 0:
        return 0
    return min(int(math.ceil(timeout * 1000)), 0x7FFFFFFF)


class Closing:
    """close() at the end of a with block, and when garbage collected."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # the library may already be gone at interpreter exit
            pass


class QueueClosed(ZirvoError):
    """The queue was closed (or its handle is no longer valid)."""

    def __init__(self, operation="reading a queue"):
        super().__init__(-1, operation, name="QUEUE_CLOSED", description="the queue is closed")


@dataclass
class Record:
    """One record of a CAN queue.

    kind: 'rx' (a frame received), 'tx' (a frame this bus sent, confirmed on
    the wire), 'bus-error', 'chip-state', 'bus-state', 'device-lost' or
    'recovered' (a followed bus found again).
    device_time is the event's time stamp as the service sent it
    (microseconds), host_time the time the library received it (seconds
    since the epoch). A 'bus-state' record with chip_state 3 says the bus
    was deactivated."""

    kind: str
    id: int = 0
    data: bytes = b""
    extended: bool = False
    fd: bool = False
    brs: bool = False
    esi: bool = False
    bus: int = 0
    device_time: int = 0
    host_time: float = 0.0
    chip_state: int = 0
    bus_load: int = 0
    bus_error: int = 0

    @property
    def is_frame(self):
        return self.kind in ("rx", "tx")


KINDS = {
    _lib.KIND_RX: "rx",
    _lib.KIND_TX: "tx",
    _lib.KIND_BUS_ERROR: "bus-error",
    _lib.KIND_CHIP_STATE: "chip-state",
    _lib.KIND_BUS_STATE: "bus-state",
    _lib.KIND_DEVICE_LOST: "device-lost",
    _lib.KIND_RECOVERED: "recovered",
}

# The chip state of a bus-state record sent when the bus was deactivated.
CHIP_STOPPED = 3


def record_of(fields):
    """A Record of one CAN_RECORD tuple."""
    device_time, host_ns, identifier, kind, flags, length, bus, chip, load, error, data = fields
    return Record(
        kind=KINDS.get(kind, str(kind)),
        id=identifier,
        data=data[:length],
        extended=bool(flags & _lib.FLAG_EXTENDED),
        fd=bool(flags & _lib.FLAG_FD),
        brs=bool(flags & _lib.FLAG_BRS),
        esi=bool(flags & _lib.FLAG_ESI),
        bus=bus,
        device_time=device_time,
        host_time=host_ns / 1e9,
        chip_state=chip,
        bus_load=load,
        bus_error=error,
    )


class Queue(Closing):
    """Base of the queues: the handle, its descriptor, statistics, closing."""

    def __init__(self, handle, what):
        self._handle = handle
        self._what = what
        self._closed = False

    @property
    def handle(self):
        return self._handle

    @property
    def closed(self):
        return self._closed

    def fileno(self):
        """A descriptor that is readable exactly while records wait (for
        select, poll, epoll or an asyncio loop). Never read or close it."""
        if self._closed:
            raise QueueClosed(f"the descriptor of {self._what}")
        fd = _lib.library().ZIRVOX_Queue_fd(self._handle)
        if fd < 0:
            raise QueueClosed(f"the descriptor of {self._what}")
        return fd

    def stats(self):
        """dict: received, dropped, high_water, capacity."""
        stats = _lib.QueueStats()
        if self._closed or _lib.library().ZIRVOX_Queue_stats(self._handle, ctypes.byref(stats)) != 0:
            raise QueueClosed(f"the statistics of {self._what}")
        return {
            "received": stats.received,
            "dropped": stats.dropped,
            "high_water": stats.highWater,
            "capacity": stats.capacity,
        }

    def close(self):
        """Stops the queue; readers blocked in it return at once."""
        if not self._closed:
            self._closed = True
            _lib.library().ZIRVOX_Queue_close(self._handle)

    def _lost(self):
        """The queue's handle was refused: closed from now on."""
        self._closed = True
        return QueueClosed(f"reading {self._what}")



def _open_error(lib, operation):
    return ZirvoError(lib.ZIRVO_getLastError() or _lib.ERR_PARAM, operation,
                      last_error=_lib.text(lib.ZIRVO_getLastErrorString()))


class CanQueue(Queue):
    """A receive queue on a CAN bus.

    tx: also the bus's own confirmed frames; bus_events: bus error, chip
    state and bus state records; lossless: the device waits for room
    instead of dropping; follow: None, or the ZIRVOX_FOLLOW_* flags of a
    queue that follows its bus across service restarts and re-plugs (it
    gets 'device-lost' and 'recovered' records)."""

    def __init__(self, bus, capacity=0, tx=False, bus_events=False, lossless=False, follow=None):
        if not 0 <= capacity <= 0xFFFFFFFF:
            raise ValueError(f"queue capacity {capacity} is out of range (0 for the default, up to 2**32-1)")
        flags = (_lib.QUEUE_TX if tx else 0) | (_lib.QUEUE_BUS_EVENTS if bus_events else 0)
        flags |= _lib.QUEUE_LOSSLESS if lossless else 0
        lib = _lib.library()
        if follow is None:
            handle = lib.ZIRVOX_CAN_Queue_open(bus.handle, capacity, flags)
        else:
            # The library finds the bus again after a service restart or a
            # re-plug (by product and serial number) and moves the queue.
            handle = lib.ZIRVOX_CAN_Follow_open(bus.device.product_number.encode(),
                                                bus.device.serial_number.encode(), bus.index, follow,
                                                capacity, flags)
        if not handle:
            raise _open_error(lib, f"opening a queue on {bus}")
        super().__init__(handle, f"the queue of {bus}")
        self._buffers = threading.local()
        self.following = follow is not None

    def bus_handle(self):
        """The bus handle a following queue is on now (None when closed)."""
        return _lib.library().ZIRVOX_CAN_Follow_bus(self._handle) if self.following and not self._closed else None

    def _buffer(self):
        """This thread's batch buffer."""
        buffer = getattr(self._buffers, "records", None)
        if buffer is None:
            buffer = self._buffers.records = (_lib.CanRecord * BATCH)()
            self._buffers.view = memoryview(buffer).cast("B")
        return buffer

    def read_fields(self, count=BATCH, timeout=None):
        """Up to count (at most BATCH) records as CAN_RECORD tuples, oldest
        first, waiting up to timeout seconds (None: no limit) in slices; []
        after the time-out. The fast path of the python-can interface."""
        buffer = self._buffer()
        count = max(1, min(count, BATCH))
        read = _lib.library().ZIRVOX_CAN_Queue_read
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if self._closed:
                raise QueueClosed(f"reading {self._what}")
            wait = WAIT_SLICE if deadline is None else min(WAIT_SLICE, deadline - time.monotonic())
            result = read(self._handle, buffer, count, timeout_ms(max(0.0, wait)))
            if result < 0:
                raise self._lost()
            if result > 0:
                return list(CAN_RECORD.iter_unpack(self._buffers.view[: result * CAN_RECORD.size]))
            if deadline is not None and time.monotonic() >= deadline:
                return []

    def read(self, timeout=None):
        """The oldest record (zirvo.Record), or None after timeout seconds
        (None waits without limit, 0 only takes what is there)."""
        fields = self.read_fields(1, timeout)
        return record_of(fields[0]) if fields else None

    def read_many(self, count=64, timeout=None):
        """Up to count records (at most 128), oldest first; [] after the
        time-out."""
        return [record_of(fields) for fields in self.read_fields(count, timeout)]


class DoCanQueue(Queue):
    """The queue of a DoCAN channel: its received messages, completions and
    failures."""

    def __init__(self, channel_handle, what, capacity=0):
        lib = _lib.library()
        handle = lib.ZIRVOX_DOCAN_Queue_open(channel_handle, capacity, 0)
        if not handle:
            raise _open_error(lib, f"opening the queue of {what}")
        super().__init__(handle, f"the queue of {what}")
        self._buffers = threading.local()

    def read(self, timeout):
        """One record, waiting up to timeout seconds (at most one wait):
        (kind, error, direction, message bytes or None), or None after the
        time-out."""
        if self._closed:
            raise QueueClosed(f"reading {self._what}")
        buffers = self._buffers
        record = getattr(buffers, "record", None)
        if record is None:
            record = buffers.record = _lib.DoCanRecord()
            buffers.message = (ctypes.c_uint8 * MAX_MESSAGE)()
        message = buffers.message
        result = _lib.library().ZIRVOX_DOCAN_Queue_read(
            self._handle, ctypes.byref(record), message, len(message), timeout_ms(timeout)
        )
        if result < 0:
            raise self._lost()
        if result == 0:
            return None
        data = None
        if record.kind == _lib.DOCAN_RECEIVED:
            data = ctypes.string_at(message, min(record.size, len(message)))
        return record.kind, record.error, record.direction, data
