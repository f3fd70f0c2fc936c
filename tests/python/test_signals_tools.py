"""python3 -m zirvo.decode and python3 -m zirvo.plot as a user runs them, on
logs in several of python-can's formats and candump lines on stdin."""

import os
import subprocess

import can
import matplotlib.figure
import pytest
from zirvo import plot, signals

from conftest import PYTHON, WAIT, subprocess_env

DBC = """VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Engine: 4 ECU
 SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] "rpm" Vector__XXX
 SG_ Gear : 16|2@1+ (1,0) [0|3] "" Vector__XXX
 SG_ Temp : 31|8@0- (1,0) [-128|127] "degC" Vector__XXX

BO_ 2147488000 Diag: 3 ECU
 SG_ Mode M : 0|8@1+ (1,0) [0|255] "" Vector__XXX
 SG_ Volt m1 : 8|16@1+ (0.001,0) [0|65.535] "V" Vector__XXX

BO_ 512 Wide: 64 ECU
 SG_ Far : 500|12@1+ (1,0) [0|4095] "" Vector__XXX

BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved","StandardCAN_FD","ExtendedCAN_FD";
BA_ "VFrameFormat" BO_ 512 14;
VAL_ 256 Gear 0 "PARK" 1 "DRIVE" ;
"""

# Frames of the log: Engine at 0.0, 0.1, 0.2 s with Speed 1000, 1001.25,
# 1002.5 rpm (raw 4000 + 5 * i), Gear alternating, Temp -5 + i (Motorola,
# byte 3); Diag with Mode 1 and Volt 0x1234 = 4.66 V; a frame of an unknown
# identifier; an FD frame with Far 0xABC in its last 12 bits.
START = 1_700_000_000.0


def log_messages():
    messages = []
    for i in range(3):
        raw = 4000 + 5 * i
        temp = (-5 + i) & 0xFF
        messages.append(can.Message(timestamp=START + 0.1 * i, arbitration_id=0x100, is_extended_id=False,
                                    data=bytes([raw & 0xFF, raw >> 8, i % 2, temp]), channel="can0"))
    messages.append(can.Message(timestamp=START + 0.25, arbitration_id=0x1100, is_extended_id=True,
                                data=bytes([1, 0x34, 0x12]), channel="can0"))
    messages.append(can.Message(timestamp=START + 0.3, arbitration_id=0x7FF, is_extended_id=False,
                                data=b"\x01\x02", channel="can0"))
    far = bytearray(64)
    far[62], far[63] = 0xC0, 0xAB
    messages.append(can.Message(timestamp=START + 0.4, arbitration_id=0x200, is_extended_id=False, is_fd=True,
                                bitrate_switch=True, data=bytes(far), channel="can0"))
    return messages


DECODED = [
    "Engine(Speed: 1000.0 rpm, Gear: PARK, Temp: -5 degC)",
    "Engine(Speed: 1001.25 rpm, Gear: DRIVE, Temp: -4 degC)",
    "Engine(Speed: 1002.5 rpm, Gear: PARK, Temp: -3 degC)",
    "Diag(Mode: 1, Volt: 4.66 V)",
    None,  # the unknown identifier: its line only
    "Wide(Far: 2748)",
]


@pytest.fixture
def files(tmp_path):
    db = tmp_path / "car.dbc"
    db.write_text(DBC)
    return tmp_path, db


def write_log(path):
    with can.Logger(str(path)) as writer:
        for msg in log_messages():
            writer.on_message_received(msg)
    return path


def run_tool(module, *args, stdin=None, env=None):
    return subprocess.run([PYTHON, "-m", module, *map(str, args)], input=stdin, capture_output=True, text=True,
                          timeout=WAIT * 6, env=env or subprocess_env())


# candump -L lines as candump writes them, and two formats python-can writes
# (a text one and a binary one).
@pytest.mark.parametrize("suffix", [".log", ".asc", ".blf"])
def test_decode_log_formats(files, suffix):
    tmp, db = files
    log = tmp / f"trace{suffix}"
    if suffix == ".log":
        log.write_text("(1700000000.000000) can0 100#A00F00FB\n"
                       "(1700000000.100000) can0 100#A50F01FC\n"
                       "(1700000000.200000) can0 100#AA0F00FD\n"
                       "(1700000000.250000) can0 00001100#013412\n"
                       "(1700000000.300000) can0 7FF#0102\n"
                       "(1700000000.400000) can0 200##1" + "00" * 62 + "C0AB\n")
    else:
        write_log(log)
    result = run_tool("zirvo.decode", log, "--db", db, "--single-line")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(DECODED), result.stdout
    for line, decoded in zip(lines, DECODED):
        if decoded is None:
            assert " :: " not in line and "7FF#0102" in line
        else:
            assert line.endswith(" :: " + decoded), line
    # Each frame's line as candump -L writes it (the channel as the log names
    # it: "can0", or a number).
    assert lines[3].split()[2] == "00001100#013412" and lines[5].split()[2].startswith("200##1" + "00" * 62 + "C0AB")
    # --known-only drops the unknown frame; the default layout puts one
    # signal on a line.
    known = run_tool("zirvo.decode", log, "--db", db, "--known-only").stdout
    assert "7FF#" not in known
    assert "Engine(\n    Speed: 1000.0 rpm,\n    Gear: PARK,\n    Temp: -5 degC\n)" in known


def test_decode_stdin_candump_lines(files):
    _, db = files
    lines = ("  can0  100   [4]  A0 0F 01 FB\n"
             "(1700000000.500000) can0 00001100#013412\n"
             "  can0  00001100   [3]  02 00 00\n"
             "  can0  123   [1]  00\n"
             "(1700000000.600000) can0 200##1" + "00" * 62 + "C0AB\n"
             "(1700000000.700000) can0 20000004#0000000000000000\n"
             "not a frame\n")
    result = run_tool("zirvo.decode", "-", "--db", db, "-s", stdin=lines)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "  can0  100   [4]  A0 0F 01 FB :: Engine(Speed: 1000.0 rpm, Gear: DRIVE, Temp: -5 degC)",
        "(1700000000.500000) can0 00001100#013412 :: Diag(Mode: 1, Volt: 4.66 V)",
        "  can0  00001100   [3]  02 00 00 :: Diag(Mode: 2)",
        "  can0  123   [1]  00",
        "(1700000000.600000) can0 200##1" + "00" * 62 + "C0AB :: Wide(Far: 2748)",
        "(1700000000.700000) can0 20000004#0000000000000000",  # an error frame
        "not a frame",
    ]


@pytest.mark.parametrize("args, text", [
    (["{tmp}/none.log"], "none.log: No such file or directory"),
    (["{tmp}/trace.xyz"], "unknown log format"),
    (["{tmp}/trace.log", "--db", "{tmp}/missing.dbc"], "missing.dbc: No such file or directory"),
])
def test_decode_errors(files, args, text):
    tmp, db = files
    (tmp / "trace.log").write_text("(0.0) can0 100#00\n")
    (tmp / "trace.xyz").write_text("")
    argv = [a.format(tmp=tmp) for a in args]
    if "--db" not in argv:
        argv += ["--db", str(db)]
    result = run_tool("zirvo.decode", *argv)
    assert result.returncode != 0 and text in result.stderr, result.stderr


@pytest.fixture
def saved(monkeypatch):
    """The figures the tool saves, kept for their data."""
    figures = []
    original = matplotlib.figure.Figure.savefig

    def savefig(self, *args, **kwargs):
        figures.append(self)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    return figures


def test_plot_signals(files, saved):
    tmp, db = files
    log = write_log(tmp / "trace.blf")
    out = tmp / "speed.png"
    assert plot.main([str(log), "--db", str(db), "--signal", "Speed", "Engine.Gear", "Volt", "-o", str(out)]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (figure,) = saved
    speed, gear, volt = figure.axes
    assert [ax.get_ylabel() for ax in figure.axes] == ["Speed [rpm]", "Engine.Gear", "Volt [V]"]
    assert volt.get_xlabel() == "time [s]"
    (line,) = speed.get_lines()
    assert list(line.get_xdata()) == pytest.approx([0.0, 0.1, 0.2])
    assert list(line.get_ydata()) == pytest.approx([1000.0, 1001.25, 1002.5])
    assert list(gear.get_lines()[0].get_ydata()) == [0, 1, 0]
    assert [t.get_text() for t in gear.get_yticklabels()] == ["PARK", "DRIVE"]
    assert list(volt.get_lines()[0].get_xdata()) == pytest.approx([0.25])
    assert list(volt.get_lines()[0].get_ydata()) == pytest.approx([4.66])


def test_plot_load_svg(files, saved):
    tmp, _ = files
    # Per second: 100 standard 8-byte frames of 0x100 (111 bits each at
    # 500 kbit/s: 2.22 % of the second), then 50 extended 0-byte frames
    # (67 bits: 0.67 %) in the next.
    log = tmp / "load.log"
    with open(log, "w") as out:
        for i in range(100):
            out.write(f"({START + i / 100:.6f}) can0 100#0011223344556677\n")
        for i in range(50):
            out.write(f"({START + 1 + i / 50:.6f}) can0 00000ABC#\n")
    svg = tmp / "load.svg"
    assert plot.main([str(log), "--load", "-o", str(svg)]) == 0
    assert b"<svg" in svg.read_bytes()[:500]
    (figure,) = saved
    load_ax, rate_ax = figure.axes
    assert (load_ax.get_ylabel(), rate_ax.get_ylabel(), rate_ax.get_xlabel()) == ("bus load [%]", "frames/s",
                                                                                  "time [s]")
    assert list(load_ax.get_lines()[0].get_ydata()) == pytest.approx([2.22, 0.67])
    rates = {line.get_label(): list(line.get_ydata()) for line in rate_ax.get_lines()}
    assert rates == {"100": [100, 0], "00000ABC": [0, 50]}


def test_plot_series_and_errors(files):
    tmp, db_path = files
    db = signals.load(db_path)
    series = plot.signal_series(log_messages(), db, ["Far", "Temp"])
    assert (series["Far"].times, series["Far"].values) == (pytest.approx([0.4]), [2748])
    assert series["Temp"].values == [-5, -4, -3] and series["Temp"].unit == "degC"
    # FD with bit rate switch: arbitration and the end at 500 kbit/s, the
    # data phase at 2 Mbit/s.
    fd = can.Message(is_extended_id=False, is_fd=True, bitrate_switch=True, data=bytes(64))
    assert plot.frame_bits(fd) == (29, 1 + 4 + 512 + 4 + 21 + 1)
    log = write_log(tmp / "trace.asc")
    env = dict(subprocess_env())
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    no_window = run_tool("zirvo.plot", log, "--load", env=env)
    assert no_window.returncode != 0 and "no display" in no_window.stderr and "-o FILE.png" in no_window.stderr
    unknown = run_tool("zirvo.plot", log, "--db", db_path, "--signal", "Nope", "-o", tmp / "x.png")
    assert unknown.returncode != 0 and "no signal named Nope" in unknown.stderr
    assert not os.path.exists(tmp / "x.png")
    assert run_tool("zirvo.plot", log, "--signal", "Speed").returncode == 2  # no --db
