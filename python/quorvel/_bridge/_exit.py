"""Ending a process that tests ran in, whatever threads they left behind.

The interpreter's own exit waits for every non-daemon thread, so one thread a test started and
never stopped would keep the run from ending after its summary, or a worker from ending after
its last task.
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any


def stray_threads() -> list[Any]:
    """Non-daemon threads other than the main thread that are still running."""
    threading = sys.modules.get("threading")
    if threading is None:  # nobody started a Python thread
        return []
    main = threading.main_thread()
    return [t for t in threading.enumerate() if t is not main and not t.daemon and t.is_alive()]


def stray_threads_warning(threads: list[Any]) -> str:
    names = ", ".join(t.name for t in threads)
    count = f"{len(threads)} thread{'s' if len(threads) != 1 else ''}"
    return f"{count} started by tests still running at exit, not waited for: {names}"


def leave(code: int, *streams: Any) -> None:
    """Run the exit handlers, flush the standard streams and ``streams``, and end the process
    without waiting for other threads."""
    import atexit

    try:
        atexit._run_exitfuncs()
    except BaseException:  # noqa: BLE001 - a failing handler must not keep the process alive
        pass
    for stream in (sys.stdout, sys.stderr, *streams):
        try:
            if stream is not None:
                stream.flush()
        except BaseException:  # noqa: BLE001
            pass
    os._exit(code)
