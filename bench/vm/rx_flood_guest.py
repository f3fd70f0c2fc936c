#!/usr/bin/python3
"""The receive flood, inside the VM (rx_flood.sh boots it): one velmorad
with a device on vcan0; per round each reader in turn gets the same flood of
FRAMES frames from `cangen -g 0`.

The Python readers count what they get (the kernel drops what does not fit
in a reader's socket buffer) and stop 3 s after the last frame. The tools
stop at a count: after the flood, single extended-identifier frames follow
2 ms apart until they have FRAMES frames; the flood frames they got are
FRAMES minus those. CPU is user plus system time: the reader's (from its start of
reading, for the Python readers) and, for the zirvo readers, velmorad's; per
100k frames handled (fillers included)."""

import json
import os
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FRAMES = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
TICK = os.sysconf("SC_CLK_TCK")
PY = "/usr/bin/python3"

READER = r"""
import resource, sys, time, can
kind, channel, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
bus = can.Bus(interface=kind, channel=channel)
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
print("ready", cpu(), flush=True)
count, first, last = 0, None, None
# Until the count, or 3 s without a frame once the flood began (what the
# reader could not keep was dropped by the kernel).
while count < n:
    m = bus.recv(timeout=3 if count else 60)
    if m is None:
        break
    last = time.monotonic()
    if first is None:
        first = last
    count += 1
print("done", count, cpu(), (last or 0) - (first or 0), flush=True)
bus.shutdown()
"""


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def child_cpu(rusage):
    return rusage.ru_utime + rusage.ru_stime


def filler_socket():
    s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.bind(("vcan0",))
    return s


def run_reader(name, argv, velmorad_pid, ready_line):
    """Starts the reader, floods, tops up with fillers until it has its
    count; returns (flood frames it read, its CPU s, velmorad CPU s, s from
    first to last frame or None, frames it handled with the fillers)."""
    # The tools write to /dev/null; the Python readers report on a pipe.
    reader = subprocess.Popen(argv, stdout=subprocess.PIPE if ready_line else subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    start_cpu = 0.0
    if ready_line:
        line = reader.stdout.readline().split()
        assert line and line[0] == "ready", f"{name}: {line} {reader.stderr.read()}"
        start_cpu = float(line[1])
    else:
        # candump prints nothing; `zirvo dump` says when it listens.
        if len(argv) > 1 and argv[1] == "dump":
            while "Ctrl-C to stop" not in reader.stderr.readline():
                pass
        else:
            time.sleep(0.5)
    service_before = proc_cpu(velmorad_pid) if velmorad_pid else 0.0
    subprocess.run(["cangen", "vcan0", "-g", "0", "-I", "i", "-L", "8", "-D", "i", "-n", str(FRAMES)], check=True)
    # The tools count to FRAMES: what they lost is topped up with single
    # frames 2 ms apart, and taken off again.
    fillers = 0
    s = filler_socket()
    deadline = time.monotonic() + 300
    rusage = None
    while time.monotonic() < deadline:
        pid, status, rusage = os.wait4(reader.pid, os.WNOHANG)
        if pid == reader.pid:
            break
        rusage = None
        if ready_line:
            time.sleep(0.05)
            continue
        time.sleep(0.5 if fillers == 0 else 0.002)
        s.send(struct.pack("=IB3x8s", 0x1FFFFFFF | 0x80000000, 0, b""))
        fillers += 1
    s.close()
    if rusage is None:
        reader.kill()
        _, status, rusage = os.wait4(reader.pid, 0)
    reader.returncode = status
    out = reader.stdout.read().split() if ready_line else []
    service_cpu = (proc_cpu(velmorad_pid) - service_before) if velmorad_pid else 0.0
    if ready_line:
        assert out and out[0] == "done", f"{name}: {out} {reader.stderr.read()}"
        return int(out[1]), float(out[2]) - start_cpu, service_cpu, float(out[3]), int(out[1])
    # The first filler goes out 0.5 s after the flood: when the tool needed
    # none it may have ended just then.
    return FRAMES - max(0, fillers - 1), child_cpu(rusage), service_cpu, None, FRAMES


def main():
    pipes = tempfile.mkdtemp(prefix="zirvo-bench-")
    config = os.path.join(pipes, "config.json")
    with open(config, "w") as f:
        json.dump({"devices": [{"productNumber": "SC", "serialNumber": "1", "socketcan": ["vcan0"]}]}, f)
    env = dict(os.environ, ZIRVO_PIPE_DIR=os.path.join(pipes, "pipes"))
    os.environ.update(env)
    service = subprocess.Popen([os.environ["VELMORAD"], "--pipe-dir", env["ZIRVO_PIPE_DIR"], "--config", config],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    while not service.stdout.readline().startswith("velmorad ready"):
        pass
    subprocess.run([os.environ["ZIRVO_TOOL"], "config", "SC/1:0", "--activate", "-q"], check=True)
    tool = os.environ["ZIRVO_TOOL"]
    readers = [
        ("python-can socketcan", [PY, "-c", READER, "socketcan", "vcan0", str(FRAMES)], False, True),
        ("python-can zirvo", [PY, "-c", READER, "zirvo", "SC/1:0", str(FRAMES)], True, True),
        # candump with the receive buffer velmorad has (1 MiB).
        ("candump > /dev/null", ["candump", "-r", str(1 << 20), "-n", str(FRAMES), "vcan0"], False, False),
        ("zirvo dump > /dev/null", [tool, "dump", "SC/1:0", "-n", str(FRAMES), "--no-bus-events"], True, False),
    ]
    results = {name: [] for name, *_ in readers}
    print(f"receive flood: {FRAMES} frames per reader and round, {ROUNDS} rounds, "
          f"accel {os.environ.get('VMTEST_ACCEL', '?')}, {os.cpu_count()} CPUs", flush=True)
    for r in range(ROUNDS):
        for name, argv, zirvo, ready in readers:
            got, cpu, service_cpu, span, handled = run_reader(name, argv, service.pid if zirvo else 0, ready)
            total = cpu + service_cpu
            per100k = total * 100_000 / max(handled, 1)
            rate = got / span if span else None
            results[name].append((per100k, rate, got))
            print(f"round {r + 1}  {name:24s} flood frames {got:7d}  CPU/100k {per100k:6.2f} s"
                  f" (reader {cpu:.2f} s, velmorad {service_cpu:.2f} s)"
                  + (f"  {rate:9.0f} frames/s" if rate else ""), flush=True)
    print("medians:")
    med = {}
    for name in results:
        per = statistics.median(x[0] for x in results[name])
        rates = [x[1] for x in results[name] if x[1]]
        med[name] = (per, statistics.median(rates) if rates else None)
        print(f"  {name:24s} CPU/100k {per:6.2f} s" + (f"  {med[name][1]:9.0f} frames/s" if med[name][1] else ""))
    sc, zi = med["python-can socketcan"], med["python-can zirvo"]
    cd, zd = med["candump > /dev/null"], med["zirvo dump > /dev/null"]
    print(f"python-can zirvo / socketcan: CPU per frame {zi[0] / sc[0]:.2f}x"
          + (f", frames/s {zi[1] / sc[1]:.2f}x" if zi[1] and sc[1] else ""))
    print(f"zirvo dump (+ velmorad) / candump: CPU per frame {zd[0] / cd[0]:.2f}x (goal <= 1.5x)")
    service.send_signal(signal.SIGTERM)
    service.wait(10)


if __name__ == "__main__":
    main()
