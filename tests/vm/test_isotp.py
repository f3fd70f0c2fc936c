"""ISO 15765-2 between the zirvo tools on vcan0 and the kernel's can-isotp
(can-utils isotpsend / isotprecv), both ways, over lengths, block sizes,
STmin, padding, CAN FD, 29-bit identifiers and extended addressing. The
consecutive frames on the wire (read with the kernel's time stamps) are
never closer than the receiver's STmin."""

import subprocess
import threading
import time

import pytest

from conftest import WAIT, kernel_bus, run_tool

# name, length, block size, STmin (hex as the tools take it), STmin in s,
# padding byte or None, CAN FD, 29-bit identifiers, extended address
CASES = [
    ("single frame", 7, 0, "00", 0.0, None, False, False, None),
    ("4095 bytes", 4095, 0, "00", 0.0, None, False, False, None),
    ("4500 bytes, escape first frame, BS 8", 4500, 8, "00", 0.0, None, False, False, None),
    ("STmin 5 ms, BS 4", 60, 4, "05", 0.005, None, False, False, None),
    ("STmin 500 us", 40, 0, "F5", 0.0005, None, False, False, None),
    ("BS 1", 40, 1, "00", 0.0, None, False, False, None),
    ("padding 55", 30, 0, "00", 0.0, 0x55, False, False, None),
    ("CAN FD, TX_DL 64", 300, 0, "00", 0.0, None, True, False, None),
    ("29-bit identifiers, BS 4", 200, 4, "00", 0.0, None, False, True, None),
    ("extended addressing", 100, 0, "00", 0.0, None, False, False, 0x42),
]
IDS = [c[0] for c in CASES]


def ids(case):
    return ("18DA10F1", "18DAF110") if case[7] else ("7E0", "7E8")


def options(case, sender):
    """Options both tools take alike; `sender`: for the sending side."""
    _, _, _, _, _, pad, fd, _, ext = case
    opts = []
    if ext is not None:
        ours, theirs = (ext, ext + 1) if sender else (ext + 1, ext)
        opts += ["-x", f"{ours:02X}:{theirs:02X}"]
    if fd:
        opts += ["-L", "72:64:0"]  # can-utils wants all three fields
    return opts, pad


def sides(case):
    """length, block size, STmin, the tester's and the ECU's identifiers,
    the sender's and the receiver's options, the padding byte."""
    send_opts, pad = options(case, sender=True)
    recv_opts, _ = options(case, sender=False)
    return (case[1], case[2], case[3], *ids(case), send_opts, recv_opts, pad)


def payload(length):
    return bytes(i & 0xFF for i in range(length))


def consecutive_gaps(frames, sender_id, receiver_id, ext):
    """Gaps in s between the sender's consecutive frames within a block
    (a flow control between two starts a new block), in wire order."""
    first = 1 if ext is not None else 0
    gaps, last = [], None
    for m in frames:
        if len(m.data) <= first:
            continue
        kind = m.data[first] >> 4
        if m.arbitration_id == int(receiver_id, 16) and kind == 3:
            last = None
        elif m.arbitration_id == int(sender_id, 16) and kind == 2:
            if last is not None:
                gaps.append(m.timestamp - last)
            last = m.timestamp
    return gaps


def sniff():
    """Reads vcan0 in a thread from now on; the returned function stops and
    returns the frames read (with the kernel's receive time stamps)."""
    bus = kernel_bus("vcan0")
    frames = []
    done = threading.Event()

    def read():
        while not done.is_set():
            m = bus.recv(timeout=0.1)
            if m is not None:
                frames.append(m)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def collect():
        time.sleep(0.3)
        done.set()
        reader.join(WAIT)
        bus.shutdown()
        return frames

    return collect


@pytest.fixture(scope="module")
def active(service):
    assert run_tool("config", "SC/1:0", "--activate").returncode == 0
    yield
    assert run_tool("config", "SC/1:0", "--deactivate").returncode == 0


def check_gaps(frames, sender_id, receiver_id, case):
    _, length, bs, _, stmin, _, fd, _, ext = case
    gaps = consecutive_gaps(frames, sender_id, receiver_id, ext)
    if length > (62 if fd else 7) * 2 and bs != 1:
        assert gaps, "consecutive frames on the wire"
    if stmin > 0 and gaps:
        assert min(gaps) >= stmin * 0.95, f"consecutive frames {min(gaps) * 1e6:.0f} us apart, STmin {stmin * 1e6:.0f} us"


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_zirvo_sends_to_isotprecv(active, tools, case):
    length, bs, stmin_hex, tester, ecu, send_opts, recv_opts, pad = sides(case)
    kernel_pad = ["-p", f"{pad:02X}:{pad:02X}", "-P", "a"] if pad is not None else []
    zirvo_pad = ["-p", f"{pad:02X}"] if pad is not None else []
    receiver = subprocess.Popen(["isotprecv", "-s", ecu, "-d", tester, "-b", f"{bs:X}", "-m", stmin_hex,
                                 *recv_opts, *kernel_pad, "vcan0"], stdout=subprocess.PIPE, text=True)
    collect = sniff()
    try:
        result = run_tool("isotp-send", "SC/1:0", "-s", tester, "-d", ecu, *send_opts, *zirvo_pad,
                          "-D", str(length), bound=WAIT * 2)
        out, _ = receiver.communicate(timeout=WAIT)
    finally:
        receiver.kill()
        frames = collect()
    assert result.returncode == 0, result.stderr
    assert bytes.fromhex(out) == payload(length)
    check_gaps(frames, tester, ecu, case)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_isotpsend_sends_to_zirvo(active, tools, case):
    length, bs, stmin_hex, tester, ecu, send_opts, recv_opts, pad = sides(case)
    kernel_pad = ["-p", f"{pad:02X}"] if pad is not None else []  # without: frames unpadded
    receiver = tools("isotp-recv", "SC/1:0", "-s", ecu, "-d", tester, "-b", f"{bs:X}", "-m", stmin_hex,
                     *recv_opts, "-t", str(int(WAIT * 2)))
    receiver.wait_err("Ctrl-C to stop")
    collect = sniff()
    try:
        sent = subprocess.run(["isotpsend", "-s", tester, "-d", ecu, *send_opts, *kernel_pad, "vcan0"],
                              input=payload(length).hex(" "), capture_output=True, text=True, timeout=WAIT * 2)
        receiver.wait_out("")
        assert receiver.process.wait(WAIT) == 0, receiver.err
    finally:
        frames = collect()
    assert sent.returncode == 0, sent.stderr
    assert bytes.fromhex(receiver.out[0]) == payload(length)
    check_gaps(frames, tester, ecu, case)
