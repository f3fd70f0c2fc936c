"""A full transmit queue is back-pressure: send() waits for room up to its
time-out and says what stopped it. On a wire-timed bus (frames take their
time on the wire) of a service of its own, driven from a process of its
own (the library reaches one service per process)."""

import json
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import PYTHON, WAIT, Service, velmorad_binary

SCRIPT = """
import time, can, zirvo
tx = can.Bus(interface="zirvo", channel="0:0", bitrate=50000)
rx = can.Bus(interface="zirvo", channel="0:1", bitrate=50000, lossless=True, queue_capacity=4096)
count = 1100
msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(8))
for i in range(count):
    tx.send(msg)  # timeout None: waits for room
print("sent", count)
got = 0
while got < count and rx.recv(10) is not None:
    got += 1
print("received", got)
try:
    for i in range(20000):
        tx.send(msg, timeout=0)
    print("never full")
except can.CanOperationError as error:
    print("refused", error.error_code, tx.state.name, error)
# Full now: a time-out waits for the wire to make room.
tx.send(msg, timeout=5)
print("sent after waiting")
try:
    for i in range(20000):
        zirvo.find_device("0").can_bus(0).send(0x123, bytes(8))
    print("never full")
except zirvo.ZirvoError as error:
    print("zirvo", error.code, error)
tx.shutdown()
rx.shutdown()
"""


@pytest.fixture
def wire_timed(tmp_path):
    config = tmp_path / "wire.json"
    config.write_text(json.dumps({"networks": [{"name": "slow", "timing": "wire", "buses": [
        {"product": "ZV-4100", "serial": "000123", "bus": 0}, {"product": "ZV-4100", "serial": "000123", "bus": 1}]}]}))
    pipe_dir = tempfile.mkdtemp(prefix="zirvo-py-wire-")
    service = Service(velmorad_binary(), pipe_dir, "--config", str(config))
    yield service
    service.stop()
    shutil.rmtree(pipe_dir, ignore_errors=True)


def test_send_waits_for_room_and_names_a_full_transmit_queue(wire_timed):
    env = dict(os.environ, ZIRVO_PIPE_DIR=wire_timed.pipe_dir)
    result = subprocess.run([PYTHON, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=WAIT * 12)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "sent 1100"
    assert lines[1] == "received 1100"
    assert lines[2].startswith("refused 3 ACTIVE ") and "the device's transmit queue is full" in lines[2]
    assert "bus off" not in lines[2]
    assert lines[3] == "sent after waiting"
    assert lines[4].startswith("zirvo 3 ") and "transmit queue is full" in lines[4]
