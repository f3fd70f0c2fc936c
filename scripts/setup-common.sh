# Shared by scripts/test and scripts/demo: install what the build needs
# (only when running as root and something is missing) and configure a build.

ZIRVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZIRVO_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
                nlohmann-json3-dev libcli11-dev python3
                # install, packaging and reference: man pages, Debian packages
                # (dpkg-shlibdeps, lintian), unit check (systemd-analyze), API reference
                help2man dpkg-dev file lintian systemd doxygen
                # the Python package: its tests, and pip installing it offline
                python3-can python3-pytest python3-pip python3-setuptools python3-wheel
                # zirvo.signals, zirvo.decode, zirvo.plot: signal databases, plots
                python3-canmatrix python3-matplotlib
                # candump logs written by velmorad read back by the can-utils
                can-utils
                # the ABI check against the first 1.6.11 release (abidiff)
                abigail-tools
                # the VM target (tests/vm): Debian's kernel under qemu, the
                # guest's busybox, ip for the CAN interfaces
                qemu-system-x86 busybox-static iproute2
                # UDS bytes captured from the wire decoded by code that is not ours
                python3-scapy
                # zirvo top: its full-screen view, and the terminal its tests drive
                libncurses-dev tmux
                # pcap / pcapng captures: written and read with libpcap, checked with tshark
                libpcap-dev tshark)

zirvo_install_missing() {
  local missing=()
  for p in "${ZIRVO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 0
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null
}

# zirvo_configure BUILD_DIR [cmake args...]
zirvo_configure() {
  local dir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Paths relative to the checkout, so that another clone of the tree
    # reuses the cache.
    export CCACHE_BASEDIR="$ZIRVO_ROOT" CCACHE_NOHASHDIR=1
    # Lets the cache serve files compiled with a precompiled header.
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  fi
  cmake -S "$ZIRVO_ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

# Run rather than sourced (bash scripts/setup-common.sh --list): print the
# packages, one a line.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${ZIRVO_PACKAGES[@]}"
fi
