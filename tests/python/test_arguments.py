"""Arguments out of range or of the wrong type are refused with a message,
never cut to the C argument's width."""

import can
import pytest

import zirvo

from conftest import WAIT, open_bus

WRAPS = 2**32


@pytest.mark.parametrize(
    "kwargs, builtin, words",
    [
        ({"bitrate": WRAPS + 250_000}, ValueError, ["bitrate", "out of range"]),
        ({"bitrate": 0}, ValueError, ["bitrate"]),
        ({"data_bitrate": -1}, ValueError, ["data_bitrate"]),
        # python-can's can.Bus turns bitrates into int itself: the class direct.
        ({"bitrate": "fast", "direct": True}, TypeError, ["bitrate must be an integer"]),
        ({"queue_capacity": WRAPS}, ValueError, ["queue_capacity"]),
        ({"can_filters": [{"can_id": 1}]}, ValueError, ["filter 0 has no can_mask"]),
        ({"can_filters": [{"can_id": "1", "can_mask": 0x7FF}]}, TypeError, ["filter 0 can_id"]),
        ({"can_filters": [{"can_id": WRAPS, "can_mask": 0x7FF}]}, ValueError, ["filter 0 can_id"]),
        ({"can_filters": [0x123]}, TypeError, ["filter 0 must be a dict"]),
        ({"can_filters": {"can_id": 1, "can_mask": 1}}, TypeError, ["must be a list"]),
        ({"channel": "0:\u0661"}, ValueError, ["not a bus index"]),
        ({"channel": "0:256"}, ValueError, ["not a bus index"]),
    ],
    ids=["bitrate-wraps", "bitrate-zero", "data-bitrate-negative", "bitrate-text", "capacity-wraps",
         "filter-without-mask", "filter-id-text", "filter-id-wraps", "filter-not-dict", "filters-not-list",
         "arabic-indic-digit", "bus-256"],
)
def test_python_can_refuses_bad_arguments(service, kwargs, builtin, words):
    kwargs = dict(kwargs)
    channel = kwargs.pop("channel", "0:1")
    opener = zirvo.pycan.ZirvoBus if kwargs.pop("direct", False) else open_bus
    with pytest.raises(can.CanInitializationError) as raised:
        opener(channel, **kwargs)
    assert isinstance(raised.value, builtin)
    for word in words:
        assert word in str(raised.value)
    assert service.bus_info(1)["active"] == "0"
    assert zirvo.pycan._uses == {}


def test_set_filters_refuses_bad_filters_and_keeps_the_ones_in_force(pair):
    sender, receiver = pair
    good = [{"can_id": 0x10, "can_mask": 0x7FF, "extended": False}]
    receiver.set_filters(good)
    with pytest.raises(can.CanOperationError) as raised:
        receiver.set_filters([{"can_id": 0x10, "can_mask": None}])
    assert isinstance(raised.value, TypeError) and "can_mask" in str(raised.value)
    sender.send(can.Message(arbitration_id=0x11, is_extended_id=False))
    sender.send(can.Message(arbitration_id=0x10, is_extended_id=False))
    assert receiver.recv(WAIT).arbitration_id == 0x10


def test_a_period_beyond_the_device_range_does_not_wrap(pair):
    """2**32 ms (49.7 days) would be 0 ms in the device's 32-bit word."""
    sender, receiver = pair
    task = sender.send_periodic(can.Message(arbitration_id=0x55, is_extended_id=False), WRAPS / 1000)
    try:
        assert not isinstance(task, zirvo.pycan.DevicePeriodicTask)
        assert receiver.recv(WAIT).arbitration_id == 0x55
        assert receiver.recv(0.3) is None
    finally:
        task.stop()
    with pytest.raises(ValueError):
        sender.send_periodic(can.Message(arbitration_id=0x55, is_extended_id=False), -1)


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda bus: bus.configure(bitrate=WRAPS + 250_000), "bit rate"),
        (lambda bus: bus.configure(termination=-1), "termination"),
        (lambda bus: bus.start_periodic(0, WRAPS / 1000, 0x1), "period"),
        (lambda bus: bus.start_periodic(16, 0.01, 0x1), "periodic slot"),
        (lambda bus: bus.add_filter(0x800, 0x7FF), "filter code"),
        (lambda bus: bus.queue(capacity=WRAPS), "capacity"),
    ],
    ids=["bitrate", "termination", "period", "slot", "filter", "capacity"],
)
def test_can_bus_refuses_out_of_range_values(device, call, words):
    with device.can_bus(0) as bus:
        with pytest.raises(ValueError) as raised:
            call(bus)
        assert words in str(raised.value)
        assert bus.bitrate == 500_000


@pytest.mark.parametrize(
    "settings, words",
    [
        ({"padding": 0x1AA}, "padding"),
        ({"bs": 256}, "block size"),
        ({"stmin": 0x80}, "STmin"),
        ({"stmin": 0xFA}, "STmin"),
        ({"txdl": 9}, "TxDL"),
        ({"txdl": 72}, "TxDL"),
        ({"extension": 0x100}, "extension"),
        ({"extension": (0xF1, -1)}, "extension"),
        ({"timeouts": (1000, 0x10000, 1000)}, "N_Bs"),
        ({"timeouts": (1000, 1000)}, "timeouts"),
        ({"source": -1}, "identifier"),
    ],
)
def test_isotp_channel_refuses_out_of_range_settings(device, settings, words):
    for bus in device.can_buses():
        bus.activate()
    free = device.docan_unused_channel_count
    settings = dict({"source": 0x7E0, "destination": 0x7E8}, **settings)
    with pytest.raises(ValueError) as raised:
        zirvo.IsoTpChannel(device, 0, **settings)
    assert words in str(raised.value)
    assert device.docan_unused_channel_count == free
