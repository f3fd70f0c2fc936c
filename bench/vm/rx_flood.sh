#!/usr/bin/env bash
# rx_flood.sh BUILD_DIR [FRAMES [ROUNDS]] -- the receive-flood benchmark in the
# VM of tests/vm (same image, one boot): `cangen vcan0 -g 0 -I i -L 8 -D i`
# read side by side, alternating, by python-can's socketcan interface and
# python-can's zirvo interface (frames/s, CPU per 100k frames), and by
# `candump > /dev/null` and `zirvo dump > /dev/null` (CPU per 100k frames of
# the tool, plus velmorad for zirvo). Prints each round and the medians with
# the ratios. Needs a release build (its velmorad, tool and Python package
# installed into the build tree by `ctest -R python_install`). RX_FLOOD_VELMORAD
# runs another velmorad (a baseline build) with the same tool and package.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: rx_flood.sh BUILD_DIR [FRAMES [ROUNDS]]}" && pwd)
export VELMORAD=${RX_FLOOD_VELMORAD:-$build/service/velmorad} ZIRVO_TOOL=$build/tools/zirvo ZIRVO_LIBRARY_DIR=$build/sources
export PYTHONPATH=$build/python/site PYTHONDONTWRITEBYTECODE=1
export VMTEST_TIMEOUT=${VMTEST_TIMEOUT:-900}
exec "$root/tests/vm/boot.sh" "$build/tests/vm/cache" "$here/rx_flood_guest.py" "${2:-50000}" "${3:-2}"
