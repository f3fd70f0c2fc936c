"""ISO-TP transfers between two IsoTpChannels on the wired buses, and
failures the device reports."""

import os
import subprocess
import threading

import pytest

import zirvo

from conftest import WAIT


@pytest.fixture
def buses(device):
    """Both CAN buses active (DoCAN runs on active buses only)."""
    for bus in device.can_buses():
        bus.configure(bitrate=500_000, data_bitrate=2_000_000)
        bus.activate()
    yield device


def exchange(device, size, **settings):
    tester = zirvo.IsoTpChannel(device, 0, source=0x7E0, destination=0x7E8, **settings)
    ecu = zirvo.IsoTpChannel("ZV-4100/000123", 1, source=0x7E8, destination=0x7E0, **settings)
    with tester, ecu:
        request = bytes([0x22, 0xF1, 0x90])
        tester.send(request, timeout=WAIT)
        assert ecu.recv(WAIT) == request
        answer = bytes(i % 251 for i in range(size))
        # The ECU sends while the tester's reading thread waits.
        got = []
        reader = threading.Thread(target=lambda: got.append(tester.recv(WAIT * 3)))
        reader.start()
        ecu.send(answer, timeout=WAIT * 3)
        reader.join()
        assert got == [answer]
        assert tester.recv(0) is None and ecu.recv(0) is None


@pytest.mark.parametrize(
    "settings",
    [
        {},
        {"bs": 8, "stmin": 0, "padding": 0x55},
        {"txdl": 64},
        {"extended": True},
        {"extension": (0xF1, 0xF1)},
    ],
    ids=["classic", "block-size", "can-fd", "29-bit", "extended-addressing"],
)
def test_4095_bytes_between_two_channels(buses, settings):
    exchange(buses, 4095, **settings)


def test_channels_are_released_on_close(buses):
    before = buses.docan_unused_channel_count
    channel = zirvo.IsoTpChannel(buses, 0, source=0x700, destination=0x708)
    assert buses.docan_unused_channel_count == before - 2
    channel.close()
    assert buses.docan_unused_channel_count == before
    channel.close()
    with pytest.raises(zirvo.ZirvoError):
        channel.send(b"\x01")


def test_a_transfer_nobody_answers_fails_with_the_device_error(buses):
    with zirvo.IsoTpChannel(buses, 0, source=0x7E0, destination=0x7E8, timeouts=(1000, 300, 1000)) as tester:
        # A single frame needs no flow control: it goes out (bus 1 acknowledges).
        tester.send(b"\x3e\x00", timeout=WAIT)
        with pytest.raises(zirvo.IsoTpError) as raised:
            tester.send(bytes(100), timeout=WAIT)
    error = raised.value
    assert (error.code, error.name) == (2, "N_BS_TIMEOUT")
    assert "flow control" in str(error) and "N_Bs" in str(error)
    assert isinstance(error, zirvo.ZirvoError)


def test_a_receiver_overflow_is_reported_to_the_sender(buses, service):
    with zirvo.IsoTpChannel(buses, 0, source=0x7E0, destination=0x7E8) as tester, \
            zirvo.IsoTpChannel(buses, 1, source=0x7E8, destination=0x7E0) as ecu:
        logical = service.ctl("docan", "ZV-4100", "000123", ecu_receiving_logical_channel(buses, ecu))
        assert "setup=1" in logical
        service.ctl("docan", "ZV-4100", "000123", ecu_receiving_logical_channel(buses, ecu), "overflow", 1)
        with pytest.raises(zirvo.IsoTpError) as raised:
            tester.send(bytes(200), timeout=WAIT)
        assert raised.value.name == "OVERFLOW" and raised.value.direction == 1
        # The receiving side reports its refused reception in turn.
        with pytest.raises(zirvo.IsoTpError) as raised:
            ecu.recv(WAIT)
        assert (raised.value.code, raised.value.direction) == (8, 2)
        # Both go on afterwards.
        tester.send(bytes(200), timeout=WAIT)
        assert ecu.recv(WAIT) == bytes(200)


def ecu_receiving_logical_channel(device, channel):
    """The logical channel that receives for `channel`."""
    transmitting, receiving = channel.logical_channels
    assert receiving is not None and receiving != transmitting
    return receiving


def test_sending_needs_an_active_can_bus(device):
    with pytest.raises(zirvo.ZirvoError) as raised:
        zirvo.IsoTpChannel(device, 0, source=0x7E0, destination=0x7E8)
    assert "not active" in str(raised.value)


def test_logical_channels_another_program_uses_are_left_alone(buses, service):
    """The zirvo tool receives on logical channels of the device that this
    process's library does not know to be taken: the package's channels go
    around them, and the tool still gets its message."""
    tool = os.environ.get("ZIRVO_TOOL")
    if not tool:
        pytest.skip("ZIRVO_TOOL (the zirvo command-line tool) is not set")
    receiver = subprocess.Popen([tool, "isotp-recv", "0:1", "-s", "6E8", "-d", "6E0", "-t", "60"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        listening = receiver.stderr.readline()
        assert "Ctrl-C to stop" in listening, listening + receiver.stderr.read()
        taken = [lc for lc in range(buses.docan_channel_count)
                 if "setup=1" in service.ctl("docan", "ZV-4100", "000123", lc)]
        assert len(taken) == 1
        exchange(buses, 4095)
        with zirvo.IsoTpChannel(buses, 0, source=0x6E0, destination=0x6E8) as tester:
            tester.send(b"\x01\x02\x03", timeout=WAIT)
        out, err = receiver.communicate(timeout=WAIT * 3)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    assert receiver.returncode == 0, err
    assert out.strip() == "01 02 03"
