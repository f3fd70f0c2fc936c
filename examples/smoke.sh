#!/bin/sh
# Runs one example against a velmorad started in a private pipe directory and
# checks its output.
#
#   smoke.sh VELMORAD EXAMPLE_BINARY_DIR list_and_watch|can_loopback|docan_diag
set -eu

velmorad=$1
bindir=$2
example=$3

work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.log "$work"/*.out; do
        [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

# wait_for FILE PATTERN: polls for up to 20 s until PATTERN appears in FILE.
wait_for() {
    i=0
    while ! grep -q -- "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -le 200 ] || return 1
        sleep 0.1
    done
}

# control LINE: one command on velmorad's control socket; fails unless the reply starts with "ok".
control() {
    python3 - "$ZIRVO_PIPE_DIR/velmora.control" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
print(reply.decode().strip())
sys.exit(0 if reply.startswith(b"ok") else 1)
PY
}

# start_service LOG: starts velmorad and waits until it is ready.
start_service() {
    "$velmorad" --pipe-dir "$ZIRVO_PIPE_DIR" >"$1" 2>&1 &
    pid=$!
    wait_for "$1" "velmorad ready" || fail "velmorad did not start"
}

export ZIRVO_PIPE_DIR="$work/pipes"
start_service "$work/velmorad.log"

case "$example" in
list_and_watch)
    "$bindir/list_and_watch" 60 2 >"$work/example.out" 2>&1 &
    example_pid=$!
    wait_for "$work/example.out" "waiting up to" || fail "list_and_watch did not start waiting"
    grep -q "1 device(s)" "$work/example.out" || fail "the default device is not listed"
    # The service crashes and starts again: the example notices both and
    # hears the events of the new service.
    kill -9 "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
    wait_for "$work/example.out" "service stopped answering" || fail "the loss of the service went unnoticed"
    start_service "$work/velmorad-again.log"
    wait_for "$work/example.out" "service answers again" || fail "the return of the service went unnoticed"
    control "plug ZV-9000 SMOKE1 3" >/dev/null || fail "plug refused"
    wait_for "$work/example.out" "arrival: ZV-9000 SMOKE1" || fail "no arrival reported"
    control "unplug ZV-9000 SMOKE1" >/dev/null || fail "unplug refused"
    wait "$example_pid" || fail "list_and_watch failed"
    grep -q "removal: ZV-9000 SMOKE1" "$work/example.out" || fail "no removal reported"
    grep -q "2 event(s) seen" "$work/example.out" || fail "wrong event count"
    ;;
can_loopback)
    "$bindir/can_loopback" >"$work/example.out" 2>&1 || fail "can_loopback failed"
    for expected in \
        "bus 0: 500000 bit/s, data phase 2000000 bit/s" \
        "bus 1: activated" \
        "bus 1: received CAN frame id 0x123, 4 byte(s): DE AD BE EF" \
        "bus 1: received CAN FD frame id 0x18DAF110 (extended), 12 byte(s): 00 01 02 03 04 05 06 07 08 09 0A 0B [bit-rate switch]" \
        "received 2 of 2 frames"; do
        grep -qF -- "$expected" "$work/example.out" || fail "missing line: $expected"
    done
    ;;
docan_diag)
    "$bindir/docan_diag" >"$work/example.out" 2>&1 || fail "docan_diag failed"
    for expected in \
        "tester -> ECU: 22 02 00 on 0x7E0" \
        "ECU received 3 byte(s):" \
        "  0000  22 02 00" \
        "ECU -> tester: 400 byte(s) on 0x7E8" \
        "tester received 400 byte(s):" \
        "  0180  7D 7E 7F 80 81 82 83 84 85 86 87 88 89 8A 8B 8C" \
        "  ECU    7E8 [8] 11 90 62 02 00 00 01 02  first frame, 400 bytes in all" \
        "  tester 7E0 [8] 30 08 00 CC CC CC CC CC  flow control: continue, block size 8, STmin 0" \
        "CAN frames seen: bus 0 67, bus 1 67" \
        "exchange complete"; do
        grep -qF -- "$expected" "$work/example.out" || fail "missing line: $expected"
    done
    ;;
*)
    echo "unknown example: $example" >&2
    exit 2
    ;;
esac
cat "$work/example.out"
echo "PASS: $example"
