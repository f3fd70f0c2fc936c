#!/usr/bin/python3
"""Frames decoded per second in Python by zirvo.signals, for a 50-signal
database, beside canmatrix's own decoding of the same frames (the baseline:
Frame.decode, then each signal's physical value) in the same run.

    PYTHONPATH=python /usr/bin/python3 bench/bench_signals.py [--frames N] [--rounds R]

The database: five classic 8-byte messages of eight signals each (Intel and
Motorola, signed and unsigned, scaled, one with a value table) and one CAN FD
message of 64 bytes with ten signals. The frames: random data, the six
messages in turn, as can.Message objects (what a listener or a log reader
hands over).
"""

import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import can  # noqa: E402
from zirvo import signals  # noqa: E402


def database_text():
    lines = ['VERSION ""', "", "NS_ :", "", "BS_:", "", "BU_: ECU", ""]
    for m in range(5):
        lines.append(f"BO_ {0x100 + m} Classic{m}: 8 ECU")
        for s in range(8):
            start = 8 * s
            if s % 2:  # Motorola: start bit is the byte's top bit
                lines.append(f' SG_ C{m}S{s} : {start + 7}|8@0{"-" if s % 4 == 1 else "+"} (0.5,-10) [-74|117.5]'
                             f' "unit" ECU')
            else:
                lines.append(f' SG_ C{m}S{s} : {start}|8@1{"-" if s % 4 == 2 else "+"} (1,0) [-128|255] "" ECU')
        lines.append("")
    lines.append("BO_ 512 Fast: 64 ECU")
    for s in range(10):
        start = 48 * s
        order = "@0+" if s % 2 else "@1-"
        first = start + 7 if s % 2 else start
        lines.append(f' SG_ F{s} : {first}|16{order} (0.01,0) [-327.68|655.35] "V" ECU')
    lines.append("")
    lines.append('BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN","reserved","reserved","reserved",'
                 '"reserved","reserved","reserved","reserved","reserved","reserved","reserved","reserved",'
                 '"reserved","StandardCAN_FD","ExtendedCAN_FD";')
    lines.append('BA_ "VFrameFormat" BO_ 512 14;')
    lines.append('VAL_ 256 C0S0 0 "OFF" 1 "ON" 2 "ERROR" ;')
    return "\n".join(lines) + "\n"


def frames(database, count):
    rng = random.Random(23)
    messages = database.messages
    result = []
    for i in range(count):
        m = messages[i % len(messages)]
        result.append(can.Message(arbitration_id=m.id, is_extended_id=m.extended, is_fd=m.fd,
                                  data=bytes(rng.randrange(256) for _ in range(m.length))))
    return result


def rate(function, messages, rounds):
    best = 0.0
    for _ in range(rounds):
        begin = time.perf_counter()
        function(messages)
        best = max(best, len(messages) / (time.perf_counter() - begin))
    return best


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--frames", type=int, default=30_000)
    p.add_argument("--rounds", type=int, default=3, help="best of this many passes")
    args = p.parse_args()
    database = signals.loads(database_text())
    total = sum(len(m.signals) for m in database.messages)
    assert total == 50, total
    matrix = database.source
    messages = frames(database, args.frames)

    def zirvo_decode(batch):
        decode = database.decode
        for msg in batch:
            decode(msg).values()

    def canmatrix_decode(batch):
        import canmatrix

        by_id = {}
        for msg in batch:
            key = (msg.arbitration_id, msg.is_extended_id)
            frame = by_id.get(key)
            if frame is None:
                frame = by_id[key] = matrix.frame_by_id(canmatrix.ArbitrationId(key[0], extended=key[1]))
            {name: value.phys_value for name, value in frame.decode(msg.data).items()}

    # Both decode the same frames into the same values.
    sample = messages[: len(database.messages)]
    for msg in sample:
        ours = database.decode(msg).values()
        theirs = matrix.frame_by_id(__import__("canmatrix").ArbitrationId(msg.arbitration_id)).decode(msg.data)
        assert all(abs(float(theirs[n].phys_value) - v) < 1e-9 for n, v in ours.items()), msg

    ours = rate(zirvo_decode, messages, args.rounds)
    theirs = rate(canmatrix_decode, messages, args.rounds)
    print(f"signal decoding: {total}-signal database ({len(database.messages)} messages, one CAN FD), "
          f"{len(messages)} frames, best of {args.rounds}, Python {sys.version.split()[0]}")
    print(f"  zirvo.signals Database.decode:       {ours:12,.0f} frames/s  {ours * total / 6:14,.0f} signals/s")
    print(f"  canmatrix Frame.decode (baseline):   {theirs:12,.0f} frames/s  {theirs * total / 6:14,.0f} signals/s")
    print(f"  ratio: {ours / theirs:.1f}x")


if __name__ == "__main__":
    main()
