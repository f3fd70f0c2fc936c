#!/usr/bin/env bash
# image.sh CACHE -- the guest image of the VM tests, built once into CACHE
# (a folder of the build tree) and reused while its inputs stay the same.
#
# Debian's kernel package (what linux-image-amd64 depends on) and
# busybox-static are fetched with `apt-get download` and unpacked with
# `dpkg-deb -x`; nothing is installed. The initramfs holds busybox, the
# modules below with everything they depend on (from modules.dep, in load
# order) and init.sh as /init. Writes CACHE/image/{vmlinuz,initramfs.gz,kver}.
#
# Exit: 0 ready; 77 when it cannot be built here (no apt, no network, no
# kernel package), with the reason on stderr; 1 on any other failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$1/debs"
cache=$(cd "$1" && pwd)
modules="virtio_pci 9pnet_virtio 9p overlay can can-raw can-isotp vcan vxcan"

skip() { echo "vm image: $*" >&2; exit 77; }
note() { echo "vm image: $*" >&2; }
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || skip "apt-get and dpkg-deb are needed"

# The kernel package is chosen once per cache, so that an archive update
# does not download a new kernel on every build.
kpkg=$(cat "$cache/kernel-pkg" 2>/dev/null || true)
if [ -z "$kpkg" ]; then
  kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
         awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
  [ -n "$kpkg" ] || skip "apt-cache does not know linux-image-amd64 (apt-get update needed?)"
  echo "$kpkg" > "$cache/kernel-pkg"
fi

deb_of() { # deb_of PACKAGE: the cached .deb of PACKAGE, downloaded when missing
  local deb
  deb=$(ls "$cache/debs/$1"_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    note "downloading $1"
    (cd "$cache/debs" && timeout 600 apt-get download -q "$1" >/dev/null 2>"$cache/debs/apt.log") ||
      skip "apt-get download $1 failed: $(grep -v 'unsandboxed' "$cache/debs/apt.log" | tail -n1)"
    deb=$(ls "$cache/debs/$1"_*.deb | head -n1)
  fi
  echo "$deb"
}
kdeb=$(deb_of "$kpkg")
bdeb=$(deb_of busybox-static)

image=$cache/image
key=$(cat "$here/init.sh" <(echo "$modules" "$(basename "$kdeb")" "$(basename "$bdeb")") | sha256sum | cut -c1-16)
if [ "$(cat "$image/key" 2>/dev/null)" = "$key" ] && [ -s "$image/initramfs.gz" ]; then
  exit 0
fi

unpack() { # unpack DEB DIR
  if [ "$(cat "$2/.deb" 2>/dev/null)" != "$(basename "$1")" ]; then
    rm -rf "$2" && mkdir -p "$2"
    dpkg-deb -x "$1" "$2"
    basename "$1" > "$2/.deb"
  fi
}
unpack "$kdeb" "$cache/kernel"
unpack "$bdeb" "$cache/busybox"
busybox=$cache/busybox/bin/busybox
[ -x "$busybox" ] || { note "no busybox in $bdeb"; exit 1; }
kver=$(ls "$cache/kernel/lib/modules" | head -n1)
mods=$cache/kernel/lib/modules/$kver
[ -f "$cache/kernel/boot/vmlinuz-$kver" ] || { note "no kernel image in $kdeb"; exit 1; }
# The package leaves depmod to its maintainer scripts.
[ -s "$mods/modules.dep" ] || "$busybox" depmod -b "$cache/kernel" "$kver"

# Modules in load order: every dependency before the module that needs it.
declare -A file_of=() seen=()
while IFS=: read -r file _; do
  name=$(basename "$file" .ko)
  file_of[${name//-/_}]=$file
done < "$mods/modules.dep"
order=()
add_module() {
  local name=${1//-/_} file dep
  [ -z "${seen[$name]:-}" ] || return 0
  seen[$name]=1
  file=${file_of[$name]:-}
  if [ -z "$file" ]; then # built into the kernel
    grep -Eq "/(${name}|${name//_/-})\.ko\$" "$mods/modules.builtin" && return 0
    note "module $1 not in kernel $kver"
    exit 1
  fi
  for dep in $(grep "^$file:" "$mods/modules.dep" | cut -d: -f2-); do
    add_module "$(basename "$dep" .ko)"
  done
  order+=("$file")
}
for m in $modules; do add_module "$m"; done

stage=$cache/initramfs.d
rm -rf "$stage"
mkdir -p "$stage"/{bin,dev,proc,sys,mnt,lib/modules}
cp "$busybox" "$stage/bin/busybox"
install -m 755 "$here/init.sh" "$stage/init"
for file in "${order[@]}"; do
  cp "$mods/$file" "$stage/lib/modules/"
  basename "$file" >> "$stage/modules.load"
done
mkdir -p "$image"
(cd "$stage" && find . | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) | gzip -1 > "$image/initramfs.gz.tmp"
mv "$image/initramfs.gz.tmp" "$image/initramfs.gz"
cp "$cache/kernel/boot/vmlinuz-$kver" "$image/vmlinuz"
echo "$kver" > "$image/kver"
echo "$key" > "$image/key"
note "built for kernel $kver (${#order[@]} modules)"
