"""Error frames written to vcan0 with CAN_ERR_FLAG reach applications as
bus errors and chip states, as `zirvo dump` prints them."""

import pytest

from conftest import raw_socket, run_tool, can_frame

CAN_ERR_FLAG = 0x20000000
CAN_ERR_CRTL, CAN_ERR_PROT, CAN_ERR_ACK, CAN_ERR_BUSOFF, CAN_ERR_RESTARTED = 0x04, 0x08, 0x20, 0x40, 0x100
CRTL_TX_PASSIVE, CRTL_ACTIVE = 0x20, 0x40
PROT_FORM, PROT_STUFF, PROT_BIT0 = 0x02, 0x04, 0x08
PROT_LOC_CRC_SEQ = 0x08

# name, error classes, data bytes 0-3, the dump line (in order: a chip state
# is reported when it changes)
CASES = [
    ("no acknowledge", CAN_ERR_ACK, b"", "BUS-ERROR   error 0x03"),
    ("stuff error", CAN_ERR_PROT, bytes([0, 0, PROT_STUFF, 0]), "BUS-ERROR   error 0x01"),
    ("form error", CAN_ERR_PROT, bytes([0, 0, PROT_FORM, 0]), "BUS-ERROR   error 0x02"),
    ("bit 0 error", CAN_ERR_PROT, bytes([0, 0, PROT_BIT0, 0]), "BUS-ERROR   error 0x05"),
    ("CRC error", CAN_ERR_PROT, bytes([0, 0, 0, PROT_LOC_CRC_SEQ]), "BUS-ERROR   error 0x06"),
    ("transmit passive", CAN_ERR_CRTL, bytes([0, CRTL_TX_PASSIVE]), "CHIP-STATE  chip 1"),
    ("back to active", CAN_ERR_CRTL, bytes([0, CRTL_ACTIVE]), "CHIP-STATE  chip 0"),
    ("bus off", CAN_ERR_BUSOFF, b"", "CHIP-STATE  chip 2"),
    ("restarted", CAN_ERR_RESTARTED, b"", "CHIP-STATE  chip 0"),
]


def test_error_frames_become_bus_errors_and_chip_states(service, tools):
    assert run_tool("config", "SC/1:0", "--activate").returncode == 0
    dump = tools("dump", "SC/1:0")
    dump.wait_err("Ctrl-C to stop")
    peer = raw_socket("vcan0")
    try:
        for _, classes, data, _ in CASES:
            peer.send(can_frame(CAN_ERR_FLAG | classes, data.ljust(8, b"\0")))
        # End marker: a data frame after the error frames.
        peer.send(can_frame(0x5EE, b"\x01"))
        dump.wait_out("5EE")
    finally:
        peer.close()
        assert run_tool("config", "SC/1:0", "--deactivate").returncode == 0
    events = [line.split(")", 1)[1].split(None, 1)[1] for line in dump.out
              if "BUS-ERROR" in line or "CHIP-STATE" in line]
    assert events == [want for _, _, _, want in CASES], dump.out
