"""``os._exit`` in the processes that run tests: the one place that wraps it, and the exit
quorvel's own processes end with.

A serial run calls tests, their fixtures and their teardowns in the process that prints the
summary and writes the reports. ``os._exit`` there would end the whole run on the spot, with the
test's exit code and no word of what happened; from the session's creation until the run ends,
it raises ``ProcessExitCalled`` in that process instead, which makes it the error of the test
that called it. A process the test forked has another process id: there ``os._exit`` is what it
was before (coverage may have wrapped it to save its data first), and the process ends as asked.
A thread of the runner's process that calls it ends with the exception, which its test would
never see: the call is kept in ``from_thread`` and the executor makes it the error of the test
that was running when that test ends. When the runner runs the exit handlers at its end, one
that calls it ends the process then and there, as it asks, but with the run's exit code.

A worker is ended by a test's ``os._exit`` as asked, after what must outlive it is kept
(``before_exit``: what the tests printed, the coverage measured).

quorvel ends its own processes with ``end``, through the exit function taken when this module was
first imported, before any test ran: a test that replaces ``os._exit`` (a mock it never stops,
which returns) must not keep a process running past its end, nor change its exit code.

A process forked (by ``os.fork`` or any other road to the system's fork) by a test, a fixture's
set-up or teardown, or the body of a module or a plugin as it is imported runs that code on from
there; once the code returns, or raises, into quorvel's, the process ends (``leave_forked``) as a
plain Python process whose script ended would: it never goes on to set up other fixtures, import
other modules or run the rest of the run's tests.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable

# The exit function as the process had it before any test ran, and the process id's: a test
# that mocks os.getpid must not make the runner's process look like another.
_exit_first = os._exit
_getpid = os.getpid
_kill = os.kill

# The process whose os._exit is wrapped (a forked child of it keeps the call it had); None
# before the wrapper is put in place.
_wrapped_pid: int | None = None
# Whether os._exit in that process raises: the runner's, while it runs the command.
_raises = False
# The process that runs the command (set by the console entry, before the core loads): a worker
# or an interpreter that embeds the core creates sessions too, and keeps os._exit as it is.
_runner_pid: int | None = None
# What runs in that process before os._exit ends it, the latest first.
_before: list[Callable[[], Any]] = []
# The process that runs the tests: the one watch_forks was last called in, else the one that
# imported this module.
_tests_pid = _getpid()
# The files of quorvel's Python half.
_OWN_DIR = os.path.dirname(__file__) + os.sep


class ProcessExitCalled(BaseException):
    """``os._exit`` was called in the runner's process. A BaseException, as the exit it stands
    for could not be caught by the test's own ``except Exception`` either."""

    __test__ = False
    # Its text says everything: failure messages show it without the class's name.
    text_alone = True

    def __init__(self, status: Any) -> None:
        super().__init__(f"os._exit({status!r}) was called in the runner's process")
        self.status = status


# What os._exit(status) in the runner's process does while the runner runs the exit handlers at
# its end: ends the process, with the run's code.
_at_end: Callable[[Any], None] | None = None

# The call a thread other than the main one made, until the executor takes it at the end of the
# test (one slot, read on every test: a list lookup is what it costs).
from_thread: list[ProcessExitCalled | None] = [None]


def mark_runner() -> None:
    """This process runs the command: its sessions guard ``os._exit``."""
    global _runner_pid
    _runner_pid = _getpid()


def guard() -> None:
    """From now on ``os._exit`` in the runner's process raises ``ProcessExitCalled``; nothing
    when this process is not the runner, or guards already."""
    global _raises
    if _getpid() != _runner_pid:
        return
    _wrap()
    _raises = True


def before_exit(keep: Callable[[], Any]) -> None:
    """``os._exit`` in this process calls ``keep`` first (its failure is passed over): what must
    outlive the process is kept. A process forked from this one does not call it."""
    _wrap()
    _before.insert(0, keep)


def _wrap() -> None:
    """Puts the wrapper in place for this process, once."""
    global _wrapped_pid, _raises
    pid = _getpid()
    if _wrapped_pid == pid:
        return
    if _wrapped_pid is not None:  # inherited from the process this one was forked from
        _before.clear()
        _raises = False
    _wrapped_pid = pid
    previous = os._exit
    if getattr(previous, "_quorvel_guard", False):
        return

    def _exit(status: int) -> None:
        if _getpid() == _wrapped_pid:
            if _raises:
                if _at_end is not None:
                    _at_end(status)
                called = ProcessExitCalled(status)
                import threading  # imported by now wherever a thread runs

                if threading.current_thread() is not threading.main_thread():
                    from_thread[0] = called
                raise called
            _keep()
        previous(status)

    _exit._quorvel_guard = True  # type: ignore[attr-defined]
    os._exit = _exit  # type: ignore[assignment]


def _keep() -> None:
    for keep in _before:
        try:
            keep()
        except BaseException:  # noqa: BLE001 - the process ends whatever happens here
            pass


def take_from_thread(error: BaseException | None) -> BaseException | None:
    """The test's error: ``error`` when it has one, else the call a thread made while it ran.
    The call is taken either way."""
    called, from_thread[0] = from_thread[0], None
    return error if error is not None else called


def at_end(end: Callable[[Any], None]) -> None:
    """The runner runs the exit handlers at its end: ``os._exit(status)`` called by one of them
    in its process calls ``end(status)``, which ends the process. The tests have run and been
    reported; a handler's status is not the run's result."""
    global _at_end
    _at_end = end


def end(code: int) -> None:
    """Ends this process with ``code`` now, whatever a test made of ``os._exit``: what
    ``before_exit`` keeps is kept first (in the process it was asked for). Never returns."""
    global _raises
    _raises = False
    if _getpid() == _wrapped_pid:
        _keep()
    _exit_first(code)


def watch_forks() -> None:
    """This process runs the tests: a process forked from it from now on is told apart from it
    (``forked``)."""
    global _tests_pid
    _tests_pid = _getpid()


def forked() -> bool:
    """Whether this process was forked from the one that runs the tests. Known by its process
    id, not by a hook of the interpreter's fork: a fork through the C library (ctypes, an
    extension module) runs none of those hooks. The id is asked of the system on each call,
    which costs a system call (a fraction of a microsecond): the C library no longer keeps it.
    """
    return _getpid() != _tests_pid


def ended_if_forked(call: Any, /, *args: Any, **kwargs: Any) -> Any:
    """What ``call`` gives, in the process that called it. In a process its code forked, that
    code is done once it returns or raises: the child ends there (``leave_forked``), and whatever
    came after the call (the next fixtures, the tests) is the parent's alone."""
    try:
        result = call(*args, **kwargs)
    except BaseException as e:
        if forked():
            leave_forked(e)
        raise
    if forked():
        leave_forked(None)
    return result


def leave_forked(error: BaseException | None) -> None:
    """Ends a process that a test, a fixture or a module's body forked, now that its code returned
    into quorvel's (``error`` None) or raised ``error``, with the status a plain Python process
    gets when its script ends so: 0; a ``SystemExit``'s own; killed by SIGINT after a
    ``KeyboardInterrupt``, and 1 after any other exception, the traceback printed. Its standard
    streams are flushed; nothing else of the process that forked it runs. Never returns."""
    import sys

    status: Any = 0
    if isinstance(error, SystemExit):
        status = error.code
        if status is None:
            status = 0
        elif not isinstance(status, int):
            print(status, file=sys.stderr)
            status = 1
    elif error is not None:
        status = 1
        # From the test's own frames on, as its script would show it: quorvel's frames that
        # called the test are no part of it.
        tb = error.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename.startswith(_OWN_DIR):
            tb = tb.tb_next
        try:
            if tb is not None:
                error.__traceback__ = tb  # what the hook prints, whatever it is given
            sys.excepthook(type(error), error, error.__traceback__)
        except BaseException:  # noqa: BLE001 - the status is what counts now
            pass
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except BaseException:  # noqa: BLE001 - a stream the test closed or replaced
            pass
    if isinstance(error, KeyboardInterrupt):
        # The interpreter ends so, for whoever waits for it to see that Ctrl+C ended it; with
        # SIGINT blocked, the code a shell gives such an end.
        import signal

        try:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            _kill(_getpid(), signal.SIGINT)
        except BaseException:  # noqa: BLE001 - the code below ends it then
            pass
        status = 128 + signal.SIGINT
    _exit_first(status & 0xFF)  # the system keeps the low byte, as of any exit
