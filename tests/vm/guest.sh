#!/bin/bash
# The VM target's checks, run inside the guest by boot.sh: the service's
# SocketCanVcan tests, then the pytest checks of this folder. The exit
# status is non-zero when any failed.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
status=0
echo "=== SocketCanVcan"
"${VMTEST_SERVICE_TESTS:?}" --gtest_filter='SocketCanVcan.*' --gtest_brief=1 || status=1
echo "=== checks against the kernel's CAN"
/usr/bin/python3 -m pytest -p no:cacheprovider -q -rsx "$here" "$@" || status=1
exit $status
