#!/usr/bin/env python3
"""Writes the seed corpus of the library's fuzz targets: a handful of
well-formed messages per target, from which the mutator starts.

    tests/fuzz/make_corpus.py            (rewrites tests/fuzz/corpus/<target>/seed_*)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def record(ident, bus, flags, data, byte5=0):
    """A CAN frame record as events carry it."""
    return u32(ident) + bytes([bus, byte5, flags, len(data)]) + bytes(data)


def event(version, family, code, body, ts=0x11223344):
    size = 12 if version == 3 else 8
    head = u16(size + len(body)) + bytes([family, code]) + u32(ts)
    if version == 3:
        head += u32(0x55)
    return head + body


def card_events():
    seeds = {}
    for v in (1, 2, 3):
        # Byte 0 picks the version (1 + b % 3; bit 2 clear: channels set up),
        # byte 1 seeds the chunk sizes.
        lead = bytes([v - 1, 0x11 * v])
        data_flag = 0x20 if v == 3 else 0
        can = (event(v, 5, 2, record(0x123, 1, data_flag, [1, 2, 3]))
               + event(v, 5, 1, record(0x18DAF110, 0, 0x01, []))
               + event(v, 5, 3, bytes([2, 7]))
               + event(v, 5, 4, bytes([0, 1]))
               + event(v, 5, 5, bytes([1, 2, 40, 0]))
               + event(v, 1, 0, b"skip")
               + event(v, 5, 2, record(0x7FF, 0, 0x04 | 0x08 | data_flag, list(range(64)))))
        seeds["can_v%d" % v] = lead + can
        if v == 3:
            # 20 bytes over logical channel 0 on bus 0: first segment,
            # control frame, next segment, complete; then an error on 2.
            docan = (event(3, 7, 7, bytes([0, 2, 6, 0]) + u32(20) + record(0x7E8, 0, 0x20, [0x10, 20, 1, 2, 3, 4, 5, 6]))
                     + event(3, 7, 3, bytes([1, 0, 0, 0]) + record(0x7E0, 0, 0x20, [0x30, 0, 0]))
                     + event(3, 7, 9, bytes([0, 1, 7, 0]) + record(0x7E8, 0, 0x20, [0x21, 7, 8, 9, 10, 11, 12, 13]))
                     + event(3, 7, 6, bytes([0, 1, 7, 0]) + record(0x7E8, 0, 0x20, [0x22, 14, 15, 16, 17, 18, 19, 20]))
                     + event(3, 7, 10, bytes([2, 3]))
                     + event(3, 7, 1, bytes([4, 1, 3, 0]) + record(0x7E0, 1, 0x20, [3, 0x22, 0xF1, 0x90])))
        else:
            # Versions 1 and 2: the logical channel rides in byte 5 of the
            # record.
            docan = (event(v, 7, 7, bytes([2, 0, 0, 0]) + u32(20) + record(0x7E8, 0, 0, [0x10, 20, 1, 2, 3, 4, 5, 6], 0))
                     + event(v, 7, 3, record(0x7E0, 0, 0, [0x30, 0, 0], 1))
                     + event(v, 7, 9, bytes([1, 7, 0, 0]) + record(0x7E8, 0, 0, [0x21, 7, 8, 9, 10, 11, 12, 13], 0))
                     + event(v, 7, 6, bytes([1, 7, 0, 0]) + record(0x7E8, 0, 0, [0x22, 14, 15, 16, 17, 18, 19, 20], 0))
                     + event(v, 7, 1, record(0x7E0, 1, 0, [3, 0x22, 0xF1, 0x90], 4))
                     + event(v, 7, 5, b"\x00\x01"))
        seeds["docan_v%d" % v] = lead + docan
    return seeds


def card_answers():
    seeds = {}
    # Byte 0: version (1 + b % 3), bit 3: each reader sees its own family
    # and command.
    for v in (1, 3):
        lead = bytes([(v - 1) | 0x08])
        seeds["status_v%d" % v] = lead + bytes([4, 0, 0, 0])
        seeds["u32_v%d" % v] = lead + bytes([4, 5, 0, 0]) + u32(500000) + u32(2000000)
        # Lists: count then values; supported filters: word, count, entries.
        seeds["list_v%d" % v] = lead + bytes([4, 14, 0, 0]) + u32(3) + u32(80) + u32(40) + u32(20)
        seeds["filters_v%d" % v] = lead + bytes([4, 17, 0, 0]) + u16(3) + u16(2) + u16(1) + u16(2) + u16(3) + u16(4)
        seeds["limit_v%d" % v] = lead + bytes([4, 12, 0, 0]) + u32(1000000) + b"".join(u16(i) for i in range(8))
        seeds["prop_v%d" % v] = lead + bytes([14, 4, 0, 0]) + u32(0) + u32(5) + b"hello"
        seeds["docan_state_v%d" % v] = lead + bytes([6, 9, 0, 0]) + bytes([0, 1]) + u16(0) + u32(0) + u32(0) + b"\0\0"
    seeds["status_error"] = bytes([0]) + bytes([4, 5, 2, 0])
    return seeds


def master_string(text):
    raw = text.encode() + b"\0"
    return u16(len(raw)) + raw


def master_message(version, command, payload):
    return u16(6 + len(payload)) + u16(version) + u16(command) + payload


def device_record(v2, product, serial):
    body = (master_string("Interface") + master_string(product) + master_string(serial)
            + u32(7) + u32(9) + master_string("usb") + bytes([3]) + u16(0x102) + bytes([1]))
    if v2:
        body += master_string("10")
    return body


def master():
    seeds = {}
    # Byte 0 seeds the chunk sizes; bit 0: decoders see their own command.
    lead = bytes([0x21])
    seeds["device_list_v1"] = lead + master_message(1, 4, u16(2) + device_record(False, "P1", "S1")
                                                     + device_record(False, "P2", "S2"))
    seeds["device_list_v2"] = lead + master_message(2, 4, u16(1) + device_record(True, "P1", "S1"))
    seeds["device_info_v2"] = lead + master_message(2, 2, device_record(True, "P3", "S3"))
    seeds["count"] = lead + master_message(2, 1, u16(3))
    seeds["usb_info"] = lead + master_message(2, 5, u16(1) + u16(2) + u16(3))
    seeds["friendly_name"] = lead + master_message(2, 11, master_string("bench"))
    # Events as the events pipe carries them: arrival, removal, event 10.
    seeds["events"] = bytes([0x40]) + (
        master_message(2, 6, master_string("P1") + master_string("S1") + master_string("10"))
        + master_message(1, 7, master_string("P1") + master_string("S1"))
        + master_message(2, 10, master_string("P2") + master_string("S2") + master_string("x")))
    return seeds


def answer(body, mode=0x03):
    """An answer of the device target: mode (bit 0 echo family and command,
    bit 1 status 0), length, bytes (4 header bytes the target overwrites,
    then the body)."""
    raw = bytes(4) + body
    return bytes([mode | (0x40 if len(raw) > 255 else 0), len(raw) & 0xFF]) + raw


def device_answers():
    seeds = {}
    default = bytes([0x80])
    for v in (1, 3):
        # Enumeration: two CAN buses, six logical channels, one PROP bus.
        lead = bytes([v - 1]) + answer(bytes([2])) + answer(bytes([6])) + answer(bytes([1]))
        # CAN bus 0: supported clocks into room for 4, speed limit,
        # supported filters into room for 2 pairs, timing values.
        can = (bytes([0, 10, 0, 4]) + answer(u32(3) + u32(80) + u32(40) + u32(20))
               + bytes([0, 7, 0, 0]) + answer(u32(1000000) + b"".join(u16(i) for i in range(8)))
               + bytes([0, 14, 1, 2]) + answer(u16(3) + u16(2) + u16(1) + u16(2) + u16(3) + u16(4))
               + bytes([0, 5, 0, 0]) + answer(u16(1) + u16(2) + u16(3) + u16(4)))
        seeds["can_v%d" % v] = lead + can
        # DoCAN bus 0: a channel (two logical channels configured), then its
        # timing and parameters; PROP command with a 5-byte reply.
        docan = (bytes([1, 2, 0]) + default
                 + bytes([1, 8, 0, 0]) + answer(u16(1000) + u16(1) + u16(2) + u16(3))
                 + bytes([1, 4, 0, 0]) + answer(bytes([8]))
                 + bytes([2, 4, 0, 16]) + answer(u32(0) + u32(5) + b"hello"))
        seeds["docan_prop_v%d" % v] = lead + docan
    return seeds


def byte_buffers():
    # Byte 0: ring capacity 1 + b % 64; then operations (low 2 bits: write,
    # write, read, clear for the ring; append, consume, compact, copy for
    # ByteArray; the rest of the byte: a count) with the written bytes.
    def op(kind, count):
        return bytes([(count << 2) | kind])
    data = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return {
        "wrap": bytes([15]) + op(0, 10) + data[:10] + op(2, 6) + op(0, 12) + data[10:22] + op(2, 20)
                + op(1, 5) + data[22:27] + op(3, 0) + op(2, 1),
        "full": bytes([3]) + op(0, 8) + data[:8] + op(0, 2) + data[8:10] + op(2, 63) + op(1, 1) + b"z",
    }


def main():
    for target, seeds in (("card_events", card_events()), ("card_answers", card_answers()), ("master", master()),
                          ("device_answers", device_answers()), ("byte_buffers", byte_buffers())):
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(directory, "seed_" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
