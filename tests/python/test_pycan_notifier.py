"""can.Notifier: with a thread and BufferedReader, and on an asyncio loop
waiting on the bus's descriptor."""

import asyncio
import select
import threading

import can

from conftest import WAIT, wait_until

MESSAGES = [can.Message(arbitration_id=0x200 + i, is_extended_id=False, data=bytes([i] * (i % 9)))
            for i in range(20)]


def test_fileno_is_readable_exactly_while_frames_wait(pair):
    sender, receiver = pair
    fd = receiver.fileno()
    # The bus's activation is a record too: it wakes the descriptor, and
    # recv() takes it without a message.
    wait_until(lambda: receiver._queue.stats()["received"] == 1, what="the activation record")
    assert receiver.recv(0) is None
    assert select.select([fd], [], [], 0)[0] == []
    sender.send(MESSAGES[0])
    assert select.select([fd], [], [], WAIT)[0] == [fd]
    sender.send(MESSAGES[1])
    wait_until(lambda: receiver._queue.stats()["received"] == 3, what="both frames queued")
    assert receiver.recv(0).arbitration_id == 0x200
    # One frame is still waiting: still readable.
    assert select.select([fd], [], [], 0)[0] == [fd]
    assert receiver.recv(0).arbitration_id == 0x201
    assert select.select([fd], [], [], 0)[0] == []


def test_notifier_with_buffered_reader(pair):
    sender, receiver = pair
    reader = can.BufferedReader()
    notifier = can.Notifier(receiver, [reader], timeout=0.1)
    try:
        for msg in MESSAGES:
            sender.send(msg)
        got = [reader.get_message(WAIT) for _ in MESSAGES]
    finally:
        notifier.stop()
    assert [m.arbitration_id if m else None for m in got] == [m.arbitration_id for m in MESSAGES]
    assert [bytes(m.data) for m in got] == [bytes(m.data) for m in MESSAGES]


def test_notifier_on_an_asyncio_loop_waits_on_the_descriptor(pair):
    sender, receiver = pair

    async def main():
        reader = can.AsyncBufferedReader()
        threads_before = threading.active_count()
        notifier = can.Notifier(receiver, [reader], loop=asyncio.get_running_loop())
        try:
            # The loop watches the descriptor: no reader thread was started.
            assert notifier._readers == [receiver.fileno()]
            assert threading.active_count() == threads_before
            for msg in MESSAGES:
                sender.send(msg)
                await asyncio.sleep(0)
            return [await asyncio.wait_for(reader.get_message(), WAIT) for _ in MESSAGES]
        finally:
            notifier.stop()

    got = asyncio.run(main())
    assert [m.arbitration_id for m in got] == [m.arbitration_id for m in MESSAGES]
    assert [bytes(m.data) for m in got] == [bytes(m.data) for m in MESSAGES]
