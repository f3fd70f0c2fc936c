"""A private velmorad for the tests, in a fresh temporary pipe directory.

Environment: VELMORAD, the velmorad binary to run; ZIRVO_LIBRARY_DIR, the
directory of the libzirvo.so.1 under test. The package under test is the
installed one (PYTHONPATH), so that python-can finds its entry point.

The service's default device has two CAN buses wired to each other: "0:0"
and "0:1".
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

# The library reads ZIRVO_PIPE_DIR when it first connects: point it at the
# private service before anything calls into it.
_PIPE_DIR = tempfile.mkdtemp(prefix="zirvo-py-")
os.environ["ZIRVO_PIPE_DIR"] = _PIPE_DIR
os.environ.pop("ZIRVO_DEBUG", None)

import can  # noqa: E402
import zirvo  # noqa: E402
import zirvo.pycan  # noqa: E402

PRODUCT, SERIAL = "ZV-4100", "000123"
PYTHON = sys.executable

# Generous bounds: the machine running the tests may be heavily loaded.
READY_BOUND = 30.0
WAIT = 10.0


def velmorad_binary():
    path = os.environ.get("VELMORAD")
    if not path or not os.access(path, os.X_OK):
        pytest.exit("set VELMORAD to the velmorad binary under test", returncode=3)
    return path


class Service:
    def __init__(self, binary, pipe_dir, *arguments):
        self.binary = binary
        self.pipe_dir = pipe_dir
        self.arguments = arguments
        self.process = subprocess.Popen(
            [binary, "--pipe-dir", pipe_dir, *arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        self.output = []
        ready = threading.Event()

        def drain():
            for line in self.process.stdout:
                self.output.append(line)
                if line.startswith("velmorad ready"):
                    ready.set()

        threading.Thread(target=drain, daemon=True).start()
        if not ready.wait(READY_BOUND):
            self.stop()
            pytest.exit("velmorad did not get ready:\n" + "".join(self.output), returncode=3)

    def ctl(self, *words):
        """One control command; its reply line ('ok ...')."""
        result = subprocess.run(
            [self.binary, "ctl", "--pipe-dir", self.pipe_dir, *map(str, words)],
            capture_output=True, text=True, timeout=WAIT,
        )
        reply = result.stdout.strip()
        assert result.returncode == 0, f"ctl {' '.join(map(str, words))}: {reply} {result.stderr}"
        return reply

    def bus_info(self, bus):
        """The service's view of a bus: {'active': '1', 'mode': '1', ...}."""
        reply = self.ctl("bus", PRODUCT, SERIAL, bus)
        return dict(word.split("=", 1) for word in reply.split()[1:] if "=" in word)

    def restart(self):
        """Stops the service and starts it again on the same pipe directory."""
        self.stop()
        self.__init__(self.binary, self.pipe_dir, *self.arguments)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture(scope="session")
def service():
    svc = Service(velmorad_binary(), _PIPE_DIR)
    yield svc
    svc.stop()
    shutil.rmtree(_PIPE_DIR, ignore_errors=True)


@pytest.fixture(autouse=True)
def clean_buses(service):
    """Every test starts with both buses inactive in normal mode, without
    filters, and must leave no python-can bus open behind it."""
    yield
    leftovers = list(zirvo.pycan._uses)
    for use in list(zirvo.pycan._uses.values()):
        for bus in list(use.users):
            bus.shutdown()
    device = zirvo.find_device("0")
    for bus in device.can_buses():
        with bus:
            if bus.is_active:
                bus.deactivate()
            bus.configure(mode="normal", bitrate=500_000, data_bitrate=2_000_000, ack=True)
            bus.clear_filters()
    zirvo._library.library().ZIRVO_DOCAN_clearChannel(device.handle)
    assert not leftovers, "a test left python-can buses open"


@pytest.fixture
def device(service):
    return zirvo.find_device("0")


def open_bus(channel, **kwargs):
    return can.Bus(interface="zirvo", channel=channel, **kwargs)


@pytest.fixture
def pair(service):
    """python-can buses on the two wired buses: (sender 0:0, receiver 0:1)."""
    sender = open_bus("0:0", fd=True, data_bitrate=2_000_000)
    receiver = open_bus("0:1", fd=True, data_bitrate=2_000_000)
    yield sender, receiver
    sender.shutdown()
    receiver.shutdown()


def wait_until(condition, bound=WAIT, what="condition"):
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


def recv_all(bus, count, bound=WAIT):
    """count messages from bus, each within bound seconds."""
    messages = []
    for _ in range(count):
        msg = bus.recv(bound)
        assert msg is not None, f"only {len(messages)} of {count} messages received"
        messages.append(msg)
    return messages


def subprocess_env():
    """The environment for python-can's command-line tools run as the user
    runs them: the same package, library and service."""
    return dict(os.environ)
