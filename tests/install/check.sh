#!/usr/bin/env bash
# Install, consume and package checks, run by ctest (tests/install/CMakeLists.txt).
#
#   check.sh stage       BUILD STAGE             cmake --install BUILD --prefix STAGE
#   check.sh tree        STAGE SRC               the installed tree holds what it should
#   check.sh examples    STAGE SRC WORK          the installed examples, built with find_package, run;
#                                                the C ones also without a C++ compiler
#   check.sh pkgconfig   STAGE SRC WORK          a C program built with pkg-config flags, run
#   check.sh cmake       STAGE SRC WORK          the consumer project with find_package, run
#   check.sh subdir      STAGE SRC WORK VELMORAD the consumer project with add_subdirectory, run
#   check.sh unit        STAGE                   systemd-analyze verify of the user unit
#   check.sh docs        DOXYFILE WORK           the API reference, written again into WORK: no warning
#   check.sh deb         BUILD WORK [python]     cpack -G DEB, then the packages checked with dpkg-deb
#                                                (with "python": python3-zirvo too)
#   check.sh readme      SRC                     the README's apt-get line names the packages of
#                                                scripts/setup-common.sh, no more, no fewer
#   check.sh lintian     DEBS                    lintian on the packages built by "deb": no error, no warning
#   check.sh purge       DEBS WORK               the packages installed into a scratch root by dpkg, then
#                                                purged: nothing left behind
#
# Programs run against a velmorad in a fresh pipe directory. CC, CXX and
# ZIRVO_GENERATOR / ZIRVO_LAUNCHER pass the build's compilers on;
# ZIRVO_PKGCONFIG_DIR is where zirvo.pc is installed (relative to the prefix).
set -euo pipefail

mode=$1; shift
generator=${ZIRVO_GENERATOR:-Ninja}
pcdir=${ZIRVO_PKGCONFIG_DIR:-lib/pkgconfig}
launcher=()
if [ -n "${ZIRVO_LAUNCHER:-}" ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$ZIRVO_LAUNCHER" -DCMAKE_CXX_COMPILER_LAUNCHER="$ZIRVO_LAUNCHER")
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

# A velmorad started here never outlives the script (also when ctest ends it
# at its time limit).
service_pid=""
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null' EXIT
trap 'exit 1' INT TERM

# with_velmorad VELMORAD COMMAND...: runs COMMAND with ZIRVO_PIPE_DIR set to
# the pipe directory of a velmorad started for it, stopped afterwards.
with_velmorad() {
  local velmorad=$1; shift
  local dir pid status=0 i=0
  dir=$(mktemp -d)
  "$velmorad" --pipe-dir "$dir/pipes" >"$dir/velmorad.log" 2>&1 &
  pid=$!
  service_pid=$pid
  while ! grep -q "velmorad ready" "$dir/velmorad.log" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      cat "$dir/velmorad.log" >&2
      kill "$pid" 2>/dev/null || true
      rm -rf "$dir"
      fail "velmorad did not start"
    fi
    sleep 0.1
  done
  ZIRVO_PIPE_DIR="$dir/pipes" "$@" || status=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  service_pid=""
  rm -rf "$dir"
  return $status
}

# configure_and_build SOURCE BINARY ARGS...
configure_and_build() {
  local src=$1 bin=$2; shift 2
  rm -rf "$bin"
  mkdir -p "$(dirname "$bin")"
  cmake -S "$src" -B "$bin" -G "$generator" "${launcher[@]}" "$@" >"$bin.configure.log" 2>&1 ||
    { cat "$bin.configure.log" >&2; fail "configuring $src"; }
  cmake --build "$bin" -j2 >"$bin.build.log" 2>&1 ||
    { cat "$bin.build.log" >&2; fail "building $src"; }
}

case "$mode" in
stage)
  build=$1 stage=$2
  rm -rf "$stage"
  cmake --install "$build" --prefix "$stage" >/dev/null
  ;;

tree)
  stage=$1 src=$2
  cd "$stage"
  expected=(
    lib/libzirvo.so.1.6.11 lib/libzirvo.so.1 lib/libzirvo.so
    include/zirvo.h include/kalvento/bytearray.h include/kalvento/localsocket.h include/kalvento/export.h
    lib/cmake/zirvo/zirvoConfig.cmake lib/cmake/zirvo/zirvoConfigVersion.cmake lib/cmake/zirvo/zirvoTargets.cmake
    "$pcdir/zirvo.pc"
    bin/zirvo bin/velmorad
    share/man/man1/zirvo.1.gz share/man/man8/velmorad.8.gz share/man/man5/velmorad.conf.5.gz
    lib/systemd/user/velmorad.service
    share/doc/zirvo/examples/CMakeLists.txt share/doc/zirvo/examples/can_loopback.c
    share/doc/zirvo/html/index.html
  )
  for f in "${expected[@]}"; do
    [ -e "$f" ] || fail "not installed: $f"
  done
  for h in "$src"/include/*.h "$src"/include/*.hpp "$src"/include/kalvento/*.h; do
    [ -e "$h" ] || continue
    cmp -s "$h" "include/${h#"$src"/include/}" || fail "public header not installed: $h"
  done
  [ "$(readlink lib/libzirvo.so.1)" = libzirvo.so.1.6.11 ] || fail "libzirvo.so.1 does not point to libzirvo.so.1.6.11"
  [ "$(readlink lib/libzirvo.so)" = libzirvo.so.1 ] || fail "libzirvo.so does not point to libzirvo.so.1"
  soname=$(objdump -p lib/libzirvo.so.1.6.11 | awk '/SONAME/ {print $2}')
  [ "$soname" = libzirvo.so.1 ] || fail "SONAME is '$soname'"
  # Installed binaries carry no path into the build tree.
  for b in bin/zirvo bin/velmorad lib/libzirvo.so.1.6.11; do
    if objdump -p "$b" | grep -E 'RUNPATH|RPATH' | grep -q "$(dirname "$stage")"; then
      fail "$b keeps a build-tree run path"
    fi
  done
  grep -q "^ExecStart=$stage/bin/velmorad --pipe-dir %t/zirvo" lib/systemd/user/velmorad.service ||
    fail "unit: ExecStart does not start the installed velmorad in %t/zirvo"
  grep -q "^prefix=$stage\$" "$pcdir/zirvo.pc" || fail "zirvo.pc: wrong prefix"
  zgrep -q "zirvo 1.6.11" share/man/man1/zirvo.1.gz || fail "zirvo.1 names no version"
  zgrep -q '^\.SS "zirvo monitor' share/man/man1/zirvo.1.gz || fail "zirvo.1 has no section per subcommand"
  # The reference: the C++ header has its page, the zirvo.h page opens with
  # its overview, and the functions' "Request." link to its explanation.
  html=share/doc/zirvo/html
  [ -e $html/zirvo_8hpp.html ] || fail "the reference has no page for zirvo.hpp"
  overview=$(grep -bo 'Overview' $html/zirvo_8h.html | head -1 | cut -d: -f1 || true)
  defines=$(grep -bo 'name="define-members"' $html/zirvo_8h.html | head -1 | cut -d: -f1 || true)
  [ -n "$overview" ] && [ -n "$defines" ] && [ "$overview" -lt "$defines" ] ||
    fail "the zirvo.h page does not open with its overview"
  grep -q 'href="zirvo_8h.html#requests"' $html/group__devices.html || fail "\"Request.\" links nowhere"
  grep -q 'href="zirvo_8h.html#last_error"' $html/group__devices.html || fail "\"(stored)\" links nowhere"
  # The Debian packages' own documents stay out of a plain install.
  [ ! -e share/doc/libzirvo1 ] || fail "share/doc/libzirvo1 installed outside the packages"
  echo "installed tree complete"
  ;;

examples)
  stage=$1 src=$2 work=$3
  configure_and_build "$stage/share/doc/zirvo/examples" "$work/examples" -DCMAKE_PREFIX_PATH="$stage"
  "$src/examples/smoke.sh" "$stage/bin/velmorad" "$work/examples" can_loopback
  [ -x "$work/examples/can_loopback_cpp" ] || fail "the C++ example was not built"
  # Without a C++ compiler the C examples still build.
  CXX=/nonexistent/c++ configure_and_build "$stage/share/doc/zirvo/examples" "$work/examples-c" \
    -DCMAKE_PREFIX_PATH="$stage"
  [ -x "$work/examples-c/can_loopback" ] && [ ! -e "$work/examples-c/can_loopback_cpp" ] ||
    fail "C-only build of the examples"
  ;;

pkgconfig)
  stage=$1 src=$2 work=$3
  mkdir -p "$work"
  export PKG_CONFIG_PATH="$stage/$pcdir"
  [ "$(pkg-config --modversion zirvo)" = 1.6.11 ] || fail "pkg-config --modversion zirvo"
  # shellcheck disable=SC2046
  ${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/consumer_pc" \
    "$src/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs zirvo)
  with_velmorad "$stage/bin/velmorad" env LD_LIBRARY_PATH="$(pkg-config --variable=libdir zirvo)" "$work/consumer_pc"
  ;;

cmake)
  stage=$1 src=$2 work=$3
  configure_and_build "$src/tests/install/consumer" "$work/find_package" -DCMAKE_PREFIX_PATH="$stage"
  # The installed package's run path: the programs find libzirvo.so.1 without help.
  with_velmorad "$stage/bin/velmorad" "$work/find_package/consumer_c"
  with_velmorad "$stage/bin/velmorad" "$work/find_package/consumer_cxx"
  ;;

subdir)
  stage=$1 src=$2 work=$3 velmorad=$4
  configure_and_build "$src/tests/install/consumer" "$work/add_subdirectory" -DZIRVO_SOURCE_DIR="$src"
  with_velmorad "$velmorad" "$work/add_subdirectory/consumer_c"
  with_velmorad "$velmorad" "$work/add_subdirectory/consumer_cxx"
  ;;

unit)
  stage=$1
  unit="$stage/lib/systemd/user/velmorad.service"
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not installed: unit not verified"
    exit 77
  fi
  # A user manager's view needs a runtime directory; the man page the unit
  # names is looked up in the staged tree.
  runtime=$(mktemp -d)
  status=0
  out=$(XDG_RUNTIME_DIR=$runtime MANPATH="$stage/share/man:" systemd-analyze --user verify "$unit" 2>&1) || status=$?
  rm -rf "$runtime"
  [ $status -eq 0 ] || { echo "$out" >&2; fail "systemd-analyze verify"; }
  # verify also reports problems of the unit without failing on them.
  if echo "$out" | grep -i "velmorad.service"; then
    fail "systemd-analyze verify reported problems"
  fi
  echo "unit verified"
  ;;

docs)
  doxyfile=$1 work=$2
  rm -rf "$work"
  mkdir -p "$work"
  { cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $work"; echo "WARN_LOGFILE = $work/warnings.log"; } |
    (cd "$(dirname "$doxyfile")" && doxygen -) >"$work/doxygen.log" 2>&1 || { cat "$work/warnings.log" >&2; fail "doxygen"; }
  if [ -s "$work/warnings.log" ]; then
    cat "$work/warnings.log" >&2
    fail "doxygen warned"
  fi
  [ -e "$work/html/index.html" ] || fail "no html/index.html"
  echo "reference written without warnings"
  ;;

deb)
  build=$1 work=$2 python_package=${3:-}
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
  cd "$work"
  package() { # NAME: the one .deb of that package
    local f
    f=$(ls "$1"_*.deb 2>/dev/null) || fail "package $1 not built (have: $(ls ./*.deb | tr '\n' ' '))"
    [ "$(echo "$f" | wc -l)" -eq 1 ] || fail "several packages $1: $f"
    [ "$(dpkg-deb -f "$f" Package)" = "$1" ] || fail "$f: Package field"
    [ "$(dpkg-deb -f "$f" Version)" = 1.6.11 ] || fail "$f: Version field"
    echo "$f"
  }
  has() { # PACKAGE PATH...: the package holds each path
    local f=$1 listing; shift
    listing=$(dpkg-deb -c "$f" | awk '{print $6}')
    for p in "$@"; do
      echo "$listing" | grep -qx "./$p" || fail "$f lacks $p"
    done
  }
  lacks() { # PACKAGE REGEX: no path of the package matches
    if dpkg-deb -c "$1" | awk '{print $6}' | grep -E "$2"; then fail "$1 holds files matching $2"; fi
  }
  depends() { # PACKAGE REGEX: the Depends field matches
    dpkg-deb -f "$1" Depends | grep -qE "$2" || fail "$1: Depends '$(dpkg-deb -f "$1" Depends)' lacks $2"
  }

  lib=$(package libzirvo1)
  has "$lib" usr/lib/libzirvo.so.1.6.11 usr/lib/libzirvo.so.1
  lacks "$lib" 'usr/lib/libzirvo.so$|usr/include|usr/bin'
  depends "$lib" 'libc6 \(>= '
  depends "$lib" 'libstdc\+\+6 \(>= '
  [ "$(dpkg-deb -f "$lib" Section)" = libs ] || fail "$lib: Section"
  # dpkg-shlibdeps of a program linked against libzirvo.so.1 reads the
  # shlibs file; the loader's cache is renewed by the trigger, not by scripts.
  [ "$(dpkg-deb -I "$lib" shlibs)" = "libzirvo 1 libzirvo1 (>= 1.6.11)" ] ||
    fail "$lib: shlibs '$(dpkg-deb -I "$lib" shlibs 2>&1)'"
  [ "$(dpkg-deb -I "$lib" triggers)" = "activate-noawait ldconfig" ] || fail "$lib: no ldconfig trigger"
  for script in postinst postrm; do
    if dpkg-deb -I "$lib" "$script" >/dev/null 2>&1; then fail "$lib has a $script"; fi
  done
  # dpkg-shlibdeps on a program of the user's, packaged beside the library
  # package (unpacked where dpkg-shlibdeps looks for packages being built),
  # gives the dependency on libzirvo1 from that shlibs file.
  mkdir -p user/debian/app/usr/bin
  dpkg-deb -R "$lib" user/debian/libzirvo1
  dpkg-deb -x "$(package libzirvo-dev)" user/dev
  ${CC:-cc} -I user/dev/usr/include -o user/debian/app/usr/bin/app \
    "$(dirname "$0")/consumer/consumer.c" user/debian/libzirvo1/usr/lib/libzirvo.so.1
  printf 'Source: app\n\nPackage: app\nArchitecture: any\n' >user/debian/control
  shlibdeps=$(cd user && dpkg-shlibdeps -ldebian/libzirvo1/usr/lib -O debian/app/usr/bin/app 2>&1) ||
    fail "dpkg-shlibdeps: $shlibdeps"
  echo "$shlibdeps" | grep -q 'libzirvo1 (>= 1.6.11)' || fail "dpkg-shlibdeps of a user's program: $shlibdeps"

  dev=$(package libzirvo-dev)
  has "$dev" usr/include/zirvo.h usr/include/kalvento/bytearray.h usr/lib/libzirvo.so \
      usr/lib/cmake/zirvo/zirvoConfig.cmake usr/lib/cmake/zirvo/zirvoConfigVersion.cmake \
      usr/lib/cmake/zirvo/zirvoTargets.cmake "usr/$pcdir/zirvo.pc" \
      usr/share/doc/zirvo/examples/can_loopback.c usr/share/doc/zirvo/html/index.html
  lacks "$dev" 'libzirvo\.so\.1|usr/bin'
  depends "$dev" '(^|, )libzirvo1 \(= 1\.6\.11\)'

  tools=$(package zirvo-tools)
  has "$tools" usr/bin/zirvo usr/bin/velmorad usr/share/man/man1/zirvo.1.gz usr/share/man/man8/velmorad.8.gz \
      usr/share/man/man5/velmorad.conf.5.gz \
      usr/lib/systemd/user/velmorad.service
  lacks "$tools" 'usr/lib/libzirvo|usr/include'
  depends "$tools" '(^|, )libzirvo1 \(= 1\.6\.11\)'
  depends "$tools" 'libstdc\+\+6 \(>= '

  # The files that name paths name the packaged ones.
  mkdir -p x
  dpkg-deb -x "$tools" x
  dpkg-deb -x "$dev" x
  grep -qx 'ExecStart=/usr/bin/velmorad --pipe-dir %t/zirvo $VELMORAD_ARGS' x/usr/lib/systemd/user/velmorad.service ||
    fail "packaged unit: $(grep ExecStart x/usr/lib/systemd/user/velmorad.service)"
  grep -qx 'prefix=/usr' "x/usr/$pcdir/zirvo.pc" || fail "packaged zirvo.pc: wrong prefix"
  grep -q '"${_IMPORT_PREFIX}/include"' x/usr/lib/cmake/zirvo/zirvoTargets.cmake ||
    fail "packaged CMake package: include directory"

  if [ -n "$python_package" ]; then
    py=$(package python3-zirvo)
    [ "$(dpkg-deb -f "$py" Architecture)" = all ] || fail "$py: Architecture"
    depends "$py" '(^|, )python3(,|$| )'
    depends "$py" '(^|, )libzirvo1 \(= 1\.6\.11\)'
    [ "$(dpkg-deb -f "$py" Suggests)" = python3-can ] || fail "$py: Suggests"
    dpkg-deb -I "$py" postinst | grep -q py3compile || fail "$py: postinst does not byte-compile"
    dpkg-deb -I "$py" prerm | grep -q py3clean || fail "$py: prerm does not clean"
    has "$py" usr/lib/python3/dist-packages/zirvo/__init__.py
    lacks "$py" '\.pyc$|/tests/'
    dpkg-deb -x "$py" x
    grep -qx 'zirvo = zirvo.pycan:ZirvoBus' x/usr/lib/python3/dist-packages/zirvo-1.6.11.dist-info/entry_points.txt ||
      fail "$py: the python-can interface is not announced"
  fi
  for f in ./*.deb; do
    name=$(dpkg-deb -f "$f" Package)
    has "$f" "usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.gz"
    echo "== $f"; dpkg-deb -f "$f" Package Version Architecture Depends
  done
  ;;

readme)
  src=$1
  # The command of the Build section: from "sudo apt-get install" to the
  # first line that does not end in a backslash.
  readme=$(awk '/^    sudo apt-get install /{on=1} on{print; if ($0 !~ /\\$/) exit}' "$src/README.md" |
    tr -d '\\' | tr ' ' '\n' | grep -v -e '^$' -e '^sudo$' -e '^apt-get$' -e '^install$' | sort || true)
  listed=$(bash "$src/scripts/setup-common.sh" --list | sort)
  [ -n "$readme" ] || fail "README.md has no 'sudo apt-get install' line in its Build section"
  if [ "$readme" != "$listed" ]; then
    { diff <(echo "$listed") <(echo "$readme") || true; } | sed -n 's/^< /  README lacks: /p; s/^> /  not in ZIRVO_PACKAGES: /p' >&2
    fail "README.md's build packages differ from ZIRVO_PACKAGES of scripts/setup-common.sh"
  fi
  echo "README names the $(echo "$listed" | wc -l) build packages"
  ;;

lintian)
  debs=$1
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup-common.sh installs it)"
  # Errors and warnings only; informational tags and overrides do not count
  # (the packages carry no overrides).
  out=$(lintian --fail-on error,warning "$debs"/*.deb 2>&1) ||
    { echo "$out" >&2; fail "lintian found errors or warnings"; }
  echo "$out"
  echo "lintian: no error, no warning"
  ;;

purge)
  # dpkg's own tools on a scratch root: the packages are installed, their
  # maintainer scripts run (outside a chroot, on the root that DPKG_ROOT
  # names), then all are purged at once, as `apt purge` does.
  debs=$1 work=$2
  if [ "$(id -u)" -ne 0 ]; then
    echo "dpkg installs packages (file owners included) only as root: not checked"
    exit 77
  fi
  rm -rf "$work"
  root="$work/root"
  admin="$root/var/lib/dpkg"
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/status"
  dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
  dpkg_root -i "$debs"/*.deb >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i"; }
  installed=$(dpkg-query --admindir="$admin" -W -f '${Package} ${Status}\n' | grep -c " install ok installed" || true)
  [ "$installed" -eq "$(ls "$debs"/*.deb | wc -l)" ] || fail "not every package installed: $installed"
  pydir="$root/usr/lib/python3/dist-packages/zirvo"
  if [ -d "$pydir" ]; then
    ls "$pydir"/__pycache__/*.pyc >/dev/null 2>&1 || fail "python3-zirvo was not byte-compiled on install"
  fi
  packages=$(dpkg-query --admindir="$admin" -W -f '${Package} ')
  # shellcheck disable=SC2086
  dpkg_root --purge $packages >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
  left=$(dpkg-query --admindir="$admin" -W -f '${Package} ${Status}\n' 2>/dev/null | grep -v " not-installed$" || true)
  [ -z "$left" ] || fail "packages left: $left"
  rest=$(cd "$root" && find . -mindepth 1 -path ./var/lib/dpkg -prune -o -print | grep -vx '\./var\|\./var/lib' || true)
  [ -z "$rest" ] || fail "left behind after purge: $(echo "$rest" | head -20 | tr '\n' ' ')"
  echo "installed and purged $(echo "$packages" | wc -w) packages; nothing left behind"
  ;;

*)
  echo "unknown mode: $mode" >&2
  exit 2
  ;;
esac
