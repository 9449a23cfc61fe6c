"""Ending a process that tests ran in, whatever they left running.

The interpreter's own exit waits for every non-daemon thread, and multiprocessing's exit handler
for every non-daemon child process, so one that a test started and never stopped would keep the
run from ending after its summary, or a worker from ending after its last task.
"""

from __future__ import annotations

import sys

# Kept from the start: a test that removes it from sys.modules must not leave os._exit guarded.
from . import _os_exit

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable


# The names of what tests left running in the run's workers, as each worker told the run at its
# end: the run warns of them with its own, in one line after its summary.
_in_workers: tuple[list[str], list[str]] = ([], [])


def note_worker_leftovers(threads: list[str], children: list[str]) -> None:
    """Called by the core for a worker whose tests left threads or child processes running."""
    _in_workers[0].extend(threads)
    _in_workers[1].extend(children)


class _Named:
    def __init__(self, name: str) -> None:
        self.name = name


class Leftovers:
    """The non-daemon threads (other than the main thread) and multiprocessing children that
    are still running; in the run's process, also those the workers' tests left."""

    def __init__(self) -> None:
        self.threads: list[Any] = []
        self.children: list[Any] = []
        # Only warned of: waiting is the worker's own, which did not.
        self.in_workers = [_Named(n) for n in _in_workers[0]], [_Named(n) for n in _in_workers[1]]
        threading = sys.modules.get("threading")
        if threading is not None:  # else nobody started a Python thread
            main = threading.main_thread()
            self.threads = [t for t in threading.enumerate()
                            if t is not main and not t.daemon and t.is_alive()]
        multiprocessing = sys.modules.get("multiprocessing")
        if multiprocessing is not None:
            try:
                self.children = [p for p in multiprocessing.active_children() if not p.daemon]
            except Exception:  # noqa: BLE001 - a broken child list is no reason to stay
                self.children = []

    def __bool__(self) -> bool:
        return bool(self.threads or self.children)

    def any_to_warn_of(self) -> bool:
        return bool(self or self.in_workers[0] or self.in_workers[1])

    def warning(self) -> str:
        threads = [*self.threads, *self.in_workers[0]]
        children = [*self.children, *self.in_workers[1]]
        kinds = []
        if threads:
            kinds.append(f"{len(threads)} thread{'s' if len(threads) != 1 else ''}")
        if children:
            kinds.append(f"{len(children)} child process{'es' if len(children) != 1 else ''}")
        names = ", ".join(x.name for x in [*threads, *children])
        return f"{' and '.join(kinds)} started by tests still running at exit, not waited for: {names}"

    def leave(self, code: int, *streams: Any, warn: Callable[[str], None] | None = None) -> None:
        """Run the exit handlers (unless multiprocessing's would wait for a child), flush the
        standard streams and ``streams``, and end the process without waiting for the rest.
        A handler that calls ``os._exit`` ends the process at once, with ``code`` all the same
        in the runner's process (``warn`` tells when the handler asked for another)."""
        if not self.children:
            import atexit

            def handler_exit(status: Any) -> None:
                if warn is not None and status != code:
                    warn(f"an exit handler called os._exit({status!r}) as the run ended; "
                         f"the run's exit code {code} stands")
                end_now(code, *streams)

            _os_exit.at_end(handler_exit)
            atexit._run_exitfuncs()
        end_now(code, *streams)


def end_now(code: int, *streams: Any) -> None:
    """Flush the standard streams and ``streams``, then end the process with ``code`` without
    waiting for anything else, whatever a test made of ``os._exit``."""
    for stream in (sys.stdout, sys.stderr, *streams):
        try:
            if stream is not None:
                stream.flush()
        except BaseException:  # noqa: BLE001 - nothing may keep the process alive now
            pass
    _os_exit.end(code)
