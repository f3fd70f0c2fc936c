"""The python-can interface "zirvo".

    bus = can.Bus(interface="zirvo", channel="0:1", bitrate=500_000)

channel is DEVICE:BUS as the zirvo tool takes it (device list index, serial
number or PRODUCT/SERIAL, then the CAN bus index).

A bus that is not active when the interface opens it is configured
(bitrate, data_bitrate, listen_only or normal mode, acceptance filters) and
activated, and deactivated again by shutdown(). A bus that is already active
(set up by another program, or by the zirvo tool) is used as it is. Frames
are read from a queue of the library, whose descriptor fileno() returns.

Settings and acceptance filters belong to the bus in the service, shared by
every program that uses it: the device's filters are used only on a bus this
object activated and no other object of this process uses; elsewhere the
filters are applied in software.
"""

import logging
import math
import threading
import time

import can
from can.broadcastmanager import (
    LimitedDurationCyclicSendTaskABC,
    ModifiableCyclicTaskABC,
    RestartableCyclicTaskABC,
)

from . import _library as _lib
from .canbus import PERIODIC_SLOTS, CanQueue, QueueClosed
from .devices import devices, find_device, parse_channel, require_service, service_running
from .errors import ZirvoError

log = logging.getLogger("can.zirvo")

_STANDARD_MASK = 0x7FF
_EXTENDED_MASK = 0x1FFFFFFF

# Keyword arguments that python-can's own tools pass to every interface.
_TOOL_ARGUMENTS = {"single_handle", "app_name", "poll_interval", "receive_own_messages_fd"}


class _BusUse:
    """What this process does with one bus of a device: who uses it, whether
    one of them activated it, which periodic slots are taken."""

    def __init__(self, activated_here):
        self.activated_here = activated_here
        self.users = []
        self.slots = set()


_uses = {}  # bus handle -> _BusUse
_uses_lock = threading.RLock()

# Per device: seconds to add to a device time stamp to get the time of day.
_time_offsets = {}


def _operation_error(error, cls=can.CanOperationError):
    return cls(error.summary, error_code=error.code)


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
        self._shut_down = False
        self._device_filters = False
        self._periodic_lock = threading.Lock()
        ignored = sorted(set(kwargs) - _TOOL_ARGUMENTS)
        if ignored:
            log.debug("zirvo: ignoring keyword arguments %s", ", ".join(ignored))

        try:
            _lib.library()
        except _lib.LibraryNotFound as error:
            raise can.CanInterfaceNotImplementedError(str(error)) from None
        try:
            device_ref, bus_index = parse_channel(channel)
        except ValueError as error:
            raise can.CanInitializationError(f"zirvo: {error}") from None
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

        try:
            with _uses_lock:
                use = _uses.get(self._handle)
                if use is None:
                    activate = not self._bus.is_active
                    use = _BusUse(activated_here=activate)
                    if activate:
                        self._configure(bitrate, data_bitrate, listen_only, timing)
                    else:
                        log.debug("zirvo: %s is active already and used as it is", self.channel_info)
                else:
                    activate = False
                    log.debug("zirvo: %s is shared with another bus object of this process", self.channel_info)
                    for other in use.users:
                        other._use_software_filters("the bus is shared with another bus object")
                _uses[self._handle] = use
                use.users.append(self)
                self._use = use

                self._queue = CanQueue(self._bus, queue_capacity, tx=receive_own_messages, lossless=lossless)
                super().__init__(channel, can_filters=can_filters, **kwargs)
                if activate:
                    self._bus.activate()
        except ZirvoError as error:
            self.shutdown()
            raise _operation_error(error, can.CanInitializationError) from None
        except BaseException:
            self.shutdown()
            raise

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

    # ------------------------------------------------------------ receiving

    def _timestamp(self, raw):
        host = raw.hostTimeNs / 1e9
        if not raw.deviceTime:
            return host
        device = raw.deviceTime / 1e6
        key = self._device.name
        offset = _time_offsets.get(key)
        # The device counts from its own start: its time stamps are placed
        # on the host's clock by the offset seen first, again after the
        # device's clock started over (service restart, 32-bit wrap).
        if offset is None or abs(device + offset - host) > 2.0:
            offset = _time_offsets[key] = host - device
        return device + offset

    def _recv_internal(self, timeout):
        if self._queue is None:
            raise can.CanOperationError(f"zirvo: {self.channel_info} is shut down")
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            try:
                raw = self._queue.read_raw(left)
            except QueueClosed as error:
                raise can.CanOperationError(f"zirvo: {self.channel_info}: {error.summary}") from None
            if raw is None:
                return None, False
            if raw.kind in (_lib.KIND_RX, _lib.KIND_TX):
                flags = raw.flags
                length = raw.length
                msg = can.Message(
                    timestamp=self._timestamp(raw),
                    arbitration_id=raw.id,
                    is_extended_id=bool(flags & _lib.FLAG_EXTENDED),
                    is_fd=bool(flags & _lib.FLAG_FD),
                    bitrate_switch=bool(flags & _lib.FLAG_BRS),
                    error_state_indicator=bool(flags & _lib.FLAG_ESI),
                    is_rx=raw.kind == _lib.KIND_RX,
                    dlc=length,
                    data=bytes(raw.data[:length]),
                    channel=self.channel,
                    check=False,
                )
                # The software check stays on also behind the device's
                # filters: it costs little and covers frames queued while
                # the filters changed, and this bus's own frames.
                return msg, False
            if raw.kind == _lib.KIND_DEVICE_LOST:
                log.warning("zirvo: %s: the device was lost; waiting for it to come back", self.channel_info)
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def fileno(self):
        if self._queue is None:
            raise can.CanOperationError(f"zirvo: {self.channel_info} is shut down")
        return self._queue.fileno()

    # ------------------------------------------------------------ sending

    def send(self, msg, timeout=None):
        if msg.is_remote_frame:
            raise can.CanOperationError("zirvo: remote frames are not supported by zirvo devices")
        if msg.is_error_frame:
            raise can.CanOperationError("zirvo: error frames cannot be sent")
        if self._shut_down:
            raise can.CanOperationError(f"zirvo: {self.channel_info} is shut down")
        try:
            self._bus.send(
                msg.arbitration_id,
                msg.data,
                extended=msg.is_extended_id,
                fd=msg.is_fd,
                brs=msg.bitrate_switch,
                esi=msg.error_state_indicator,
            )
        except ZirvoError as error:
            raise _operation_error(error) from None
        except ValueError as error:
            raise can.CanOperationError(f"zirvo: {error}") from None

    def _send_periodic_internal(self, msgs, period, duration=None):
        if isinstance(msgs, can.Message):
            msgs = [msgs]
        msgs = tuple(msgs)
        period_ms = period * 1000
        whole_ms = period_ms >= 1 and abs(period_ms - round(period_ms)) < 1e-6
        message = msgs[0]
        if (len(msgs) == 1 and whole_ms and not message.is_remote_frame and not message.is_error_frame
                and not self._shut_down):
            slot = self._take_slot()
            if slot is not None:
                return DevicePeriodicTask(self, slot, msgs, period, duration)
            log.debug("zirvo: every periodic slot of %s is taken: a thread sends 0x%X",
                      self.channel_info, message.arbitration_id)
        else:
            log.debug("zirvo: periodic 0x%X on %s sent by a thread (the device's slots take one frame "
                      "at a whole number of milliseconds)", message.arbitration_id, self.channel_info)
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
        if not filters:
            if self._device_filters:
                self._set_device_filters(None)
            log.debug("zirvo: no filters on %s", self.channel_info)
            return
        with _uses_lock:
            owner = self._use.activated_here and self._use.users == [self]
        if not owner:
            self._use_software_filters(
                "the bus is shared with another bus object" if self._use.activated_here
                else "the bus was active already and is used as it is")
            return
        reason = self._device_filter_problem(filters)
        if reason:
            self._use_software_filters(reason)
            return
        self._set_device_filters(filters)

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
        self._device_filters = bool(filters)

    def _use_software_filters(self, reason):
        if self._device_filters:
            self._set_device_filters(None)
        if self._filters:
            log.debug("zirvo: %s filters in software: %s", self.channel_info, reason)

    @property
    def filtering_in_device(self):
        """Whether the device's acceptance filters carry this bus's filters."""
        return self._device_filters

    # ------------------------------------------------------------ state

    @property
    def state(self):
        chip = self._bus.state
        if chip == "active":
            return can.BusState.ACTIVE
        if chip == "passive":
            return can.BusState.PASSIVE
        return can.BusState.ERROR

    @state.setter
    def state(self, new_state):
        modes = {can.BusState.ACTIVE: "normal", can.BusState.PASSIVE: "listen-only"}
        if new_state not in modes:
            raise ValueError(f"zirvo: a bus can be set ACTIVE (normal) or PASSIVE (listen-only), not {new_state}")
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
            if self._queue is not None:
                self._queue.close()
                self._queue = None
            use, self._use = self._use, None
            if use is not None:
                with _uses_lock:
                    if self in use.users:
                        use.users.remove(self)
                    last = not use.users
                    if last:
                        _uses.pop(self._handle, None)
                if last and use.activated_here:
                    try:
                        if self._device_filters:
                            self._bus.clear_filters()
                        self._bus.deactivate()
                    except ZirvoError as error:
                        log.warning("zirvo: %s", error)
            self._bus.close()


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
