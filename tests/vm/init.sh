#!/bin/busybox sh
# /init of the VM tests' initramfs (image.sh builds it, boot.sh boots it).
# Loads the CAN modules, makes the host's root file system (9p tag "host",
# read-only) the lower layer of a RAM overlay, binds the run folder (9p tag
# "run", writable) at the host path given as vmtest.run=PATH, runs
# PATH/job.sh chrooted as root, writes its exit status to PATH/status and
# powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
halt() { sync; poweroff -f; sleep 5; }
run=
for word in $(cat /proc/cmdline); do
  case $word in
    vmtest.run=*) run=${word#vmtest.run=} ;;
    vmtest.probe) echo "vmtest: init reached"; halt ;;
  esac
done
while read -r m; do
  insmod "/lib/modules/$m" || echo "vmtest: insmod $m failed"
done </modules.load

o9p=trans=virtio,version=9p2000.L,msize=262144
mkdir -p /mnt/host /mnt/run /mnt/rw /root
mount -t 9p -o "$o9p,ro,cache=loose" host /mnt/host || { echo "vmtest: no host share"; halt; }
mount -t 9p -o "$o9p" run /mnt/run || { echo "vmtest: no run share"; halt; }
mount -t tmpfs -o mode=0755 rw /mnt/rw
mkdir -p /mnt/rw/upper /mnt/rw/work
r=/root
mount -t overlay -o lowerdir=/mnt/host,upperdir=/mnt/rw/upper,workdir=/mnt/rw/work root $r ||
  { echo "vmtest: overlay failed"; halt; }
mount -t proc proc $r/proc
mount -t sysfs sysfs $r/sys
mount -t devtmpfs devtmpfs $r/dev
mkdir -p $r/dev/pts $r/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts $r/dev/pts
mount -t tmpfs tmpfs $r/dev/shm
mount -t tmpfs -o mode=0755 tmpfs $r/run
# /tmp stays the host's, under the RAM overlay: a checkout or build tree
# there (a clone in /tmp) must be seen in the guest as on the host.
mkdir -p "$r$run"
mount --bind /mnt/run "$r$run"
hostname vmtest
chroot $r /bin/bash "$run/job.sh" </dev/null >"$r$run/output.log" 2>&1
echo $? >"$r$run/status"
halt
