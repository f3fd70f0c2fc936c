#!/usr/bin/env python3
"""zirvo dump writing a pcapng capture against dump -L writing a candump log,
on the same flood, side by side in one run.

Each round starts a fresh velmorad in a private pipe directory, starts
`zirvo dump` on bus 0 of its device (with `-w x.pcapng`, or `-L` with its
output into x.log), waits until the dump is listening, pushes N frame events
of 8 bytes with `velmorad ctl flood` (as fast as the dump's connection takes
them), stops the dump with SIGINT once the flood is in (the dump writes what
its queue still holds first), and reads the dump's CPU time (user + system)
from wait4. The flood can outrun the dump's receive queue, which then drops
(the dump counts them, and those still queued when it stops: both are shown as
dropped): the figure that compares the two writers is frames
written per CPU second of the dump; the wall-clock rate, the frames written,
dropped and the bytes written are shown beside it (best of --rounds by
frames per CPU second).

    bench/dump_capture.py [--build DIR] [--frames N] [--rounds R]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def one_round(build, frames, form):
    work = tempfile.mkdtemp(prefix="zirvo-dump-bench-")
    os.chmod(work, 0o700)
    velmorad = os.path.join(build, "service", "velmorad")
    zirvo = os.path.join(build, "tools", "zirvo")
    service = subprocess.Popen([velmorad, "--pipe-dir", work], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        if "velmorad ready" not in service.stdout.readline():
            raise RuntimeError("velmorad did not start")
        env = dict(os.environ, ZIRVO_PIPE_DIR=work)
        out_path = os.path.join(work, "x.pcapng" if form == "pcapng" else "x.log")
        command = [zirvo, "dump", "--activate", "-r", "--no-bus-events", "0:0"]
        if form == "pcapng":
            command += ["-w", out_path]
            out = subprocess.DEVNULL
        else:
            command += ["-L"]
            out = open(out_path, "wb")
        dump = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE, env=env, text=True)
        # Listening once it says "dumping".
        while "dumping" not in dump.stderr.readline():
            if dump.poll() is not None:
                raise RuntimeError("zirvo dump ended before listening")
        start = time.monotonic()
        flood = subprocess.run([velmorad, "ctl", "--pipe-dir", work, "flood", "ZV-4100", "000123", "0", str(frames),
                                "8"], capture_output=True, text=True, timeout=600)
        if not flood.stdout.startswith("ok"):
            raise RuntimeError("flood: " + flood.stdout + flood.stderr)
        elapsed = time.monotonic() - start
        time.sleep(0.5)  # what is on its way reaches the dump's queue
        dump.send_signal(signal.SIGINT)
        err = dump.stderr.read()
        _, status, usage = os.wait4(dump.pid, 0)
        dump.returncode = os.waitstatus_to_exitcode(status)
        if out is not subprocess.DEVNULL:
            out.close()
        if dump.returncode != 0:
            raise RuntimeError("zirvo dump failed: " + err)
        dropped = 0
        match = re.search(r"(\d+) records dropped", err)
        if match:
            dropped = int(match.group(1))
        match = re.search(r"(\d+) records were still queued", err)
        if match:
            dropped += int(match.group(1))
        if form == "pcapng":
            written = int(re.search(r"(\d+) records written", err).group(1))
        else:
            with open(out_path, "rb") as f:
                written = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
        cpu = usage.ru_utime + usage.ru_stime
        return {"cpu_rate": written / cpu, "wall_rate": written / elapsed, "written": written, "dropped": dropped,
                "bytes": os.path.getsize(out_path)}
    finally:
        service.terminate()
        service.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "rel"))
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    results = {}
    for form in ("log", "pcapng"):
        best = None
        for _ in range(args.rounds):
            r = one_round(args.build, args.frames, form)
            if best is None or r["cpu_rate"] > best["cpu_rate"]:
                best = r
        results[form] = best
    print(f"{args.frames:,} frames of 8 bytes flooded onto zirvo0.0")
    print(f"{'output':<26} {'frames/CPU s':>13} {'frames/s wall':>14} {'written':>10} {'dropped':>9} "
          f"{'bytes written':>14} {'bytes/frame':>12}")
    names = {"log": "dump -L > x.log (baseline)", "pcapng": "dump -w x.pcapng"}
    for form in ("log", "pcapng"):
        r = results[form]
        print(f"{names[form]:<26} {r['cpu_rate']:>13,.0f} {r['wall_rate']:>14,.0f} {r['written']:>10,} "
              f"{r['dropped']:>9,} {r['bytes']:>14,} {r['bytes'] / max(r['written'], 1):>12.1f}")
    ratio = results["pcapng"]["cpu_rate"] / results["log"]["cpu_rate"]
    print(f"pcapng / log, frames per CPU second: {ratio:.2f}")
    return 0 if ratio >= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
