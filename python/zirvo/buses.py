"""The buses of a device: CAN / CAN FD buses (configuration, sending,
periodic slots, acceptance filters, receive queues) and the DoCAN transport
on them."""

import ctypes
import threading
import time

from . import _library as _lib
from .errors import ZirvoError, check, identifier, integer
from .queues import CanQueue

MODES = {"normal": 1, "listen-only": 2, "loopback": 4}
MODE_NAMES = {value: name for name, value in MODES.items()}

# Chip states of a bus (what CanBus.state answers).
CHIP_STATES = {1: "active", 2: "passive", 3: "bus-off"}

# Periodic slots of a bus on the device.
PERIODIC_SLOTS = 16

# Periods a periodic slot takes, in milliseconds (a 32-bit signed argument).
PERIOD_MS_MAX = 0x7FFFFFFF

# A send waits for room in a full transmit queue in slices of this many
# seconds.
_SEND_SLICE = 0.2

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
        arbitration_id, extended = identifier(arbitration_id, extended)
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
        self._open_lock = threading.Lock()
        self._closings = 0  # close() calls: a waiting send stops at the next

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
        u32 = 0xFFFFFFFF
        if clock is not None:
            clock = integer("clock", clock, 1, u32)
            check(lib.ZIRVO_CAN_Bus_setClock(self.handle, clock), f"setting the clock of {self} to {clock}")
        if bitrate is not None:
            bitrate = integer("bit rate", bitrate, 1, u32)
            check(lib.ZIRVO_CAN_Bus_setSpeed(self.handle, bitrate), f"setting the bit rate of {self} to {bitrate}")
        if data_bitrate is not None:
            data_bitrate = integer("data bit rate", data_bitrate, 1, u32)
            check(
                lib.ZIRVO_CAN_Bus_setDataSpeed(self.handle, data_bitrate),
                f"setting the data bit rate of {self} to {data_bitrate}",
            )
        if mode is not None:
            self.mode = mode
        if termination is not None:
            termination = integer("termination", termination, 0, u32)
            check(
                lib.ZIRVO_CAN_Bus_setTermination(self.handle, termination),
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

    def send(self, arbitration_id, data=b"", extended=None, fd=False, brs=False, esi=False, timeout=0):
        """Sends one frame. extended None: extended when the identifier does
        not fit 11 bits. While the device's transmit queue is full, waits
        for room up to timeout seconds (0: not at all, None: without
        limit). ZirvoError when the device refuses the frame, or the queue
        stayed full (code ZIRVO_ERR_TIMEOUT)."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        closings = self._closings
        while True:
            # The library waits for room (ZIRVOX_CAN_sendWaiting), in
            # slices, so that a signal reaches the main thread and a closed
            # bus stops the wait.
            left = _SEND_SLICE if deadline is None else min(_SEND_SLICE, max(0.0, deadline - time.monotonic()))
            with self._send_lock:
                if self._closings != closings:
                    raise ZirvoError(_lib.ERR_TIMEOUT, f"sending 0x{arbitration_id:X} on {self}: the bus object "
                                                       "was closed while the frame waited for room")
                frame = self._library_frame().set(arbitration_id, data, extended, fd, brs, esi)
                code = self._lib.ZIRVOX_CAN_sendWaiting(self.handle, frame.handle, int(left * 1000))
            if code == _lib.OK:
                return
            if code != _lib.ERR_TIMEOUT:
                raise self._send_error(code, f"sending 0x{arbitration_id:X} on {self}")
            if deadline is not None and time.monotonic() >= deadline:
                waited = f": no room within {timeout} s" if timeout else ""
                raise ZirvoError(code, f"sending 0x{arbitration_id:X} on {self} "
                                       f"(the device's transmit queue is full{waited})")

    def _is_bus_off(self):
        return self._lib.ZIRVO_CAN_Bus_state(self.handle) == 3

    def _send_error(self, code, operation):
        """The error of a refused frame, saying why when the bus tells.
        Status 4 is a bus-off controller or a full transmit queue: the
        controller's state tells them apart."""
        reason = None
        if code == _lib.ERR_BUS_STATUS_1:
            reason = "the bus is not active"
        elif code == _lib.ERR_BUS_STATUS_4:
            reason = "the controller is bus off" if self._is_bus_off() else "the device's transmit queue is full"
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
        slot = integer("periodic slot", slot, 0, PERIODIC_SLOTS - 1)
        period_ms = round(period * 1000)
        if not 1 <= period_ms <= PERIOD_MS_MAX:
            raise ValueError(f"period {period} s is out of the device's range (1 ms to {PERIOD_MS_MAX} ms)")
        with self._send_lock:
            frame = self._library_frame().set(arbitration_id, data, extended, fd, brs, esi)
            code = self._lib.ZIRVO_CAN_Bus_sendPeriodic(self.handle, frame.handle, slot, 1, period_ms)
        if code != _lib.OK:
            raise self._send_error(code, f"starting periodic slot {slot} on {self}")

    def stop_periodic(self, slot):
        slot = integer("periodic slot", slot, 0, PERIODIC_SLOTS - 1)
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
        width = 0x1FFFFFFF if extended else 0x7FF
        code = integer("filter code", code, 0, width)
        mask = integer("filter mask", mask, 0, width)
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

    def queue(self, capacity=0, tx=False, bus_events=False, lossless=False, follow=None):
        """A new queue on this bus (closed with the bus object): tx also
        queues the bus's own confirmed frames, bus_events the bus error,
        chip state and bus state records; lossless makes the device wait
        for room instead of dropping; follow (0, or FOLLOW_ACTIVATE) makes
        it follow the bus across service restarts and re-plugs."""
        queue = CanQueue(self, capacity, tx, bus_events, lossless, follow)
        self._queues.append(queue)
        return queue

    def open(self, capacity=0, tx=False, bus_events=False, lossless=False):
        """Opens the queue that recv() and fileno() use (done on first use
        with the defaults otherwise)."""
        with self._open_lock:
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
        """Closes the queues opened through this object; a send waiting for
        room stops."""
        self._closings += 1
        for queue in self._queues:
            queue.close()
        self._queues = []
        self._queue = None
        with self._send_lock:
            if self._frame is not None:
                self._frame.close()
                self._frame = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DoCanBus:
    """The DoCAN transport on one CAN bus of a device."""

    def __init__(self, device, index, handle):
        self.device = device
        self.index = index
        self.handle = handle
        self._lib = _lib.library()

    def __str__(self):
        return f"{self.device.name} DoCAN bus {self.index}"

    @property
    def is_active(self):
        return self._lib.ZIRVO_DOCAN_Bus_isActivated(self.handle) == 1

    def activate(self):
        check(self._lib.ZIRVO_DOCAN_Bus_activate(self.handle), f"activating DoCAN on {self}")

    def deactivate(self):
        check(self._lib.ZIRVO_DOCAN_Bus_deactivate(self.handle, 0), f"deactivating DoCAN on {self}")
