"""Who uses a bus through the python-can interface, across processes.

The service does not count the programs on a bus: activation is one switch
that any of them may turn. So the programs that use a bus through the
python-can interface count themselves, with files in the service's pipe
directory (".python-can/PRODUCT_SERIAL_BUS.*"):

- `.users`: every process using the bus holds a shared lock on it
  (flock), dropped by the kernel when the process ends however it ends;
- `.activated`: present while a python-can user activated the bus; it
  holds "filters" while that user's filters are in the device's acceptance
  filters;
- `.lock`: held exclusively for the moment a process decides (joining,
  activating, leaving, deactivating), so that two processes never decide at
  once.

A process alone on the bus (no other shared lock) that leaves it
deactivates it when a python-can user activated it. A bus that was active
before any python-can user came (set up by another program) is never
deactivated here.
"""

import contextlib
import fcntl
import os
import re

from .devices import pipe_directory

FOLDER = ".python-can"


class BusUsers:
    """This process's membership among the python-can users of one bus.

    Without a writable pipe directory, membership cannot be shown to other
    processes: `available` is False, and callers must then not deactivate
    (they cannot be sure no other program uses the bus)."""

    def __init__(self, product, serial, bus):
        name = re.sub(r"[^A-Za-z0-9.-]", "_", f"{product}_{serial}_{bus}")
        self._base = os.path.join(pipe_directory(), FOLDER, name)
        self._users = None
        self._depth = 0
        self.error = None

    @property
    def available(self):
        return self._users is not None

    @contextlib.contextmanager
    def deciding(self):
        """Holds the bus's decision lock (when the folder can be made).
        Re-entrant; the caller holds the package's lock of the bus uses, so
        one thread at a time of this process comes here."""
        if self._depth:
            self._depth += 1
            try:
                yield
            finally:
                self._depth -= 1
            return
        fd = None
        try:
            os.makedirs(os.path.dirname(self._base), mode=0o700, exist_ok=True)
            fd = os.open(self._base + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError as error:
            if fd is not None:
                os.close(fd)
                fd = None
            self.error = error
        self._depth = 1
        try:
            yield
        finally:
            self._depth = 0
            if fd is not None:
                os.close(fd)  # drops the lock

    def join(self):
        """Shows this process as a user (inside deciding())."""
        if self._users is not None:
            return
        try:
            fd = os.open(self._base + ".users", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        except OSError as error:
            self.error = error
            return
        fcntl.flock(fd, fcntl.LOCK_SH)
        self._users = fd

    def leave(self):
        """Stops showing this process as a user (inside deciding())."""
        fd, self._users = self._users, None
        if fd is not None:
            os.close(fd)

    def others(self):
        """Whether another process uses the bus (inside deciding()). True
        when that cannot be told."""
        if self._users is None:
            return True
        # Turning our shared lock into an exclusive one succeeds only while
        # no other process holds one; then it is shared again.
        try:
            fcntl.flock(self._users, fcntl.LOCK_EX | fcntl.LOCK_NB)
            alone = True
        except BlockingIOError:
            alone = False
        fcntl.flock(self._users, fcntl.LOCK_SH)
        return not alone

    # The activation mark --------------------------------------------------

    def activation(self):
        """None (no python-can user activated the bus), "" (one did), or
        "filters" (and its filters are in the device)."""
        try:
            with open(self._base + ".activated", encoding="ascii") as mark:
                return mark.read().strip()
        except (OSError, ValueError):
            return None

    def mark_activated(self, filters=False):
        try:
            with open(self._base + ".activated", "w", encoding="ascii") as mark:
                mark.write("filters" if filters else "")
        except OSError as error:
            self.error = error

    def clear_activated(self):
        with contextlib.suppress(OSError):
            os.unlink(self._base + ".activated")
