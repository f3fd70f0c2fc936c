"""zirvo.uds against the engine ECU velmorad simulates on the default
device's wire: each service positive and negative, and the bytes a
recording of the wire caught, decoded by scapy's UDS layer."""

import json
import os
import tempfile

import pytest

import zirvo
import zirvo.uds as uds

from conftest import PRODUCT, SERIAL

WIRE = f"local:{PRODUCT}{SERIAL}"


def xor_key(level, seed):
    return bytes(b ^ 0xA5 for b in seed)


@pytest.fixture
def ecu(service, device):
    """The example engine ECU on bus 1's wire, a client on bus 0."""
    with open(os.path.join(os.environ["ZIRVO_SOURCE_DIR"], "examples", "ecu", "engine.json")) as f:
        description = json.load(f)
    description["bus"] = 1
    directory = tempfile.mkdtemp(prefix="zirvo-ecu-")
    path = os.path.join(directory, "engine.json")
    with open(path, "w") as f:
        json.dump(description, f)
    assert service.ctl("ecu", "load", PRODUCT, SERIAL, path) == "ok ecu engine"
    device.can_bus(0).configure(bitrate=500_000)
    device.can_bus(0).activate()
    client = uds.Client.open(device, 0, 0x7E0, 0x7E8)
    yield client
    client.close()
    service.ctl("ecu", "unload", PRODUCT, SERIAL, "engine")
    os.remove(path)
    os.rmdir(directory)


def test_services_positive_and_negative(ecu):
    assert ecu.read_did(0xF190) == b"ZVR0BENCH00000001"
    assert ecu.read_dids([0xF190, 0xF18C], {0xF190: 17, 0xF18C: 10}) == {0xF190: b"ZVR0BENCH00000001",
                                                                         0xF18C: b"ENG-000123"}
    negatives = [
        (lambda: ecu.read_did(0x1234), 0x31, "requestOutOfRange"),
        (lambda: ecu.write_did(0xF199, b"\x20\x27\x01\x01"), 0x31, "requestOutOfRange"),
        (lambda: ecu.session_control(9), 0x12, "subFunctionNotSupported"),
        (lambda: ecu.ecu_reset(9), 0x12, "subFunctionNotSupported"),
        (lambda: ecu.routine_control(3, 0xFF00), 0x24, "requestSequenceError"),
        (lambda: ecu.clear_dtcs(0x111111), 0x31, "requestOutOfRange"),
        (lambda: ecu.communication_control(7), 0x12, "subFunctionNotSupported"),
        (lambda: ecu.control_dtc_setting(5), 0x12, "subFunctionNotSupported"),
        (lambda: ecu.security_access(1, lambda level, seed: seed), 0x35, "invalidKey"),
        (lambda: ecu.download(0x10000, b"\x01" * 10), 0x22, "conditionsNotCorrect"),
        (lambda: ecu.request(b"\xBA"), 0x11, "serviceNotSupported"),
    ]
    for call, code, name in negatives:
        with pytest.raises(uds.NegativeResponse) as failure:
            call()
        assert (failure.value.code, failure.value.name) == (code, name)

    ecu.session_control(2)
    assert ecu.timing == (50, 5000)
    ecu.security_access(1, xor_key)
    seen = []
    image = bytes(i % 253 for i in range(5000))
    ecu.download(0x10000, image, progress=lambda done, total: seen.append(done))
    assert seen[-1] == 5000 and len(seen) == 5
    assert ecu.routine_control(1, 0x0203) == b"\x01\xAB"
    assert ecu.dtc_count(uds.DTC_CONFIRMED) == 2
    dtcs = ecu.dtcs(all=True)
    assert [(d.code, d.status) for d in dtcs] == [(0x012345, 0x2F), (0xC10100, 0x08), (0x9A0B11, 0x50)]
    assert dtcs[1].bits == ["confirmedDTC"]
    ecu.clear_dtcs()
    assert ecu.dtcs() == []
    ecu.tester_present()
    ecu.tester_present(suppress=True)
    ecu.communication_control(0)
    ecu.control_dtc_setting(1)
    ecu.ecu_reset(1)


def test_time_out_raises_request_failed(ecu, service):
    service.ctl("ecu", "fault", PRODUCT, SERIAL, "engine", '{"kind": "noAnswer", "count": 1}')
    with pytest.raises(uds.RequestFailed) as failure:
        ecu.read_did(0xF190)
    assert failure.value.outcome == uds.TIMEOUT
    assert ecu.read_did(0xF190) == b"ZVR0BENCH00000001"


def reassemble(lines):
    """ISO-TP messages per identifier from candump lines."""
    messages, partial = [], {}
    for line in lines:
        frame = line.split()[2]
        ident, data = frame.split("#", 1)
        data = bytes.fromhex(data)
        kind = data[0] >> 4
        if kind == 0:
            messages.append((ident, data[1:1 + (data[0] & 15)]))
        elif kind == 1:
            length = (data[0] & 15) << 8 | data[1]
            partial[ident] = (length, bytearray(data[2:]))
        elif kind == 2 and ident in partial:
            length, got = partial[ident]
            got += data[1:]
            if len(got) >= length:
                messages.append((ident, bytes(got[:length])))
                del partial[ident]
    return messages


def test_wire_decoded_by_scapy(ecu, service):
    from scapy.contrib.automotive.uds import UDS

    directory = tempfile.mkdtemp(prefix="zirvo-rec-")
    log = os.path.join(directory, "wire.log")
    service.ctl("record", WIRE, log)
    ecu.read_did(0xF190)
    ecu.session_control(3)
    with pytest.raises(uds.NegativeResponse):
        ecu.read_did(0x1234)
    ecu.security_access(1, xor_key)
    service.ctl("record", "stop", WIRE)
    with open(log) as f:
        lines = [line for line in f if line.strip()]
    os.remove(log)
    os.rmdir(directory)

    decoded = [(ident, UDS(data)) for ident, data in reassemble(lines)]
    requests = [p for ident, p in decoded if ident == "7E0"]
    answers = [p for ident, p in decoded if ident == "7E8"]
    assert [p.service for p in requests] == [0x22, 0x10, 0x22, 0x27, 0x27]
    assert [p.service for p in answers] == [0x62, 0x50, 0x7F, 0x67, 0x67]
    assert requests[0].identifiers == [0xF190]
    assert bytes(answers[0].load) == b"ZVR0BENCH00000001"
    assert answers[1].diagnosticSessionType == 3
    assert answers[1].sessionParameterRecord == bytes([0, 40, 1, 44])  # P2 40 ms, P2* 300 x 10 ms
    assert answers[2].requestServiceId == 0x22 and answers[2].negativeResponseCode == 0x31
    assert answers[3].securitySeed == bytes.fromhex("11223344")
    assert requests[4].securityKey == bytes(b ^ 0xA5 for b in bytes.fromhex("11223344"))
