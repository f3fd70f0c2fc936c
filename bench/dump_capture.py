#!/usr/bin/env python3
"""zirvo dump writing a pcapng capture against dump -L writing a candump log,
on the same flood, side by side in one run.

Each round starts a fresh velmorad in a private pipe directory, starts
`zirvo dump -n N` on bus 0 of its device (with `-w x.pcapng`, or `-L` with
its output into x.log), waits until the dump is listening, pushes N frame
events of 8 bytes with `velmorad ctl flood` (which waits for its reader and
never drops), and measures the time from the flood's start to the dump's
exit. The table shows frames/s and the bytes written per round (best of
--rounds).

    bench/dump_capture.py [--build DIR] [--frames N] [--rounds R]
"""
import argparse
import os
import shutil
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
        command = [zirvo, "dump", "-n", str(frames), "--activate", "-r", "--no-bus-events", "0:0"]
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
        dump.wait(timeout=600)
        elapsed = time.monotonic() - start
        if out is not subprocess.DEVNULL:
            out.close()
        if dump.returncode != 0:
            raise RuntimeError("zirvo dump failed: " + dump.stderr.read())
        return frames / elapsed, os.path.getsize(out_path)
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
            rate, size = one_round(args.build, args.frames, form)
            if best is None or rate > best[0]:
                best = (rate, size)
        results[form] = best
    print(f"{'output':<26} {'frames/s':>12} {'bytes written':>15} {'bytes/frame':>12}")
    names = {"log": "dump -L > x.log (baseline)", "pcapng": "dump -w x.pcapng"}
    for form in ("log", "pcapng"):
        rate, size = results[form]
        print(f"{names[form]:<26} {rate:>12,.0f} {size:>15,} {size / args.frames:>12.1f}")
    ratio = results["pcapng"][0] / results["log"][0]
    print(f"pcapng / log frames/s: {ratio:.2f}")
    return 0 if ratio >= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
