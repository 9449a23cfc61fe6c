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
        """Run the exit handlers (``run_exit_handlers``), flush the standard streams and
        ``streams``, and end the process without waiting for the rest. A handler that calls
        ``os._exit`` ends the process at once, with ``code`` all the same in the runner's process
        (``warn`` tells when the handler asked for another)."""
        run_exit_handlers(code, *streams, warn=warn)
        end_now(code, *streams)


# How long multiprocessing's exit handler waits, in all, for the non-daemon children still
# running: long enough for one that an earlier handler told to stop to end, while one that nobody
# stops does not hold the process for good (it is named in the warning instead).
CHILDREN_PATIENCE_SECS = 5.0


def run_exit_handlers(code: int, *streams: Any, warn: Callable[[str], None] | None = None) -> None:
    """Runs the exit handlers as the interpreter runs them at its end, whatever tests left
    running: first those registered with threading (concurrent.futures shuts its executors down
    there, a module-level process pool's workers included), then atexit's, the latest first
    (multiprocessing's among them, which ends the daemon children and waits for the others).
    Two things differ: the non-daemon threads are not waited for, and multiprocessing waits for
    its non-daemon children at most ``CHILDREN_PATIENCE_SECS`` in all. A handler that raises is
    reported and the next one runs; one that hangs hangs the process, as it would plain Python.
    Runs them once."""
    global _ran
    if _ran:
        return
    _ran = True

    def handler_exit(status: Any) -> None:
        if warn is not None and status != code:
            warn(f"an exit handler called os._exit({status!r}) as the run ended; "
                 f"the run's exit code {code} stands")
        end_now(code, *streams)

    _os_exit.at_end(handler_exit)
    threading = sys.modules.get("threading")
    if threading is not None:
        calls = getattr(threading, "_threading_atexits", None)
        try:
            threading._SHUTTING_DOWN = True  # type: ignore[attr-defined]  # registering is over, as at the end
        except Exception:  # noqa: BLE001 - a replaced module: its handlers are its own
            pass
        for call in reversed(list(calls) if isinstance(calls, list) else ()):
            try:
                call()
            except BaseException:  # noqa: BLE001 - reported as the interpreter reports it
                _report_failed(call)
    _bound_children_joins()
    import atexit

    atexit._run_exitfuncs()


# Whether the exit handlers ran already in this process.
_ran = False


def name_handler_still_running(at: float, say: Callable[[str], None]) -> None:
    """From another thread, at ``at`` on the monotonic clock: when ``run_exit_handlers`` is
    still running a handler then, ``say`` a warning naming it (the process is about to be
    killed in it)."""
    import _thread
    import time

    clock, sleep = time.monotonic, time.sleep
    main = _thread.get_ident()

    def watch() -> None:
        sleep(max(0.0, at - clock()))
        frame = sys._current_frames().get(main)
        handler = None
        while frame is not None:
            if frame.f_back is not None and frame.f_back.f_code is run_exit_handlers.__code__:
                handler = frame
                break
            frame = frame.f_back
        if handler is None:
            return
        code = handler.f_code
        say(f"exit handler {code.co_qualname} ({code.co_filename}:{code.co_firstlineno}) still running as the "
            f"worker stops: the run kills the worker, and the processes its tests started, in it")

    _thread.start_new_thread(watch, ())


def _report_failed(call: Any) -> None:
    import traceback

    try:
        print(f"Exception ignored in exit handler {call!r}:", file=sys.stderr)
        traceback.print_exc()
    except BaseException:  # noqa: BLE001 - nothing may keep the process alive now
        pass


def _bound_children_joins() -> None:
    """Gives each non-daemon multiprocessing child still running a join that waits no later than
    ``CHILDREN_PATIENCE_SECS`` after the first such join began."""
    multiprocessing = sys.modules.get("multiprocessing")
    if multiprocessing is None:
        return
    try:
        children = [p for p in multiprocessing.active_children() if not p.daemon]
    except Exception:  # noqa: BLE001 - a broken child list is no reason to stay
        return
    import time

    clock = time.monotonic  # taken now: a test may have replaced time.monotonic since
    deadline: list[float] = []

    def bounded(join: Any) -> Any:
        def join_bounded(timeout: float | None = None) -> Any:
            if not deadline:
                deadline.append(clock() + CHILDREN_PATIENCE_SECS)
            left = max(0.0, deadline[0] - clock())
            return join(left if timeout is None else min(timeout, left))
        return join_bounded

    for child in children:
        try:
            child.join = bounded(child.join)
        except Exception:  # noqa: BLE001 - a child of another kind: joined as it joins
            pass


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
