"""python-can buses on the two wired buses: frames, time-outs, own
messages, refusals, bus ownership and state."""

import time

import can
import pytest

from conftest import WAIT, open_bus, recv_all, wait_until

FRAMES = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad\xbe\xef"),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b""),
    can.Message(arbitration_id=0x18DAF110, is_extended_id=True, data=bytes(range(8))),
    can.Message(arbitration_id=0x000, is_extended_id=True, data=b"\x01"),
    can.Message(arbitration_id=0x456, is_extended_id=False, is_fd=True, data=bytes(range(12))),
    can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, is_fd=True, bitrate_switch=True,
                data=bytes(range(64))),
    can.Message(arbitration_id=0x321, is_extended_id=False, is_fd=True, bitrate_switch=True, data=b"\xaa" * 5),
]


def same_frame(a, b):
    return (a.arbitration_id, a.is_extended_id, a.is_fd, a.bitrate_switch, bytes(a.data), a.dlc) == (
        b.arbitration_id, b.is_extended_id, b.is_fd, b.bitrate_switch, bytes(b.data), b.dlc)


@pytest.mark.parametrize("frame", FRAMES, ids=lambda m: f"{m.arbitration_id:X}-fd{int(m.is_fd)}-brs{int(m.bitrate_switch)}")
def test_frames_cross_the_wire_with_flags_and_data_intact(pair, frame):
    sender, receiver = pair
    before = time.time()
    sender.send(frame)
    got = receiver.recv(WAIT)
    assert got is not None
    assert same_frame(got, frame), got
    assert got.is_rx and not got.is_remote_frame and not got.is_error_frame
    assert not got.error_state_indicator
    assert got.channel == "0:1"
    assert before - 1.0 <= got.timestamp <= time.time() + 1.0
    assert receiver.recv(0) is None


def test_a_burst_arrives_in_order_with_rising_time_stamps(pair):
    sender, receiver = pair
    for i in range(200):
        sender.send(can.Message(arbitration_id=0x100 + (i % 16), is_extended_id=False, data=i.to_bytes(2, "little")))
    got = recv_all(receiver, 200)
    assert [int.from_bytes(m.data, "little") for m in got] == list(range(200))
    stamps = [m.timestamp for m in got]
    assert stamps == sorted(stamps)


@pytest.mark.parametrize("timeout", [0, 0.3])
def test_recv_timeout_is_honoured(pair, timeout):
    _, receiver = pair
    start = time.monotonic()
    assert receiver.recv(timeout) is None
    elapsed = time.monotonic() - start
    assert timeout <= elapsed + 0.01
    assert elapsed < timeout + 2.0


def test_recv_without_timeout_waits_for_the_frame(pair):
    sender, receiver = pair
    import threading

    timer = threading.Timer(0.3, lambda: sender.send(can.Message(arbitration_id=0x42, is_extended_id=False)))
    start = time.monotonic()
    timer.start()
    got = receiver.recv(None)
    timer.join()
    assert got is not None and got.arbitration_id == 0x42
    assert time.monotonic() - start >= 0.25


def test_receive_own_messages(service):
    with open_bus("0:0", receive_own_messages=True) as own, open_bus("0:1") as other:
        frame = can.Message(arbitration_id=0x10, is_extended_id=False, data=b"\x01\x02")
        own.send(frame)
        mine = own.recv(WAIT)
        assert mine is not None and same_frame(mine, frame) and not mine.is_rx
        theirs = other.recv(WAIT)
        assert theirs is not None and theirs.is_rx
        other.send(frame)
        # Without receive_own_messages only the other bus's frames come.
        assert other.recv(0.2) is None
        back = own.recv(WAIT)
        assert back is not None and back.is_rx


@pytest.mark.parametrize(
    "frame, words",
    [
        (can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=2), ["remote frames"]),
        (can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(9), check=False), ["9 data bytes"]),
        (can.Message(arbitration_id=0x800, is_extended_id=False), ["11-bit"]),
    ],
    ids=["remote", "too-long", "id-too-large"],
)
def test_frames_a_device_cannot_send_are_refused(pair, frame, words):
    sender, _ = pair
    with pytest.raises(can.CanOperationError) as raised:
        sender.send(frame)
    for word in words:
        assert word in str(raised.value)


def test_listen_only_refuses_to_send_and_a_bus_opened_again_is_back_in_normal_mode(service):
    with open_bus("0:1", listen_only=True) as quiet, open_bus("0:0") as talker:
        assert service.bus_info(1)["mode"] == "2"
        with pytest.raises(can.CanOperationError) as raised:
            quiet.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        assert "listen-only" in str(raised.value)
        assert raised.value.error_code == 4
    with open_bus("0:1") as normal, open_bus("0:0") as talker:
        assert service.bus_info(1)["mode"] == "1"
        normal.send(can.Message(arbitration_id=0x3, is_extended_id=False))
        got = talker.recv(WAIT)
        assert got is not None and got.arbitration_id == 0x3


def test_a_bus_active_before_is_used_as_it_is_and_left_active(service, device):
    bus = device.can_bus(1)
    bus.configure(bitrate=250_000)
    bus.activate()
    with open_bus("0:1", bitrate=500_000) as used:
        assert service.bus_info(1)["speed"] == "250000"
        assert "CAN bus 1" in used.channel_info
    assert bus.is_active
    bus.deactivate()


def test_the_interface_activates_and_deactivates_what_it_opened(service):
    assert service.bus_info(0)["active"] == "0"
    first = open_bus("0:0", bitrate=250_000, data_bitrate=4_000_000)
    info = service.bus_info(0)
    assert (info["active"], info["speed"], info["dataSpeed"]) == ("1", "250000", "4000000")
    # A second bus object of this process shares the activation.
    second = open_bus("ZV-4100/000123:0")
    first.shutdown()
    assert service.bus_info(0)["active"] == "1"
    second.shutdown()
    assert service.bus_info(0)["active"] == "0"
    second.shutdown()  # twice is harmless


def test_send_on_an_inactive_or_bus_off_bus_raises_with_the_reason(service, device):
    with open_bus("0:0") as bus:
        service.ctl("chipstate", "ZV-4100", "000123", 0, 2)
        wait_until(lambda: bus.state == can.BusState.ERROR, what="bus off")
        with pytest.raises(can.CanOperationError) as raised:
            bus.send(can.Message(arbitration_id=0x5, is_extended_id=False))
        assert "bus off" in str(raised.value) and raised.value.error_code == 16
        device.can_bus(0).deactivate()
        with pytest.raises(can.CanOperationError) as raised:
            bus.send(can.Message(arbitration_id=0x5, is_extended_id=False))
        assert "not active" in str(raised.value) and raised.value.error_code == 15


def test_state_follows_the_chip_after_bus_errors(service):
    with open_bus("0:0") as bus:
        assert bus.state == can.BusState.ACTIVE
        # Alone on the wire, nothing acknowledges: every frame adds 8 to the
        # transmit error counter, 16 frames make the controller error passive.
        for i in range(16):
            bus.send(can.Message(arbitration_id=0x7, is_extended_id=False, data=bytes([i])))
        wait_until(lambda: bus.state == can.BusState.PASSIVE, what="error passive")
        with open_bus("0:1") as peer:
            # Delivered frames count down again, below 128 it is active again.
            for i in range(2):
                bus.send(can.Message(arbitration_id=0x7, is_extended_id=False, data=bytes([i])))
            recv_all(peer, 2)
            wait_until(lambda: bus.state == can.BusState.ACTIVE, what="error active")
        service.ctl("chipstate", "ZV-4100", "000123", 0, 2)
        wait_until(lambda: bus.state == can.BusState.ERROR, what="bus off")


def test_state_setter_switches_listen_only(service):
    with open_bus("0:1") as bus:
        bus.state = can.BusState.PASSIVE
        assert service.bus_info(1)["mode"] == "2"
        bus.state = can.BusState.ACTIVE
        assert service.bus_info(1)["mode"] == "1"
        with pytest.raises(ValueError):
            bus.state = can.BusState.ERROR


def test_detect_available_configs_lists_every_can_bus(service):
    configs = can.detect_available_configs("zirvo")
    assert configs == [
        {"interface": "zirvo", "channel": "ZV-4100/000123:0"},
        {"interface": "zirvo", "channel": "ZV-4100/000123:1"},
    ]
    with can.Bus(**configs[1]) as bus:
        assert bus.channel_info == "zirvo device 0 (ZV-4100/000123) CAN bus 1"


def test_tool_keyword_arguments_are_accepted(service):
    with can.Bus(interface="zirvo", channel="0:0", single_handle=True, app_name="x") as bus:
        assert bus.state == can.BusState.ACTIVE


@pytest.mark.parametrize("interruption", ["re-plug", "service-restart"])
def test_buses_keep_working_after_a_re_plug_and_a_service_restart(service, interruption, caplog):
    """The interface follows its bus: once the device is back, it activates
    again what it had activated (a sender learns of it when a send fails),
    and frames flow again; recv() returns nothing meanwhile."""
    with open_bus("0:0") as sender, open_bus("0:1") as receiver:
        if interruption == "re-plug":
            service.ctl("unplug", "ZV-4100", "000123")
            assert receiver.recv(0.5) is None
            service.ctl("plug", "ZV-4100", "000123")
        else:
            # Sent at once: the sender's requests reconnect the library
            # before its watch looks, and the receiver recovers all the same.
            service.restart()

        def delivered():
            try:
                sender.send(can.Message(arbitration_id=0x99, is_extended_id=False))
            except can.CanOperationError:
                return receiver.recv(0.2) is not None and False
            msg = receiver.recv(0.5)
            return msg is not None and msg.arbitration_id == 0x99

        wait_until(delivered, bound=WAIT * 3, what="frames after the device came back")
        assert service.bus_info(0)["active"] == "1" and service.bus_info(1)["active"] == "1"
        assert "CAN bus 1: the device is back" in caplog.text
    assert service.bus_info(0)["active"] == "0" and service.bus_info(1)["active"] == "0"


def test_bit_timing_instead_of_bitrate(service):
    # 80 MHz / (20 * (1 + 12 + 3)) = 250 kbit/s on both sides.
    timing = can.BitTiming(f_clock=80_000_000, brp=20, tseg1=12, tseg2=3, sjw=1)
    with open_bus("0:0", timing=timing) as sender, open_bus("0:1", bitrate=250_000) as receiver:
        assert service.bus_info(0)["speed"] == "250000"
        sender.send(can.Message(arbitration_id=0x25, is_extended_id=False))
        got = receiver.recv(WAIT)
        assert got is not None and got.arbitration_id == 0x25


@pytest.mark.parametrize("lossless", [True, False])
def test_lossless_queue_keeps_every_frame_of_a_flood(service, lossless):
    import threading

    count = 3000
    with open_bus("0:1", lossless=lossless, queue_capacity=16) as bus:
        flood = threading.Thread(target=service.ctl, args=("flood", "ZV-4100", "000123", 1, count))
        flood.start()
        numbers = []
        while True:
            msg = bus.recv(1.0 if numbers else WAIT)
            if msg is None:
                break
            numbers.append(int.from_bytes(msg.data, "little"))
            if numbers[-1] == count - 1:
                break
        flood.join()
        stats = bus._queue.stats()
    if lossless:
        assert numbers == list(range(count))
        assert stats["dropped"] == 0
    else:
        # A reader slower than the flood loses frames, and the queue says so.
        assert numbers == sorted(numbers) and len(numbers) + stats["dropped"] == count
