"""The interface's link and presence while velmorad runs, with a listening
`zirvo dump` and a python-can bus: link down and up (what every bit-rate
change of a real interface does), sends refused while down, deletion and
re-adding; interfaces that are not CAN; speed changes of an inactive bus."""

import errno
import socket
import subprocess
import time

import can
import pytest

from conftest import (WAIT, Service, ip, kernel_bus, needs_package, raw_socket, recv_matching, run_tool,
                      wait_until, zirvo_bus)

pytestmark = needs_package

def same_id(ident):
    return lambda m: m.arbitration_id == ident


def test_link_down_is_a_state_and_up_carries_frames_again(service, tools):
    zbus = zirvo_bus("vcan0")
    try:
        dump = tools("dump", "SC/1:0")
        dump.wait_err("Ctrl-C to stop")

        ip("set", "vcan0", "down")
        wait_until(lambda: service.bus("vcan0")["link"] == "down", what="link=down in ctl bus")
        assert service.bus("vcan0")["active"] == "1"
        dump.wait_out("CHIP-STATE  chip 3")
        assert zbus.state == can.BusState.ERROR
        # Sends the kernel cannot take are refused, as on a bus-off bus.
        with pytest.raises(can.CanOperationError):
            zbus.send(can.Message(arbitration_id=0x111, is_extended_id=False, data=b"\x01"))
        with pytest.raises(can.CanOperationError):
            zbus.send(can.Message(arbitration_id=0x112, is_extended_id=False, is_fd=True, data=bytes(12)))
        sent = run_tool("send", "SC/1:0", "113#01")
        assert sent.returncode == 1, sent

        ip("set", "vcan0", "up")
        wait_until(lambda: service.bus("vcan0")["link"] == "up", what="link=up in ctl bus")
        dump.wait_out("CHIP-STATE  chip 0")
        assert zbus.state == can.BusState.ACTIVE
        subprocess.run(["cansend", "vcan0", "321#AA"], check=True, timeout=WAIT)
        got = recv_matching(zbus, same_id(0x321))
        assert got is not None and bytes(got.data) == b"\xaa"
        dump.wait_out("321")
        kbus = kernel_bus("vcan0")
        try:
            zbus.send(can.Message(arbitration_id=0x322, is_extended_id=False, is_fd=True, data=bytes(range(12))))
            echoed = recv_matching(kbus, same_id(0x322))
            assert echoed is not None and echoed.is_fd and len(echoed.data) == 12
        finally:
            kbus.shutdown()
        assert not any("read failed" in line for line in service.output), service.output
    finally:
        zbus.shutdown()


def delete_and_readd(service, interface):
    ip("del", interface)
    wait_until(lambda: service.ctl("list").startswith("ok 2"), what="the device unplugged")
    ip("add", "dev", interface, "type", "vcan")
    ip("set", interface, "mtu", "72", "up")
    wait_until(lambda: service.ctl("list").startswith("ok 3"), what="the device plugged again")


@pytest.fixture
def readded(service):
    """vcan1 is there again after the test, whatever happened."""
    yield "vcan1"
    if subprocess.run(["ip", "link", "show", "vcan1"], capture_output=True).returncode != 0:
        ip("add", "dev", "vcan1", "type", "vcan")
        ip("set", "vcan1", "mtu", "72", "up")
    wait_until(lambda: service.ctl("list").startswith("ok 3"), what="the device plugged again")
    if service.bus("vcan1")["active"] == "1":
        run_tool("config", "SC/2:0", "--deactivate")


def test_dump_follows_a_deleted_and_readded_interface(service, tools, readded):
    dump = tools("dump", "SC/2:0", "--activate")
    dump.wait_err("Ctrl-C to stop")
    delete_and_readd(service, readded)
    dump.wait_err("again")
    wait_until(lambda: service.bus(readded)["active"] == "1", what="the bus activated again")
    subprocess.run(["cansend", readded, "2A1#0102"], check=True, timeout=WAIT)
    dump.wait_out("2A1")


def test_python_can_bus_follows_a_deleted_and_readded_interface(service, readded):
    zbus = zirvo_bus(readded)
    try:
        delete_and_readd(service, readded)

        # As an application does: it keeps reading (the bus learns of the
        # device's return from its queue, and activates it again), and
        # frames sent meanwhile may be lost.
        def heard():
            subprocess.run(["cansend", readded, "2A2#0304"], check=True, timeout=WAIT)
            return recv_matching(zbus, same_id(0x2A2), bound=0.5) is not None

        wait_until(heard, what="a frame after the interface came back")
        assert service.bus(readded)["active"] == "1"
    finally:
        zbus.shutdown()


def link_bounced(sock, bound):
    """Whether a raw socket on the interface saw its link go down in `bound` s."""
    sock.settimeout(bound)
    try:
        while True:
            sock.recv(72)
    except socket.timeout:
        return False
    except OSError as error:
        return error.errno == errno.ENETDOWN


def test_speed_change_of_an_inactive_bus_leaves_the_interface_alone(service):
    watch = raw_socket("vcan1")
    try:
        assert service.bus("vcan1")["active"] == "0"
        result = run_tool("config", "SC/2:0", "--speed", "250k")
        assert result.returncode == 0, result
        assert not link_bounced(watch, 1.0)
        assert service.bus("vcan1")["speed"] == "250000"
        result = run_tool("config", "SC/2:0", "--speed", "500k", "--activate")
        assert result.returncode == 0, result
        assert not link_bounced(watch, 1.0), "a virtual interface has no bit timing to set"
        assert run_tool("config", "SC/2:0", "--deactivate").returncode == 0
    finally:
        watch.close()


def test_an_interface_that_is_not_can_is_refused(tmp_path):
    config = {"devices": [{"productNumber": "LO", "serialNumber": "1", "socketcan": ["lo"]}]}
    svc = Service(config, str(tmp_path / "pipes"))
    try:
        assert svc.ctl("list") == "ok 0"
        reply = svc.ctl("plug", "LO", "1")
        assert reply.startswith("error") and "not a CAN interface" in reply, reply
        assert svc.ctl("list") == "ok 0"
        time.sleep(1.5)  # a round of the interface check
        assert svc.ctl("list") == "ok 0"
        flags = open("/sys/class/net/lo/flags").read()
        assert int(flags, 16) & 1, "lo stays up"
        assert any("lo is not a CAN interface" in line for line in svc.output)
    finally:
        svc.stop()
