#!/usr/bin/env python3
"""Peak memory of velmorad against its --memory-budget, scenario by scenario.

Each scenario starts a fresh velmorad in a private pipe directory, drives it
the way a hostile or unlucky client would, and reads the process's peak
resident set (VmHWM) from /proc. The table shows the service's base (its peak
right after it became ready), the peak, and the budget; with --baseline a
second binary (say, one built from an older commit) runs the same scenarios
in the same run, side by side.

    bench/velmorad_memory.py [--velmorad BIN] [--baseline BIN] [--only NAME]

Scenarios:
  master-pipeline  8 clients pipeline master DeviceList requests and never
                   read (budget 128 MiB)
  replay-log       ctl replay of a 128 MiB candump log (budget 64 MiB)
  replay-loop      ctl replay --loop of 2000 frames of one time stamp for 5 s
                   (budget 64 MiB)
  docan-queues     one client queues 1 MiB DoCAN messages, 4 on each of 127
                   logical channels nobody answers (budget 64 MiB)
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(HERE, "..", "build", "rel", "service", "velmorad")
MIB = 1 << 20


def kib(status, field):
    for line in status.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


class Service:
    def __init__(self, binary, args, config=None):
        self.dir = tempfile.mkdtemp(prefix="velmorad-mem-")
        os.chmod(self.dir, 0o700)
        if config is not None:
            path = os.path.join(self.dir, "config.json")
            with open(path, "w") as f:
                f.write(config)
            args = args + ["--config", path]
        self.proc = subprocess.Popen([binary, "--pipe-dir", self.dir] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if "velmorad ready" not in line:
            raise RuntimeError("velmorad did not start: " + line)
        self.base = self.peak()

    def status(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return f.read()

    def peak(self):
        return kib(self.status(), "VmHWM")

    def rss(self):
        return kib(self.status(), "VmRSS")

    def pipe(self, name):
        return os.path.join(self.dir, name)

    def control(self, line, timeout=600):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.pipe("velmora.control"))
        s.sendall((line + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        s.close()
        return reply.decode(errors="replace").strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


def master_pipeline(binary):
    budget = 128 * MIB
    svc = Service(binary, ["--memory-budget", str(budget)])
    clients = []
    for _ in range(8):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(svc.pipe("io.zirvo.muxdll.service"))
        s.sendall(b"\x57\x19")
        s.recv(6)
        s.sendall(b"\x57\x19\x02\x00")
        s.recv(4)
        s.setblocking(False)
        clients.append(s)
    request = struct.pack("<HHH", 6, 2, 4) * 10000  # DeviceList, pipelined
    offset = {s: 0 for s in clients}  # partial sends: keep the stream whole
    end = time.time() + 8
    while clients and time.time() < end:
        for s in list(clients):
            try:
                offset[s] = (offset[s] + s.send(request[offset[s]:])) % len(request)
            except BlockingIOError:
                pass
            except OSError:
                clients.remove(s)  # cut by the service
        time.sleep(0.001)
    peak = svc.peak()
    note = svc.control("counters")
    cut = note.split(" budgetCuts=")[1].split()[0] if " budgetCuts=" in note else "?"
    for s in clients:
        s.close()
    svc.stop()
    return budget, svc.base, peak, f"budget cuts {cut}"


def docan_queues(binary):
    budget = 64 * MIB
    config = ('{"devices": [{"productNumber": "ZV-4100", "serialNumber": "000123", "docanChannels": 127}]}')
    svc = Service(binary, ["--memory-budget", str(budget)], config)
    card = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    card.connect(svc.pipe("io.zirvo.ZV-4100000123"))

    def exchange(request):
        card.sendall(request)
        answer = b""
        while len(answer) < 4:
            chunk = card.recv(4 - len(answer))
            if not chunk:
                return None
            answer += chunk
        return struct.unpack_from("<H", answer, 2)[0]

    exchange(bytes([4, 1, 3, 0, 0]))  # CAN bus 0 on
    exchange(bytes([6, 1, 3, 0, 0]))  # DoCAN on bus 0
    message = b"\x5a" * ((1 << 20) - 64)
    queued = refused = 0
    for lc in range(127):
        ids = struct.pack("<II", 0x600 + lc, 0x700 + lc) + bytes(4)
        exchange(bytes([6, 8, 3, 0, lc, 0, 0x03, 0xCC]) + ids)  # transmitter, no flow control comes
        for _ in range(4):
            status = exchange(bytes([6, 4, 3, 0, lc, 0xDE, 0xFE, 0xCA]) + struct.pack("<I", len(message)) + message)
            if status == 0:
                queued += 1
            else:
                refused += 1
    peak = svc.peak()
    card.close()
    svc.stop()
    return budget, svc.base, peak, f"queued {queued} MiB, refused {refused}"


def write_log(path, size, same_time=False, frames=None):
    line_count = 0
    with open(path, "w") as f:
        chunk = []
        written = 0
        i = 0
        while (frames is None and written < size) or (frames is not None and i < frames):
            t = 1700000000000000 + (0 if same_time else i * 100)
            line = f"({t // 1000000}.{t % 1000000:06d}) can0 {0x100 + i % 0x600:03X}#1122334455667788\n"
            chunk.append(line)
            written += len(line)
            i += 1
            if len(chunk) >= 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        line_count = i
    return line_count


def replay_log(binary, log):
    budget = 64 * MIB
    svc = Service(binary, ["--memory-budget", str(budget)])
    reply = svc.control(f"replay {log} local:ZV-4100000123")
    time.sleep(1)  # while it plays
    peak = svc.peak()
    svc.stop()
    return budget, svc.base, peak, reply[:60]


def replay_loop(binary, log):
    budget = 64 * MIB
    svc = Service(binary, ["--memory-budget", str(budget)])
    reply = svc.control(f"replay {log} local:ZV-4100000123 --loop")
    time.sleep(5)
    peak = svc.peak()
    svc.control(f"replay stop local:ZV-4100000123")
    svc.stop()
    return budget, svc.base, peak, reply[:60]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--velmorad", default=DEFAULT_BIN)
    parser.add_argument("--baseline", help="a second velmorad to compare with")
    parser.add_argument("--only", help="run one scenario")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="velmorad-mem-logs-")
    big = os.path.join(work, "big.log")
    same = os.path.join(work, "same.log")
    scenarios = {
        "master-pipeline": lambda b: master_pipeline(b),
        "replay-log": lambda b: replay_log(b, big),
        "replay-loop": lambda b: replay_loop(b, same),
        "docan-queues": lambda b: docan_queues(b),
    }
    if args.only:
        scenarios = {args.only: scenarios[args.only]}
    if "replay-log" in scenarios:
        write_log(big, 128 * MIB)
    if "replay-loop" in scenarios:
        write_log(same, 0, same_time=True, frames=2000)
    binaries = [("this", args.velmorad)]
    if args.baseline:
        binaries.insert(0, ("baseline", args.baseline))
    print(f"{'scenario':16} {'binary':9} {'budget MiB':>10} {'base MiB':>9} {'peak MiB':>9} "
          f"{'peak-base':>9}  note")
    for name, run in scenarios.items():
        for label, binary in binaries:
            budget, base, peak, note = run(binary)
            print(f"{name:16} {label:9} {budget / MIB:10.0f} {base / MIB:9.1f} {peak / MIB:9.1f} "
                  f"{(peak - base) / MIB:9.1f}  {note}", flush=True)
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
