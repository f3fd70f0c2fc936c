"""ISO 15765-2 (DoCAN) transfers run by the device: channels that send and
receive whole messages, as an ISO-TP socket does."""

import collections
import ctypes
import threading
import time

from . import _library as _lib
from .devices import Device, find_device
from .errors import IsoTpError, ZirvoError, check, identifier, integer
from .queues import MAX_MESSAGE, WAIT_SLICE, DoCanQueue, QueueClosed

# Transmit data lengths of a channel: classic CAN, then the CAN FD lengths.
TXDL_VALUES = (8, 12, 16, 20, 24, 32, 48, 64)

TRANSMITTER = 1
RECEIVER = 2

# Per device: library channels holding logical channels that other programs
# use (see IsoTpChannel._take_free).
_placeholders = {}


def _address(value, extended):
    value, extended = identifier(value, extended)
    return _lib.DoCanAddress(1 if extended else 0, value)


class IsoTpChannel:
    """A DoCAN channel on CAN bus `bus` of `device` that sends on `source`
    and receives from `destination`, as an ISO-TP socket does.

    device       a zirvo.Device or how a user names one (index, serial
                 number, PRODUCT/SERIAL)
    source       our CAN identifier: our data frames and our flow control
    destination  the peer's identifier: its data frames and its flow control
    extended     29-bit identifiers (None: when an identifier needs it)
    bs, stmin    block size and STmin of our flow control (STmin raw:
                 0x00-0x7F ms, 0xF1-0xF9 100-900 us)
    padding      the byte our frames are padded with
    txdl         8 for classic CAN frames, 12-64 for CAN FD frames
    extension    extended addressing: the first data byte of our frames,
                 or (ours, the peer's)
    timeouts     (N_As, N_Bs, N_Cr) in milliseconds for the device

    The CAN bus must be active; DoCAN is activated on it when it is not.
    close() (or leaving a with block) releases the channel on the device.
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
        self._read_lock = threading.Lock()
        self._changed = threading.Condition()
        self._received = collections.deque()  # bytes, or IsoTpError of a failed reception
        self._outcomes = collections.deque()  # None (sent) or IsoTpError, one per send
        self._send_lock = threading.Lock()
        self._abandoned = 0  # sends given up on whose outcome is still to come

        bus = integer("bus index", bus, 0, 255)
        bs = integer("block size", bs, 0, 0xFF)
        stmin = integer("STmin", stmin, 0, 0xFF)
        if 0x80 <= stmin <= 0xF0 or stmin >= 0xFA:
            raise ValueError(f"STmin 0x{stmin:X} is reserved (0x00-0x7F ms, 0xF1-0xF9 for 100-900 us)")
        if padding is not None:
            padding = integer("padding", padding, 0, 0xFF)
        txdl = integer("TxDL", txdl, 8, 64)
        if txdl not in TXDL_VALUES:
            raise ValueError(f"TxDL {txdl} is not a frame length (8, or 12-64 for CAN FD: {TXDL_VALUES[1:]})")
        if timeouts is not None:
            if len(timeouts) != 3:
                raise ValueError("timeouts are (N_As, N_Bs, N_Cr) in milliseconds")
            timeouts = [integer(name, value, 0, 0xFFFF) for name, value in zip(("N_As", "N_Bs", "N_Cr"), timeouts)]
        if isinstance(extension, (tuple, list)):
            if len(extension) != 2:
                raise ValueError("extension is one address byte, or (ours, the peer's)")
            tx_extension, rx_extension = (integer("extension", e, 0, 0xFF) for e in extension)
        elif extension is not None:
            tx_extension = rx_extension = integer("extension", extension, 0, 0xFF)
        else:
            tx_extension = rx_extension = None
        use_extension = 1 if extension is not None else 0
        if extended is None:
            extended = source > 0x7FF or destination > 0x7FF
        source_address = _address(source, extended)
        destination_address = _address(destination, extended)

        lib = self._lib
        can_bus = self.device.can_bus(bus)
        if not can_bus.is_active:
            raise ZirvoError(_lib.ERR_BUS_STATUS_1, f"{can_bus} is not active: activate it before using DoCAN on it")
        docan = self.device.docan_bus(bus)
        if not docan.is_active:
            docan.activate()
        self._name = f"{self.device.name} DoCAN channel 0x{source:X}->0x{destination:X} on bus {bus}"

        self._docan = docan
        self._handle = self._take_free()
        handle = self._handle
        try:
            # Claimed at once, and asked again: the answer marks it in use
            # in the library's pool again.
            check(lib.ZIRVO_DOCAN_Channel_setup(handle, 1, 0, 0), f"claiming a logical channel for {self._name}")
            if lib.ZIRVO_DOCAN_Channel_isActivated(handle) != 1:
                raise ZirvoError(_lib.ERR_CHANNEL_NOT_SET, f"the device does not report {self._name} as set up")
            # The receiving side takes the first logical channel the pool
            # holds unused: make sure that one is free on the device too, and
            # give it our padding and TxDL while it can still take them (a
            # receiver offers no way to set its padding; the device keeps
            # parameters across setup and release).
            probe = self._take_free()
            if padding is not None:
                lib.ZIRVO_DOCAN_Channel_setPadding(probe, padding)
            lib.ZIRVO_DOCAN_Channel_setTxDL(probe, txdl)
            lib.ZIRVO_DOCAN_releaseChannel(probe)
            check(lib.ZIRVO_DOCAN_setSource(handle, ctypes.byref(source_address), use_extension, tx_extension or 0),
                  f"setting the source address of {self._name}")
            check(lib.ZIRVO_DOCAN_setDestination(handle, ctypes.byref(destination_address), use_extension,
                                                 rx_extension or 0),
                  f"setting the destination address of {self._name}")
            check(lib.ZIRVO_DOCAN_Channel_setup(handle, 3, 0, 0), f"setting up {self._name}")
            if lib.ZIRVO_DOCAN_Channel_isActivated(handle) != 1:
                raise ZirvoError(_lib.ERR_CHANNEL_NOT_SET, f"the device does not report {self._name} as set up")
            check(lib.ZIRVO_DOCAN_Channel_setBS(handle, bs), f"setting the block size of {self._name}")
            check(lib.ZIRVO_DOCAN_Channel_setStMin(handle, stmin), f"setting STmin of {self._name}")
            check(lib.ZIRVO_DOCAN_Channel_setTxDL(handle, txdl), f"setting TxDL of {self._name}")
            if padding is not None:
                check(lib.ZIRVO_DOCAN_Channel_setPadding(handle, padding), f"setting the padding of {self._name}")
            if timeouts is not None:
                n_as, n_bs, n_cr = timeouts
                check(lib.ZIRVO_DOCAN_Channel_setTimingTx(handle, n_as, n_bs, n_cr), f"setting the time-outs of {self._name}")
                check(lib.ZIRVO_DOCAN_Channel_setTimingRx(handle, n_as, n_bs, n_cr), f"setting the time-outs of {self._name}")
            self._queue = DoCanQueue(handle, self._name)
        except BaseException:
            self.close()
            raise

    def __repr__(self):
        return f"<zirvo.IsoTpChannel {self._name}>"

    def _take_free(self):
        """A new library channel whose transmitting logical channel is free
        on the device.

        Logical channels belong to the device and are shared by every
        program using it, while the library's pool only knows what this
        process took. A logical channel the device reports set up (another
        program's) is kept as a placeholder, so that the pool does not offer
        it again; it is never released while it is set up, since a release
        would tear it down for that program. Placeholders whose logical
        channel the other program gave up are released first, so that the
        pool gets them back."""
        lib = self._lib
        placeholders = _placeholders.setdefault(self.device.name, [])
        self._prune(placeholders)
        while True:
            channel = lib.ZIRVO_DOCAN_getChannel(self._docan.handle)
            if not channel:
                raise ZirvoError(
                    _lib.ERR_NO_LOGICAL_CHANNEL,
                    f"no DoCAN channel free on {self.device.name} ({self.device.docan_channel_count} logical "
                    f"channels, {len(placeholders)} of them used by other programs; a channel takes two)",
                )
            if lib.ZIRVO_DOCAN_Channel_isActivated(channel) != 1:
                return channel
            placeholders.append(channel)

    def _prune(self, placeholders):
        lib = self._lib
        for channel in list(placeholders):
            if lib.ZIRVO_DOCAN_Channel_isActivated(channel) != 1:
                placeholders.remove(channel)
                lib.ZIRVO_DOCAN_releaseChannel(channel)

    @property
    def handle(self):
        return self._handle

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
                side = "sending" if direction == TRANSMITTER else "receiving"
                item = IsoTpError(error, f"{side} on {self._name}", direction)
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
        with self._send_lock:
            if self._handle is None:
                raise QueueClosed(f"sending on {self._name}")
            code = self._lib.ZIRVO_DOCAN_Channel_send(self._handle, len(data), data)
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
        """Closes the queue and releases the channel on the device."""
        queue, self._queue = self._queue, None
        if queue is not None:
            queue.close()
        with self._read_lock:
            handle, self._handle = self._handle, None
        if handle:
            self._lib.ZIRVO_DOCAN_releaseChannel(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
