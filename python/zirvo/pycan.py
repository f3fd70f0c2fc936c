"""The python-can interface "zirvo".

    bus = can.Bus(interface="zirvo", channel="0:1", bitrate=500_000)

channel is DEVICE:BUS as the zirvo tool takes it (device list index, serial
number or PRODUCT/SERIAL, then the CAN bus index).

Sharing a bus. A bus that is not active when the interface opens it is
configured (bitrate, data_bitrate, listen_only or normal mode, acceptance
filters) and activated. A bus that is already active (set up by another
program, or by the zirvo tool) is used as it is. The programs that use a
bus through this interface count themselves across processes (see
zirvo.bususers): a bus one of them activated stays active until the last of
them shuts down, and that last one deactivates it; a bus active before any
of them came is never deactivated here. A bus that goes inactive under a
reader (another program deactivated it) is reported: recv() raises
CanOperationError once, and state is ERROR until the bus is active again.

Settings and acceptance filters belong to the bus in the service, shared by
every program that uses it: the device's filters are used only on a bus this
object activated and no other bus object (of any process using this
interface) uses; elsewhere the filters are applied in software.

Frames are read in batches from a queue of the library that follows the bus
across service restarts and re-plugs (a bus a python-can user activated is
activated again when it is back); fileno() returns its descriptor. A bus object dropped without shutdown() releases its queue
(and its share of the bus) when it is garbage collected.
"""

import collections
import logging
import math
import numbers
import threading
import time
import weakref
from collections.abc import Mapping

import can
from can.broadcastmanager import (
    LimitedDurationCyclicSendTaskABC,
    ModifiableCyclicTaskABC,
    RestartableCyclicTaskABC,
)

from . import _library as _lib
from .buses import PERIOD_MS_MAX, PERIODIC_SLOTS
from .bususers import BusUsers
from .devices import devices, find_device, parse_channel, require_service, service_running
from .errors import ZirvoError, integer
from .queues import BATCH, CHIP_STOPPED, CanQueue, QueueClosed

log = logging.getLogger("can.zirvo")

_STANDARD_MASK = 0x7FF
_EXTENDED_MASK = 0x1FFFFFFF
_U32 = 0xFFFFFFFF

# Keyword arguments that python-can's own tools pass to every interface.
_TOOL_ARGUMENTS = {"single_handle", "app_name", "poll_interval", "receive_own_messages_fd"}


# Argument errors that are python-can's errors and the builtin ones at once:
# callers catching either see them.
class InitializationValueError(can.CanInitializationError, ValueError):
    pass


class InitializationTypeError(can.CanInitializationError, TypeError):
    pass


class OperationValueError(can.CanOperationError, ValueError):
    pass


class OperationTypeError(can.CanOperationError, TypeError):
    pass


def _argument_error(error, initializing):
    if isinstance(error, TypeError):
        cls = InitializationTypeError if initializing else OperationTypeError
    else:
        cls = InitializationValueError if initializing else OperationValueError
    return cls(f"zirvo: {error}")


class _BusUse:
    """What this process does with one bus of a device: its bus objects
    (weakly held: a dropped object leaves by itself), whether a python-can
    user activated the bus, which periodic slots are taken, and the
    process's membership among the bus's users. Guarded by _uses_lock."""

    def __init__(self, registry):
        self.activated_here = False
        self.settings = (None, None, False, None)  # what the bus was configured with here
        self.users = weakref.WeakSet()
        self.slots = set()
        self.registry = registry

    def live_users(self):
        return list(self.users)


_uses = {}  # bus handle -> _BusUse
_uses_lock = threading.RLock()
# Releases of collected bus objects that came while this thread held
# _uses_lock (the collector runs anywhere): done when it is let go.
_deferred = []

# Messages read by a bus that only sends, kept for a recv() to come.
_PENDING_LIMIT = 8 * BATCH

# Per device: seconds to add to a device time stamp to get the time of day.
_time_offsets = {}

# can.Message is built by setting its slots: python-can's constructor costs
# more than the rest of a receive. Used only while the slots are these.
_MESSAGE_SLOTS = {"timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel",
                  "dlc", "data", "is_fd", "is_rx", "bitrate_switch", "error_state_indicator"}
_FAST_MESSAGE = set(getattr(can.Message, "__slots__", ())) - {"__weakref__"} == _MESSAGE_SLOTS
# Frame flags -> (extended, fd, brs, esi).
_FLAGS = [(bool(f & _lib.FLAG_EXTENDED), bool(f & _lib.FLAG_FD), bool(f & _lib.FLAG_BRS), bool(f & _lib.FLAG_ESI))
          for f in range(256)]


def _operation_error(error, cls=can.CanOperationError):
    return cls(error.summary, error_code=error.code)


class _Resources:
    """What a bus object holds that must be given back, by shutdown() or
    when the object is collected: the queue, its place among the bus's
    users, and the library's bus."""

    def __init__(self, bus, handle, channel_info):
        self.bus = bus
        self.handle = handle
        self.channel_info = channel_info
        self.queue = None
        self.use = None
        self.device_filters = False


def _collected(resources):
    """A bus object was collected without shutdown()."""
    if resources.queue is not None:
        resources.queue.close()
    if _uses_lock._is_owned():
        _deferred.append(resources)
    else:
        _release(resources)


def _release_deferred():
    while _deferred and not _uses_lock._is_owned():
        _release(_deferred.pop())


def _release(resources):
    """Closes the queue and leaves the bus: the last user of the process
    leaves the bus's users; the last user of all deactivates a bus that a
    python-can user activated."""
    queue, resources.queue = resources.queue, None
    if queue is not None:
        queue.close()
    use, resources.use = resources.use, None
    bus = resources.bus
    if use is not None:
        with _uses_lock:
            # Keyed by the bus's handle now (a re-plug gives a new one).
            keys = [handle for handle, entry in _uses.items() if entry is use]
            last = not use.live_users() and bool(keys)
            if last:
                del _uses[keys[0]]
        if last:
            registry = use.registry
            with registry.deciding():
                others = registry.others()
                if use.activated_here and not others:
                    try:
                        if resources.device_filters or registry.activation() == "filters":
                            bus.clear_filters()
                        bus.deactivate()
                    except ZirvoError as error:
                        log.warning("zirvo: %s", error)
                    registry.clear_activated()
                elif use.activated_here and not registry.available:
                    log.warning("zirvo: %s is left active: whether other programs use it cannot be told (%s)",
                                resources.channel_info, registry.error)
                registry.leave()
    bus.close()


class ZirvoBus(can.BusABC):
    """A CAN / CAN FD bus of a zirvo device.

    channel               DEVICE:BUS ("0:1", "000123:0", "ZV-4100/000123:1")
    bitrate               nominal bit rate in bit/s (buses activated here)
    data_bitrate          CAN FD data phase bit rate in bit/s
    fd                    accepted; every zirvo bus sends and receives CAN FD
    listen_only           receive without acknowledging, never send
    receive_own_messages  also receive the frames this bus sent (is_rx False)
    lossless              the device waits for room in the receive queue
                          instead of dropping frames when it is full
    queue_capacity        frames the receive queue holds (default 65536)
    timing                a can.BitTiming: clock and segments instead of
                          bitrate
    can_filters           python-can filters (device or software)

    Other keyword arguments (such as single_handle, which python-can's
    tools pass) are accepted and ignored.
    """

    def __init__(self, channel, can_filters=None, bitrate=None, data_bitrate=None, fd=False,
                 listen_only=False, receive_own_messages=False, lossless=False, queue_capacity=0,
                 timing=None, **kwargs):
        self._queue = None
        self._use = None
        self._handle = None
        self._resources = None
        self._finalizer = None
        self._shut_down = False
        self._initializing = True
        self._accepted_filters = None
        self._pending = collections.deque()  # messages read and not yet returned, or an error to raise
        self._read_lock = threading.Lock()
        self._inactive = False
        self._recoveries = 0
        # Records taken per read: a batch, or one once fileno() was asked
        # (a caller waiting on the descriptor sees only what the library's
        # queue holds, never what was read into this object).
        self._batch = BATCH
        ignored = sorted(set(kwargs) - _TOOL_ARGUMENTS)
        if ignored:
            log.debug("zirvo: ignoring keyword arguments %s", ", ".join(ignored))

        try:
            _lib.library()
        except _lib.LibraryNotFound as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from None
        try:
            device_ref, bus_index = parse_channel(channel)
            if bitrate is not None:
                bitrate = integer("bitrate", bitrate, 1, _U32)
            if data_bitrate is not None:
                data_bitrate = integer("data_bitrate", data_bitrate, 1, _U32)
            queue_capacity = integer("queue_capacity", queue_capacity, 0, _U32)
            if timing is not None:
                for name in ("brp", "tseg1", "tseg2", "sjw"):
                    integer(f"timing.{name}", getattr(timing, name), 1, 0x7FFFFFFF)
        except (ValueError, TypeError) as error:
            raise _argument_error(error, True) from None
        try:
            require_service()
            self._device = find_device(device_ref)
            self._bus = self._device.can_bus(bus_index)
        except ZirvoError as error:
            raise _operation_error(error, can.CanInitializationError) from None

        self.channel = str(channel)
        self._handle = self._bus.handle
        self.channel_info = f"zirvo device {self._device.index} ({self._device.name}) CAN bus {bus_index}"
        self._receive_own = receive_own_messages
        resources = self._resources = _Resources(self._bus, self._handle, self.channel_info)
        self._finalizer = weakref.finalize(self, _collected, resources)

        try:
            with _uses_lock:
                use = _uses.get(self._handle)
                if use is None:
                    use = _BusUse(BusUsers(self._device.product_number, self._device.serial_number, bus_index))
                    _uses[self._handle] = use
                    use.users.add(self)
                    resources.use = self._use = use
                    with use.registry.deciding():
                        use.registry.join()
                        self._open(use, bitrate, data_bitrate, listen_only, timing, receive_own_messages,
                                   lossless, queue_capacity, can_filters, kwargs)
                else:
                    use.users.add(self)
                    resources.use = self._use = use
                    log.debug("zirvo: %s is shared with another bus object of this process", self.channel_info)
                    for other in use.live_users():
                        if other is not self:
                            other._use_software_filters("the bus is shared with another bus object")
                    self._open(use, None, None, False, None, receive_own_messages, lossless, queue_capacity,
                               can_filters, kwargs, joined=True)
        except ZirvoError as error:
            self.shutdown()
            raise _operation_error(error, can.CanInitializationError) from None
        except BaseException:
            self.shutdown()
            raise
        finally:
            self._initializing = False
            _release_deferred()

    def _open(self, use, bitrate, data_bitrate, listen_only, timing, receive_own_messages, lossless,
              queue_capacity, can_filters, kwargs, joined=False):
        """Configures and activates the bus when it is inactive (and this
        is the process's first object on it), then opens the queue."""
        activate = False
        if not joined:
            activate = not self._bus.is_active
            if activate:
                use.activated_here = True
                use.settings = (bitrate, data_bitrate, listen_only, timing)
                self._configure(*use.settings)
            elif use.registry.activation() is not None:
                use.activated_here = True
                log.debug("zirvo: %s was activated by another program using this interface", self.channel_info)
                if use.registry.activation() == "filters":
                    # That program's filters are in the device: they would
                    # hide frames from this one. Its software check stays.
                    self._bus.clear_filters()
                    self._bus.activate()
                    use.registry.mark_activated()
            else:
                log.debug("zirvo: %s is active already and used as it is", self.channel_info)
        # Bus events tell this reader when the bus goes inactive; the queue
        # follows the bus across service restarts and re-plugs (activating
        # it again is this interface's decision, see _recovered).
        self._queue = self._resources.queue = CanQueue(self._bus, queue_capacity, tx=receive_own_messages,
                                                       bus_events=True, lossless=lossless, follow=0)
        super().__init__(self.channel, can_filters=can_filters, **kwargs)
        if activate:
            self._bus.activate()
        if use.activated_here and not joined:
            # Tells programs that come later whose activation this is, and
            # whether filters of ours are in the device.
            use.registry.mark_activated(filters=self._resources.device_filters)

    def _configure(self, bitrate, data_bitrate, listen_only, timing):
        """Sets up a bus that this object is about to activate. Filters and
        mode left behind by an earlier user are reset."""
        bus = self._bus
        bus.clear_filters()
        if timing is not None:
            clock = getattr(timing, "f_clock", None)
            if clock:
                bus.configure(clock=clock)
            code = _lib.library().ZIRVO_CAN_Bus_setSpeedExpert(
                self._handle, timing.brp, timing.tseg1, timing.tseg2, timing.sjw
            )
            if code != _lib.OK:
                raise ZirvoError(code, f"setting the bit timing of {self.channel_info}")
        bus.configure(
            bitrate=bitrate if timing is None else None,
            data_bitrate=data_bitrate,
            mode="listen-only" if listen_only else "normal",
        )

    def _check_open(self):
        if self._shut_down:
            raise can.CanOperationError(f"zirvo: {self.channel_info} is shut down")

    # ------------------------------------------------------------ receiving

    def _recv_internal(self, timeout):
        try:
            msg = self._pending.popleft()
        except IndexError:
            return self._read(timeout)
        if msg.__class__ is not can.Message:
            raise msg
        return msg, False

    def _read(self, timeout):
        """Waits for records (up to timeout seconds, None: no limit) and
        turns a batch of them into messages."""
        queue = self._queue
        if queue is None:
            raise can.CanOperationError(f"zirvo: {self.channel_info} is shut down")
        pending = self._pending
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            # One reader at a time fills the batch, so that messages stay in
            # the queue's order; the others take from it.
            if not self._read_lock.acquire(True, -1 if left is None else left):
                return None, False
            try:
                if not pending:
                    try:
                        fields = queue.read_fields(self._batch, left)
                    except QueueClosed as error:
                        raise can.CanOperationError(f"zirvo: {self.channel_info}: {error.summary}") from None
                    if fields:
                        self._messages(fields)
            finally:
                self._read_lock.release()
            try:
                msg = pending.popleft()
            except IndexError:
                if deadline is not None and time.monotonic() >= deadline:
                    return None, False
                continue
            if msg.__class__ is not can.Message:
                raise msg
            return msg, False

    def _messages(self, fields):
        """Appends the messages of a batch of records to the pending ones."""
        append = self._pending.append
        channel = self.channel
        message = can.Message
        new = message.__new__
        flag_table = _FLAGS
        key = self._device.name
        offset = _time_offsets.get(key)
        for device_time, host_ns, identifier, kind, flags, length, _bus, chip, _load, _error, data in fields:
            if kind == 1 or kind == 2:
                # The device counts from its own start: its time stamps are
                # placed on the host's clock by the offset seen first, again
                # after the device's clock started over (service restart,
                # 32-bit wrap).
                if device_time:
                    stamp = device_time * 1e-6
                    if offset is None or abs(stamp + offset - host_ns * 1e-9) > 2.0:
                        offset = _time_offsets[key] = host_ns * 1e-9 - stamp
                    stamp += offset
                else:
                    stamp = host_ns * 1e-9
                extended, fd, brs, esi = flag_table[flags]
                if _FAST_MESSAGE:
                    msg = new(message)
                    msg.timestamp = stamp
                    msg.arbitration_id = identifier
                    msg.is_extended_id = extended
                    msg.is_remote_frame = False
                    msg.is_error_frame = False
                    msg.channel = channel
                    msg.dlc = length
                    msg.data = bytearray(data[:length])
                    msg.is_fd = fd
                    msg.is_rx = kind == 1
                    msg.bitrate_switch = brs
                    msg.error_state_indicator = esi
                else:
                    msg = message(timestamp=stamp, arbitration_id=identifier, is_extended_id=extended, is_fd=fd,
                                  bitrate_switch=brs, error_state_indicator=esi, is_rx=kind == 1, dlc=length,
                                  data=data[:length], channel=channel, check=False)
                # The software check stays on also behind the device's
                # filters: it costs little and covers frames queued while
                # the filters changed, and this bus's own frames.
                append(msg)
            elif kind == _lib.KIND_BUS_STATE:
                inactive = chip == CHIP_STOPPED
                # The record of a deactivation can reach this queue after
                # the bus was activated again (a user that just left, its
                # event still on its way): only a bus that still says so
                # is inactive.
                if inactive and not self._inactive and self._bus.is_active:
                    inactive = False
                if inactive and not self._inactive:
                    log.warning("zirvo: %s was deactivated (by another program); no frames come until it is "
                                "activated again", self.channel_info)
                    append(can.CanOperationError(f"zirvo: {self.channel_info} was deactivated; no frames come "
                                                 "until it is activated again", error_code=_lib.ERR_BUS_STATUS_1))
                    self._forget_activation()
                self._inactive = inactive
            elif kind == _lib.KIND_DEVICE_LOST:
                log.warning("zirvo: %s: the device was lost; waiting for it to come back", self.channel_info)
            elif kind == _lib.KIND_RECOVERED:
                self._recovered(flags)

    def _recovered(self, flags):
        """The library found the bus again (service restart, re-plug): use
        its new handle, and activate it again (configured as before) when a
        python-can user had activated it and nobody did so since."""
        with _uses_lock:
            use = self._use
            if use is None:
                return
            handle = self._queue.bus_handle() if self._queue is not None else None
            if handle and handle != self._handle:
                self._rebind(use, handle)
            again = ""
            if use.activated_here:
                with use.registry.deciding():
                    try:
                        if not self._bus.is_active:
                            self._configure(*use.settings)
                            if self._resources.device_filters:
                                self._set_device_filters(self._filters)
                            self._bus.activate()
                            use.registry.mark_activated(filters=self._resources.device_filters)
                            again = ", activated again"
                    except ZirvoError as error:
                        log.warning("zirvo: %s came back but could not be activated again: %s",
                                    self.channel_info, error)
                        return
            elif flags & _lib.RECOVERED_INACTIVE:
                again = ", inactive (left to whoever activates it)"
        log.warning("zirvo: %s: the device is back%s", self.channel_info, again)
        self._recoveries += 1

    def _rebind(self, use, handle):
        """The bus has a new handle: new device and bus objects on it."""
        old = self._handle
        device = find_device(self._device.name)
        bus = self._bus.__class__(device, self._bus.index, handle)
        self._bus.close()
        self._device, self._bus, self._handle = device, bus, handle
        self._resources.bus, self._resources.handle = bus, handle
        if _uses.get(old) is use:
            del _uses[old]
            _uses[handle] = use

    def _poll_records(self):
        """Takes what the queue holds without waiting (a bus that only
        sends learns of a recovery so); True when a recovery came."""
        before = self._recoveries
        if self._queue is None or not self._read_lock.acquire(False):
            return False
        try:
            fields = self._queue.read_fields(BATCH, 0)
            if fields:
                self._messages(fields)
        except QueueClosed:
            return False
        finally:
            self._read_lock.release()
        # Frames read here wait for recv(); a bus that never receives keeps
        # only the newest.
        while len(self._pending) > _PENDING_LIMIT:
            self._pending.popleft()
        return self._recoveries != before

    def _forget_activation(self):
        """The bus was deactivated under this object: whoever activates it
        next owns that activation, so no python-can user deactivates it
        for them."""
        with _uses_lock:
            use = self._use
            if use is not None and use.activated_here:
                use.activated_here = False
                with use.registry.deciding():
                    use.registry.clear_activated()

    def fileno(self):
        """The queue's descriptor: readable while records wait (frames, and
        records of the bus's state). From the first call on, recv() reads
        one record at a time, so that the descriptor stays exact."""
        if self._queue is None:
            raise can.CanOperationError(f"zirvo: {self.channel_info} is shut down")
        self._batch = 1
        fd = self._queue.fileno()
        if self._pending:
            log.debug("zirvo: %s: %d messages read before fileno() are not shown by the descriptor",
                      self.channel_info, len(self._pending))
        return fd

    # ------------------------------------------------------------ sending

    def send(self, msg, timeout=None):
        """Sends msg; while the device's transmit queue is full, waits for
        room up to timeout seconds (None: without limit)."""
        if msg.is_remote_frame:
            raise can.CanOperationError("zirvo: remote frames are not supported by zirvo devices")
        if msg.is_error_frame:
            raise can.CanOperationError("zirvo: error frames cannot be sent")
        self._check_open()
        for attempt in (1, 2):
            try:
                self._bus.send(
                    msg.arbitration_id,
                    msg.data,
                    extended=msg.is_extended_id,
                    fd=msg.is_fd,
                    brs=msg.bitrate_switch,
                    esi=msg.error_state_indicator,
                    timeout=timeout,
                )
                return
            except ZirvoError as error:
                # After a service restart or a re-plug the queue knows the
                # bus again before this object does: once more after it.
                if attempt == 2 or not self._poll_records():
                    raise _operation_error(error) from None
            except (ValueError, TypeError) as error:
                raise _argument_error(error, False) from None

    def _send_periodic_internal(self, msgs, period, duration=None):
        self._check_open()
        if isinstance(msgs, can.Message):
            msgs = [msgs]
        msgs = tuple(msgs)
        if not isinstance(period, numbers.Real) or not math.isfinite(period) or period <= 0:
            raise OperationValueError(f"zirvo: period {period!r} must be a positive number of seconds")
        period_ms = period * 1000
        whole_ms = 1 <= period_ms <= PERIOD_MS_MAX and abs(period_ms - round(period_ms)) < 1e-6
        message = msgs[0]
        if len(msgs) == 1 and whole_ms and not message.is_remote_frame and not message.is_error_frame:
            slot = self._take_slot()
            if slot is not None:
                return DevicePeriodicTask(self, slot, msgs, period, duration)
            log.debug("zirvo: every periodic slot of %s is taken: a thread sends 0x%X",
                      self.channel_info, message.arbitration_id)
        else:
            log.debug("zirvo: periodic 0x%X on %s sent by a thread (the device's slots take one frame "
                      "at a whole number of milliseconds up to %d ms)", message.arbitration_id,
                      self.channel_info, PERIOD_MS_MAX)
        return super()._send_periodic_internal(msgs, period, duration)

    def _take_slot(self):
        with _uses_lock:
            for slot in range(PERIODIC_SLOTS):
                if slot not in self._use.slots:
                    self._use.slots.add(slot)
                    return slot
        return None

    def _release_slot(self, slot):
        with _uses_lock:
            if self._use is not None:
                self._use.slots.discard(slot)

    # ------------------------------------------------------------ filters

    def _apply_filters(self, filters):
        try:
            self._check_open()
            try:
                checked = self._checked_filters(filters)
            except (ValueError, TypeError) as error:
                raise _argument_error(error, self._initializing) from None
        except can.CanError:
            # python-can stored the refused filters already: keep the ones
            # in force.
            self._filters = self._accepted_filters
            raise
        self._filters = self._accepted_filters = checked
        if not checked:
            if self._resources.device_filters:
                self._set_device_filters(None)
            log.debug("zirvo: no filters on %s", self.channel_info)
            return
        with _uses_lock:
            use = self._use
            owner = use.activated_here and use.live_users() == [self]
            if owner:
                with use.registry.deciding():
                    owner = not use.registry.others()
        if not owner:
            self._use_software_filters(
                "the bus is shared with another bus object" if self._use.activated_here
                else "the bus was active already and is used as it is")
            return
        reason = self._device_filter_problem(checked)
        if reason:
            self._use_software_filters(reason)
            return
        self._set_device_filters(checked)

    @staticmethod
    def _checked_filters(filters):
        """python-can filters as a list of dicts, or None; ValueError or
        TypeError (with what is wrong) for anything else."""
        if not filters:
            return None
        if isinstance(filters, (Mapping, str, bytes)):
            raise TypeError("can_filters must be a list of filters ({'can_id': ..., 'can_mask': ...}), "
                            f"not {type(filters).__name__}")
        checked = []
        for number, f in enumerate(filters):
            if not isinstance(f, Mapping):
                raise TypeError(f"filter {number} must be a dict with can_id and can_mask, not {type(f).__name__}")
            for key in ("can_id", "can_mask"):
                if key not in f:
                    raise ValueError(f"filter {number} has no {key}")
            entry = {key: integer(f"filter {number} {key}", f[key], 0, _EXTENDED_MASK)
                     for key in ("can_id", "can_mask")}
            if "extended" in f:
                if not isinstance(f["extended"], (bool, int)):
                    raise TypeError(f"filter {number} extended must be True or False, not {f['extended']!r}")
                entry["extended"] = bool(f["extended"])
            checked.append(entry)
        return checked

    def _device_filter_problem(self, filters):
        """Why the device cannot take these filters, or None."""
        slots = self._bus.supported_filters()
        standard, extended = self._filter_lists(filters)
        if len(standard) > slots["standard"]:
            return f"{len(standard)} standard filters, the device has {slots['standard']} slots"
        if len(extended) > slots["extended"]:
            return f"{len(extended)} extended filters, the device has {slots['extended']} slots"
        return None

    @staticmethod
    def _filter_lists(filters):
        """python-can filters as device code/mask filters per identifier kind.

        A filter without "extended" applies to both kinds. A filter asks for
        identifier bits the kind does not have, cannot match that kind and
        is left out."""
        standard, extended = [], []
        for f in filters:
            can_id, can_mask = f["can_id"], f["can_mask"]
            kinds = (f["extended"],) if "extended" in f else (False, True)
            for is_extended in kinds:
                width = _EXTENDED_MASK if is_extended else _STANDARD_MASK
                if can_id & can_mask & ~width:
                    continue
                (extended if is_extended else standard).append((can_id & width, can_mask & width))
        return standard, extended

    def _set_device_filters(self, filters):
        bus = self._bus
        try:
            bus.clear_filters()
            if filters:
                standard, extended = self._filter_lists(filters)
                for code, mask in standard:
                    bus.add_filter(code, mask, extended=False)
                for code, mask in extended:
                    bus.add_filter(code, mask, extended=True)
                # Frames of a kind that no filter takes are rejected.
                bus.reject(standard=True, extended=True)
                log.debug("zirvo: %s filters with the device's acceptance filters (%d standard, %d extended)",
                          self.channel_info, len(standard), len(extended))
            # Filters come into force on activation; activating an active
            # bus changes nothing else.
            if filters and bus.is_active:
                bus.activate()
        except ZirvoError as error:
            raise _operation_error(error) from None
        self._resources.device_filters = bool(filters)
        if not self._initializing and self._use.activated_here:
            with self._use.registry.deciding():
                self._use.registry.mark_activated(filters=bool(filters))

    def _use_software_filters(self, reason):
        if self._resources is not None and self._resources.device_filters:
            self._set_device_filters(None)
        if self._filters:
            log.debug("zirvo: %s filters in software: %s", self.channel_info, reason)

    @property
    def filtering_in_device(self):
        """Whether the device's acceptance filters carry this bus's filters."""
        return self._resources is not None and self._resources.device_filters

    # ------------------------------------------------------------ state

    @property
    def state(self):
        self._check_open()
        chip = self._bus.state
        if chip == "active":
            return can.BusState.ACTIVE
        if chip == "passive":
            return can.BusState.PASSIVE
        return can.BusState.ERROR

    @state.setter
    def state(self, new_state):
        self._check_open()
        modes = {can.BusState.ACTIVE: "normal", can.BusState.PASSIVE: "listen-only"}
        if new_state not in modes:
            raise OperationValueError(
                f"zirvo: a bus can be set ACTIVE (normal) or PASSIVE (listen-only), not {new_state}")
        try:
            self._bus.mode = modes[new_state]
        except ZirvoError as error:
            raise _operation_error(error) from None

    # ------------------------------------------------------------ detection

    @staticmethod
    def _detect_available_configs():
        try:
            if not service_running():
                return []
            return [
                {"interface": "zirvo", "channel": f"{device.name}:{bus}"}
                for device in devices()
                for bus in range(device.can_bus_count)
            ]
        except (ZirvoError, _lib.LibraryNotFound) as error:
            log.debug("zirvo: no configurations detected: %s", error)
            return []

    # ------------------------------------------------------------ end

    def shutdown(self):
        if self._shut_down:
            return
        self._shut_down = True
        try:
            if hasattr(self, "_periodic_tasks"):
                super().shutdown()
        finally:
            self._queue = None
            self._use = None
            if self._resources is not None:
                with _uses_lock:
                    use = self._resources.use
                    if use is not None:
                        use.users.discard(self)
                self._finalizer.detach()
                _release(self._resources)
            _release_deferred()


class DevicePeriodicTask(ModifiableCyclicTaskABC, LimitedDurationCyclicSendTaskABC, RestartableCyclicTaskABC):
    """A periodic message sent by one of the device's periodic slots: the
    device keeps the timing."""

    def __init__(self, bus, slot, messages, period, duration=None):
        super().__init__(messages, period, duration)
        self._zirvo_bus = bus
        self.slot = slot
        self._timer = None
        self._running = False
        self._lock = threading.Lock()
        self._start_slot()

    def _start_slot(self):
        msg = self.messages[0]
        try:
            self._zirvo_bus._bus.start_periodic(
                self.slot, self.period, msg.arbitration_id, msg.data, extended=msg.is_extended_id,
                fd=msg.is_fd, brs=msg.bitrate_switch, esi=msg.error_state_indicator,
            )
        except ZirvoError as error:
            self._zirvo_bus._release_slot(self.slot)
            self.slot = None
            raise _operation_error(error) from None
        except ValueError as error:
            self._zirvo_bus._release_slot(self.slot)
            self.slot = None
            raise can.CanOperationError(f"zirvo: {error}") from None
        self._running = True
        if self.duration:
            self._timer = threading.Timer(self.duration, self.stop)
            self._timer.daemon = True
            self._timer.start()

    def start(self):
        with self._lock:
            if self._running:
                return
            if self.slot is None:
                self.slot = self._zirvo_bus._take_slot()
                if self.slot is None:
                    raise can.CanOperationError("zirvo: every periodic slot of the bus is taken")
            self._start_slot()

    def stop(self):
        with self._lock:
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            if not self._running:
                return
            self._running = False
            slot, self.slot = self.slot, None
        try:
            if not self._zirvo_bus._shut_down or self._zirvo_bus._bus.is_active:
                self._zirvo_bus._bus.stop_periodic(slot)
        except ZirvoError as error:
            log.debug("zirvo: stopping periodic slot %d: %s", slot, error)
        finally:
            self._zirvo_bus._release_slot(slot)

    def modify_data(self, messages):
        """New data for the frame, sent from the next period on (the slot is
        started again with it, so the next frame goes out at once)."""
        super().modify_data(messages)
        with self._lock:
            if self._running:
                msg = self.messages[0]
                try:
                    self._zirvo_bus._bus.start_periodic(
                        self.slot, self.period, msg.arbitration_id, msg.data, extended=msg.is_extended_id,
                        fd=msg.is_fd, brs=msg.bitrate_switch, esi=msg.error_state_indicator,
                    )
                except ZirvoError as error:
                    raise _operation_error(error) from None
