"""send_periodic: the device's periodic slots, and python-can's thread beyond
them."""

import statistics
import time

import can
import pytest
from can.broadcastmanager import ThreadBasedCyclicSendTask

from zirvo.pycan import DevicePeriodicTask

from conftest import WAIT, open_bus, wait_until


def frames_of(bus, arbitration_id, span):
    """Frames of that identifier until their time stamps cover span seconds."""
    frames = []
    deadline = time.monotonic() + span + WAIT
    while not frames or frames[-1].timestamp - frames[0].timestamp < span:
        assert time.monotonic() < deadline, f"{len(frames)} frames of 0x{arbitration_id:X}"
        msg = bus.recv(WAIT)
        assert msg is not None
        if msg.arbitration_id == arbitration_id:
            frames.append(msg)
    return frames


def drain(bus):
    while bus.recv(0) is not None:
        pass


def test_ten_milliseconds_measured_over_a_second_by_the_device(pair, service):
    sender, receiver = pair
    msg = can.Message(arbitration_id=0x10A, is_extended_id=False, data=b"\x01\x02")
    task = sender.send_periodic(msg, 0.01)
    try:
        assert isinstance(task, DevicePeriodicTask)
        assert service.bus_info(0)["periodic"] == "1"
        frames = frames_of(receiver, 0x10A, 1.0)
    finally:
        task.stop()
    in_second = [f for f in frames if f.timestamp - frames[0].timestamp < 1.0 - 0.005]
    gaps = [b.timestamp - a.timestamp for a, b in zip(frames, frames[1:])]
    # The device's own time stamps: the receiving host's load does not move
    # them. A late device timer sends one frame, not a burst, so a starved
    # service sends fewer (velmorad is a process on this loaded machine),
    # never more, and most frames keep the period.
    assert 30 <= len(in_second) <= 101
    on_time = [g for g in gaps if abs(g - 0.010) < 0.0005]
    assert len(on_time) >= len(gaps) // 4, sorted(gaps)
    assert statistics.median(on_time) == pytest.approx(0.010, abs=0.0002)
    assert all(bytes(f.data) == b"\x01\x02" for f in frames)
    assert service.bus_info(0)["periodic"] == "0"


def test_modify_data_and_stop(pair, service):
    sender, receiver = pair
    task = sender.send_periodic(can.Message(arbitration_id=0x10B, is_extended_id=False, data=b"\x00"), 0.01)
    frames_of(receiver, 0x10B, 0.05)
    task.modify_data(can.Message(arbitration_id=0x10B, is_extended_id=False, data=b"\x01\x02\x03"))
    # From the first new frame on, only new frames.
    while bytes(receiver.recv(WAIT).data) == b"\x00":
        pass
    assert all(bytes(f.data) == b"\x01\x02\x03" for f in frames_of(receiver, 0x10B, 0.05))
    with pytest.raises(ValueError):
        task.modify_data(can.Message(arbitration_id=0x10C, is_extended_id=False))
    task.stop()
    assert service.bus_info(0)["periodic"] == "0"
    drain(receiver)
    assert receiver.recv(0.1) is None
    task.stop()  # stopping twice is harmless
    task.start()
    assert bytes(frames_of(receiver, 0x10B, 0.03)[-1].data) == b"\x01\x02\x03"
    task.stop()


def test_more_tasks_than_slots_run_in_a_thread(pair, service):
    sender, receiver = pair
    tasks = [sender.send_periodic(can.Message(arbitration_id=0x300 + i, is_extended_id=False, data=bytes([i])), 0.05)
             for i in range(20)]
    try:
        assert [type(t) for t in tasks] == [DevicePeriodicTask] * 16 + [ThreadBasedCyclicSendTask] * 4
        assert sorted(t.slot for t in tasks[:16]) == list(range(16))
        assert service.bus_info(0)["periodic"] == "16"
        seen = {}
        deadline = time.monotonic() + WAIT * 2
        while len([i for i, n in seen.items() if n >= 3]) < 20:
            assert time.monotonic() < deadline, f"frames per identifier: {seen}"
            msg = receiver.recv(WAIT)
            seen[msg.arbitration_id] = seen.get(msg.arbitration_id, 0) + 1
        assert sorted(seen) == [0x300 + i for i in range(20)]
        # A slot given back is taken by the next task.
        tasks[3].stop()
        again = sender.send_periodic(can.Message(arbitration_id=0x3FF, is_extended_id=False), 0.05)
        assert isinstance(again, DevicePeriodicTask) and again.slot == 3
        tasks[3] = again
    finally:
        sender.stop_all_periodic_tasks()
    assert service.bus_info(0)["periodic"] == "0"


def test_duration_ends_a_device_task(pair, service):
    sender, _ = pair
    task = sender.send_periodic(can.Message(arbitration_id=0x10D, is_extended_id=False), 0.01, duration=0.2)
    assert isinstance(task, DevicePeriodicTask)
    wait_until(lambda: service.bus_info(0)["periodic"] == "0", what="the task's end")


@pytest.mark.parametrize("period", [0.0005, 0.0105])
def test_periods_the_device_cannot_keep_run_in_a_thread(pair, period):
    sender, receiver = pair
    task = sender.send_periodic(can.Message(arbitration_id=0x10E, is_extended_id=False), period)
    try:
        assert isinstance(task, ThreadBasedCyclicSendTask)
        frames_of(receiver, 0x10E, 0.05)
    finally:
        task.stop()


def test_shutdown_stops_the_device_tasks(service):
    bus = open_bus("0:0")
    bus.send_periodic(can.Message(arbitration_id=0x10F, is_extended_id=False), 0.02)
    assert service.bus_info(0)["periodic"] == "1"
    bus.shutdown()
    info = service.bus_info(0)
    assert (info["periodic"], info["active"]) == ("0", "0")
