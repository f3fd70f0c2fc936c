#!/usr/bin/env python3
"""Compares libzirvo.so against the ABI baseline of its first 1.6.11 release.

The baseline (libzirvo-1.6.11.abi, written by make_baseline.sh) is abidw's
description of the library built from the commit that first carried 1.6.11.
abidiff compares it with the library just built. Added functions and
variables are fine; anything else fails:
- abidiff's exit bit 8 (an incompatible change: a removed symbol);
- any removed or changed function or variable, which covers a changed
  layout (size or member offsets) of an exported class, since abidiff only
  sets bit 4 for those;
- abidiff failing to run (bits 1 and 2).
"""
import argparse
import re
import subprocess
import sys

ABIDIFF_ERROR = 1
ABIDIFF_USAGE_ERROR = 2
ABIDIFF_INCOMPATIBLE = 8

SUMMARY = re.compile(r"^(Functions|Variables) changes summary: (\d+) Removed, (\d+) Changed")
SYMBOLS = re.compile(r"^(Function|Variable) symbols changes summary: (\d+) Removed")


def incompatibilities(report):
    """The non-zero removed / changed counts of abidiff's summary lines."""
    found = []
    for line in report.splitlines():
        match = SUMMARY.match(line)
        if match and (int(match.group(2)) or int(match.group(3))):
            found.append(line)
        match = SYMBOLS.match(line)
        if match and int(match.group(2)):
            found.append(line)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--abidiff", default="abidiff")
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--suppressions")
    parser.add_argument("--library", required=True)
    args = parser.parse_args()

    command = [args.abidiff]
    if args.suppressions:
        command += ["--suppressions", args.suppressions]
    command += [args.baseline, args.library]
    result = subprocess.run(command, capture_output=True, text=True)
    report = result.stdout + result.stderr
    failures = []
    if result.returncode & (ABIDIFF_ERROR | ABIDIFF_USAGE_ERROR):
        failures.append("abidiff failed (exit %d)" % result.returncode)
    if result.returncode & ABIDIFF_INCOMPATIBLE:
        failures.append("abidiff reports an incompatible change (exit %d)" % result.returncode)
    failures += incompatibilities(report)
    if failures:
        print("ABI of %s differs from the baseline %s:" % (args.library, args.baseline))
        for failure in failures:
            print("  " + failure)
        print(report)
        return 1
    added = [line for line in report.splitlines() if line.startswith("  [A]")]
    print("ABI compatible with the baseline (%d additions)" % len(added))
    return 0


if __name__ == "__main__":
    sys.exit(main())
