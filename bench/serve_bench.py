#!/usr/bin/python3
"""zirvo serve on loopback, side by side with python-can's zirvo interface.

Starts a private velmorad and `zirvo serve 0:0`, floods bus 1 with
`zirvo gen -g 0` (the default device joins bus 0 and bus 1), and reads the
flood on bus 0 at once through python-can's socketcand client (via zirvo
serve) and through python-can's zirvo interface (locally). Prints frames/s
of each reader, CPU per 100k frames of zirvo serve and of the local reader,
and the latency of one frame sent locally until each reader has it
(p50/p99).

    bench/serve_bench.py [BUILD_DIR] [--frames N] [--pings N]

BUILD_DIR defaults to build/rel; the python package is the one its
python_install test installed (ctest -R python_install) in BUILD_DIR/python/site.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

READER = r"""
import can, resource, sys, time
kind, port, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if kind == "socketcand":
    bus = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="zirvo0.0")
else:
    bus = can.Bus(interface="zirvo", channel="0:0", queue_capacity=1 << 20)
print("ready", flush=True)
got, first, last = 0, None, None
while got < frames:
    m = bus.recv(5)
    if m is None:
        break
    last = time.perf_counter()
    if first is None:
        first = last
        cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    got += 1
cpu1 = resource.getrusage(resource.RUSAGE_SELF)
cpu = (cpu1.ru_utime + cpu1.ru_stime) - (cpu0.ru_utime + cpu0.ru_stime)
print("result", got, (last - first) if got > 1 else 0, cpu, flush=True)
bus.shutdown()
"""

PING = r"""
import can, sys, time
port, pings = int(sys.argv[1]), int(sys.argv[2])
sender = can.Bus(interface="zirvo", channel="0:1")
remote = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="zirvo0.0")
local = can.Bus(interface="zirvo", channel="0:0")
time.sleep(0.3)
def measure(reader):
    times = []
    for i in range(pings):
        start = time.perf_counter()
        sender.send(can.Message(arbitration_id=0x100 + (i & 0xFF), is_extended_id=False, data=bytes([i & 0xFF])))
        while True:
            m = reader.recv(2)
            if m is None:
                break
            if m.arbitration_id == 0x100 + (i & 0xFF) and bytes(m.data) == bytes([i & 0xFF]):
                times.append(time.perf_counter() - start)
                break
    times.sort()
    return times[len(times) // 2] * 1e6, times[min(len(times) - 1, int(len(times) * 0.99))] * 1e6, len(times)
r = measure(remote)
l = measure(local)
print("latency", *r, *l, flush=True)
for b in (sender, remote, local):
    b.shutdown()
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "rel"))
    parser.add_argument("--frames", type=int, default=100000)
    parser.add_argument("--pings", type=int, default=500)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "tools", "zirvo")
    velmorad = os.path.join(build, "service", "velmorad")
    pipe_dir = tempfile.mkdtemp(prefix="zirvo-serve-bench-")
    env = dict(os.environ, ZIRVO_PIPE_DIR=pipe_dir, ZIRVO_LIBRARY_DIR=os.path.join(build, "sources"),
               PYTHONPATH=os.path.join(build, "python", "site"))
    if not os.path.isdir(os.path.join(build, "python", "site")):
        sys.exit(f"no python package in {build}/python/site: run ctest -R python_install in {build} first")
    service = subprocess.Popen([velmorad, "--pipe-dir", pipe_dir], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    procs = [service]
    try:
        for line in service.stdout:
            if "velmorad ready" in line:
                break
        serve = subprocess.Popen([tool, "serve", "--listen", "127.0.0.1:0", "--queue-bytes", str(64 << 20), "0:0"],
                                 env=env, stderr=subprocess.PIPE, text=True)
        procs.append(serve)
        port = None
        for line in serve.stderr:
            match = re.search(r"on 127\.0\.0\.1:(\d+)", line)
            if match:
                port = int(match.group(1))
                break
        subprocess.run([tool, "config", "0:1", "--activate"], env=env, check=True, stdout=subprocess.DEVNULL)
        readers = {}
        for kind in ("socketcand", "zirvo"):
            p = subprocess.Popen(["/usr/bin/python3", "-c", READER, kind, str(port), str(args.frames)], env=env,
                                 stdout=subprocess.PIPE, text=True)
            procs.append(p)
            assert p.stdout.readline().strip() == "ready"
            readers[kind] = p
        time.sleep(0.5)
        serve_cpu0 = cpu_seconds(serve.pid)
        subprocess.run([tool, "gen", "0:1", "-g", "0", "-n", str(args.frames), "-I", "123", "-L", "8"], env=env,
                       check=True)
        results = {}
        for kind, p in readers.items():
            line = p.stdout.readline().split()
            p.wait(timeout=120)
            results[kind] = (int(line[1]), float(line[2]), float(line[3]))
        serve_cpu = cpu_seconds(serve.pid) - serve_cpu0
        ping = subprocess.run(["/usr/bin/python3", "-c", PING, str(port), str(args.pings)], env=env, check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()
        print(f"flood of {args.frames} classic frames (8 bytes) on loopback")
        print(f"{'reader':44} {'frames':>8} {'frames/s':>10} {'CPU s/100k':>11}")
        got, seconds, cpu = results["socketcand"]
        print(f"{'python-can socketcand via zirvo serve':44} {got:8d} {got / seconds if seconds else 0:10.0f} "
              f"{'':>11}")
        print(f"{'  zirvo serve process':44} {'':8} {'':10} {serve_cpu * 100000 / max(got, 1):11.3f}")
        print(f"{'  python-can socketcand client process':44} {'':8} {'':10} {cpu * 100000 / max(got, 1):11.3f}")
        got, seconds, cpu = results["zirvo"]
        print(f"{'python-can zirvo interface (local baseline)':44} {got:8d} {got / seconds if seconds else 0:10.0f} "
              f"{cpu * 100000 / max(got, 1):11.3f}")
        print(f"one-frame latency, local send -> reader, {ping[3]} pings: p50 / p99 in microseconds")
        print(f"{'python-can socketcand via zirvo serve':44} {float(ping[1]):8.0f} / {float(ping[2]):.0f}")
        print(f"{'python-can zirvo interface (local baseline)':44} {float(ping[4]):8.0f} / {float(ping[5]):.0f}")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    sys.exit(main())
