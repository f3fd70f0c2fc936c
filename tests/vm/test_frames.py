"""Frames both ways between a zirvo device on vcan0 and the kernel's own
peers (can-utils and python-can's socketcan interface), field for field as
python-can's socketcan interface reads the same frame; kernel time stamps;
remote frames dropped and counted."""

import subprocess
import time

import can
import pytest

from conftest import WAIT, kernel_bus, needs_package, recv_matching, wait_until, zirvo_bus

pytestmark = needs_package

# name, identifier, extended, FD, BRS, ESI, data
KINDS = [
    ("standard, no data", 0x123, False, False, False, False, b""),
    ("standard, 8 bytes", 0x7FF, False, False, False, False, bytes(range(8))),
    ("extended, 3 bytes", 0x1ABCDE12, True, False, False, False, b"\xa1\xb2\xc3"),
    ("FD, no data", 0x124, False, True, False, False, b""),
    ("FD, 12 bytes, BRS", 0x125, False, True, True, False, bytes(range(12))),
    ("FD, 12 bytes, ESI", 0x126, False, True, False, True, bytes(range(100, 112))),
    ("FD extended, 64 bytes, BRS and ESI", 0x18DAF110, True, True, True, True, bytes(range(64))),
]
IDS = [k[0] for k in KINDS]


def message(kind):
    _, ident, ext, fd, brs, esi, data = kind
    return can.Message(arbitration_id=ident, is_extended_id=ext, is_fd=fd, bitrate_switch=brs,
                       error_state_indicator=esi, data=data)


def cansend_text(kind):
    _, ident, ext, fd, brs, esi, data = kind
    ident_text = f"{ident:08X}" if ext else f"{ident:03X}"
    if fd:
        return f"{ident_text}##{(1 if brs else 0) | (2 if esi else 0):X}{data.hex().upper()}"
    return f"{ident_text}#{data.hex().upper()}"


def fields(msg):
    return (msg.arbitration_id, msg.is_extended_id, msg.is_fd, msg.bitrate_switch, msg.error_state_indicator,
            msg.is_remote_frame, msg.is_error_frame, msg.dlc, bytes(msg.data))


@pytest.fixture(scope="module")
def buses(service):
    zbus = zirvo_bus("vcan0")
    kbus = kernel_bus("vcan0")
    yield zbus, kbus
    zbus.shutdown()
    kbus.shutdown()


def same_id(ident):
    return lambda m: m.arbitration_id == ident


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_cansend_reaches_zirvo_as_socketcan_reads_it(buses, kind):
    zbus, kbus = buses
    subprocess.run(["cansend", "vcan0", cansend_text(kind)], check=True, timeout=WAIT)
    reference = recv_matching(kbus, same_id(kind[1]))
    got = recv_matching(zbus, same_id(kind[1]))
    assert reference is not None and got is not None
    assert fields(got) == fields(reference)
    assert fields(got) == fields(message(kind))


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_socketcan_sender_reaches_zirvo(buses, kind):
    zbus, _ = buses
    sender = kernel_bus("vcan0")
    try:
        sender.send(message(kind))
    finally:
        sender.shutdown()
    got = recv_matching(zbus, same_id(kind[1]))
    assert got is not None
    assert fields(got) == fields(message(kind))


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_zirvo_sender_reaches_candump_and_socketcan(buses, kind):
    zbus, kbus = buses
    dump = subprocess.Popen(["candump", "-L", "-n", "1", "vcan0"], stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)  # candump has no ready line; a late start shows as a missing line
        zbus.send(message(kind))
        out, _ = dump.communicate(timeout=WAIT)
    finally:
        dump.kill()
    got = recv_matching(kbus, same_id(kind[1]))
    assert got is not None
    assert fields(got) == fields(message(kind))
    # candump shows the flags byte as the kernel has it: CANFD_FDF (4) is
    # set on every CAN FD frame by kernels since 6.0.
    logged = out.split()[-1]
    if "##" in logged:
        head, rest = logged.split("##")
        logged = f"{head}##{int(rest[0], 16) & 3:X}{rest[1:]}"
    assert logged == cansend_text(kind)


def test_receive_time_is_the_kernels(service, buses):
    """Frames read late by a busy service keep their kernel receive times."""
    zbus, kbus = buses
    service.pause()
    try:
        subprocess.run(["cansend", "vcan0", "301#01"], check=True, timeout=WAIT)
        time.sleep(0.5)
        subprocess.run(["cansend", "vcan0", "302#02"], check=True, timeout=WAIT)
    finally:
        service.resume()
    k1, k2 = recv_matching(kbus, same_id(0x301)), recv_matching(kbus, same_id(0x302))
    z1, z2 = recv_matching(zbus, same_id(0x301)), recv_matching(zbus, same_id(0x302))
    assert None not in (k1, k2, z1, z2)
    kernel_gap = k2.timestamp - k1.timestamp
    assert kernel_gap > 0.4
    assert abs((z2.timestamp - z1.timestamp) - kernel_gap) < 0.005


def test_remote_frames_are_dropped_and_counted(service, buses):
    zbus, _ = buses
    before = int(service.bus("vcan0")["remoteDropped"])
    subprocess.run(["cansend", "vcan0", "7DF#R"], check=True, timeout=WAIT)
    subprocess.run(["cansend", "vcan0", "7E0#0102"], check=True, timeout=WAIT)
    got = recv_matching(zbus, lambda m: m.arbitration_id in (0x7DF, 0x7E0))
    assert got is not None and got.arbitration_id == 0x7E0 and not got.is_remote_frame
    wait_until(lambda: int(service.bus("vcan0")["remoteDropped"]) == before + 1, what="remoteDropped counted")
    assert any("remote frames are dropped" in line for line in service.output)
