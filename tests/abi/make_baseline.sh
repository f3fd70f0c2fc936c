#!/bin/sh
# Writes the ABI baseline of libzirvo.so.1 (libzirvo-1.6.11.abi beside this
# script): abidw of the library as first released as 1.6.11, rebuilt from
# commit 53ec6c9 in a temporary worktree. Run from anywhere in the checkout;
# needs abigail-tools, cmake, ninja and a C++ compiler.
set -eu
commit=53ec6c9
here=$(cd "$(dirname "$0")" && pwd)
root=$(git -C "$here" rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'git -C "$root" worktree remove --force "$work/src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
git -C "$root" worktree add --detach "$work/src" "$commit" >/dev/null
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZIRVO_BUILD_TESTS=OFF -DZIRVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" --target zirvo >/dev/null
abidw --no-corpus-path --no-show-locs --no-comp-dir-path --type-id-style hash \
      "$work/build/sources/libzirvo.so.1.6.11" > "$here/libzirvo-1.6.11.abi"
echo "wrote $here/libzirvo-1.6.11.abi"
