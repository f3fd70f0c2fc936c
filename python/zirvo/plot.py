"""Plot signals of a CAN log over time, or its bus load and frame rates.

    python3 -m zirvo.plot LOG --db FILE --signal NAME... [-o out.png|out.svg]
    python3 -m zirvo.plot LOG --load [--bitrate 500000] [-o load.png]

LOG is any log python-can reads (.asc, .blf, .csv, .log candump, .trc, ...).
A signal is named "Signal" or, where several messages carry one of that
name, "Message.Signal". Without -o the plot opens in a window; that needs a
display (DISPLAY or WAYLAND_DISPLAY) and an interactive matplotlib backend.

The figures are built by signal_figure() and load_figure() from the series
that signal_series() and load_series() compute, without pyplot, so that
writing a file needs no display.
"""

import argparse
import os
import sys
from dataclasses import dataclass, field

from . import signals

PROGRAM = "zirvo.plot"


@dataclass
class Series:
    """One signal over time: times in seconds from the log's first frame,
    physical values, and the value table of an enumerated signal."""

    name: str
    unit: str = ""
    times: list = field(default_factory=list)
    values: list = field(default_factory=list)
    labels: dict = field(default_factory=dict)


def read_log(path):
    """The messages of a log python-can reads, in file order."""
    import can

    try:
        reader = can.LogReader(path)
    except ValueError as failure:
        raise SystemExit(f"{PROGRAM}: {path}: {failure}") from None
    with reader:
        return list(reader)


def signal_series(messages, database, names):
    """{name: Series} for each signal named, from a sequence of messages.

    Times are relative to the first message of the sequence; a frame too
    short for the signal, or of another multiplexer value, adds no point."""
    wanted = {}  # (id, extended) -> [(series, signal name)]
    result = {}
    for name in names:
        message, signal = database.find_signal(name)
        series = Series(name, signal.unit, labels=dict(signal.labels))
        result[name] = series
        wanted.setdefault((message.id, message.extended), []).append((series, signal.name))
    start = None
    for msg in messages:
        if start is None:
            start = msg.timestamp
        if msg.is_error_frame or msg.is_remote_frame:
            continue
        targets = wanted.get((msg.arbitration_id, bool(msg.is_extended_id)))
        if not targets:
            continue
        decoded = database.message(msg.arbitration_id, msg.is_extended_id).decode(msg.data)
        for series, signal in targets:
            value = decoded.signals.get(signal)
            if value is not None:
                series.times.append(msg.timestamp - start)
                series.values.append(value.value)
    return result


def frame_bits(msg):
    """(bits at the nominal bit rate, bits at the data bit rate) of a frame,
    from start of frame to the end of the interframe space, without stuff
    bits. A frame without bit rate switch has all its bits nominal."""
    size = len(msg.data)
    if not msg.is_fd:
        bits = (67 if msg.is_extended_id else 47) + (0 if msg.is_remote_frame else 8 * size)
        return bits, 0
    # Arbitration up to BRS; ESI, DLC, data, stuff count, CRC and its
    # delimiter in the data phase; ACK, EOF and IFS nominal again.
    nominal = (36 if msg.is_extended_id else 17) + 12
    data = 1 + 4 + 8 * size + 4 + (17 if size <= 16 else 21) + 1
    if msg.bitrate_switch:
        return nominal, data
    return nominal + data, 0


@dataclass
class LoadSeries:
    """Bus load (per cent, per channel) and frame rate (frames/s, per
    identifier) in intervals of the log; times are the intervals' starts."""

    interval: float
    times: list
    load: dict  # channel -> [per cent]
    rates: dict  # identifier text -> [frames/s]


def _id_text(msg):
    return f"{msg.arbitration_id:08X}" if msg.is_extended_id else f"{msg.arbitration_id:03X}"


def load_series(messages, bitrate=500_000, data_bitrate=2_000_000, interval=1.0):
    if interval <= 0 or bitrate <= 0 or data_bitrate <= 0:
        raise ValueError("bit rates and the interval must be positive")
    busy = {}  # channel -> {bin: seconds on the wire}
    counts = {}  # identifier -> {bin: frames}
    start = None
    last = 0
    for msg in messages:
        if start is None:
            start = msg.timestamp
        slot = int((msg.timestamp - start) // interval)
        last = max(last, slot)
        channel = "bus" if msg.channel in (None, "") else str(msg.channel)
        if msg.is_error_frame:
            continue
        nominal, fast = frame_bits(msg)
        seconds = nominal / bitrate + fast / data_bitrate
        per_bin = busy.setdefault(channel, {})
        per_bin[slot] = per_bin.get(slot, 0.0) + seconds
        ident = counts.setdefault(_id_text(msg), {})
        ident[slot] = ident.get(slot, 0) + 1
    bins = range(last + 1) if start is not None else range(0)
    times = [b * interval for b in bins]
    load = {ch: [100.0 * per_bin.get(b, 0.0) / interval for b in bins] for ch, per_bin in sorted(busy.items())}
    rates = {ident: [per_bin.get(b, 0) / interval for b in bins] for ident, per_bin in sorted(counts.items())}
    return LoadSeries(interval, times, load, rates)


def _figure(figure, width, height):
    """figure (one of pyplot's, for a window) sized, or a new Figure."""
    if figure is None:
        from matplotlib.figure import Figure

        return Figure(figsize=(width, height), layout="constrained")
    figure.set_size_inches(width, height)
    figure.set_layout_engine("constrained")
    return figure


def signal_figure(series, title=None, figure=None):
    """A matplotlib Figure with one axes per signal, sharing the time axis
    (drawn into figure where one is given)."""
    count = max(1, len(series))
    figure = _figure(figure, 8, 1.2 + 1.8 * count)
    axes = figure.subplots(count, 1, sharex=True, squeeze=False)[:, 0]
    for ax, item in zip(axes, series.values()):
        # The value holds until the next frame: steps, with a mark per frame.
        ax.plot(item.times, item.values, drawstyle="steps-post", marker=".", markersize=3, label=item.name)
        ax.set_ylabel(f"{item.name} [{item.unit}]" if item.unit else item.name)
        if item.labels:
            ax.set_yticks(sorted(item.labels), [item.labels[k] for k in sorted(item.labels)])
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time [s]")
    if title:
        figure.suptitle(title)
    return figure


def load_figure(series, top=8, title=None, figure=None):
    """Bus load over time, and the frame rates of the top identifiers (the
    others summed)."""
    figure = _figure(figure, 8, 6)
    load_ax, rate_ax = figure.subplots(2, 1, sharex=True)
    for channel, values in series.load.items():
        load_ax.plot(series.times, values, drawstyle="steps-post", label=channel)
    load_ax.set_ylabel("bus load [%]")
    load_ax.set_ylim(bottom=0)
    if len(series.load) > 1:
        load_ax.legend(loc="upper right", fontsize="small")
    ranked = sorted(series.rates.items(), key=lambda item: -sum(item[1]))
    for ident, values in ranked[:top]:
        rate_ax.plot(series.times, values, drawstyle="steps-post", label=ident)
    if len(ranked) > top:
        others = [sum(column) for column in zip(*(values for _, values in ranked[top:]))]
        rate_ax.plot(series.times, others, drawstyle="steps-post", linestyle="--", label=f"{len(ranked) - top} others")
    rate_ax.set_ylabel("frames/s")
    rate_ax.set_xlabel("time [s]")
    rate_ax.set_ylim(bottom=0)
    if ranked:
        rate_ax.legend(loc="upper right", fontsize="small", ncol=2)
    for ax in (load_ax, rate_ax):
        ax.grid(True, alpha=0.3)
    if title:
        figure.suptitle(title)
    return figure


def _show(build):
    """Opens a window with the figure build(figure) draws; SystemExit with
    the reason where no window can be opened."""
    if sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        raise SystemExit(f"{PROGRAM}: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set): "
                         "write the plot to a file with -o FILE.png or -o FILE.svg")
    import matplotlib
    import matplotlib.pyplot as pyplot

    backend = matplotlib.get_backend().lower()
    if backend in ("agg", "pdf", "ps", "svg", "cairo", "template", "pgf"):
        raise SystemExit(f"{PROGRAM}: matplotlib has no interactive backend here ({backend}; Debian: python3-tk): "
                         "write the plot to a file with -o FILE.png or -o FILE.svg")
    build(pyplot.figure())
    pyplot.show()


def parser():
    p = argparse.ArgumentParser(
        prog="python3 -m zirvo.plot",
        description="Plot signals of a CAN log over time (with a signal database), "
                    "or the bus load and the frame rate per identifier (--load).")
    p.add_argument("log", metavar="LOG", help="a log python-can reads (.asc, .blf, .csv, .log, .trc, ...)")
    p.add_argument("--db", metavar="FILE", help="the signal database (.dbc, .arxml, .kcd, .sym, ...)")
    p.add_argument("--signal", nargs="+", metavar="NAME", default=[],
                   help="signals to plot: Signal or Message.Signal")
    p.add_argument("--load", action="store_true", help="plot bus load and frames/s per identifier instead")
    p.add_argument("--bitrate", type=int, default=500_000, help="nominal bit rate for --load (default 500000)")
    p.add_argument("--data-bitrate", type=int, default=2_000_000,
                   help="CAN FD data bit rate for --load (default 2000000)")
    p.add_argument("--interval", type=float, default=1.0, help="seconds per point of --load (default 1)")
    p.add_argument("--title", help="a title above the plot")
    p.add_argument("-o", "--output", metavar="FILE",
                   help="write the plot to FILE (.png, .svg, .pdf) instead of a window")
    return p


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    if not args.load and (not args.db or not args.signal):
        p.error("give --db FILE and --signal NAME..., or --load")
    if args.load and args.signal:
        p.error("--load plots no signals: give either --load or --signal")
    if args.interval <= 0 or args.bitrate <= 0 or args.data_bitrate <= 0:
        p.error("--interval, --bitrate and --data-bitrate must be positive")
    if args.output and not os.path.splitext(args.output)[1]:
        p.error("-o FILE needs an extension that names the format (.png, .svg, .pdf)")
    try:
        if args.load:
            data = load_series(read_log(args.log), args.bitrate, args.data_bitrate, args.interval)

            def build(figure=None):
                return load_figure(data, title=args.title, figure=figure)
        else:
            database = signals.load(args.db)
            for text in database.skipped:
                print(f"{PROGRAM}: {args.db}: left out: {text}", file=sys.stderr)
            data = signal_series(read_log(args.log), database, args.signal)
            if not any(item.times for item in data.values()):
                print(f"{PROGRAM}: none of the signals is in {args.log}", file=sys.stderr)

            def build(figure=None):
                return signal_figure(data, title=args.title, figure=figure)
    except OSError as failure:
        raise SystemExit(f"{PROGRAM}: {failure.filename or args.log}: {failure.strerror or failure}") from None
    except (signals.SignalError, ValueError) as failure:  # unknown message or signal, bad database or log
        raise SystemExit(f"{PROGRAM}: {failure}") from None
    if args.output:
        try:
            build().savefig(args.output)
        except (OSError, ValueError) as failure:
            raise SystemExit(f"{PROGRAM}: cannot write {args.output}: {failure}") from None
        return 0
    _show(build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
