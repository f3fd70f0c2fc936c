"""Logging what a zirvo bus receives with python-can's writers and tools,
and replaying a log onto a zirvo bus."""

import signal
import subprocess
import threading
import time

import can
import pytest

from conftest import PYTHON, WAIT, open_bus, recv_all, subprocess_env

MESSAGES = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad\xbe\xef"),
    can.Message(arbitration_id=0x18DAF110, is_extended_id=True, data=bytes(range(8))),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b""),
    can.Message(arbitration_id=0x456, is_extended_id=False, is_fd=True, data=bytes(range(12))),
    can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, is_fd=True, bitrate_switch=True,
                data=bytes(range(64))),
]

# What each format keeps: CSV has no CAN FD flags.
KEEPS_FD = {".log": True, ".asc": True, ".blf": True, ".csv": False}


def fields(msg, fd):
    kept = (msg.arbitration_id, msg.is_extended_id, bytes(msg.data))
    return kept + ((msg.is_fd, msg.bitrate_switch) if fd else ())


def receive_and_log(pair, path):
    sender, receiver = pair
    for msg in MESSAGES:
        sender.send(msg)
    received = recv_all(receiver, len(MESSAGES))
    with can.Logger(str(path)) as logger:
        for msg in received:
            logger(msg)
    return received


@pytest.mark.parametrize("suffix", sorted(KEEPS_FD))
def test_logger_files_read_back_equal(pair, tmp_path, suffix):
    path = tmp_path / f"out{suffix}"
    received = receive_and_log(pair, path)
    read = list(can.LogReader(str(path)))
    fd = KEEPS_FD[suffix]
    assert [fields(m, fd) for m in read] == [fields(m, fd) for m in MESSAGES]
    # Time stamps: intervals kept to the microsecond; the start to the
    # millisecond (BLF keeps its start time so), but for ASC, whose times
    # count from the start of the file.
    for got, sent in zip(read, received):
        assert got.timestamp - read[0].timestamp == pytest.approx(sent.timestamp - received[0].timestamp, abs=2e-6)
    if suffix != ".asc":
        assert read[0].timestamp == pytest.approx(received[0].timestamp, abs=1e-3)


def start_logger(path, channel="0:1", *extra):
    process = subprocess.Popen(
        [PYTHON, "-m", "can.logger", "-i", "zirvo", "-c", channel, "-f", str(path), *extra],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=subprocess_env(),
    )
    lines = []
    started = threading.Event()

    def drain():
        for line in process.stdout:
            lines.append(line)
            if line.startswith("Can Logger"):
                started.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    if not started.wait(60):
        process.kill()
        pytest.fail("can.logger did not start:\n" + "".join(lines))
    return process, lines, reader


def stop_logger(process, reader):
    process.send_signal(signal.SIGINT)
    process.wait(WAIT * 3)
    reader.join(WAIT)


def test_can_logger_command_writes_what_the_bus_receives(service, tmp_path):
    path = tmp_path / "out.asc"
    process, lines, reader = start_logger(path, "0:1", "--bitrate", "500000")
    filler = can.Message(arbitration_id=0x7EE, is_extended_id=False, data=bytes(8))
    try:
        assert "Connected to ZirvoBus: zirvo device 0 (ZV-4100/000123) CAN bus 1\n" in lines
        with open_bus("0:0") as sender:
            for msg in MESSAGES:
                sender.send(msg)
            # The logger loses what it has not read yet when it is
            # interrupted: send more until its file's first buffer (holding
            # the frames above) has gone to disk.
            deadline = time.monotonic() + WAIT * 3
            while not (path.exists() and path.stat().st_size >= 8192):
                assert time.monotonic() < deadline, "the logger wrote nothing"
                for _ in range(20):
                    sender.send(filler)
    finally:
        stop_logger(process, reader)
    assert process.returncode == 0, "".join(lines)
    read = list(can.LogReader(str(path)))
    assert [fields(m, True) for m in read[: len(MESSAGES)]] == [fields(m, True) for m in MESSAGES]
    assert all(fields(m, True) == fields(filler, True) for m in read[len(MESSAGES):])
    # The logger deactivated the bus it had activated.
    assert service.bus_info(1)["active"] == "0"


def test_can_player_command_replays_a_log(service, tmp_path):
    path = tmp_path / "in.log"
    with can.Logger(str(path)) as logger:
        for i, msg in enumerate(MESSAGES):
            logger(can.Message(timestamp=1000.0 + i * 0.01, arbitration_id=msg.arbitration_id,
                               is_extended_id=msg.is_extended_id, is_fd=msg.is_fd,
                               bitrate_switch=msg.bitrate_switch, data=msg.data, channel="can0"))
    with open_bus("0:1") as receiver:
        result = subprocess.run(
            [PYTHON, "-m", "can.player", "-i", "zirvo", "-c", "0:0", str(path)],
            capture_output=True, text=True, env=subprocess_env(), timeout=120,
        )
        assert result.returncode == 0, result.stdout + result.stderr
        got = recv_all(receiver, len(MESSAGES))
    assert [fields(m, True) for m in got] == [fields(m, True) for m in MESSAGES]
