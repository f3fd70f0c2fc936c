#!/bin/bash
# zirvo top's CPU on a full bus, side by side with zirvo dump > /dev/null on
# the same flood: 10,000 frames/s across 200 identifiers (each at 50/s, its
# first two bytes a sequence number) replayed by a private velmorad onto the
# wire of its device's buses, both tools reading bus 1 at once, top in a
# tmux pane. Prints each tool's share of a core over the measuring window,
# the difference (goal: at most 2 % of a core), and how many of top's rows
# show their rate right (50/s within 5 %), with a capture of its screen.
#
#   bench/top_cpu.sh [BUILD_DIR] [SECONDS] [RATE] [IDS]
set -eu
build=$(cd "${1:-build/rel}" && pwd)
seconds=${2:-10}
rate=${3:-10000}
ids=${4:-200}
zirvo=$build/tools/zirvo

dir=$(mktemp -d /tmp/zirvo-topbench-XXXXXX)
export ZIRVO_PIPE_DIR=$dir
cleanup() {
  tmux -S "$dir/tmux.sock" kill-server 2>/dev/null || true
  [ -n "${dump_pid:-}" ] && kill "$dump_pid" 2>/dev/null || true
  [ -n "${vel_pid:-}" ] && kill "$vel_pid" 2>/dev/null && wait "$vel_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits up to 20 s for a command to succeed.
wait_for() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  return 1
}

"$build/service/velmorad" --pipe-dir "$dir" >"$dir/velmorad.log" 2>&1 &
vel_pid=$!
wait_for grep -q "velmorad ready" "$dir/velmorad.log"
for bus in 0:0 0:1; do "$zirvo" config $bus --speed 1M --data-speed 8M --activate -q; done

tmux -S "$dir/tmux.sock" -f /dev/null new-session -d -x 150 -y $((ids + 12)) -e ZIRVO_PIPE_DIR="$dir" -e TERM=screen \
  "sh -c 'echo \$\$ > $dir/top.pid; exec $zirvo top 0:1'; sleep 600"
"$zirvo" dump 0:1 >/dev/null 2>"$dir/dump.err" &
dump_pid=$!
wait_for test -s "$dir/top.pid"
top_pid=$(cat "$dir/top.pid")
wait_for grep -q "Ctrl-C to stop" "$dir/dump.err"
wait_for sh -c "tmux -S '$dir/tmux.sock' capture-pane -p -t 0 | grep -q 'zirvo0.1  load'"

# CPU ticks (user + system) of a process, and of its main thread alone (the
# tool's own work; the others are the library's reader threads).
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
main_ticks() { awk '{ print $14 + $15 }' "/proc/$1/task/$1/stat"; }

# The flood as a candump log the service replays with its gaps.
total=$((seconds + 3))
awk -v rate="$rate" -v ids="$ids" -v secs="$total" 'BEGIN {
  n = rate * secs
  for (k = 0; k < n; k++) {
    i = k % ids; s = int(k / ids)
    printf "(%.6f) can0 %03X#%02X%02XA55A%02X000000\n", 1000 + k / rate, 256 + i, s % 256, int(s / 256) % 256, i % 256
  }
}' >"$dir/flood.log"
network=$("$build/service/velmorad" ctl --pipe-dir "$dir" bus ZV-4100 000123 1 | sed -n 's/.*network=\([^ ]*\).*/\1/p')
"$build/service/velmorad" ctl --pipe-dir "$dir" replay "$dir/flood.log" "$network" >"$dir/flood.out"
sleep 2 # the flood and both tools settle before the window opens
t0=$(date +%s.%N); d0=$(ticks $dump_pid); p0=$(ticks $top_pid); dm0=$(main_ticks $dump_pid); pm0=$(main_ticks $top_pid)
sleep "$seconds"
t1=$(date +%s.%N); d1=$(ticks $dump_pid); p1=$(ticks $top_pid); dm1=$(main_ticks $dump_pid); pm1=$(main_ticks $top_pid)
screen=$(tmux -S "$dir/tmux.sock" capture-pane -p -t 0)
hz=$(getconf CLK_TCK)

right=$(printf '%s\n' "$screen" | awk -v want=$(echo "$rate / $ids" | bc -l) \
  '$1 ~ /^zirvo0\.1$/ && NF >= 6 { if ($5 >= want * 0.95 && $5 <= want * 1.05) n++ } END { print n + 0 }')
rows=$(printf '%s\n' "$screen" | awk '$1 ~ /^zirvo0\.1$/ && $2 ~ /^[0-9A-F]+$/ { n++ } END { print n + 0 }')
echo "flood: $rate frames/s across $ids identifiers, replayed ($(cat "$dir/flood.out"))"
awk -v d=$((d1 - d0)) -v p=$((p1 - p0)) -v dm=$((dm1 - dm0)) -v pm=$((pm1 - pm0)) -v hz="$hz" \
  -v w="$(echo "$t1 - $t0" | bc -l)" 'BEGIN {
  dump = 100 * d / hz / w; top = 100 * p / hz / w
  printf "%-36s %6.2f %% of a core (main thread %.2f %%)\n", "zirvo dump 0:1 > /dev/null", dump, 100 * dm / hz / w
  printf "%-36s %6.2f %% of a core (main thread %.2f %%)\n", "zirvo top 0:1 (tmux pane)", top, 100 * pm / hz / w
  printf "%-36s %+6.2f %% of a core (goal: at most +2 %%) over %.1f s\n", "top beyond dump", top - dump, w
}'
echo "top rows: $rows, with their rate right (within 5 % of $(echo "$rate / $ids" | bc)/s): $right"
kill -TERM "$top_pid"
wait_for sh -c "tmux -S '$dir/tmux.sock' capture-pane -p -t 0 | grep -qv 'zirvo0.1  load' && ! kill -0 $top_pid 2>/dev/null"
kill -INT $dump_pid; wait $dump_pid || true
dropped=$(cat "$dir/dump.err" | grep -c dropped || true)
[ "$dropped" = 0 ] || grep dropped "$dir/dump.err"
echo "--- zirvo top's screen (first lines):"
printf '%s\n' "$screen" | head -14
