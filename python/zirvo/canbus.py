"""CAN buses: configuration, sending, periodic slots, acceptance filters, and
receive queues that a thread or an event loop can wait on."""

import ctypes
import math
import threading
import time
from dataclasses import dataclass, field

from . import _library as _lib
from .errors import ZirvoError, check

MODES = {"normal": 1, "listen-only": 2, "loopback": 4}
MODE_NAMES = {value: name for name, value in MODES.items()}

# Chip states of a bus (what CanBus.state answers).
CHIP_STATES = {1: "active", 2: "passive", 3: "bus-off"}

# Periodic slots of a bus on the device.
PERIODIC_SLOTS = 16

# Blocking waits are cut into slices of this many seconds, so that a signal
# (Ctrl-C) reaches the main thread while it waits for a record.
_WAIT_SLICE = 0.2

CAN_FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


@dataclass
class Record:
    """One record of a CAN queue.

    kind: 'rx' (a frame received), 'tx' (a frame this bus sent, confirmed on
    the wire), 'bus-error', 'chip-state', 'bus-state' or 'device-lost'.
    device_time is the event's time stamp as the service sent it
    (microseconds), host_time the time the library received it (seconds
    since the epoch)."""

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


_KINDS = {
    _lib.KIND_RX: "rx",
    _lib.KIND_TX: "tx",
    _lib.KIND_BUS_ERROR: "bus-error",
    _lib.KIND_CHIP_STATE: "chip-state",
    _lib.KIND_BUS_STATE: "bus-state",
    _lib.KIND_DEVICE_LOST: "device-lost",
}


def _record(raw):
    flags = raw.flags
    return Record(
        kind=_KINDS.get(raw.kind, str(raw.kind)),
        id=raw.id,
        data=bytes(raw.data[: raw.length]),
        extended=bool(flags & _lib.FLAG_EXTENDED),
        fd=bool(flags & _lib.FLAG_FD),
        brs=bool(flags & _lib.FLAG_BRS),
        esi=bool(flags & _lib.FLAG_ESI),
        bus=raw.busIndex,
        device_time=raw.deviceTime,
        host_time=raw.hostTimeNs / 1e9,
        chip_state=raw.chipState,
        bus_load=raw.busLoad,
        bus_error=raw.busError,
    )


def timeout_ms(timeout):
    """Seconds (None: no limit) as the queue functions take them."""
    if timeout is None:
        return -1
    if timeout <= 0:
        return 0
    return min(int(math.ceil(timeout * 1000)), 0x7FFFFFFF)


class QueueClosed(ZirvoError):
    """The queue was closed (or its handle is no longer valid)."""

    def __init__(self, operation="reading a queue"):
        super().__init__(-1, operation, name="QUEUE_CLOSED", description="the queue is closed")


class Queue:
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # the library may already be gone at interpreter exit
            pass


class CanQueue(Queue):
    """A receive queue on a CAN bus."""

    def __init__(self, bus, capacity=0, tx=False, bus_events=False, lossless=False):
        flags = (_lib.QUEUE_TX if tx else 0) | (_lib.QUEUE_BUS_EVENTS if bus_events else 0)
        flags |= _lib.QUEUE_LOSSLESS if lossless else 0
        lib = _lib.library()
        handle = lib.ZIRVOX_CAN_Queue_open(bus.handle, capacity, flags)
        if not handle:
            check_last = lib.ZIRVO_getLastError()
            raise ZirvoError(
                check_last or _lib.ERR_PARAM,
                f"opening a queue on {bus}",
                last_error=_lib.text(lib.ZIRVO_getLastErrorString()),
            )
        super().__init__(handle, f"the queue of {bus}")
        self._raw = _lib.CanRecord()
        self._batch = None

    def _read_raw(self, records, count, timeout):
        """Reads up to count raw records, waiting up to timeout (None: no
        limit) in slices; returns how many were read."""
        lib = _lib.library()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if self._closed:
                raise QueueClosed(f"reading {self._what}")
            wait = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
            result = lib.ZIRVOX_CAN_Queue_read(self._handle, records, count, timeout_ms(max(0.0, wait)))
            if result < 0:
                self._closed = True
                raise QueueClosed(f"reading {self._what}")
            if result > 0 or (deadline is not None and time.monotonic() >= deadline):
                return result

    def read(self, timeout=None):
        """The oldest record (zirvo.Record), or None after timeout seconds
        (None waits without limit, 0 only takes what is there)."""
        if self._read_raw(ctypes.byref(self._raw), 1, timeout) == 0:
            return None
        return _record(self._raw)

    def read_raw(self, timeout=None):
        """As read(), but the library's record itself (reused by the next call)."""
        if self._read_raw(ctypes.byref(self._raw), 1, timeout) == 0:
            return None
        return self._raw

    def read_many(self, count=64, timeout=None):
        """Up to count records, oldest first; [] after the time-out."""
        if self._batch is None or len(self._batch) < count:
            self._batch = (_lib.CanRecord * count)()
        n = self._read_raw(self._batch, count, timeout)
        return [_record(self._batch[i]) for i in range(n)]


class LibraryFrame:
    """A frame handle of the library, filled from Python values."""

    def __init__(self):
        self._lib = _lib.library()
        self.handle = self._lib.ZIRVO_CAN_Frame_new()
        if not self.handle:
            raise MemoryError("no frame from the library")
        self._id = _lib.CanId()

    def set(self, arbitration_id, data=b"", extended=None, fd=False, brs=False, esi=False):
        data = bytes(data)
        if extended is None:
            extended = arbitration_id > 0x7FF
        limit = 0x1FFFFFFF if extended else 0x7FF
        if not 0 <= arbitration_id <= limit:
            raise ValueError(f"identifier 0x{arbitration_id:X} does not fit a {'29' if extended else '11'}-bit identifier")
        if len(data) > (64 if fd else 8):
            raise ValueError(f"{len(data)} data bytes do not fit a {'CAN FD' if fd else 'classic CAN'} frame")
        if brs and not fd:
            raise ValueError("a bit-rate switch needs a CAN FD frame")
        self._id.isExtendedId = 1 if extended else 0
        self._id.id = arbitration_id
        lib = self._lib
        lib.ZIRVO_CAN_Frame_setId(self.handle, ctypes.byref(self._id))
        lib.ZIRVO_CAN_Frame_setFDF(self.handle, 1 if fd else 0, 1 if esi else 0, 1 if brs else 0)
        lib.ZIRVO_CAN_Frame_setData(self.handle, data, len(data))
        return self

    def close(self):
        if self.handle:
            self._lib.ZIRVO_CAN_Frame_delete(self.handle)
            self.handle = None

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class CanBus:
    """One CAN / CAN FD bus of a device.

    Settings live in the service: every property asks it. recv() reads a
    queue opened on first use (or by open()); close() (or leaving a with
    block) closes the queues this object opened."""

    def __init__(self, device, index, handle):
        self.device = device
        self.index = index
        self.handle = handle
        self._lib = _lib.library()
        self._queue = None
        self._queues = []
        self._frame = None
        self._send_lock = threading.Lock()

    def __repr__(self):
        return f"<zirvo.CanBus {self}>"

    def __str__(self):
        return f"{self.device.name} CAN bus {self.index}"

    # ------------------------------------------------------------ configuration

    def configure(self, bitrate=None, data_bitrate=None, mode=None, termination=None, ack=None, clock=None):
        """Sets what is given: bitrate and data_bitrate in bit/s, mode
        ('normal', 'listen-only', 'loopback' or 1, 2, 4), termination (0 or
        120 ohm), ack (whether this node acknowledges), clock in Hz."""
        lib = self._lib
        if clock is not None:
            check(lib.ZIRVO_CAN_Bus_setClock(self.handle, int(clock)), f"setting the clock of {self} to {clock}")
        if bitrate is not None:
            check(lib.ZIRVO_CAN_Bus_setSpeed(self.handle, int(bitrate)), f"setting the bit rate of {self} to {bitrate}")
        if data_bitrate is not None:
            check(
                lib.ZIRVO_CAN_Bus_setDataSpeed(self.handle, int(data_bitrate)),
                f"setting the data bit rate of {self} to {data_bitrate}",
            )
        if mode is not None:
            self.mode = mode
        if termination is not None:
            check(
                lib.ZIRVO_CAN_Bus_setTermination(self.handle, int(termination)),
                f"setting the termination of {self} to {termination}",
            )
        if ack is not None:
            check(lib.ZIRVO_CAN_Bus_setAckEnabled(self.handle, 1 if ack else 0), f"setting the acknowledge of {self}")

    @property
    def bitrate(self):
        return self._lib.ZIRVO_CAN_Bus_speed(self.handle)

    @property
    def data_bitrate(self):
        return self._lib.ZIRVO_CAN_Bus_dataSpeed(self.handle)

    @property
    def clock(self):
        return self._lib.ZIRVO_CAN_Bus_clock(self.handle)

    @property
    def termination(self):
        value = ctypes.c_uint32()
        check(self._lib.ZIRVO_CAN_Bus_getTermination(self.handle, ctypes.byref(value)), f"reading the termination of {self}")
        return value.value

    @property
    def ack(self):
        return self._lib.ZIRVO_CAN_Bus_ackEnabled(self.handle) == 1

    @property
    def mode(self):
        """'normal', 'listen-only', 'loopback', or None when unknown."""
        return MODE_NAMES.get(self._lib.ZIRVO_CAN_Bus_mode(self.handle))

    @mode.setter
    def mode(self, mode):
        value = MODES.get(mode, mode)
        if value not in MODE_NAMES:
            raise ValueError(f"unknown mode {mode!r} (normal, listen-only, loopback)")
        check(self._lib.ZIRVO_CAN_Bus_setMode(self.handle, value), f"setting {self} to {MODE_NAMES[value]} mode", True)

    # ------------------------------------------------------------ activation and state

    def activate(self):
        check(self._lib.ZIRVO_CAN_Bus_activate(self.handle), f"activating {self}")

    def deactivate(self):
        check(self._lib.ZIRVO_CAN_Bus_deactivate(self.handle, 0), f"deactivating {self}")

    @property
    def is_active(self):
        return self._lib.ZIRVO_CAN_Bus_isActivated(self.handle) == 1

    @property
    def state(self):
        """The controller's state: 'active', 'passive', 'bus-off', or None
        when it cannot be read (for instance on an inactive bus)."""
        return CHIP_STATES.get(self._lib.ZIRVO_CAN_Bus_state(self.handle))

    def bus_on(self):
        """Brings a bus-off controller back (error active)."""
        check(self._lib.ZIRVO_CAN_Bus_BusOn(self.handle), f"bus on for {self}")

    # ------------------------------------------------------------ frames

    def _library_frame(self):
        if self._frame is None:
            self._frame = LibraryFrame()
        return self._frame

    def send(self, arbitration_id, data=b"", extended=None, fd=False, brs=False, esi=False):
        """Sends one frame. extended None: extended when the identifier does
        not fit 11 bits. ZirvoError when the device refuses it."""
        with self._send_lock:
            frame = self._library_frame().set(arbitration_id, data, extended, fd, brs, esi)
            code = self._lib.ZIRVO_CAN_sendFrame(self.handle, frame.handle)
        if code != _lib.OK:
            raise self._send_error(code, f"sending 0x{arbitration_id:X} on {self}")

    def _send_error(self, code, operation):
        """The error of a refused frame, saying why when the bus tells."""
        reason = None
        if code == _lib.ERR_BUS_STATUS_1:
            reason = "the bus is not active"
        elif code == _lib.ERR_BUS_STATUS_4:
            reason = "the controller is bus off"
        elif code == _lib.ERR_NOT_IMPLEMENTED and self._lib.ZIRVO_CAN_Bus_mode(self.handle) == MODES["listen-only"]:
            reason = "the bus is in listen-only mode"
        elif code == _lib.ERR_PARAM:
            reason = "the device refused the frame"
        return ZirvoError(code, operation + (f" ({reason})" if reason else ""))

    @property
    def periodic_count(self):
        """Periodic slots running on the device for this bus."""
        return self._lib.ZIRVO_CAN_Bus_getPeriodicCount(self.handle)

    def start_periodic(self, slot, period, arbitration_id, data=b"", extended=None, fd=False, brs=False, esi=False):
        """Lets the device send a frame every period seconds (whole
        milliseconds) from periodic slot 0-15; the first goes out at once.
        Starting a running slot replaces its frame."""
        period_ms = int(round(period * 1000))
        if period_ms < 1:
            raise ValueError(f"period {period} s is below the device's 1 ms")
        with self._send_lock:
            frame = self._library_frame().set(arbitration_id, data, extended, fd, brs, esi)
            code = self._lib.ZIRVO_CAN_Bus_sendPeriodic(self.handle, frame.handle, slot, 1, period_ms)
        if code != _lib.OK:
            raise self._send_error(code, f"starting periodic slot {slot} on {self}")

    def stop_periodic(self, slot):
        with self._send_lock:
            frame = self._library_frame().set(0)
            code = self._lib.ZIRVO_CAN_Bus_sendPeriodic(self.handle, frame.handle, slot, 0, 1)
        check(code, f"stopping periodic slot {slot} on {self}")

    # ------------------------------------------------------------ acceptance filters

    def supported_filters(self):
        """Slots per identifier kind: {'standard': n, 'extended': m}."""
        word = ctypes.c_uint16()
        entries = (ctypes.c_uint16 * 16)()
        count = ctypes.c_uint32(8)
        check(
            self._lib.ZIRVO_CAN_Bus_supportedFilters(self.handle, ctypes.byref(word), entries, ctypes.byref(count)),
            f"reading the filter slots of {self}",
        )
        slots = {"standard": 0, "extended": 0}
        for i in range(min(count.value, 8)):
            kind, n = entries[2 * i], entries[2 * i + 1]
            slots["extended" if kind == 1 else "standard"] = n
        return slots

    def add_filter(self, code, mask, extended=False, inverted=False):
        """Adds a code/mask acceptance filter ((id ^ code) & mask == 0)
        for standard or extended identifiers; it is in force from the next
        activate() (which may be called again on an active bus)."""
        self._lib.ZIRVO_CAN_Bus_addFilter(self.handle, 1 if extended else 0, 0, 1 if inverted else 0, code, mask)

    def clear_filters(self):
        """Removes every acceptance filter of the bus and the reject setting,
        also those set by other programs."""
        # The library announces "no filters" only for identifier kinds it
        # has seen filters of: show it both kinds (with a slot left unused),
        # then clear them.
        for kind in (0, 1):
            self._lib.ZIRVO_CAN_Bus_addFilter(self.handle, kind, -1, 0, 0, 0)
        check(self._lib.ZIRVO_CAN_Bus_clearFilters(self.handle), f"clearing the filters of {self}")
        self.reject(standard=False, extended=False)

    def reject(self, standard, extended):
        """Rejects frames of these identifier kinds (classic and CAN FD)
        that no acceptance filter takes."""
        kind = {(True, True): 0, (True, False): 1, (False, True): 2}.get((standard, extended), 3)
        check(self._lib.ZIRVO_CAN_Bus_reject(self.handle, kind, 1), f"setting the reject mode of {self}")

    # ------------------------------------------------------------ receiving

    def queue(self, capacity=0, tx=False, bus_events=False, lossless=False):
        """A new queue on this bus (closed with the bus object): tx also
        queues the bus's own confirmed frames, bus_events the bus error,
        chip state and bus state records; lossless makes the device wait
        for room instead of dropping."""
        queue = CanQueue(self, capacity, tx, bus_events, lossless)
        self._queues.append(queue)
        return queue

    def open(self, capacity=0, tx=False, bus_events=False, lossless=False):
        """Opens the queue that recv() and fileno() use (done on first use
        with the defaults otherwise)."""
        if self._queue is None or self._queue.closed:
            self._queue = self.queue(capacity, tx, bus_events, lossless)
        return self._queue

    def recv(self, timeout=None):
        """The next record (zirvo.Record) of this bus's queue, or None after
        timeout seconds."""
        return self.open().read(timeout)

    def fileno(self):
        return self.open().fileno()

    def close(self):
        """Closes the queues opened through this object."""
        for queue in self._queues:
            queue.close()
        self._queues = []
        self._queue = None
        if self._frame is not None:
            self._frame.close()
            self._frame = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
