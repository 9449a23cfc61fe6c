"""What a worker's test thread waited for a processor, taken from the test's duration."""

from __future__ import annotations

import os

from ._clocks import REAL


class CpuWait:
    """Nanoseconds the calling thread has so far spent ready to run but waiting for a processor
    (the scheduler's run delay); 0 throughout where the system does not tell.

    Reading it costs more than a fast test takes, so it is read only where it can matter: a test
    shorter than ``FRESH_SECS`` is timed by the clock alone (whatever it waited is shorter
    still), and a reading younger than that serves as the start of the next test."""

    FRESH_SECS = 0.0005

    def __init__(self) -> None:
        try:
            # Opened from the thread that runs the tests: the file stays that thread's.
            self._fd: int | None = os.open("/proc/thread-self/schedstat", os.O_RDONLY)
        except OSError:
            self._fd = None
        self._read_at = float("-inf")
        self._last = 0

    def ns(self) -> int:
        """The wait so far, read now."""
        if self._fd is None:
            return 0
        try:
            # "<on cpu> <waiting> <timeslices>", all in nanoseconds but the last.
            waited = int(os.pread(self._fd, 96, 0).split()[1])
        except (OSError, ValueError, IndexError):
            self._fd = None
            return 0
        self._read_at, self._last = REAL.perf_counter(), waited
        return waited

    def start(self) -> int:
        """The wait so far, for a test that starts now: the last reading while it is fresh."""
        if REAL.perf_counter() - self._read_at < self.FRESH_SECS:
            return self._last
        return self.ns()

    def own_ms(self, wall_secs: float, waited_before: int) -> float:
        """Milliseconds of `wall_secs` less the wait since `waited_before`. A wait that does not
        fit in the interval (the descriptor was closed or replaced by the test) is none."""
        if wall_secs < self.FRESH_SECS:
            return wall_secs * 1e3
        wall_ns = wall_secs * 1e9
        waited = self.ns() - waited_before
        if not 0 <= waited <= wall_ns:
            waited = 0
        return (wall_ns - waited) / 1e6

