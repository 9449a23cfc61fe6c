"""The clocks quorvel times tests, fixtures and time limits on.

Code under test replaces the time module's clocks, and a time-freezing library goes further:
while a clock is frozen, every name of every loaded module that holds the real
``time.perf_counter`` (or ``monotonic``, ``time``) is bound to its fake. A clock kept at module
level, however early it was taken, would then read the frozen moment: a fixture that freezes the
clock would show a set-up of centuries and a negative teardown, and a test would run past its
time limit (or have run past it) by the fake's say. The real clocks are therefore kept here as
attributes of an object, which such a sweep of module names does not reach, taken as quorvel's
modules load, before any test runs.
"""

from __future__ import annotations

import time


class _RealClocks:
    __slots__ = ("perf_counter", "monotonic")

    def __init__(self) -> None:
        self.perf_counter = time.perf_counter
        self.monotonic = time.monotonic


REAL = _RealClocks()
