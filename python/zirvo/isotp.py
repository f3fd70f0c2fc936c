"""ISO 15765-2 (DoCAN) transfers run by the device: channels that send and
receive whole messages, as an ISO-TP socket does."""

import collections
import ctypes
import threading
import time

from . import _library as _lib
from .devices import Device, find_device
from .errors import IsoTpError, ZirvoError, check, identifier, integer
from .queues import MAX_MESSAGE, WAIT_SLICE, Closing, DoCanQueue, QueueClosed

# Transmit data lengths of a channel: classic CAN, then the CAN FD lengths.
TXDL_VALUES = (8, 12, 16, 20, 24, 32, 48, 64)

TRANSMITTER = 1
RECEIVER = 2
BOTH = 3

# The padding byte when none is given: the service's default.
DEFAULT_PADDING = 0xCC


class IsoTpChannel(Closing):
    """A DoCAN channel on CAN bus `bus` of `device` that sends on `source`
    and receives from `destination`, as an ISO-TP socket does.

    device       a zirvo.Device or how a user names one (index, serial
                 number, PRODUCT/SERIAL)
    source       our CAN identifier: our data frames and our flow control
    destination  the peer's identifier: its data frames and its flow control
    extended     29-bit identifiers (None: when an identifier needs it)
    bs, stmin    block size and STmin of our flow control (STmin raw:
                 0x00-0x7F ms, 0xF1-0xF9 100-900 us)
    padding      the byte our frames are padded with (None: 0xCC)
    txdl         8 for classic CAN frames, 12-64 for CAN FD frames
    extension    extended addressing: the first data byte of our frames,
                 or (ours, the peer's)
    timeouts     (N_As, N_Bs, N_Cr) in milliseconds for the device (0: 1000)

    It takes two logical channels of the device (one per direction) that
    the library claims for this process: two programs never both get one.
    The CAN bus must be active; DoCAN is activated on it when it is not.
    close() (or leaving a with block) releases the channels on the device.
    """

    def __init__(self, device, bus, source, destination, extended=None, bs=0, stmin=0, padding=None, txdl=8,
                 extension=None, timeouts=None):
        self.device = device if isinstance(device, Device) else find_device(device)
        self.bus = bus
        self.source = source
        self.destination = destination
        self._lib = _lib.library()
        self._handle = None
        self._queue = None
        self._read_lock = threading.Lock()  # one reader of the queue at a time
        self._changed = threading.Condition()
        self._received = collections.deque()  # bytes, or IsoTpError of a failed reception
        self._outcomes = collections.deque()  # None (sent) or IsoTpError, one per send
        self._send_lock = threading.Lock()
        self._abandoned = 0  # sends given up on whose outcome is still to come

        bus = integer("bus index", bus, 0, 255)
        settings = _lib.DoCanSettings()
        settings.blockSize = integer("block size", bs, 0, 0xFF)
        stmin = integer("STmin", stmin, 0, 0xFF)
        if 0x80 <= stmin <= 0xF0 or stmin >= 0xFA:
            raise ValueError(f"STmin 0x{stmin:X} is reserved (0x00-0x7F ms, 0xF1-0xF9 for 100-900 us)")
        settings.stMin = stmin
        settings.padding = DEFAULT_PADDING if padding is None else integer("padding", padding, 0, 0xFF)
        txdl = integer("TxDL", txdl, 8, 64)
        if txdl not in TXDL_VALUES:
            raise ValueError(f"TxDL {txdl} is not a frame length (8, or 12-64 for CAN FD: {TXDL_VALUES[1:]})")
        settings.txDl = txdl
        if timeouts is not None:
            if len(timeouts) != 3:
                raise ValueError("timeouts are (N_As, N_Bs, N_Cr) in milliseconds")
            settings.nAs, settings.nBs, settings.nCr = (
                integer(name, value, 0, 0xFFFF) for name, value in zip(("N_As", "N_Bs", "N_Cr"), timeouts))
        if isinstance(extension, (tuple, list)):
            if len(extension) != 2:
                raise ValueError("extension is one address byte, or (ours, the peer's)")
            settings.txExtension, settings.rxExtension = (integer("extension", e, 0, 0xFF) for e in extension)
            settings.extendedAddressing = 1
        elif extension is not None:
            settings.txExtension = settings.rxExtension = integer("extension", extension, 0, 0xFF)
            settings.extendedAddressing = 1
        if extended is None:
            extended = source > 0x7FF or destination > 0x7FF
        settings.source, settings.sourceExtended = identifier(source, extended)
        settings.destination, settings.destinationExtended = identifier(destination, extended)

        can_bus = self.device.can_bus(bus)
        if not can_bus.is_active:
            raise ZirvoError(_lib.ERR_BUS_STATUS_1, f"{can_bus} is not active: activate it before using DoCAN on it")
        docan = self.device.docan_bus(bus)
        self._name = f"{self.device.name} DoCAN channel 0x{source:X}->0x{destination:X} on bus {bus}"
        settings.direction = BOTH
        message = ctypes.create_string_buffer(512)
        lib = self._lib
        handle = lib.ZIRVOX_DOCAN_openChannel(docan.handle, ctypes.byref(settings), message, len(message))
        if not handle:
            raise ZirvoError(lib.ZIRVO_getLastError() or _lib.ERR_PARAM,
                             f"opening {self._name}: {_lib.text(message.value)}")
        self._handle = handle
        try:
            self._queue = DoCanQueue(handle, self._name)
        except BaseException:
            self.close()
            raise

    def __repr__(self):
        return f"<zirvo.IsoTpChannel {self._name}>"

    @property
    def handle(self):
        """The library's channel (None once closed)."""
        return self._handle

    @property
    def logical_channels(self):
        """(transmitting, receiving) logical channel indices on the device."""
        lib = self._lib
        held = [index for index in range(self.device.docan_channel_count)
                if lib.ZIRVO_DOCAN_getChannelByIndex(self.device.handle, index) == self._handle]
        transmitting = lib.ZIRVOX_DOCAN_logicalChannel(self._handle)
        return transmitting, next((index for index in held if index != transmitting), None)

    def fileno(self):
        """Readable while records of the channel wait (a received message,
        or the outcome of a send)."""
        return self._queue.fileno()

    # ------------------------------------------------------------ the queue

    def _pump(self, wait):
        """Reads one record (waiting up to `wait` seconds) and files it."""
        with self._read_lock:
            if self._queue is None:
                raise QueueClosed(f"reading the queue of {self._name}")
            record = self._queue.read(wait)
        if record is None:
            return
        kind, error, direction, item = record
        if kind == _lib.DOCAN_FAILED:
            action = "sending" if direction == TRANSMITTER else "receiving"
            item = IsoTpError(error, f"{action} on {self._name}", direction)
        with self._changed:
            if kind == _lib.DOCAN_RECEIVED or (kind == _lib.DOCAN_FAILED and direction != TRANSMITTER):
                self._received.append(item)
            elif kind in (_lib.DOCAN_SENT, _lib.DOCAN_FAILED):
                if self._abandoned:
                    self._abandoned -= 1
                else:
                    self._outcomes.append(item)
            self._changed.notify_all()

    def _wait_for(self, ready, timeout):
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            with self._changed:
                if ready():
                    return True
            left = WAIT_SLICE if deadline is None else min(WAIT_SLICE, deadline - time.monotonic())
            if left <= 0:
                self._pump(0)
                with self._changed:
                    return ready()
            self._pump(left)

    # ------------------------------------------------------------ transfers

    def send(self, data, timeout=None):
        """Sends one message and waits until the device has sent it whole.

        IsoTpError (with the device's error code and name) when the transfer
        fails; ZirvoError when the device refuses the message or its outcome
        does not come within timeout seconds (None: no limit)."""
        data = bytes(data)
        if len(data) > MAX_MESSAGE:
            raise ValueError(f"{len(data)} bytes do not fit a DoCAN message (at most {MAX_MESSAGE})")
        with self._send_lock:
            handle = self._handle
            if handle is None:
                raise QueueClosed(f"sending on {self._name}")
            code = self._lib.ZIRVO_DOCAN_Channel_send(handle, len(data), data)
            check(code, f"sending {len(data)} bytes on {self._name}")
            if not self._wait_for(lambda: self._outcomes, timeout):
                with self._changed:
                    self._abandoned += 1
                raise ZirvoError(_lib.ERR_TIMEOUT, f"sending {len(data)} bytes on {self._name}: "
                                                   f"no outcome within {timeout} s")
            with self._changed:
                outcome = self._outcomes.popleft()
        if outcome is not None:
            raise outcome

    def recv(self, timeout=None):
        """The next message received (bytes), or None after timeout seconds.
        IsoTpError when a reception failed."""
        if not self._wait_for(lambda: self._received, timeout):
            return None
        with self._changed:
            item = self._received.popleft()
        if isinstance(item, Exception):
            raise item
        return item

    # ------------------------------------------------------------ end

    def close(self):
        """Closes the queue and releases the channel (and its claims) on the
        device."""
        queue, self._queue = self._queue, None
        if queue is not None:
            queue.close()
        with self._read_lock:
            handle, self._handle = self._handle, None
        if handle:
            self._lib.ZIRVOX_DOCAN_closeChannel(handle)

