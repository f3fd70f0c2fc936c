"""Checks that run inside the VM (guest.sh), against the kernel's CAN.

The guest has vcan0, vcan1 and the pair vxcan0 <-> vxcan1 up with MTU 72,
and this host's programs: velmorad, the zirvo tool and the Python package of
the build under test (VELMORAD, ZIRVO_TOOL, PYTHONPATH, ZIRVO_LIBRARY_DIR),
can-utils and python-can.

One velmorad serves the whole session, with one device per interface:
SC/1 on vcan0, SC/2 on vcan1, SC/3 on vxcan0. Peers on the other side are
can-utils, python-can's own socketcan interface and raw sockets.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

_PIPE_DIR = tempfile.mkdtemp(prefix="zirvo-vm-")
os.environ["ZIRVO_PIPE_DIR"] = _PIPE_DIR
os.environ.pop("ZIRVO_DEBUG", None)

import can  # noqa: E402

try:
    import zirvo.pycan  # noqa: E402,F401

    HAVE_PACKAGE = True
except ImportError:
    HAVE_PACKAGE = False

# Bounds are generous: the guest may run under TCG on a loaded machine.
WAIT = 20.0
CONFIG = {
    "devices": [
        {"productNumber": "SC", "serialNumber": "1", "socketcan": ["vcan0"]},
        {"productNumber": "SC", "serialNumber": "2", "socketcan": ["vcan1"]},
        {"productNumber": "SC", "serialNumber": "3", "socketcan": ["vxcan0"]},
    ]
}
CHANNEL = {"vcan0": "SC/1:0", "vcan1": "SC/2:0", "vxcan0": "SC/3:0"}
SERIAL = {"vcan0": "1", "vcan1": "2", "vxcan0": "3"}

needs_package = pytest.mark.skipif(not HAVE_PACKAGE, reason="the zirvo Python package of this build is not installed")


def binary(name):
    path = os.environ.get(name)
    if not path or not os.access(path, os.X_OK):
        pytest.exit(f"set {name} to the binary under test", returncode=3)
    return path


def wait_until(condition, bound=WAIT, what="condition"):
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def ip(*words):
    subprocess.run(["ip", "link", *words], check=True, timeout=WAIT)


class Process:
    """A program whose output lines are collected as they come (`out`,
    `err`; stderr joins stdout when `merged`)."""

    def __init__(self, argv, merged=False):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT if merged else subprocess.PIPE, text=True)
        self.out, self.err = [], []
        streams = [(self.process.stdout, self.out)] + ([] if merged else [(self.process.stderr, self.err)])
        self._threads = [threading.Thread(target=self._drain, args=s, daemon=True) for s in streams]
        for t in self._threads:
            t.start()

    @staticmethod
    def _drain(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def wait_err(self, text, bound=WAIT):
        return wait_until(lambda: any(text in line for line in self.err), bound, f"'{text}' on stderr: {self.err}")

    def wait_out(self, text, bound=WAIT):
        return wait_until(lambda: any(text in line for line in self.out), bound, f"'{text}' on stdout: {self.out}")

    def stop(self, sig=signal.SIGINT):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for t in self._threads:
            t.join(WAIT)
        return self.process.returncode


class Service(Process):
    """velmorad with a config, in a pipe directory; `output` its lines."""

    def __init__(self, config, pipe_dir):
        self.binary = binary("VELMORAD")
        self.pipe_dir = pipe_dir
        config_path = os.path.join(tempfile.mkdtemp(prefix="zirvo-vm-config-"), "config.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        super().__init__([self.binary, "--pipe-dir", pipe_dir, "--config", config_path], merged=True)
        self.output = self.out
        try:
            self.wait_out("velmorad ready")
        except AssertionError:
            self.stop()
            pytest.exit("velmorad did not get ready:\n" + "\n".join(self.output), returncode=3)

    def ctl(self, *words):
        result = subprocess.run([self.binary, "ctl", "--pipe-dir", self.pipe_dir, *map(str, words)],
                                capture_output=True, text=True, timeout=WAIT)
        return result.stdout.strip() or result.stderr.strip()

    def bus(self, interface):
        reply = self.ctl("bus", "SC", SERIAL[interface], 0)
        assert reply.startswith("ok "), reply
        return dict(word.split("=", 1) for word in reply.split()[1:] if "=" in word)

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self, sig=signal.SIGTERM):
        return super().stop(sig)


@pytest.fixture(scope="session")
def service():
    svc = Service(CONFIG, _PIPE_DIR)
    wait_until(lambda: svc.ctl("list").startswith("ok 3"), what="the three devices")
    yield svc
    svc.stop()
    shutil.rmtree(_PIPE_DIR, ignore_errors=True)


@pytest.fixture
def tools():
    """Starts tools (dump, isotp-recv ...) that the test leaves running; all
    are stopped at its end."""
    started = []

    def start(*args):
        t = Process([binary("ZIRVO_TOOL"), *args])
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


def run_tool(*args, stdin=None, bound=WAIT):
    return subprocess.run([binary("ZIRVO_TOOL"), *args], input=stdin, capture_output=True, text=True, timeout=bound)


def zirvo_bus(interface, **kwargs):
    """python-can's zirvo interface on the device of that interface."""
    return can.Bus(interface="zirvo", channel=CHANNEL[interface], fd=True, **kwargs)


def kernel_bus(interface, **kwargs):
    """python-can's own socketcan interface: the reference."""
    return can.Bus(interface="socketcan", channel=interface, fd=True, **kwargs)


def recv_matching(bus, predicate, bound=WAIT):
    """The first message for which predicate holds (others are skipped)."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        msg = bus.recv(timeout=max(0.01, deadline - time.monotonic()))
        if msg is not None and predicate(msg):
            return msg
    return None


def raw_socket(interface, errors=False):
    """A raw CAN socket with CAN FD frames on the interface."""
    s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    if errors:
        s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_ERR_FILTER, struct.pack("=I", 0x1FFFFFFF))
    s.bind((interface,))
    return s


def can_frame(can_id, data=b""):
    """A classic struct can_frame."""
    return struct.pack("=IB3x8s", can_id, len(data), bytes(data))
