"""The worker's heartbeat: a trace line now and then while a test runs long."""

from __future__ import annotations

import _thread
import os
import time

from ._clocks import REAL
from ._flush import flush_printed
from ._protocol import LIMIT_GRACE_SECS, SILENCE_LIMIT_SECS, WATCHDOG_ENV

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable

    from ._wire import Channel

# The heartbeat's own sleep, taken before any test runs: tests replace time.sleep (to skip the
# waits of the code they test), and a sleep that returns at once would make this thread spin
# against the test for the interpreter lock. Its clock is the real one (see _clocks), which a
# test that freezes the clocks does not reach.
_sleep = time.sleep

# A trace line now and then while a long test runs tells the log that it still runs. It does
# not hold off the core's watchdog, which ends a test that outlasts the limit anyway.
HEARTBEAT_SECS = 10.0
# Past its time limit plus this grace a test that ignores the limit (stuck in C code) gets no
# more heartbeats, and what must outlive the worker is saved: well within the grace the core
# gives it before it kills the worker.
HEARTBEAT_GRACE_SECS = LIMIT_GRACE_SECS / 3


def silence_secs() -> float:
    """How long the core lets a worker without a time limit stay silent before it kills it."""
    value = os.environ.get(WATCHDOG_ENV, "")
    if value.isascii() and value.isdigit() and int(value) > 0:
        return float(int(value))
    return float(SILENCE_LIMIT_SECS)


def heartbeat_secs() -> float:
    """The heartbeat interval: a few beats fit within a shortened watchdog."""
    return min(HEARTBEAT_SECS, silence_secs() / 4)


class Heartbeat:
    """Background thread that sends a trace line while a test runs long.

    The test loop only swaps the slot naming the running test; the thread looks at it on its
    own clock, a few times an interval. Waking it for every test would cost a thread switch (and
    a hand-over of the interpreter lock) per test, more than a fast test itself takes."""

    def __init__(self, channel: Channel, interval: float | None = None, module: str = __name__) -> None:
        self._channel = channel
        # Called once, on this thread, for a test (or a teardown) that runs so far past its limit
        # that the core is about to kill the worker: what must outlive the process is saved.
        self.overdue: Callable[[], Any] | None = None
        self._silence = silence_secs()
        # The module the trace lines name: the worker's, which sends them.
        self._module = module
        self._interval = heartbeat_secs() if interval is None else interval
        # (node id, start on the monotonic clock, time limit, whether it beats) of the running
        # test, or None. One attribute, replaced whole, so the thread never sees half of an update.
        self._current: tuple[str, float, float | None, bool] | None = None
        # A thread of the interpreter's, not one of threading's: tests that check for threads left
        # running (threading.enumerate, active_count) see theirs alone, as in a serial run.
        _thread.start_new_thread(self._loop, ())

    def begin(self, node_id: str, limit: float | None, beats: bool = True) -> None:
        """Watches ``node_id`` from now. Without ``beats`` no line is sent for it, only
        ``overdue`` called: after a group's results, any line the core reads keeps the worker
        alive, and a teardown that hangs must not be kept alive that way."""
        self._current = (node_id, REAL.monotonic(), limit, beats)

    def end(self) -> None:
        self._current = None

    def _loop(self) -> None:
        # Looking twice an interval puts the first beat between one and one and a half
        # intervals into a test, and the later ones an interval apart.
        tick = self._interval / 2
        seen: tuple[str, float, float | None, bool] | None = None
        overdue_seen: tuple[str, float, float | None, bool] | None = None
        last_beat = 0.0
        while True:
            _sleep(tick)
            current = self._current
            if current is None:
                continue
            # What a long test printed leaves Python's buffer within a tick, as on a terminal:
            # the core ends a worker whose test outlasts its watchdog, and the output of the
            # test that stuck, the one most wanted, would go with it.
            flush_printed()
            node_id, start, limit, beats = current
            if current is not seen:
                seen, last_beat = current, start
            now = REAL.monotonic()
            elapsed = now - start
            # The core gives up a worker its grace past the limit, or once it has been silent
            # for the watchdog without one: well before that, while the process still can.
            if (current is not overdue_seen and self.overdue is not None
                    and elapsed > (limit + HEARTBEAT_GRACE_SECS if limit is not None else self._silence / 2)):
                overdue_seen = current
                try:
                    self.overdue()
                except Exception:  # noqa: BLE001 - the worker's end loses what this could not save
                    pass
            if not beats or now - last_beat < self._interval:
                continue
            if limit is not None and elapsed > limit + HEARTBEAT_GRACE_SECS:
                continue
            last_beat = now
            try:
                self._channel.trace("debug", self._module, f"test still running after {elapsed:.0f}s: {node_id}")
            except (OSError, ValueError):
                return

