"""Signals: frames decoded into values, and values encoded into frames, by a
signal database (DBC, ARXML, KCD, SYM, ... as canmatrix reads them).

    import zirvo.signals
    db = zirvo.signals.load("vehicle.dbc")
    decoded = db.decode(message)           # a can.Message or a zirvo.Record
    print(decoded.name, decoded["EngineSpeed"].value, decoded["EngineSpeed"].unit)
    bus.send(db.encode("EngineData", {"EngineSpeed": 1200, "Gear": "DRIVE"}))

canmatrix parses the database; each message is then compiled once into
shifts and masks, so that decoding a frame is a few integer operations per
signal.
"""

import io
import math
import os
import struct
import threading
from dataclasses import dataclass, field
from decimal import Decimal
from typing import NamedTuple

try:
    import can as _can
except ImportError:  # python-can is needed for can.Message and the listener only
    _can = None

__all__ = [
    "Database",
    "DecodedMessage",
    "Message",
    "Signal",
    "SignalError",
    "SignalListener",
    "SignalRangeError",
    "SignalValue",
    "UnknownMessage",
    "UnknownSignal",
    "load",
    "loads",
]


class SignalError(Exception):
    """A frame or a value that the database cannot decode or encode."""


class UnknownMessage(SignalError, KeyError):
    """No message of the database has this identifier or name."""

    def __str__(self):
        return str(self.args[0]) if self.args else "unknown message"


class UnknownSignal(SignalError, KeyError):
    """The message has no signal of this name."""

    def __str__(self):
        return str(self.args[0]) if self.args else "unknown signal"


class SignalRangeError(SignalError, ValueError):
    """A value outside the signal's range, or one its bits cannot hold."""


def _number(value):
    """A canmatrix number (Decimal) as an int where it is whole, else a float."""
    if value is None:
        return None
    if isinstance(value, Decimal) and value == value.to_integral_value():
        return int(value)
    if isinstance(value, int):
        return value
    value = float(value)
    return int(value) if value.is_integer() else value


def _decimals(value):
    """How many decimal places a factor or offset has (0.25 -> 2)."""
    if isinstance(value, Decimal):
        exponent = value.normalize().as_tuple().exponent
        return max(0, -exponent) if isinstance(exponent, int) else 0
    text = repr(float(value))
    return 0 if "e" in text or text.endswith(".0") else len(text.split(".")[1])


class SignalValue(NamedTuple):
    """One decoded signal: the raw value on the wire, the physical value
    (raw * factor + offset), its unit, and the value table's text for it."""

    name: str
    raw: int
    value: object
    unit: str = ""
    label: str = None

    def __str__(self):
        if self.label is not None:
            return self.label
        return f"{self.value} {self.unit}" if self.unit else str(self.value)


@dataclass
class DecodedMessage:
    """A frame decoded by its message: signals in the database's order.
    missing names the signals of the message that the frame was too short
    to hold."""

    name: str
    id: int
    extended: bool
    signals: dict
    timestamp: float = None
    missing: tuple = ()
    message: "Message" = field(default=None, repr=False)

    def __getitem__(self, name):
        try:
            return self.signals[name]
        except KeyError:
            raise UnknownSignal(f"message {self.name} has no signal {name} in this frame") from None

    def __contains__(self, name):
        return name in self.signals

    def __iter__(self):
        return iter(self.signals)

    def __len__(self):
        return len(self.signals)

    def values(self, labels=False):
        """{signal name: physical value}; with labels=True a value that the
        value table names is given as its text."""
        if labels:
            return {n: (s.label if s.label is not None else s.value) for n, s in self.signals.items()}
        return {n: s.value for n, s in self.signals.items()}

    def __str__(self):
        return f"{self.name}(" + ", ".join(f"{n}: {s}" for n, s in self.signals.items()) + ")"


class Signal:
    """One signal of a message, compiled from the database."""

    def __init__(self, source, length):
        self.name = source.name
        self.size = int(source.size)
        self.little_endian = bool(source.is_little_endian)
        self.signed = bool(source.is_signed)
        self.is_float = bool(source.is_float)
        self.unit = source.unit or ""
        self.comment = source.comment
        self.factor = _number(source.factor)
        self.offset = _number(source.offset)
        self._digits = max(_decimals(source.factor), _decimals(source.offset))
        self._scaled = not (self.factor == 1 and self.offset == 0)
        self._whole = isinstance(self.factor, int) and isinstance(self.offset, int)
        self.labels = {int(raw): text for raw, text in source.values.items()}
        self._label_raw = {text: raw for raw, text in self.labels.items()}
        self.is_multiplexer = bool(source.is_multiplexer)
        self.multiplex_value = None if source.mux_val is None else int(source.mux_val)
        self.minimum = _number(source.min)
        self.maximum = _number(source.max)
        if self.minimum == 0 and self.maximum == 0:  # "[0|0]": no range given
            self.minimum = self.maximum = None
        self.initial = _number(source.initial_value)
        self.source = source
        if self.size <= 0:
            raise SignalError(f"signal {self.name} has no bits")
        if self.is_float and self.size not in (32, 64):
            raise SignalError(f"signal {self.name}: a float signal is 32 or 64 bits, not {self.size}")
        # canmatrix's start bit: Intel, the least significant bit counted
        # from bit 0 of byte 0; Motorola, the most significant bit counted
        # from the top of byte 0 (bits in wire order).
        start = int(source.start_bit)
        if self.little_endian:
            self._end = start + self.size  # bits of the frame it needs
            self._shift = start
        else:
            self._end = start + self.size
            self._shift = None  # depends on the frame's length: see extract()
        self._start = start
        self._mask = (1 << self.size) - 1
        self._sign = 1 << (self.size - 1)
        self.bytes_needed = (self._end + 7) // 8
        if self.bytes_needed > length:
            raise SignalError(
                f"signal {self.name}: bits {start}..{self._end - 1} lie beyond the {length}-byte message")
        if self.is_float:
            self._pack = struct.Struct("<f" if self.size == 32 else "<d")
        # How decode() turns the bits into a value: 0 as they are, 1 scaled
        # by whole numbers, 2 scaled and rounded to the resolution of factor
        # and offset, 3 through extract() (floats).
        if self.is_float:
            conversion = 3
        elif not self._scaled:
            conversion = 0
        else:
            conversion = 1 if self._whole else 2
        self.plan = (self.name, self.little_endian, self._shift if self.little_endian else self._end, self._mask,
                     self._sign if self.signed and not self.is_float else 0, 1 << self.size, conversion,
                     self.factor, self.offset, self._digits, self.unit, self.labels or None, self.bytes_needed,
                     self)
        lowest, highest = self.raw_range()
        if self.minimum is None:
            self.minimum = self._physical(lowest)
        if self.maximum is None:
            self.maximum = self._physical(highest)
        if self.minimum > self.maximum:
            self.minimum, self.maximum = self.maximum, self.minimum

    def raw_range(self):
        """The lowest and highest raw value the signal's bits hold."""
        if self.is_float:
            return (-math.inf, math.inf)
        if self.signed:
            return (-self._sign, self._sign - 1)
        return (0, self._mask)

    def _physical(self, raw):
        if self.is_float:
            return raw * self.factor + self.offset
        if not self._scaled:
            return raw
        if self._whole:
            return raw * self.factor + self.offset
        return round(raw * self.factor + self.offset, self._digits)

    def extract(self, little, big, nbits):
        """The raw value from the frame's data read as one little-endian
        integer (little) and one big-endian integer (big) of nbits bits."""
        if self.little_endian:
            bits = (little >> self._shift) & self._mask
        else:
            bits = (big >> (nbits - self._end)) & self._mask
        if self.is_float:
            return self._pack.unpack(bits.to_bytes(self.size // 8, "little"))[0]
        if self.signed and bits & self._sign:
            return bits - (1 << self.size)
        return bits

    def insert(self, little, big, nbits, raw):
        """(little, big) with the raw value written into the signal's bits."""
        if self.is_float:
            bits = int.from_bytes(self._pack.pack(raw), "little")
        else:
            bits = raw & self._mask
        if self.little_endian:
            little = (little & ~(self._mask << self._shift)) | (bits << self._shift)
        else:
            shift = nbits - self._end
            big = (big & ~(self._mask << shift)) | (bits << shift)
        return little, big

    def decode(self, raw):
        value = self._physical(raw)
        return SignalValue(self.name, raw, value, self.unit, self.labels.get(raw) if self.labels else None)

    def to_raw(self, value):
        """The raw value for a physical value or a value table text; raises
        SignalRangeError outside the signal's range."""
        if isinstance(value, SignalValue):  # a decoded value sent on
            value = value.value if value.label is None else value.label
        if isinstance(value, str):
            try:
                return self._label_raw[value]
            except KeyError:
                choices = ", ".join(self._label_raw) or "none"
                raise SignalRangeError(f"signal {self.name} has no value named {value!r} (values: {choices})") from None
        if isinstance(value, bool):
            value = int(value)
        if not isinstance(value, (int, float, Decimal)):
            raise SignalRangeError(f"signal {self.name}: {value!r} is not a number")
        if isinstance(value, float) and not math.isfinite(value) and not self.is_float:
            raise SignalRangeError(f"signal {self.name}: {value} is not a finite number")
        # A little slack, so that a value printed with the signal's own
        # resolution is taken back.
        slack = abs(self.factor) * 1e-6 if self._scaled else 0
        if not (self.minimum - slack <= value <= self.maximum + slack):
            raise SignalRangeError(
                f"signal {self.name}: {value} is outside its range {self.minimum}..{self.maximum}"
                + (f" {self.unit}" if self.unit else ""))
        if self.is_float:
            return float((value - self.offset) / self.factor)
        if self._scaled:
            raw = round((float(value) - self.offset) / self.factor)
        else:
            raw = int(value) if float(value).is_integer() else None
            if raw is None:
                raise SignalRangeError(f"signal {self.name}: {value} is not a whole number")
        return self._check_raw(raw, value)

    def _check_raw(self, raw, value):
        lowest, highest = self.raw_range()
        if not lowest <= raw <= highest:
            raise SignalRangeError(
                f"signal {self.name}: {value} needs raw value {raw}, beyond its {self.size} bits "
                f"({lowest}..{highest})")
        return raw

    def __repr__(self):
        order = "Intel" if self.little_endian else "Motorola"
        return f"<Signal {self.name} {self.size} bits {order}>"


class Message:
    """One message of the database, with its signals compiled."""

    def __init__(self, frame, matrix=None):
        self.name = frame.name
        self.id = int(frame.arbitration_id.id)
        self.extended = bool(frame.arbitration_id.extended)
        self.fd = bool(frame.is_fd)
        # FD frames switch the bit rate unless the database says otherwise
        # (the CANFD_BRS attribute of DBC files).
        brs = frame.attribute("CANFD_BRS", matrix) if matrix is not None else None
        self.brs = self.fd and (brs is None or str(brs).strip('"') not in ("0", "False"))
        self.length = int(frame.size)
        self.cycle_time = int(frame.cycle_time or 0)
        self.comment = frame.comment
        self.source = frame
        # A signal the message cannot hold (beyond its length, or of no
        # size) is left out, with the reason in skipped: one faulty entry
        # does not make the whole database unusable.
        self.signals = []
        self.skipped = []
        for source in frame.signals:
            try:
                self.signals.append(Signal(source, self.length))
            except SignalError as failure:
                self.skipped.append(f"message {self.name}: {failure}")
        self._by_name = {s.name: s for s in self.signals}
        self._plans = [s.plan for s in self.signals]
        # Several multiplexers (one selecting another's signals): canmatrix
        # decodes and encodes those messages itself.
        self.complex_multiplexed = bool(frame.is_complex_multiplexed)
        multiplexers = [s for s in self.signals if s.is_multiplexer]
        self.multiplexer = multiplexers[0] if multiplexers else None
        # Signals present in every frame, and the signals (in the database's
        # order) of a frame per value of the multiplexer.
        self._plain = [s for s in self.signals if s.multiplex_value is None]
        self._multiplexed = {}
        for value in {s.multiplex_value for s in self.signals} - {None}:
            carried = [s for s in self.signals if s.multiplex_value in (None, value)]
            self._multiplexed[value] = (carried, [s.plan for s in carried])
        self._plain_plans = [s.plan for s in self._plain]

    def signal(self, name):
        try:
            return self._by_name[name]
        except KeyError:
            raise UnknownSignal(f"message {self.name} has no signal {name}") from None

    def signals_for(self, multiplex_value=None):
        """The signals a frame with this multiplexer value carries."""
        if self.multiplexer is None:
            return self.signals
        return self._multiplexed.get(multiplex_value, (self._plain,))[0]

    def decode(self, data, timestamp=None):
        data = bytes(data)
        size = len(data)
        if self.complex_multiplexed:
            return self._decode_complex(data, timestamp)
        nbits = size * 8
        little = int.from_bytes(data, "little")
        big = int.from_bytes(data, "big")
        plans = self._plans
        missing = []
        if self.multiplexer is not None:
            mux = self.multiplexer
            plans = self._plain_plans
            if mux.bytes_needed <= size:
                found = self._multiplexed.get(mux.extract(little, big, nbits))
                if found is not None:
                    plans = found[1]
        decoded = {}
        make = tuple.__new__
        for plan in plans:
            name, intel, position, mask, sign, modulus, conversion, factor, offset, digits, unit, labels, need, s = plan
            if need > size:
                missing.append(name)
                continue
            if conversion == 3:
                raw = s.extract(little, big, nbits)
                value = raw * factor + offset
            else:
                raw = (little >> position) & mask if intel else (big >> (nbits - position)) & mask
                if raw & sign:
                    raw -= modulus
                if conversion == 0:
                    value = raw
                elif conversion == 1:
                    value = raw * factor + offset
                else:
                    value = round(raw * factor + offset, digits)
            decoded[name] = make(SignalValue, (name, raw, value, unit, labels.get(raw) if labels else None))
        return DecodedMessage(self.name, self.id, self.extended, decoded, timestamp, tuple(missing), self)

    def _decode_complex(self, data, timestamp):
        if len(data) < self.length:
            return DecodedMessage(self.name, self.id, self.extended, {}, timestamp,
                                  tuple(s.name for s in self.signals), self)
        decoded = {name: self._by_name[name].decode(item.raw_value)
                   for name, item in self.source.decode(data[: self.length]).items()}
        return DecodedMessage(self.name, self.id, self.extended, decoded, timestamp, (), self)

    def encode(self, values=None, **kwargs):
        """The data bytes for signal values ({name: value}, or keywords).

        A value is a physical number or a value table text. Signals not
        given take the database's initial value (0 where it has none, or
        the nearest end of the range). In a multiplexed message the
        multiplexer's value is taken from the values, else from the
        multiplexed signals given."""
        values = dict(values or {}, **kwargs)
        for name in values:
            if name not in self._by_name:
                raise UnknownSignal(f"message {self.name} has no signal {name}")
        if self.complex_multiplexed:
            raise SignalError(f"message {self.name} has nested multiplexers: it can be decoded, not encoded")
        signals = self.signals
        if self.multiplexer is not None:
            mux = self.multiplexer
            if mux.name in values:
                mux_value = mux.to_raw(values[mux.name])
            else:
                chosen = {self._by_name[n].multiplex_value for n in values} - {None}
                if len(chosen) > 1:
                    raise SignalError(
                        f"message {self.name}: signals of multiplexer values {sorted(chosen)} given together")
                mux_value = chosen.pop() if chosen else mux.to_raw(self._initial(mux))
                values[mux.name] = mux_value
            signals = self.signals_for(mux_value)
            carried = {s.name for s in signals}
            for name in values:
                if name not in carried:
                    raise SignalError(
                        f"message {self.name}: signal {name} is not sent with {mux.name} = {mux_value}")
        nbits = self.length * 8
        little = big = 0
        for s in signals:
            raw = s.to_raw(values[s.name]) if s.name in values else s.to_raw(self._initial(s))
            little, big = s.insert(little, big, nbits, raw)
        # Intel signals were written into one integer, Motorola ones into the
        # other: the frame is their union.
        return bytes(a | b for a, b in zip(little.to_bytes(self.length, "little"), big.to_bytes(self.length, "big")))

    @staticmethod
    def _initial(signal):
        value = signal.initial
        if value is None or not (signal.minimum <= value <= signal.maximum):
            value = min(max(0, signal.minimum), signal.maximum)
        return value

    def __repr__(self):
        kind = ("extended" if self.extended else "standard") + (" FD" if self.fd else "")
        return f"<Message {self.name} 0x{self.id:X} {kind} {self.length} bytes, {len(self.signals)} signals>"


def _frame_fields(frame):
    """(id, extended, data, timestamp) of a can.Message, a zirvo.Record, or
    an (id, data) pair."""
    if hasattr(frame, "arbitration_id"):
        return frame.arbitration_id, bool(frame.is_extended_id), frame.data, frame.timestamp
    if hasattr(frame, "extended") and hasattr(frame, "data"):
        if not getattr(frame, "is_frame", True):
            raise SignalError(f"a {frame.kind} record carries no frame to decode")
        return frame.id, bool(frame.extended), frame.data, getattr(frame, "host_time", None)
    if isinstance(frame, tuple) and len(frame) == 2:
        return frame[0], None, frame[1], None
    raise TypeError(f"not a frame: {frame!r} (a can.Message, a zirvo.Record, or (id, data))")


class Database:
    """The messages of a signal database, found by name or identifier."""

    def __init__(self, matrix):
        self.source = matrix
        self.messages = []
        self._by_id = {}
        self._by_name = {}
        for frame in matrix.frames:
            message = Message(frame, matrix)
            self.messages.append(message)
            self._by_id[(message.id, message.extended)] = message
            self._by_name[message.name] = message
        # Signals left out of their message, and why.
        self.skipped = [text for message in self.messages for text in message.skipped]

    def message(self, key, extended=None):
        """A message by name, or by identifier (extended: True or False, or
        None for either kind)."""
        if isinstance(key, Message):
            return key
        if isinstance(key, str):
            try:
                return self._by_name[key]
            except KeyError:
                raise UnknownMessage(f"no message named {key} in the database") from None
        if extended is None:
            found = self._by_id.get((key, key > 0x7FF)) or self._by_id.get((key, key <= 0x7FF))
        else:
            found = self._by_id.get((key, bool(extended)))
        if found is None:
            kind = "" if extended is None else ("extended " if extended else "standard ")
            raise UnknownMessage(f"no message with {kind}identifier 0x{key:X} in the database")
        return found

    def decode(self, frame):
        """A DecodedMessage for a can.Message, a zirvo.Record or an (id, data)
        pair. A frame's identifier matches a message of its own kind only
        (standard or extended), as the database defines it."""
        ident, extended, data, timestamp = _frame_fields(frame)
        return self.message(ident, extended).decode(data, timestamp)

    def encode_data(self, message, values=None, **kwargs):
        """The data bytes of a message (name or identifier) for the values."""
        return self.message(message).encode(values, **kwargs)

    def encode(self, message, values=None, **kwargs):
        """A can.Message ready to send: identifier, kind, FD and bit rate
        switch flags and data as the database defines the message."""
        if _can is None:
            raise SignalError("encode() builds a can.Message: python-can is not installed (use encode_data)")
        found = self.message(message)
        return _can.Message(arbitration_id=found.id, is_extended_id=found.extended, is_fd=found.fd,
                            bitrate_switch=found.brs, data=found.encode(values, **kwargs))

    def find_signal(self, name):
        """(message, signal) for 'Signal' or 'Message.Signal'."""
        if "." in name:
            message, _, signal = name.partition(".")
            found = self.message(message)
            return found, found.signal(signal)
        hits = [(m, m._by_name[name]) for m in self.messages if name in m._by_name]
        if not hits:
            raise UnknownSignal(f"no signal named {name} in the database")
        if len(hits) > 1:
            names = ", ".join(f"{m.name}.{name}" for m, _ in hits)
            raise UnknownSignal(f"signal {name} is in several messages: name one of {names}")
        return hits[0]

    def __iter__(self):
        return iter(self.messages)

    def __len__(self):
        return len(self.messages)

    def __repr__(self):
        return f"<Database {len(self.messages)} messages>"


def _canmatrix_formats():
    import logging

    # canmatrix reports every attribute it does not know at warning level.
    logging.getLogger("canmatrix").setLevel(logging.ERROR)
    import canmatrix.formats

    return canmatrix.formats


def _database(loaded, what):
    if not loaded:
        raise SignalError(f"{what}: no database found")
    matrices = list(loaded.values())
    matrix = matrices[0]
    for other in matrices[1:]:  # several buses of one ARXML file: one database
        matrix.frames.extend(other.frames)
    return Database(matrix)


def load(path, format=None, **options):
    """A Database read from a file; its format by the extension (.dbc, .arxml,
    .kcd, .sym, ...) or named (format='dbc')."""
    formats = _canmatrix_formats()
    path = os.fspath(path)
    if format is None:
        lowered = path.lower()
        for name, extension in formats.extensionMapping.items():
            if lowered.endswith("." + extension) and "load" in formats.supportedFormats.get(name, ()):
                format = name
                break
        else:
            raise SignalError(f"{path}: unknown database format (give format='dbc', 'arxml', 'kcd', 'sym', ...)")
    with open(path, "rb") as stream:
        try:
            loaded = formats.load(stream, format, **options)
        except (SignalError, OSError):
            raise
        except Exception as failure:
            raise SignalError(f"{path}: cannot read the {format} database: {failure}") from failure
    return _database(loaded, path)


def loads(text, format="dbc", **options):
    """A Database from the text of a database file."""
    formats = _canmatrix_formats()
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    try:
        loaded = formats.load(io.BytesIO(data), format, **options)
    except Exception as failure:
        raise SignalError(f"cannot read the {format} database: {failure}") from failure
    return _database(loaded, "database text")


class SignalListener(_can.Listener if _can is not None else object):
    """A python-can listener that decodes the frames it receives.

    callback(decoded) is called for every frame of a message of the
    database (in the notifier's thread); latest keeps each message's last
    decoded frame. Frames of unknown identifiers, remote and error frames are
    counted in unknown and otherwise ignored."""

    def __init__(self, database, callback=None):
        self.database = database
        self.callback = callback
        # Written by the notifier's thread, read by the user's: guarded by
        # _lock.
        self._lock = threading.Lock()
        self._latest = {}
        self.unknown = 0
        self.decoded = 0

    def on_message_received(self, msg):
        if getattr(msg, "is_error_frame", False) or getattr(msg, "is_remote_frame", False):
            with self._lock:
                self.unknown += 1
            return
        try:
            decoded = self.database.decode(msg)
        except UnknownMessage:
            with self._lock:
                self.unknown += 1
            return
        with self._lock:
            self._latest[decoded.name] = decoded
            self.decoded += 1
        if self.callback is not None:
            self.callback(decoded)

    @property
    def latest(self):
        """{message name: its last DecodedMessage}."""
        with self._lock:
            return dict(self._latest)

    def value(self, name):
        """The last SignalValue of 'Signal' or 'Message.Signal' (None before
        its first frame)."""
        message, signal = self.database.find_signal(name)
        with self._lock:
            decoded = self._latest.get(message.name)
        return None if decoded is None else decoded.signals.get(signal.name)

    def stop(self):
        pass
