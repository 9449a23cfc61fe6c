"""Calling a test: the debugger context, the per-test time limit and sync or async calls."""

from __future__ import annotations

import _signal  # type: ignore[import-not-found]  # what signal wraps: a builtin, which no narrowed sys.path can hide, without enum
import _thread
import contextlib
import os
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable, Iterator

from . import _introspect as introspect
from ._assertion import short_repr
from ._clocks import REAL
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


# Far beyond any test, and well inside what the interval timer accepts.
LONGEST_LIMIT_SECS = 100 * 365 * 24 * 3600


class DerivedLimit(int):
    """A time limit in whole seconds that the core derived from the test's earlier duration
    (``timeout_multiplier``). That duration may not have held the set-up of a shared fixture,
    which the earlier run charged to another test; this run may charge it to this one, so the set-up
    of shared fixtures is left out of such a limit."""

    __slots__ = ()


class TestTimeout(BaseException):
    """Raised into a test that ran past its time limit. A BaseException, so that the test's own
    ``except Exception`` blocks do not swallow it."""

    __test__ = False

    def __init__(self, seconds: float) -> None:
        super().__init__(seconds)
        self.seconds = seconds
        # What the cleanup of an async test or fixture that the limit cancelled raised on its
        # way out: an error of the test that timed out.
        self.cleanup_error: BaseException | None = None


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


class _LimitClock:
    """The clock behind every time limit of the process: a thread of its own that sends SIGALRM
    to the thread running the test once the limit is due.

    The process's interval timer is not used: code under test may arm it for a deadline of its
    own (``signal.setitimer``), which would replace the limit's, and the alarm it gets must reach
    the handler that code installed. The clock notes what each alarm it sends was for, so that
    the limit's handler tells its own alarm from any other.

    Nothing here takes a lock that the thread running tests could hold when the alarm's handler
    runs on it: each value is one attribute, written whole. The thread is woken only when a limit
    falls due before the time it sleeps to: tests of one limit run one after the other without
    waking it, which would cost each a hand-over of the interpreter lock."""

    __slots__ = ("_wake", "_due", "_asleep_until", "_sent_for", "_pid")

    def __init__(self) -> None:
        # Held while no wake is pending; released to wake the thread.
        self._wake = _thread.allocate_lock()
        self._wake.acquire()
        # (time due on the monotonic clock, thread to alarm), or None.
        self._due: tuple[float, int] | None = None
        self._asleep_until = _INFINITY
        # The due the last alarm was sent for; None once its handler took it.
        self._sent_for: tuple[float, int] | None = None
        self._pid = -1

    def arm(self, seconds: float, target: int) -> None:
        """Sends SIGALRM to thread ``target`` ``seconds`` from now, in place of what was armed."""
        if self._pid != os.getpid():
            # First use in this process (a forked worker has none of its parent's threads).
            self._pid = os.getpid()
            _thread.start_new_thread(self._loop, ())
        due = self._due = (REAL.monotonic() + seconds, target)
        if due[0] < self._asleep_until and self._wake.locked():
            try:
                self._wake.release()
            except RuntimeError:  # woken meanwhile
                pass

    def disarm(self) -> None:
        self._due = None

    def take_alarm(self) -> bool:
        """Whether the alarm being handled is the one sent for what is armed now; an alarm that
        is not is someone else's (or came too late for its limit)."""
        sent = self._sent_for
        if sent is None or sent is not self._due:
            return False
        self._sent_for = None
        return True

    def _loop(self) -> None:
        wake = self._wake
        fired = None
        while True:
            due = self._due
            left = _INFINITY
            if due is not None and due is not fired:
                left = due[0] - REAL.monotonic()
                if left <= 0:
                    fired = due
                    # SIGALRM's default action ends the process: code under test that put it back
                    # would lose the whole run to the alarm. Such a test is left to run on, to
                    # the guard behind the limit, and is a time-out when it ends.
                    if _signal.getsignal(_signal.SIGALRM) != _signal.SIG_DFL:
                        self._sent_for = due
                        try:
                            _signal.pthread_kill(due[1], _signal.SIGALRM)
                        except OSError:  # the thread is gone
                            pass
                    continue
            self._asleep_until = _INFINITY if left == _INFINITY else due[0]  # type: ignore[index]
            if self._due is not due:
                continue  # armed anew while this looked: that one may not have woken it
            if left == _INFINITY:
                wake.acquire()
            else:
                wake.acquire(timeout=min(left, _LONGEST_WAIT_SECS))


_INFINITY = float("inf")
# What a lock's wait accepts, with room to spare.
_LONGEST_WAIT_SECS = 3600.0
_limit_clock = _LimitClock()


def _new_clock_after_fork() -> None:
    # A child has none of its parent's threads, and may have been forked while one held a lock.
    global _limit_clock
    _limit_clock = _LimitClock()


os.register_at_fork(after_in_child=_new_clock_after_fork)


class Deadline:
    """The time limit of one test, from the set-up of its fixtures to the end of their teardown.

    Once ``start``ed, TestTimeout is raised into whatever Python code of the test or its fixtures
    runs when the limit is reached, and again every ``min(limit, AGAIN_AFTER_SECS)`` seconds while
    the test (or a teardown after it) still runs. This works on the main thread through SIGALRM,
    which reaches sync code and the event loop of async code alike; elsewhere nothing is raised.
    An alarm that code under test armed itself goes to the handler that code installed.
    Whatever the test did with the exception, ``expired`` tells afterwards whether it ran past
    its limit.
    """

    __slots__ = ("seconds", "fired", "_began", "_previous", "_clock", "_paused_at", "_pauses")

    def __init__(self, seconds: float) -> None:
        # The clock's wait takes at most what the platform's time type holds; a limit beyond a
        # century behaves as one.
        self.seconds = min(seconds, LONGEST_LIMIT_SECS)
        self.fired = False
        self._began = 0.0
        self._previous: Any = None
        self._clock: _LimitClock | None = None
        self._paused_at = 0.0
        self._pauses = 0

    def pause(self) -> None:
        """Stops the limit's time until the matching ``resume``; pauses nest."""
        self._pauses += 1
        if self._pauses == 1:
            self._paused_at = REAL.perf_counter()
            if self._clock is not None:
                self._clock.disarm()

    def resume(self) -> None:
        self._pauses -= 1
        if self._pauses:
            return
        now = REAL.perf_counter()
        self._began += now - self._paused_at
        clock = self._clock
        if clock is not None:
            left = (min(self.seconds, AGAIN_AFTER_SECS) if self.fired
                    else self._began + self.seconds - now)
            clock.arm(max(left, _RETRY_SECS), _thread.get_ident())

    def start(self) -> None:
        self._began = REAL.perf_counter()
        signal = _signal
        if (not hasattr(signal, "pthread_kill")
                or threading.current_thread() is not threading.main_thread()):
            return
        if not _OWN_DIR:
            _OWN_DIR.append(os.path.dirname(__file__) + os.sep)
        self._previous = signal.signal(signal.SIGALRM, self._on_alarm)
        self._clock = clock = _limit_clock
        clock.arm(float(self.seconds), _thread.get_ident())

    def stop(self) -> None:
        clock, self._clock = self._clock, None
        if clock is not None:
            clock.disarm()
            signal = _signal
            # A handler the test installed in place of this one stays: it is the test's now.
            if signal.getsignal(signal.SIGALRM) == self._on_alarm:
                signal.signal(signal.SIGALRM, self._previous)
            self._previous = None

    @property
    def expired(self) -> bool:
        return self.fired or REAL.perf_counter() - self._began >= self.seconds

    def _on_alarm(self, signum: int, frame: Any) -> None:
        clock = self._clock
        if clock is None or not clock.take_alarm():
            # Not the limit's alarm: code under test armed a timer of its own.
            previous = self._previous
            if callable(previous):
                previous(signum, frame)
            return
        self.fired = True
        if frame is not None and frame.f_code.co_filename.startswith(_OWN_DIR[0]):
            clock.arm(_RETRY_SECS, _thread.get_ident())
            return
        clock.arm(min(self.seconds, AGAIN_AFTER_SECS), _thread.get_ident())
        timeout = TestTimeout(self.seconds)
        elsewhere = _others_task[0]
        if elsewhere is not None and elsewhere(timeout):
            return
        raise timeout


# While an async backend runs a coroutine of a test or fixture on its loop: given the time-out,
# it takes it (and answers True) when the code running is another's task (a long-lived fixture's
# server or feed), which the exception raised here would end, and every later test with it; the
# backend then ends the test's own coroutine as the limit would have. None otherwise.
_others_task: list[Callable[[TestTimeout], bool] | None] = [None]


def guard_others_tasks(guard: Callable[[TestTimeout], bool] | None) -> Callable[[TestTimeout], bool] | None:
    """Puts ``guard`` in place for the time limit to ask (see ``_others_task``); gives back the
    one it replaces."""
    previous, _others_task[0] = _others_task[0], guard
    return previous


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
              debug: DebugContext, is_async: bool | None = None, limited: bool = False) -> Any:
    """Call one test function (a method on a fresh instance of its class) and give back what
    the call returned (for an async test, what it returned when awaited). ``is_async`` says
    whether ``func`` is a coroutine function, when the caller knows it already; ``limited``,
    whether the call has a time limit."""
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
        # Only a time-out leaves tasks a sync test made on the loop behind; a plugin's backend
        # may have no loop a sync test could drive.
        call_sync = getattr(backend, "call_sync", None) if limited else None
        result = fn(**kwargs) if call_sync is None else call_sync(fn, kwargs)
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
