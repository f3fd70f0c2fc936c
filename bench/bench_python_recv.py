#!/usr/bin/python3
"""python-can recv() throughput: the zirvo interface against python-can's
own virtual bus, both pre-filled with the same N frames, in one run.

    bench/bench_python_recv.py [--frames N] [--rounds R] [--velmorad PATH]

The zirvo side runs a private velmorad in a fresh pipe directory: its
flood fills the receive queue of bus 0:1 with N frames, and only then is
recv() timed, N calls. The virtual side gets N frames sent into one bus
object and read from another, timed the same way. Each round prints both
rates; the best round of each is compared at the end (the goal: zirvo at
0.5x the virtual bus or more).

The package is taken from the source tree (python/) unless it is
importable already; the library from ZIRVO_LIBRARY_DIR (or the build tree
given by --build).
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100_000, help="frames per round (default 100000)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--build", default=str(ROOT / "build" / "rel"), help="build tree (default build/rel)")
    parser.add_argument("--velmorad", help="velmorad binary (default: the build tree's)")
    parser.add_argument("--length", type=int, default=8, help="data bytes per frame (default 8)")
    return parser.parse_args()


def start_service(binary, pipe_dir):
    process = subprocess.Popen([binary, "--pipe-dir", pipe_dir], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 30
    for line in process.stdout:
        if line.startswith("velmorad ready"):
            return process
        if time.monotonic() > deadline:
            break
    process.kill()
    raise SystemExit("velmorad did not get ready")


def ctl(binary, pipe_dir, *words):
    subprocess.run([binary, "ctl", "--pipe-dir", pipe_dir, *map(str, words)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)


def time_recv(bus, count):
    recv = bus.recv
    start = time.perf_counter()
    for _ in range(count):
        if recv(0) is None:
            raise SystemExit(f"{bus}: a frame was missing")
    return time.perf_counter() - start


def zirvo_round(zirvo_bus, binary, pipe_dir, frames, length):
    queue = zirvo_bus._queue
    before = queue.stats()["received"]
    ctl(binary, pipe_dir, "flood", "ZV-4100", "000123", 1, frames, length)
    deadline = time.monotonic() + 120
    while queue.stats()["received"] - before < frames:
        if time.monotonic() > deadline:
            raise SystemExit("the flood did not fill the queue")
        time.sleep(0.01)
    elapsed = time_recv(zirvo_bus, frames)
    if zirvo_bus.recv(0) is not None:
        raise SystemExit("more frames than flooded")
    return elapsed


def virtual_round(can, sender, receiver, frames, length):
    msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes(length))
    for _ in range(frames):
        sender.send(msg)
    return time_recv(receiver, frames)


def main():
    args = arguments()
    build = pathlib.Path(args.build)
    binary = args.velmorad or str(build / "service" / "velmorad")
    os.environ.setdefault("ZIRVO_LIBRARY_DIR", str(build / "sources"))
    pipe_dir = tempfile.mkdtemp(prefix="zirvo-bench-")
    os.environ["ZIRVO_PIPE_DIR"] = pipe_dir
    try:
        import zirvo  # noqa: F401
    except ImportError:
        sys.path.insert(0, str(ROOT / "python"))
    import can
    from zirvo.pycan import ZirvoBus

    service = start_service(binary, pipe_dir)
    try:
        zirvo_bus = ZirvoBus("0:1", queue_capacity=args.frames + 1024)
        sender = can.Bus(interface="virtual", channel="bench", receive_own_messages=False)
        receiver = can.Bus(interface="virtual", channel="bench")
        best_zirvo = best_virtual = None
        print(f"{'round':>5}  {'zirvo frames/s':>15}  {'virtual frames/s':>17}  {'ratio':>6}   "
              f"({args.frames} frames of {args.length} bytes per round, recv(0) each)")
        for round_number in range(1, args.rounds + 1):
            z = zirvo_round(zirvo_bus, binary, pipe_dir, args.frames, args.length)
            v = virtual_round(can, sender, receiver, args.frames, args.length)
            best_zirvo = z if best_zirvo is None else min(best_zirvo, z)
            best_virtual = v if best_virtual is None else min(best_virtual, v)
            print(f"{round_number:>5}  {args.frames / z:>15,.0f}  {args.frames / v:>17,.0f}  {v / z:>6.2f}")
        print(f" best  {args.frames / best_zirvo:>15,.0f}  {args.frames / best_virtual:>17,.0f}  "
              f"{best_virtual / best_zirvo:>6.2f}   per frame: zirvo {best_zirvo / args.frames * 1e6:.2f} us, "
              f"virtual {best_virtual / args.frames * 1e6:.2f} us (goal: ratio >= 0.50)")
        zirvo_bus.shutdown()
        sender.shutdown()
        receiver.shutdown()
    finally:
        service.terminate()
        service.wait(30)
        subprocess.run(["rm", "-rf", pipe_dir])


if __name__ == "__main__":
    main()
