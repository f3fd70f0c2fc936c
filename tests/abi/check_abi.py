#!/usr/bin/env python3
"""Checks the dynamic symbols of libzirvo.so against the public interface.

- every exported ZIRVO_ function is declared in include/zirvo.h (none extra);
- nothing is exported besides the ZIRVO_ functions, the Kalvento classes
  (with their type information) and the debug logger;
- the SONAME is libzirvo.so.1 and the file carries version 1.6.11;
- the declared functions not exported yet are listed; with --require-all
  a missing one fails the check.
"""
import argparse
import os
import re
import subprocess
import sys

ALLOWED_PREFIXES = (
    "_ZN8Kalvento", "_ZNK8Kalvento",
    "_ZTIN8Kalvento", "_ZTSN8Kalvento", "_ZTVN8Kalvento",
    "_ZN7ZXDebug", "_ZNK7ZXDebug",
    "_ZN15ZXMessageLogger", "_ZNK15ZXMessageLogger",
)
EXPECTED_COUNT = 151


def declared_functions(header):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    names = re.findall(r"\bZIRVO_API\b[^;{}()]*?\b(ZIRVO_\w+)\s*\(", text)
    return names


def dynamic_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            symbols.append(parts[2].split("@")[0])
    return symbols


def soname(library):
    out = subprocess.run(["readelf", "-d", library], check=True, capture_output=True, text=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    return m.group(1) if m else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--require-all", action="store_true")
    args = parser.parse_args()

    failures = []
    declared = declared_functions(args.header)
    if len(declared) != EXPECTED_COUNT or len(set(declared)) != len(declared):
        failures.append("zirvo.h declares %d functions (%d distinct), expected %d"
                        % (len(declared), len(set(declared)), EXPECTED_COUNT))
    declared_set = set(declared)

    symbols = dynamic_symbols(args.library)
    exported = {s for s in symbols if s.startswith("ZIRVO_")}
    extra = sorted(exported - declared_set)
    if extra:
        failures.append("exported but not in zirvo.h: " + ", ".join(extra))
    leaked = sorted(s for s in symbols
                    if not s.startswith("ZIRVO_") and not s.startswith(ALLOWED_PREFIXES))
    if leaked:
        failures.append("exported outside the public interface: " + ", ".join(leaked))

    name = soname(args.library)
    if name != "libzirvo.so.1":
        failures.append("SONAME is %r, expected 'libzirvo.so.1'" % name)
    real = os.path.basename(os.path.realpath(args.library))
    if real != "libzirvo.so.1.6.11":
        failures.append("library file is %r, expected 'libzirvo.so.1.6.11'" % real)

    missing = [n for n in declared if n not in exported]
    print("%d of %d ZIRVO_ functions exported" % (len(exported & declared_set), len(declared_set)))
    if missing:
        print("not exported yet (%d): %s" % (len(missing), ", ".join(missing)))
        if args.require_all:
            failures.append("%d declared functions are not exported" % len(missing))

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
