#!/usr/bin/env bash
# boot.sh CACHE SCRIPT [ARGS...] -- boots Debian's kernel (image.sh builds
# the image into CACHE) under qemu-system-x86_64 and runs SCRIPT ARGS in it
# as root, in this host's root file system (shared read-only over 9p under a
# RAM overlay, so the build tree and the host's programs are there), with
# vcan0, vcan1 and the pair vxcan0 <-> vxcan1 up (MTU 72). The script's
# output comes back on stdout, its exit status as boot.sh's.
#
# Environment: VMTEST_ACCEL kvm|tcg|auto (default auto: KVM when a probe
# boot under it reaches /init, else TCG), VMTEST_SMP (2), VMTEST_MEM (MiB,
# 1024), VMTEST_TIMEOUT (seconds, 480). PATH, the working folder and the
# variables named ZIRVO_*, VMTEST_*, PYTHON* and VELMORAD are passed in.
#
# Exit: the script's status; 77 when the VM cannot run here (reason on
# stderr); 124 when the time limit ended the guest; 125 when the guest did
# not run the script (the end of its console is printed).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 2 ] || { echo "usage: boot.sh CACHE SCRIPT [ARGS...]" >&2; exit 2; }
cache=$(mkdir -p "$1" && cd "$1" && pwd)
script=$(realpath -e "$2")
shift 2
skip() { echo "vm: skipped: $*" >&2; exit 77; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 missing (apt-get install qemu-system-x86)"
rc=0
# One image build at a time (a benchmark and the test may start together).
flock "$cache/.image-lock" "$here/image.sh" "$cache" || rc=$?
[ $rc -eq 0 ] || exit $rc
image=$cache/image
qemu=(qemu-system-x86_64 -nodefaults -no-user-config -nographic -no-reboot -machine pc -monitor none
      -kernel "$image/vmlinuz" -initrd "$image/initramfs.gz")

# A /dev/kvm that opens is not enough: a nested or paravirtual KVM may stop
# an unmodified kernel in its real-mode setup. A short probe boot decides,
# once per host kernel and guest kernel.
kvm_usable() {
  local memo=$cache/kvm.$(uname -r).$(cat "$image/kver") log
  if [ ! -s "$memo" ]; then
    if ! { exec 9<>/dev/kvm; } 2>/dev/null; then
      echo "no: /dev/kvm cannot be opened" > "$memo"
    else
      exec 9>&-
      log=$(mktemp "$cache/probe.XXXXXX")
      (timeout --signal=KILL 30 "${qemu[@]}" -accel kvm -cpu host -smp 1 -m 256 -serial "file:$log" \
        -append "console=ttyS0 panic=-1 vmtest.probe" </dev/null >/dev/null 2>&1) 2>/dev/null || true
      if grep -q "vmtest: init reached" "$log"; then echo yes > "$memo"
      else echo "no: a probe boot under KVM did not reach /init in 30 s" > "$memo"; fi
      rm -f "$log"
    fi
  fi
  [ "$(cat "$memo")" = yes ] || { echo "vm: KVM $(cat "$memo"); TCG used" >&2; return 1; }
}
accel=${VMTEST_ACCEL:-auto}
if [ "$accel" = auto ]; then
  if kvm_usable; then accel=kvm; else accel=tcg; fi
fi
case $accel in
  kvm) accel_opts=(-accel kvm -cpu host) ;;
  tcg) accel_opts=(-accel tcg,thread=multi -cpu max) ;;
  *) echo "vm: VMTEST_ACCEL is kvm, tcg or auto" >&2; exit 2 ;;
esac

run=$(mktemp -d "$cache/run.XXXXXX")
{
  declare -px | grep -E '^declare -x (PATH|ZIRVO_[A-Za-z0-9_]*|VMTEST_[A-Za-z0-9_]*|PYTHON[A-Z_]*|VELMORAD)=' || true
  printf 'declare -x VMTEST_RUN=%q VMTEST_ACCEL=%q HOME=/root LANG=C.UTF-8\n' "$run" "$accel"
  printf 'set -e\nip link set lo up\n'
  for dev in vcan0 vcan1; do
    printf 'ip link add dev %s type vcan && ip link set %s mtu 72 up\n' "$dev" "$dev"
  done
  printf 'ip link add dev vxcan0 type vxcan peer name vxcan1\n'
  printf 'ip link set vxcan0 mtu 72 up && ip link set vxcan1 mtu 72 up\nset +e\n'
  printf 'echo "vm: guest ready after $(cut -d" " -f1 /proc/uptime) s of uptime" >&2\n'
  printf 'cd %q 2>/dev/null || cd /\n' "$PWD"
  printf 'exec %q' "$script"
  printf ' %q' "$@"
  echo
} > "$run/job.sh"
: > "$run/output.log"

timeout=${VMTEST_TIMEOUT:-480}
start=$SECONDS
qrc=0
timeout --signal=KILL "$timeout" "${qemu[@]}" "${accel_opts[@]}" -smp "${VMTEST_SMP:-2}" -m "${VMTEST_MEM:-1024}" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 vmtest.run=$run" \
  -serial "file:$run/console.log" \
  -fsdev "local,id=host,path=/,security_model=none,readonly=on,multidevs=remap" \
  -device virtio-9p-pci,fsdev=host,mount_tag=host \
  -fsdev "local,id=run,path=$run,security_model=none" \
  -device virtio-9p-pci,fsdev=run,mount_tag=run \
  </dev/null >"$run/qemu.log" 2>&1 &
qpid=$!
tail -n +1 -f --pid=$qpid "$run/output.log" &
tpid=$!
wait $qpid || qrc=$?
wait $tpid 2>/dev/null || true

if [ -s "$run/status" ]; then
  rc=$(cat "$run/status")
elif [ $qrc -eq 137 ]; then
  rc=124
  echo "vm: time limit of $timeout s reached, guest ended" >&2
else
  rc=125
fi
echo "vm: accel=$accel, $((SECONDS - start)) s, exit $rc" >&2
if [ $rc -eq 124 ] || [ $rc -eq 125 ]; then
  echo "vm: end of the guest console ($run/console.log):" >&2
  tail -n 25 "$run/console.log" "$run/qemu.log" >&2 || true
fi
if [ $rc -eq 0 ] || [ $rc -eq 77 ]; then rm -rf "$run"; else echo "vm: run folder kept: $run" >&2; fi
exit $rc
