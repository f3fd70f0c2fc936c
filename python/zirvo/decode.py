"""Print the frames of a log decoded by a signal database.

    python3 -m zirvo.decode LOG --db FILE [--single-line] [--known-only]
    candump -L can0 | python3 -m zirvo.decode - --db FILE

LOG is any log python-can reads (.asc, .blf, .csv, .db, .log candump, .mf4,
.trc, ...); "-" reads candump lines from standard input, in candump's -L log
format or its default table format, and passes each line through with its
decoded message after it.
"""

import argparse
import re
import sys

from . import signals

PROGRAM = "zirvo.decode"

# "(1700000000.123456) can0 123#DEADBEEF", "... 123##1DEADBEEF", "... 123#R"
_LOG_LINE = re.compile(r"^\s*\((?P<ts>[\d.]+)\)\s+(?P<bus>\S+)\s+(?P<id>[0-9A-Fa-f]{1,8})"
                       r"#(?P<fd>#[0-9A-Fa-f])?(?P<data>[0-9A-Fa-f.]*|R\d?)\s*$")
# "  can0  123   [8]  DE AD BE EF ..." (candump's default output, with or
# without a "(time)" column before it).
_TABLE_LINE = re.compile(r"^\s*(?:\((?P<ts>[\d.:\- ]+)\)\s+)?(?P<bus>\S+)\s+(?P<id>[0-9A-Fa-f]{1,8})\s+"
                         r"\[(?P<length>\d{1,2})\]\s*(?P<data>(?:[0-9A-Fa-f]{2}\s*)*)$")


class Frame:
    """A frame read from a candump line (the attributes Database.decode
    reads)."""

    __slots__ = ("arbitration_id", "is_extended_id", "data", "timestamp", "is_fd", "is_remote_frame",
                 "is_error_frame", "channel")

    def __init__(self, ident, extended, data, timestamp=None, fd=False, channel=None):
        self.arbitration_id = ident
        self.is_extended_id = extended
        self.data = data
        self.timestamp = timestamp
        self.is_fd = fd
        self.is_remote_frame = False
        self.is_error_frame = bool(ident & 0x20000000) if extended else False
        self.channel = channel


def parse_candump(line):
    """A Frame for one candump line (-L log format or the default table), or
    None for a line that is no data frame."""
    match = _LOG_LINE.match(line)
    if match:
        text = match["data"]
        if text.startswith("R"):
            return None
        try:
            data = bytes.fromhex(text.replace(".", ""))
        except ValueError:
            return None
        ts = float(match["ts"])
    else:
        match = _TABLE_LINE.match(line)
        if not match:
            return None
        data = bytes.fromhex("".join(match["data"].split()))
        if len(data) != int(match["length"]):
            return None
        try:
            ts = float(match["ts"]) if match["ts"] else None
        except ValueError:
            ts = None
    ident_text = match["id"]
    ident = int(ident_text, 16)
    extended = len(ident_text) > 3
    if extended and ident & 0x20000000:  # an error frame
        return None
    fd = bool(match.groupdict().get("fd")) or len(data) > 8
    return Frame(ident & 0x1FFFFFFF, extended, data, ts, fd, match["bus"])


def candump_line(msg):
    """A message as a candump -L log line."""
    ident = f"{msg.arbitration_id:08X}" if msg.is_extended_id else f"{msg.arbitration_id:03X}"
    channel = msg.channel if msg.channel not in (None, "") else "-"
    if msg.is_remote_frame:
        body = f"{ident}#R"
    elif msg.is_fd:
        flags = (1 if msg.bitrate_switch else 0) | (2 if msg.error_state_indicator else 0)
        body = f"{ident}##{flags:X}{bytes(msg.data).hex().upper()}"
    else:
        body = f"{ident}#{bytes(msg.data).hex().upper()}"
    return f"({msg.timestamp or 0:.6f}) {channel} {body}"


def format_decoded(decoded, single_line=False):
    items = [f"{name}: {value}" for name, value in decoded.signals.items()]
    items += [f"{name}: <missing>" for name in decoded.missing]
    if single_line:
        return f"{decoded.name}(" + ", ".join(items) + ")"
    if not items:
        return f"{decoded.name}()"
    return f"{decoded.name}(\n" + ",\n".join("    " + item for item in items) + "\n)"


def decode_line(database, line, frame, single_line=False, known_only=False):
    """The text printed for one frame: its line, and its decoded message
    after " :: " (None to print nothing)."""
    if frame is None or frame.is_error_frame or frame.is_remote_frame:
        return None if known_only else line
    try:
        decoded = database.decode(frame)
    except signals.UnknownMessage:
        return None if known_only else line
    return f"{line} :: {format_decoded(decoded, single_line)}"


def _messages(path):
    import can

    try:
        reader = can.LogReader(path)
    except ValueError as failure:  # python-can's text for an unknown suffix
        raise SystemExit(f"{PROGRAM}: {path}: {failure}") from None
    with reader:
        yield from reader


def run(args, out):
    try:
        database = signals.load(args.db)
    except OSError as failure:
        raise SystemExit(f"{PROGRAM}: {args.db}: {failure.strerror or failure}") from None
    except signals.SignalError as failure:
        raise SystemExit(f"{PROGRAM}: {failure}") from None
    for text in database.skipped:
        print(f"{PROGRAM}: {args.db}: left out: {text}", file=sys.stderr)
    options = dict(single_line=args.single_line, known_only=args.known_only)
    if args.log == "-":
        for raw in sys.stdin:
            line = raw.rstrip("\n")
            text = decode_line(database, line, parse_candump(line), **options)
            if text is not None:
                print(text, file=out, flush=True)
        return 0
    try:
        for msg in _messages(args.log):
            text = decode_line(database, candump_line(msg), msg, **options)
            if text is not None:
                print(text, file=out)
    except BrokenPipeError:
        raise
    except OSError as failure:
        raise SystemExit(f"{PROGRAM}: {args.log}: {failure.strerror or failure}") from None
    return 0


def parser():
    p = argparse.ArgumentParser(
        prog="python3 -m zirvo.decode",
        description="Print the frames of a CAN log decoded by a signal database.",
        epilog="LOG is any log python-can reads (.asc, .blf, .csv, .log, .trc, ...), "
               "or - for candump lines on standard input.")
    p.add_argument("log", metavar="LOG", help="the log file, or - for candump lines on standard input")
    p.add_argument("--db", required=True, metavar="FILE", help="the signal database (.dbc, .arxml, .kcd, .sym, ...)")
    p.add_argument("-s", "--single-line", action="store_true", help="each decoded message on one line")
    p.add_argument("-k", "--known-only", action="store_true",
                   help="print only the frames of messages the database knows")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return run(args, sys.stdout)
    except BrokenPipeError:  # "| head": the reader is gone
        import os

        # Python's own flush at exit would fail again on the closed pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
