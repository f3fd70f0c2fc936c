"""UDS (ISO 14229-1) diagnostics over ISO 15765-2 through the library's client.

    import zirvo.uds
    with zirvo.uds.Client.open("0", 0, 0x7E0, 0x7E8) as ecu:
        print(ecu.read_did(0xF190).decode())
        ecu.session_control(3)
        ecu.security_access(1, lambda level, seed: bytes(b ^ 0xA5 for b in seed))
        try:
            ecu.write_did(0xF199, b"\\x20\\x27\\x01\\x01")
        except zirvo.uds.NegativeResponse as e:
            print(e.code, e.name)

Every service returns its parsed answer, or raises NegativeResponse (code,
name) for a negative response, or RequestFailed for a time-out, a transport
failure or a response that does not answer the request. P2 and P2* follow
the session answer; tester present is sent while a non-default session is
active.
"""

import ctypes
from ctypes import c_uint8, c_uint16, c_uint32

from . import _library as _lib
from .errors import ZirvoError
from .isotp import IsoTpChannel
from .queues import Closing

POSITIVE = 0
NEGATIVE = 1
TIMEOUT = 2
TRANSPORT = 3
WRONG_SID = 4

OUTCOMES = {POSITIVE: "positive", NEGATIVE: "negative", TIMEOUT: "timeout", TRANSPORT: "transport",
            WRONG_SID: "wrong SID"}

# DTC status bits
DTC_TEST_FAILED = 0x01
DTC_TEST_FAILED_THIS_CYCLE = 0x02
DTC_PENDING = 0x04
DTC_CONFIRMED = 0x08
DTC_NOT_COMPLETED_SINCE_CLEAR = 0x10
DTC_FAILED_SINCE_CLEAR = 0x20
DTC_NOT_COMPLETED_THIS_CYCLE = 0x40
DTC_WARNING_INDICATOR = 0x80


UdsResult = _lib.UdsResult
UdsDtc = _lib.UdsDtc
KeyCallback = _lib.UdsKeyCallback
ProgressCallback = _lib.UdsProgress


def _uds():
    return _lib.library()


def nrc_name(code):
    """The name of a negative response code from the standard's table."""
    return _uds().ZIRVOX_UDS_nrcName(code).decode()


def nrc_text(code):
    return _uds().ZIRVOX_UDS_nrcText(code).decode()


def dtc_status_names(status):
    """The names of the bits set in a DTC status byte."""
    return [_uds().ZIRVOX_UDS_dtcStatusName(bit).decode() for bit in range(8) if status & (1 << bit)]


class NegativeResponse(Exception):
    """The ECU answered with a negative response: code (the NRC), name, sid."""

    def __init__(self, sid, code):
        self.sid = sid
        self.code = code
        self.name = nrc_name(code)
        self.text = nrc_text(code)
        super().__init__(f"service 0x{sid:02X}: negative response 0x{code:02X} {self.name}: {self.text}")


class RequestFailed(Exception):
    """No positive or negative response: outcome is TIMEOUT, TRANSPORT (then
    transport_error is the DoCAN error code) or WRONG_SID."""

    def __init__(self, sid, outcome, transport_error=0):
        self.sid = sid
        self.outcome = outcome
        self.transport_error = transport_error
        detail = f" (DoCAN error {transport_error})" if outcome == TRANSPORT else ""
        super().__init__(f"service 0x{sid:02X}: {OUTCOMES.get(outcome, outcome)}{detail}")


def _buffer(data):
    """Bytes as the library takes a const uint8_t* (ctypes passes them as they are)."""
    data = bytes(data)
    return data, len(data)


class Dtc:
    def __init__(self, code, status):
        self.code = code
        self.status = status

    @property
    def bits(self):
        return dtc_status_names(self.status)

    def __repr__(self):
        return f"Dtc(0x{self.code:06X}, 0x{self.status:02X})"


class Client(Closing):
    """A UDS client over a DoCAN channel set up for both directions (an
    IsoTpChannel, or a channel handle the caller keeps)."""

    def __init__(self, channel):
        self._lib = _uds()
        self._channel = channel if isinstance(channel, IsoTpChannel) else None
        self._owned = None
        handle = channel.handle if isinstance(channel, IsoTpChannel) else channel
        self._handle = self._lib.ZIRVOX_UDS_Client_open(handle)
        if not self._handle:
            code, text = _lib.library().ZIRVO_getLastError(), None
            raise ZirvoError(code, "opening a UDS client", last_error=text)

    @classmethod
    def open(cls, device, bus, tx, rx, **isotp):
        """A client on a new IsoTpChannel from `tx` (request) to `rx`
        (response) on CAN bus `bus` of `device`; the channel closes with it."""
        channel = IsoTpChannel(device, bus, tx, rx, **isotp)
        try:
            client = cls(channel)
        except BaseException:
            channel.close()
            raise
        client._owned = channel
        return client

    def close(self):
        if self._handle:
            self._lib.ZIRVOX_UDS_Client_close(self._handle)
            self._handle = None
        if self._owned is not None:
            self._owned.close()
            self._owned = None


    # ------------------------------------------------------------ settings

    def set_timing(self, p2_ms, p2_star_ms):
        if self._lib.ZIRVOX_UDS_Client_setTiming(self._handle, p2_ms, p2_star_ms) != 0:
            raise ValueError("P2 is 1 to 65535 ms, P2* 1 to 655350 ms")

    @property
    def timing(self):
        """(P2, P2*) in milliseconds as the client uses them now."""
        p2, p2_star = c_uint32(), c_uint32()
        self._lib.ZIRVOX_UDS_Client_timing(self._handle, ctypes.byref(p2), ctypes.byref(p2_star))
        return p2.value, p2_star.value

    def set_tester_present(self, period_ms):
        self._lib.ZIRVOX_UDS_Client_setTesterPresent(self._handle, period_ms)

    # ------------------------------------------------------------ services

    def _check(self, outcome, result):
        if outcome == POSITIVE:
            return
        if outcome == NEGATIVE:
            raise NegativeResponse(result.sid, result.nrc)
        if outcome < 0:
            raise ZirvoError(_lib.library().ZIRVO_getLastError(), "UDS request",
                             last_error=_lib.text(_lib.library().ZIRVO_getLastErrorString()))
        raise RequestFailed(result.sid, outcome, result.transportError)

    def request(self, message):
        """Any request; returns the positive response (b"" when suppressed)."""
        data, size = _buffer(message)
        if size == 0:
            raise ValueError("a request has at least its service identifier")
        response = (c_uint8 * (1 << 20))()
        result = UdsResult()
        self._check(self._lib.ZIRVOX_UDS_request(self._handle, data, size, response, len(response),
                                                 ctypes.byref(result)), result)
        return bytes(response[:min(result.size, len(response))])

    def _simple(self, function, *args):
        result = UdsResult()
        self._check(function(self._handle, *args, ctypes.byref(result)), result)

    def session_control(self, session):
        self._simple(self._lib.ZIRVOX_UDS_sessionControl, session)

    def ecu_reset(self, reset_type):
        self._simple(self._lib.ZIRVOX_UDS_ecuReset, reset_type)

    def tester_present(self, suppress=False):
        self._simple(self._lib.ZIRVOX_UDS_testerPresent, 1 if suppress else 0)

    def communication_control(self, control_type, communication=1):
        self._simple(self._lib.ZIRVOX_UDS_communicationControl, control_type, communication)

    def control_dtc_setting(self, setting_type):
        self._simple(self._lib.ZIRVOX_UDS_controlDtcSetting, setting_type)

    def clear_dtcs(self, group=0xFFFFFF):
        self._simple(self._lib.ZIRVOX_UDS_clearDtcs, group)

    def security_access(self, level, key):
        """key(level, seed) -> the key bytes."""
        failure = []

        def compute(_context, lvl, seed, seed_size, out, capacity, out_size):
            try:
                k = bytes(key(lvl, bytes(seed[:seed_size])))
            except Exception as e:  # reported after the call
                failure.append(e)
                return 1
            if len(k) > capacity:
                return 1
            for i, b in enumerate(k):
                out[i] = b
            out_size[0] = len(k)
            return 0

        callback = KeyCallback(compute)
        result = UdsResult()
        outcome = self._lib.ZIRVOX_UDS_securityAccess(self._handle, level, callback, None, ctypes.byref(result))
        if failure:
            raise failure[0]
        self._check(outcome, result)

    def read_did(self, did):
        value = (c_uint8 * (1 << 20))()
        size = c_uint32()
        result = UdsResult()
        self._check(self._lib.ZIRVOX_UDS_readDid(self._handle, did, value, len(value), ctypes.byref(size),
                                                 ctypes.byref(result)), result)
        return bytes(value[:min(size.value, len(value))])

    def read_dids(self, dids, lengths=None):
        """Several DIDs in one request. With `lengths` (DID -> value length)
        returns {did: value}; without, the records as they came."""
        dids = list(dids)
        array = (c_uint16 * len(dids))(*dids)
        records = (c_uint8 * (1 << 20))()
        size = c_uint32()
        result = UdsResult()
        self._check(self._lib.ZIRVOX_UDS_readDids(self._handle, array, len(dids), records, len(records),
                                                  ctypes.byref(size), ctypes.byref(result)), result)
        raw = bytes(records[:min(size.value, len(records))])
        if lengths is None:
            return raw
        values, at = {}, 0
        while at + 2 <= len(raw):
            did = raw[at] << 8 | raw[at + 1]
            n = lengths[did]
            values[did] = raw[at + 2:at + 2 + n]
            at += 2 + n
        return values

    def write_did(self, did, value):
        data, size = _buffer(value)
        self._simple(self._lib.ZIRVOX_UDS_writeDid, did, data, size)

    def dtc_count(self, mask):
        count = c_uint32()
        result = UdsResult()
        self._check(self._lib.ZIRVOX_UDS_readDtcCount(self._handle, mask, ctypes.byref(count), None,
                                                      ctypes.byref(result)), result)
        return count.value

    def dtcs(self, mask=0xFF, all=False):
        """DTCs matching `mask` (subfunction 0x02), or every one (0x0A)."""
        raw = (UdsDtc * 4096)()
        count = c_uint32()
        result = UdsResult()
        self._check(self._lib.ZIRVOX_UDS_readDtcs(self._handle, 0x0A if all else 0x02, mask, raw, len(raw),
                                                  ctypes.byref(count), None, ctypes.byref(result)), result)
        return [Dtc(raw[i].code, raw[i].status) for i in range(min(count.value, len(raw)))]

    def routine_control(self, routine_type, routine, data=b""):
        """Returns the routine status record."""
        option, size = _buffer(data)
        status = (c_uint8 * 4096)()
        status_size = c_uint32()
        result = UdsResult()
        self._check(self._lib.ZIRVOX_UDS_routineControl(self._handle, routine_type, routine, option, size, status,
                                                        len(status), ctypes.byref(status_size),
                                                        ctypes.byref(result)), result)
        return bytes(status[:min(status_size.value, len(status))])

    def download(self, address, data, progress=None):
        """RequestDownload, TransferData blocks, RequestTransferExit.
        progress(done, total) after each accepted block."""
        buffer, size = _buffer(data)
        callback = ProgressCallback((lambda _c, done, total: progress(done, total)) if progress else
                                    (lambda _c, done, total: None))
        self._simple(self._lib.ZIRVOX_UDS_download, address, buffer, size, callback, None)
