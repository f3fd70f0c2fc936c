"""Filters: the device's acceptance filters where they can carry python-can's
filters, software filtering otherwise."""

import logging

import can
import pytest

import zirvo

from conftest import WAIT, open_bus, recv_all

# (identifier, extended) sent through every filter set below.
TRAFFIC = [(0x100, False), (0x101, False), (0x1FF, False), (0x7FF, False), (0x100, True),
           (0x18DA00F1, True), (0x18DAF100, True), (0x1FFFFFFF, True)]

FILTER_SETS = {
    "standard-code-mask": ([{"can_id": 0x100, "can_mask": 0x7FE, "extended": False}],
                           [(0x100, False), (0x101, False)]),
    "extended-code-mask": ([{"can_id": 0x18DA00F1, "can_mask": 0x1FFF00FF, "extended": True}],
                           [(0x18DA00F1, True)]),
    # Without "extended" a filter takes both kinds, on the identifier's bits
    # under the mask.
    "both-kinds": ([{"can_id": 0x100, "can_mask": 0x7FF}],
                   [(0x100, False), (0x100, True), (0x18DAF100, True)]),
    "several": ([{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False},
                 {"can_id": 0x18DAF100, "can_mask": 0x1FFFFF00, "extended": True}],
                [(0x7FF, False), (0x18DAF100, True)]),
    "beyond-the-standard-width": ([{"can_id": 0x1FFFFFFF, "can_mask": 0x1FFFFFFF}],
                                  [(0x1FFFFFFF, True)]),
    "everything": ([{"can_id": 0, "can_mask": 0}], TRAFFIC),
}


def send_traffic(sender):
    for i, (identifier, extended) in enumerate(TRAFFIC):
        sender.send(can.Message(arbitration_id=identifier, is_extended_id=extended, data=bytes([i])))
    # A marker that every filter set above lets through comes last.
    sender.send(can.Message(arbitration_id=0x1FFFFFFE, is_extended_id=True, data=b"end"))


def passed(bus):
    """What bus received up to the marker."""
    got = []
    while True:
        msg = bus.recv(WAIT)
        assert msg is not None, f"no marker after {got}"
        if bytes(msg.data) == b"end":
            return got
        got.append((msg.arbitration_id, msg.is_extended_id))


def with_marker(filters):
    return filters + [{"can_id": 0x1FFFFFFE, "can_mask": 0x1FFFFFFF, "extended": True}]


@pytest.mark.parametrize("name", sorted(FILTER_SETS))
def test_device_filters_take_what_python_can_filters_take(service, name, caplog):
    filters, expected = FILTER_SETS[name]
    caplog.set_level(logging.DEBUG, logger="can.zirvo")
    with open_bus("0:1", can_filters=with_marker(filters)) as receiver, open_bus("0:0") as sender:
        assert receiver.filtering_in_device
        assert "with the device's acceptance filters" in caplog.text
        # A plain queue on the same bus sees what the device let through.
        device_view = zirvo.find_device("0").can_bus(1)
        with device_view.queue() as queue:
            send_traffic(sender)
            assert passed(receiver) == [t for t in TRAFFIC if t in expected]
            seen = []
            while True:
                record = queue.read(WAIT)
                if record.data == b"end":
                    break
                seen.append((record.id, record.extended))
            assert seen == [t for t in TRAFFIC if t in expected]


def test_set_filters_on_an_active_bus_takes_effect_at_once(service):
    with open_bus("0:1") as receiver, open_bus("0:0") as sender:
        send_traffic(sender)
        assert passed(receiver) == TRAFFIC
        receiver.set_filters(with_marker([{"can_id": 0x1FF, "can_mask": 0x7FF, "extended": False}]))
        assert receiver.filtering_in_device
        send_traffic(sender)
        assert passed(receiver) == [(0x1FF, False)]
        receiver.set_filters(None)
        assert not receiver.filtering_in_device
        send_traffic(sender)
        assert passed(receiver) == TRAFFIC


@pytest.mark.parametrize("case", ["too-many-filters", "bus-active-before", "bus-shared"])
def test_software_filters_where_the_device_cannot_take_them(service, device, case, caplog):
    caplog.set_level(logging.DEBUG, logger="can.zirvo")
    filters = with_marker([{"can_id": 0x100, "can_mask": 0x7FE, "extended": False}])
    expected = [(0x100, False), (0x101, False)]
    extra = []
    if case == "too-many-filters":
        # 40 standard filters, the device has 32 slots.
        filters += [{"can_id": 0x600 + i, "can_mask": 0x7FF, "extended": False} for i in range(40)]
    elif case == "bus-active-before":
        device.can_bus(1).activate()
    with open_bus("0:1", can_filters=filters) as receiver, open_bus("0:0") as sender:
        if case == "bus-shared":
            assert receiver.filtering_in_device
            extra.append(open_bus("0:1"))
        assert not receiver.filtering_in_device
        assert "filters in software" in caplog.text
        send_traffic(sender)
        assert passed(receiver) == expected
        for other in extra:
            # The other bus object sees everything: no device filter is left.
            assert [(m.arbitration_id, m.is_extended_id) for m in recv_all(other, len(TRAFFIC))] == TRAFFIC
            other.shutdown()
