"""Calling a test: the debugger context, the per-test time limit and sync or async calls."""

from __future__ import annotations

import _signal  # type: ignore[import-not-found]  # what signal wraps: a builtin, which no narrowed sys.path can hide, without enum
import contextlib
import os
import threading
import time

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable, Iterator

from . import _introspect as introspect
from ._assertion import short_repr
from ._protocol import LIMIT_GRACE_SECS

DEBUG_MODES = ("post-mortem", "always")


class DebugContext:
    """How ``quorvel debug`` wants tests run, and how failures are shown.

    ``mode`` is None outside ``debug``, "post-mortem" to start the debugger on a failure, or
    "always" to start it before every test. ``show_locals`` adds each frame's local variables to
    a failure; ``show_internals`` keeps the frames of quorvel itself in tracebacks.
    """

    __slots__ = ("mode", "show_locals", "show_internals")

    def __init__(self, mode: str | None = None, show_locals: bool = False,
                 show_internals: bool = False) -> None:
        if mode is not None and mode not in DEBUG_MODES:
            raise ValueError(f"debug mode must be one of {', '.join(DEBUG_MODES)}, got {mode!r}")
        self.mode = mode
        self.show_locals = bool(show_locals)
        self.show_internals = bool(show_internals)

    def post_mortem(self, exc: BaseException) -> None:
        if self.mode is not None and exc.__traceback__ is not None:
            import pdb

            pdb.post_mortem(exc.__traceback__)


class DebuggerQuit(KeyboardInterrupt):
    """The user quit the debugger (``q`` or end of input): the run stops as after Ctrl+C, and the
    test being debugged gets no outcome."""


def _debugger() -> Any:
    import pdb

    class Debugger(pdb.Pdb):
        # pdb swallows its own quit request in runcall(); remember it, so that quitting ends the
        # run instead of letting the test pass.
        quit_requested = False

        def set_quit(self) -> None:
            self.quit_requested = True
            super().set_quit()

    return Debugger()


# The clock a test's time is read on, taken before any test runs: a test or a fixture that
# replaces time.perf_counter (a time-freezing library does) must not make a quick test look slow,
# nor a slow one quick.
_clock = time.perf_counter

# Far beyond any test, and well inside what the interval timer accepts.
LONGEST_LIMIT_SECS = 100 * 365 * 24 * 3600


class TestTimeout(BaseException):
    """Raised into a test that ran past its time limit. A BaseException, so that the test's own
    ``except Exception`` blocks do not swallow it."""

    __test__ = False

    def __init__(self, seconds: float) -> None:
        super().__init__(seconds)
        self.seconds = seconds


# How long the code still running after a time-out (the rest of the test, then its teardowns) gets
# before TestTimeout is raised into it again: the limit once more, but never so long that the
# guard behind the limit, which allows LIMIT_GRACE_SECS past it, ends the run while the limit
# could still stop the code.
AGAIN_AFTER_SECS = LIMIT_GRACE_SECS / 3

# The runner's own code, where TestTimeout waits to be raised: raised there, it would cut short the
# bookkeeping between a test's phases (a teardown loop, putting warnings back) rather than the
# test. Set on first use.
_OWN_DIR: list[str] = []

# How soon a TestTimeout that found the runner's own code running is tried again.
_RETRY_SECS = 0.005


class Deadline:
    """The time limit of one test, from the set-up of its fixtures to the end of their teardown.

    Once ``start``ed, TestTimeout is raised into whatever Python code of the test or its fixtures
    runs when the limit is reached, and again every ``min(limit, AGAIN_AFTER_SECS)`` seconds while
    the test (or a teardown after it) still runs. This works on the main thread through SIGALRM,
    which reaches sync code and the event loop of async code alike; elsewhere nothing is raised.
    Whatever the test did with the exception, ``expired`` tells afterwards whether it ran past
    its limit.
    """

    __slots__ = ("seconds", "fired", "_began", "_previous", "_signal")

    def __init__(self, seconds: float) -> None:
        # The timer takes at most what the platform's time type holds; a limit beyond a century
        # behaves as one.
        self.seconds = min(seconds, LONGEST_LIMIT_SECS)
        self.fired = False
        self._began = 0.0
        self._previous: Any = None
        self._signal: Any = None

    def start(self) -> None:
        self._began = _clock()
        signal = _signal
        if (not hasattr(signal, "setitimer")
                or threading.current_thread() is not threading.main_thread()):
            return
        if not _OWN_DIR:
            _OWN_DIR.append(os.path.dirname(__file__) + os.sep)
        self._previous = signal.signal(signal.SIGALRM, self._on_alarm)
        self._signal = signal
        signal.setitimer(signal.ITIMER_REAL, float(self.seconds))

    def stop(self) -> None:
        signal, self._signal = self._signal, None
        if signal is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, self._previous)
            self._previous = None

    @property
    def expired(self) -> bool:
        return self.fired or _clock() - self._began >= self.seconds

    def _on_alarm(self, signum: int, frame: Any) -> None:
        self.fired = True
        signal = self._signal
        if signal is None:  # stopped while the signal was on its way
            return
        if frame is not None and frame.f_code.co_filename.startswith(_OWN_DIR[0]):
            signal.setitimer(signal.ITIMER_REAL, _RETRY_SECS)
            return
        signal.setitimer(signal.ITIMER_REAL, min(self.seconds, AGAIN_AFTER_SECS))
        raise TestTimeout(self.seconds)


@contextlib.contextmanager
def time_limit(seconds: float | None) -> Iterator[Deadline | None]:
    """The block under a ``Deadline`` of ``seconds``, which it gets; none without a limit."""
    if not seconds or seconds <= 0:
        yield None
        return
    deadline = Deadline(seconds)
    deadline.start()
    try:
        yield deadline
    finally:
        deadline.stop()


def call_test(func: Callable, cls: type | None, kwargs: dict[str, Any], backend: Any,
              debug: DebugContext, is_async: bool | None = None) -> Any:
    """Call one test function (a method on a fresh instance of its class) and give back what
    the call returned (for an async test, what it returned when awaited). ``is_async`` says
    whether ``func`` is a coroutine function, when the caller knows it already."""
    fn = func.__get__(cls(), cls) if cls is not None else func
    if introspect.iscoroutinefunction(func) if is_async is None else is_async:
        coro = fn(**kwargs)
        if debug.mode != "always":
            return backend.run(coro)
        import bdb

        try:
            return backend.run(_break_first(coro))
        except bdb.BdbQuit:
            raise DebuggerQuit() from None
    if debug.mode == "always":
        debugger = _debugger()
        result = debugger.runcall(fn, **kwargs)
        if debugger.quit_requested:
            raise DebuggerQuit()
    else:
        result = fn(**kwargs)
    if result is not None:
        check_result(result)
    return result


def check_result(result: Any) -> None:
    """Fail a test whose call gave back a value that means its body never ran."""
    if introspect.iscoroutine(result):
        result.close()
        raise TypeError("the test returned a coroutine; declare it with async def")
    if introspect.isgenerator(result):
        # Its body never ran; passing it would hide every assert in it.
        raise TypeError("the test is a generator function; a test must not yield")
    if introspect.isasyncgen(result):
        raise TypeError("the test is an async generator function: its body never runs; "
                        "a test must not yield")


def returned_text(result: Any) -> str:
    """The warning for a test that returned a value other than None: most often an assert
    written as ``return``, whose false value would pass unseen."""
    return f"test returned {short_repr(result)} (not None): was an `assert` meant?"


async def _break_first(coro: Any) -> Any:
    _debugger().set_trace()
    return await coro  # step into the test from here
