"""What a python-can bus holds and gives back: queues of dropped bus objects,
readers on several threads, calls after shutdown()."""

import gc
import os
import threading

import can
import pytest

import zirvo

from conftest import WAIT, open_bus, wait_until


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_dropped_buses_release_their_queues(service):
    keeper = open_bus("0:1")
    try:
        before = open_descriptors()
        for _ in range(30):
            bus = open_bus("0:1")
            assert bus.state == can.BusState.ACTIVE
            del bus
        gc.collect()
        # A dropped bus gives its descriptors back; the library's own
        # threads may close a pipe of theirs a moment later.
        wait_until(lambda: open_descriptors() <= before, what="the dropped buses' descriptors closed")
        assert len(zirvo.pycan._uses[keeper._handle].live_users()) == 1
    finally:
        keeper.shutdown()
    # The last one, dropped too, leaves the bus as it found it.
    bus = open_bus("0:1")
    assert service.bus_info(1)["active"] == "1"
    del bus
    gc.collect()
    assert zirvo.pycan._uses == {}
    assert service.bus_info(1)["active"] == "0"


@pytest.mark.parametrize("reader", ["python-can", "queue"])
def test_two_threads_reading_one_bus_see_each_frame_once(service, reader):
    count = 6000
    if reader == "python-can":
        bus = open_bus("0:1", lossless=True, queue_capacity=256)
        receive = bus.recv
    else:
        # A queue of the package itself, read the same way.
        bus = zirvo.find_device("0").can_bus(1)
        bus.activate()
        queue = bus.queue(capacity=256, lossless=True)

        def receive(timeout):
            record = queue.read(timeout)
            return None if record is None else can.Message(data=record.data)
    seen = [[], []]

    def read(into):
        while True:
            msg = receive(1.0)
            if msg is None:
                return
            into.append(int.from_bytes(msg.data, "little"))

    threads = [threading.Thread(target=read, args=(seen[i],)) for i in range(2)]
    for thread in threads:
        thread.start()
    try:
        service.ctl("flood", "ZV-4100", "000123", 1, count)
    finally:
        for thread in threads:
            thread.join(WAIT * 6)
        if reader == "queue":
            bus.close()
        else:
            bus.shutdown()
    both = seen[0] + seen[1]
    assert sorted(both) == list(range(count))
    # Each thread got its frames in the queue's order.
    assert all(numbers == sorted(numbers) for numbers in seen)


@pytest.mark.parametrize(
    "call",
    [
        lambda bus: bus.set_filters([{"can_id": 1, "can_mask": 0x7FF}]),
        lambda bus: bus.send_periodic(can.Message(arbitration_id=1, is_extended_id=False), 0.01),
        lambda bus: bus.state,
        lambda bus: setattr(bus, "state", can.BusState.PASSIVE),
        lambda bus: bus.send(can.Message(arbitration_id=1, is_extended_id=False)),
        lambda bus: bus.recv(0),
        lambda bus: bus.fileno(),
    ],
    ids=["set_filters", "send_periodic", "state", "set-state", "send", "recv", "fileno"],
)
def test_after_shutdown_every_call_raises_operation_error(service, call):
    bus = open_bus("0:0")
    bus.shutdown()
    with pytest.raises(can.CanOperationError) as raised:
        call(bus)
    assert "shut down" in str(raised.value)


def test_a_reader_is_told_when_its_bus_is_deactivated(service, device):
    with open_bus("0:1") as bus, open_bus("0:0") as sender:
        sender.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        device.can_bus(1).deactivate()
        # The frame before it first, then the news, once.
        assert bus.recv(WAIT).arbitration_id == 0x1
        with pytest.raises(can.CanOperationError) as raised:
            bus.recv(WAIT)
        assert "deactivated" in str(raised.value)
        assert bus.state == can.BusState.ERROR
        assert bus.recv(0.2) is None
        device.can_bus(1).activate()
        wait_until(lambda: bus.state == can.BusState.ACTIVE, what="active again")
        sender.send(can.Message(arbitration_id=0x2, is_extended_id=False))
        assert bus.recv(WAIT).arbitration_id == 0x2
    # Whoever activated it again owns it: it is left active.
    assert service.bus_info(1)["active"] == "1"
