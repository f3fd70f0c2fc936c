"""zirvo.signals against a small DBC: every signal kind decoded into values
worked out by hand, encoding back into the same bytes, the errors, and the
python-can listener on a live bus."""

import threading

import can
import pytest
import zirvo
from zirvo import signals

from conftest import WAIT, wait_until

# Byte layouts of the messages (bits counted from bit 0 of byte 0):
#   Engine 0x100: Speed bytes 0-1 Intel, Temp byte 2 signed with offset,
#     Gear bits 24-26 with a value table, Slope bits 27-36 Intel signed
#     (across bytes 3 and 4), Torque Motorola signed 12 bits (byte 5, then
#     the high nibble of byte 6), Counter Motorola in the low nibble of
#     byte 6, Flags byte 7 without a range ("[0|0]").
#   Diag 0x1100 extended: Mode multiplexes Volt (1) and Curr (2), Seq in
#     every frame.
#   Wide 0x200 CAN FD, 64 bytes: First Motorola byte 0, Mid Motorola over
#     bytes 32-34, Far Intel in bits 500-511.
#   Twin 0x100 extended: the same number as Engine, the other kind.
#   Ratio 0x300: an IEEE float.
#   Slow 0x600: CAN FD of 12 bytes without bit rate switch.
#   Nested 0x500: Top 1 carries the multiplexer Sub, Sub selects A or B.
DBC = """VERSION ""

NS_ :

BS_:

BU_: ECU TESTER

BO_ 256 Engine: 8 ECU
 SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] "rpm" TESTER
 SG_ Temp : 16|8@1- (1,-40) [-168|87] "degC" TESTER
 SG_ Gear : 24|3@1+ (1,0) [0|7] "" TESTER
 SG_ Slope : 27|10@1- (0.1,0) [-51.2|51.1] "%" TESTER
 SG_ Torque : 47|12@0- (0.5,0) [-1024|1023.5] "Nm" TESTER
 SG_ Counter : 51|4@0+ (1,0) [0|15] "" TESTER
 SG_ Flags : 56|8@1+ (1,0) [0|0] "" TESTER

BO_ 2147488000 Diag: 4 TESTER
 SG_ Mode M : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ Volt m1 : 8|16@1+ (0.001,0) [0|65.535] "V" ECU
 SG_ Curr m2 : 8|16@1- (0.01,0) [-327.68|327.67] "A" ECU
 SG_ Seq : 24|8@1+ (1,0) [0|255] "" ECU

BO_ 512 Wide: 64 ECU
 SG_ First : 7|8@0+ (1,0) [0|255] "" TESTER
 SG_ Mid : 259|16@0+ (1,0) [0|65535] "" TESTER
 SG_ Far : 500|12@1+ (1,0) [0|4095] "" TESTER

BO_ 2147483904 Twin: 2 ECU
 SG_ Word : 0|16@1+ (1,0) [0|65535] "" TESTER

BO_ 768 Ratio: 4 ECU
 SG_ Ratio : 0|32@1- (1,0) [0|0] "" TESTER

BO_ 1024 Narrow: 1 ECU
 SG_ Nibble : 0|4@1+ (1,0) [0|100] "" TESTER

BO_ 1536 Slow: 12 ECU
 SG_ Last : 88|8@1+ (1,0) [0|255] "" TESTER

BO_ 1280 Nested: 3 ECU
 SG_ Top M : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ Sub m1M : 8|8@1+ (1,0) [0|255] "" ECU
 SG_ A m2 : 16|8@1+ (1,0) [0|255] "" ECU
 SG_ B m3 : 16|8@1- (1,0) [-128|127] "" ECU

BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","StandardCAN_FD","ExtendedCAN_FD";
BA_DEF_ BO_ "CANFD_BRS" ENUM "0","1";
BA_DEF_DEF_ "CANFD_BRS" "1";
BA_ "VFrameFormat" BO_ 512 14;
BA_ "VFrameFormat" BO_ 1536 14;
BA_ "CANFD_BRS" BO_ 1536 0;
VAL_ 256 Gear 0 "PARK" 1 "REVERSE" 2 "NEUTRAL" 3 "DRIVE" ;
SIG_VALTYPE_ 768 Ratio : 1;
SG_MUL_VAL_ 1280 Sub Top 1-1;
SG_MUL_VAL_ 1280 A Sub 2-2;
SG_MUL_VAL_ 1280 B Sub 3-3;
"""


@pytest.fixture(scope="module")
def db():
    return signals.loads(DBC)


def wide(**bytes_at):
    data = bytearray(64)
    for index, value in bytes_at.items():
        data[int(index[1:])] = value
    return bytes(data)


# (identifier, extended, data, {signal: (raw, physical value, unit, label)})
CASES = {
    # Speed 0x2710 = 10000 * 0.25; Temp 0xF6 = -10, -10 - 40; Gear 3 of
    # 0xEB; Slope: bits 3-7 of 0xEB (11101) under bits 0-4 of 0x1F (11111)
    # = 0x3FD = -3; Torque 0x80 then 0x1 = 0x801 = -2047; Counter 0xA.
    "intel-motorola-negative": (0x100, False, "1027F6EB1F801A5A", {
        "Speed": (10000, 2500.0, "rpm", None), "Temp": (-10, -50, "degC", None), "Gear": (3, 3, "", "DRIVE"),
        "Slope": (-3, -0.3, "%", None), "Torque": (-2047, -1023.5, "Nm", None), "Counter": (10, 10, "", None),
        "Flags": (0x5A, 90, "", None)}),
    # Speed 1; Temp 0x7F = 127; Gear 7 (no text); Slope 11111 under 01111
    # = 0x1FF = 511; Torque 0x00 then 0x1 = 1; Counter 0.
    "intel-motorola-positive": (0x100, False, "01007FFF0F001000", {
        "Speed": (1, 0.25, "rpm", None), "Temp": (127, 87, "degC", None), "Gear": (7, 7, "", None),
        "Slope": (511, 51.1, "%", None), "Torque": (1, 0.5, "Nm", None), "Counter": (0, 0, "", None),
        "Flags": (0, 0, "", None)}),
    # Mode 1 carries Volt: 0x1234 = 4660 * 0.001.
    "multiplexed-1": (0x1100, True, "01341207", {
        "Mode": (1, 1, "", None), "Volt": (4660, 4.66, "V", None), "Seq": (7, 7, "", None)}),
    # Mode 2 carries Curr: 0xFF9C = -100 * 0.01.
    "multiplexed-2": (0x1100, True, "029CFF08", {
        "Mode": (2, 2, "", None), "Curr": (-100, -1.0, "A", None), "Seq": (8, 8, "", None)}),
    # Mode 3 carries neither.
    "multiplexed-none": (0x1100, True, "03000009", {"Mode": (3, 3, "", None), "Seq": (9, 9, "", None)}),
    # First 0x5A; Mid: low nibble of byte 32 (1), byte 33 (0x23), high
    # nibble of byte 34 (4) = 0x1234; Far: high nibble of byte 62 (0xC)
    # under byte 63 (0xAB) = 0xABC.
    "fd-64-bytes": (0x200, False, wide(b0=0x5A, b32=0x01, b33=0x23, b34=0x40, b62=0xC0, b63=0xAB).hex(), {
        "First": (0x5A, 90, "", None), "Mid": (0x1234, 4660, "", None), "Far": (0xABC, 2748, "", None)}),
    # The extended 0x100 is Twin, not Engine.
    "extended-twin": (0x100, True, "3412", {"Word": (0x1234, 4660, "", None)}),
    # 1.5 as a little-endian IEEE single.
    "float": (0x300, False, "0000C03F", {"Ratio": (1.5, 1.5, "", None)}),
    # Top 1 -> Sub 3 -> B = 0xF7 = -9; Top 0: no Sub at all.
    "nested-multiplexed": (0x500, False, "0103F7", {
        "Top": (1, 1, "", None), "Sub": (3, 3, "", None), "B": (-9, -9, "", None)}),
    "nested-multiplexed-off": (0x500, False, "0003F7", {"Top": (0, 0, "", None)}),
}


@pytest.mark.parametrize("case", CASES)
def test_decode_and_encode_by_hand(db, case):
    ident, extended, data, expected = CASES[case]
    data = bytes.fromhex(data)
    msg = can.Message(arbitration_id=ident, is_extended_id=extended, data=data, is_fd=len(data) > 8, timestamp=12.5)
    decoded = db.decode(msg)
    got = {name: (v.raw, v.value, v.unit, v.label) for name, v in decoded.signals.items()}
    assert list(got) == list(expected)
    for name, (raw, value, unit, label) in expected.items():
        assert got[name] == (raw, pytest.approx(value, abs=1e-9), unit, label), name
    assert decoded.timestamp == 12.5 and decoded.missing == ()
    # Encoding the physical values (texts where the value table has one)
    # gives the same bytes.
    values = {name: (label if label is not None else value) for name, (_, value, _, label) in expected.items()}
    if not db.message(ident, extended).complex_multiplexed:
        assert db.message(ident, extended).encode(values) == data


def test_frame_kinds_and_short_frames(db):
    data = bytes.fromhex("1027F6EB1F801A5A")
    record = zirvo.Record(kind="rx", id=0x100, data=data, host_time=3.0)
    from_record = db.decode(record)
    assert from_record.name == "Engine" and from_record.timestamp == 3.0
    assert db.decode((0x100, data)).values() == from_record.values()
    assert from_record.values(labels=True)["Gear"] == "DRIVE"
    assert str(from_record["Speed"]) == "2500.0 rpm" and str(from_record["Gear"]) == "DRIVE"
    # An identifier matches a message of its own kind only.
    with pytest.raises(signals.UnknownMessage, match="standard identifier 0x1100"):
        db.decode(can.Message(arbitration_id=0x1100, is_extended_id=False, data=b"\x01"))
    with pytest.raises(signals.UnknownMessage):
        db.decode(can.Message(arbitration_id=0x7FF, is_extended_id=False))
    # A frame shorter than its message: the signals it holds, the others
    # named as missing; no byte beyond the frame is read.
    short = db.decode((0x100, data[:3]))
    assert short.values() == {"Speed": 2500.0, "Temp": -50}
    assert short.missing == ("Gear", "Slope", "Torque", "Counter", "Flags")
    assert db.decode((0x1100, b"")).values() == {}
    with pytest.raises(signals.SignalError, match="carries no frame"):
        db.decode(zirvo.Record(kind="chip-state", chip_state=2))


def test_encode_round_trip_and_defaults(db):
    values = {"Speed": 1234.75, "Temp": 20, "Gear": "NEUTRAL", "Slope": -12.3, "Torque": 100.5, "Counter": 15,
              "Flags": 255}
    msg = db.encode("Engine", values)
    assert (msg.arbitration_id, msg.is_extended_id, msg.is_fd, len(msg.data)) == (0x100, False, False, 8)
    assert db.decode(msg).values(labels=True) == values
    # Decoded values go back as they came.
    assert db.encode("Engine", db.decode(msg).signals).data == msg.data
    # The multiplexer follows from the multiplexed signal given; signals not
    # given take their initial value (0 here).
    diag = db.encode("Diag", Curr=-2.5)
    assert (diag.arbitration_id, diag.is_extended_id) == (0x1100, True)
    assert db.decode(diag).values() == {"Mode": 2, "Curr": -2.5, "Seq": 0}
    fd = db.encode(0x200, First=1, Mid=0xFFFF, Far=4095)
    assert fd.is_fd and fd.bitrate_switch and len(fd.data) == 64
    assert db.decode(fd).values() == {"First": 1, "Mid": 0xFFFF, "Far": 4095}
    slow = db.encode("Slow", Last=0x5A)  # FD without bit rate switch
    assert slow.is_fd and not slow.bitrate_switch and slow.data == bytes(11) + b"\x5a"
    assert db.encode_data("Ratio", Ratio=-0.25) == bytes.fromhex("000080BE")


@pytest.mark.parametrize("message, values, error, text", [
    ("Engine", {"Speed": -0.25}, signals.SignalRangeError, "outside its range 0..16383.75 rpm"),
    ("Engine", {"Temp": 88}, signals.SignalRangeError, "outside its range"),
    ("Engine", {"Gear": "SPORT"}, signals.SignalRangeError, "no value named 'SPORT'"),
    ("Engine", {"Speed": "fast"}, signals.SignalRangeError, "no value named"),
    ("Engine", {"Flags": 256}, signals.SignalRangeError, "outside its range 0..255"),
    ("Engine", {"Counter": 1.5}, signals.SignalRangeError, "not a whole number"),
    ("Narrow", {"Nibble": 20}, signals.SignalRangeError, "beyond its 4 bits"),
    ("Engine", {"Sped": 1}, signals.UnknownSignal, "no signal Sped"),
    ("Diag", {"Volt": 1, "Curr": 1}, signals.SignalError, "given together"),
    ("Diag", {"Mode": 1, "Curr": 1}, signals.SignalError, "not sent with Mode = 1"),
    ("Nested", {"Top": 1}, signals.SignalError, "nested multiplexers"),
    ("Nothing", {}, signals.UnknownMessage, "no message named Nothing"),
])
def test_encode_errors(db, message, values, error, text):
    with pytest.raises(error, match=text):
        db.encode(message, values)


def test_find_signal_and_load_errors(db, tmp_path):
    assert db.find_signal("Volt")[0].name == "Diag"
    assert db.find_signal("Engine.Speed")[1].unit == "rpm"
    with pytest.raises(signals.UnknownSignal, match="no signal named Nope"):
        db.find_signal("Nope")
    path = tmp_path / "x.dbc"
    path.write_text(DBC)
    assert [m.name for m in signals.load(path)] == [m.name for m in db]
    with pytest.raises(signals.SignalError, match="unknown database format"):
        signals.load(tmp_path / "x.unknown")
    with pytest.raises(OSError):
        signals.load(tmp_path / "missing.dbc")
    # A signal beyond its message is left out, and said so; the rest works.
    beyond = ' SG_ Beyond : 6|4@1+ (1,0) [0|15] "" TESTER\n SG_ Nibble : 0|4@1+'
    path.write_text(DBC.replace(" SG_ Nibble : 0|4@1+", beyond))
    faulty = signals.load(path)
    assert faulty.skipped == ["message Narrow: signal Beyond: bits 6..9 lie beyond the 1-byte message"]
    assert faulty.decode((0x400, b"\x07")).values() == {"Nibble": 7}


def test_kcd_database(db, tmp_path):
    """A database in another format, read by its extension: the fixture
    written as KCD by canmatrix decodes the same frames to the same values
    (KCD has no nested multiplexers)."""
    import canmatrix.formats

    path = tmp_path / "car.kcd"
    canmatrix.formats.dumpp({"": db.source}, str(path))
    kcd = signals.load(path)
    for case, (ident, extended, data, expected) in CASES.items():
        if case.startswith("nested"):
            continue
        msg = can.Message(arbitration_id=ident, is_extended_id=extended, data=bytes.fromhex(data))
        got = kcd.decode(msg)
        assert got.values() == pytest.approx({name: value for name, (_, value, _, _) in expected.items()}), case
        assert {n: v.label for n, v in got.signals.items()} == {n: e[3] for n, e in expected.items()}, case


def test_listener_decodes_live_frames(db, pair):
    sender, receiver = pair
    seen = []
    done = threading.Event()

    def on_decoded(decoded):
        seen.append(decoded)
        if len(seen) == 3:
            done.set()

    listener = signals.SignalListener(db, on_decoded)
    notifier = can.Notifier(receiver, [listener], timeout=0.1)
    try:
        sender.send(db.encode("Engine", Speed=100, Gear="PARK"))
        sender.send(can.Message(arbitration_id=0x7AB, is_extended_id=False, data=b"\x00"))
        sender.send(db.encode("Diag", Volt=1.5))
        sender.send(db.encode("Wide", Far=7))
        assert done.wait(WAIT), f"decoded {len(seen)} of 3"
    finally:
        notifier.stop()
    assert [d.name for d in seen] == ["Engine", "Diag", "Wide"]
    wait_until(lambda: listener.unknown == 1, what="the unknown frame counted")
    assert set(listener.latest) == {"Engine", "Diag", "Wide"}
    assert listener.value("Gear").label == "PARK" and listener.value("Far").value == 7
    assert listener.value("Twin.Word") is None
