"""The worker's heartbeat: a trace line now and then while a test runs long."""

from __future__ import annotations

import os
import threading
import time

from ._flush import flush_printed
from ._protocol import WATCHDOG_ENV

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use this: typing costs every run's start-up
    from ._wire import Channel

# A trace line now and then while a long test runs tells the log that it still runs. It does
# not hold off the core's watchdog, which ends a test that outlasts the limit anyway.
HEARTBEAT_SECS = 10.0
# Past its time limit plus this grace a test that ignores the limit (stuck in C code) gets no
# more heartbeats.
HEARTBEAT_GRACE_SECS = 10.0


def heartbeat_secs() -> float:
    """The heartbeat interval: a few beats fit within a shortened watchdog."""
    value = os.environ.get(WATCHDOG_ENV, "")
    if value.isascii() and value.isdigit() and int(value) > 0:
        return min(HEARTBEAT_SECS, int(value) / 4)
    return HEARTBEAT_SECS


class Heartbeat:
    """Background thread that sends a trace line while a test runs long.

    The test loop only swaps the slot naming the running test; the thread looks at it on its
    own clock, a few times an interval. Waking it for every test would cost a thread switch (and
    a hand-over of the interpreter lock) per test, more than a fast test itself takes."""

    def __init__(self, channel: Channel, interval: float | None = None, module: str = __name__) -> None:
        self._channel = channel
        # The module the trace lines name: the worker's, which sends them.
        self._module = module
        self._interval = heartbeat_secs() if interval is None else interval
        # (node id, start on the monotonic clock, time limit) of the running test, or None.
        # One attribute, replaced whole, so the thread never sees half of an update.
        self._current: tuple[str, float, float | None] | None = None
        thread = threading.Thread(target=self._loop, name="quorvel-heartbeat", daemon=True)
        thread.start()

    def begin(self, node_id: str, limit: float | None) -> None:
        self._current = (node_id, time.monotonic(), limit)

    def end(self) -> None:
        self._current = None

    def _loop(self) -> None:
        # Looking twice an interval puts the first beat between one and one and a half
        # intervals into a test, and the later ones an interval apart.
        tick = self._interval / 2
        seen: tuple[str, float, float | None] | None = None
        last_beat = 0.0
        while True:
            time.sleep(tick)
            current = self._current
            if current is None:
                continue
            # What a long test printed leaves Python's buffer within a tick, as on a terminal:
            # the core ends a worker whose test outlasts its watchdog, and the output of the
            # test that stuck, the one most wanted, would go with it.
            flush_printed()
            node_id, start, limit = current
            if current is not seen:
                seen, last_beat = current, start
            now = time.monotonic()
            if now - last_beat < self._interval:
                continue
            elapsed = now - start
            if limit is not None and elapsed > limit + HEARTBEAT_GRACE_SECS:
                continue
            last_beat = now
            try:
                self._channel.trace("debug", self._module, f"test still running after {elapsed:.0f}s: {node_id}")
            except (OSError, ValueError):
                return

