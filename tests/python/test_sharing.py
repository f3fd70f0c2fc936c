"""Several programs on one bus or one device: python-can buses in two
processes, and DoCAN logical channels that other programs took and gave
back."""

import subprocess
import textwrap

import can
import pytest

import zirvo

from conftest import PYTHON, WAIT, open_bus, subprocess_env


class Program:
    """Another program: a Python script that says 'ready' when it is set
    up, then reads its commands from stdin."""

    def __init__(self, script):
        self.process = subprocess.Popen([PYTHON, "-c", textwrap.dedent(script)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=subprocess_env())
        line = self.process.stdout.readline()
        assert line.strip() == "ready", line + self.process.stderr.read()

    def line(self):
        return self.process.stdout.readline().strip()

    def finish(self, command=""):
        out, err = self.process.communicate(command, timeout=WAIT * 3)
        assert self.process.returncode == 0, err
        return out.split()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


COUNTING_READER = """
    import sys, can
    bus = can.Bus(interface="zirvo", channel="0:1")
    print("ready", flush=True)
    count = 0
    while True:
        msg = bus.recv(10)
        if msg is None or bytes(msg.data) == b"end":
            break
        count += 1
    print(count, flush=True)
    sys.stdin.readline()
    bus.shutdown()
"""


def send_burst(count):
    with open_bus("0:0") as sender:
        for i in range(count):
            sender.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=bytes([i % 256])))
        sender.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=b"end"))


@pytest.mark.parametrize("first_to_leave", ["activator", "other"])
def test_a_bus_stays_active_while_another_program_uses_it(service, first_to_leave):
    mine = open_bus("0:1")
    other = Program(COUNTING_READER)
    try:
        assert service.bus_info(1)["active"] == "1"
        if first_to_leave == "activator":
            mine.shutdown()
            assert service.bus_info(1)["active"] == "1"
            send_burst(400)
            assert other.line() == "400"
            other.finish("\n")
        else:
            send_burst(400)
            assert other.line() == "400"
            other.finish("\n")
            assert service.bus_info(1)["active"] == "1"
            mine.shutdown()
        # The last user leaves it as the first found it.
        assert service.bus_info(1)["active"] == "0"
    finally:
        mine.shutdown()
        other.kill()


def test_a_program_that_died_does_not_keep_the_bus_active(service):
    other = Program(COUNTING_READER)
    mine = open_bus("0:1")
    other.kill()
    mine.shutdown()
    assert service.bus_info(1)["active"] == "0"


def test_a_bus_active_before_is_left_to_whoever_activated_it(service, device):
    device.can_bus(1).activate()
    other = Program(COUNTING_READER)
    try:
        with open_bus("0:1"):
            pass
        send_burst(10)
        assert other.line() == "10"
        other.finish("\n")
        assert service.bus_info(1)["active"] == "1"
    finally:
        other.kill()


def test_a_program_is_told_when_its_bus_goes_inactive(service, device):
    other = Program("""
        import can
        bus = can.Bus(interface="zirvo", channel="0:1")
        print("ready", flush=True)
        try:
            print("message", bus.recv(10))
        except can.CanOperationError as error:
            print("told", bus.state.name, error)
        bus.shutdown()
    """)
    try:
        device.can_bus(1).deactivate()
        words = other.finish()
        assert words[:2] == ["told", "ERROR"] and "deactivated;" in words
    finally:
        other.kill()


def test_filters_of_another_program_in_the_device_hide_nothing(service):
    """A program alone on a bus puts its filters into the device; a second
    program joining takes them out again, the first keeps filtering in
    software."""
    mine = open_bus("0:1", can_filters=[{"can_id": 0x7, "can_mask": 0x7FF, "extended": False}])
    assert mine.filtering_in_device
    other = Program(COUNTING_READER)
    try:
        send_burst(20)
        assert other.line() == "20"
        other.finish("\n")
        with open_bus("0:0") as sender:
            sender.send(can.Message(arbitration_id=0x8, is_extended_id=False))
            sender.send(can.Message(arbitration_id=0x7, is_extended_id=False))
        assert mine.recv(WAIT).arbitration_id == 0x7
    finally:
        mine.shutdown()
        other.kill()


HOLDER = """
    import sys, zirvo
    channel = zirvo.IsoTpChannel("0", 1, source=0x6E8, destination=0x6E0)
    print("ready", flush=True)
    sys.stdin.readline()
    channel.close()
"""


def test_logical_channels_other_programs_gave_back_are_used_again(service, device):
    """Four programs, each started while the one before still runs; this
    process builds a channel beside each. Once they are gone, a pair (four
    logical channels of eight) fits again."""
    for bus in device.can_buses():
        bus.activate()
    running = []
    try:
        for _ in range(4):
            running.append(Program(HOLDER))
            # This process goes around the others' logical channels.
            with zirvo.IsoTpChannel(device, 0, source=0x7E0, destination=0x7E8):
                pass
            if len(running) == 2:
                running.pop(0).finish("\n")
        while running:
            running.pop(0).finish("\n")
    finally:
        for other in running:
            other.kill()
    tester = zirvo.IsoTpChannel(device, 0, source=0x7E0, destination=0x7E8)
    ecu = zirvo.IsoTpChannel(device, 1, source=0x7E8, destination=0x7E0)
    with tester, ecu:
        tester.send(b"\x10\x01", timeout=WAIT)
        assert ecu.recv(WAIT) == b"\x10\x01"


RACER = """
    import sys, zirvo
    device = zirvo.find_device("0")
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        channel = zirvo.IsoTpChannel(device, 0, source=0x700, destination=0x708)
        print(*channel.logical_channels, flush=True)
    except zirvo.ZirvoError as error:
        print("refused", error.code, flush=True)
    sys.stdin.readline()
"""


def race_for_logical_channels(count):
    """Starts `count` racers, lets them open their channels at the same
    instant, and returns their answers once all have answered."""
    racers = [Program(RACER) for _ in range(count)]
    try:
        for racer in racers:
            racer.process.stdin.write("\n")
        for racer in racers:
            racer.process.stdin.flush()
        return [racer.line().split() for racer in racers]
    finally:
        for racer in racers:
            racer.finish("\n")


def test_programs_racing_for_logical_channels_all_win_distinct_ones(service, device):
    for bus in device.can_buses():
        bus.activate()
    # Eight logical channels, two per channel: four racers all win, however
    # their claims interleave, each round on logical channels of its own.
    for _ in range(4):
        answers = race_for_logical_channels(4)
        assert all(answer[0] != "refused" for answer in answers), answers
        taken = [int(lc) for answer in answers for lc in answer]
        assert len(taken) == 8 and len(set(taken)) == 8, answers
    # A fifth is refused, told there is no free logical channel, and only
    # because all eight are held.
    answers = race_for_logical_channels(5)
    won = [answer for answer in answers if answer[0] != "refused"]
    taken = [int(lc) for answer in won for lc in answer]
    assert len(won) == 4 and len(set(taken)) == 8, answers
    assert [a for a in answers if a[0] == "refused"] == [["refused", "11"]], answers
