"""``os._exit`` in the runner's own process.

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
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable

# The process whose os._exit raises: the runner's, once a session is created in it; None when
# the runner ends the process itself.
_guarded_pid: int | None = None
# The process that runs the command (set by the console entry, before the core loads): a worker
# or an interpreter that embeds the core creates sessions too, and keeps os._exit as it is.
_runner_pid: int | None = None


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
    _runner_pid = os.getpid()


def guard() -> None:
    """From now on ``os._exit`` in the runner's process raises ``ProcessExitCalled``; nothing
    when this process is not the runner, or guards already."""
    global _guarded_pid
    pid = os.getpid()
    if pid != _runner_pid:
        return
    _guarded_pid = pid
    previous = os._exit
    if getattr(previous, "_quorvel_guard", False):
        return

    def _exit(status: int) -> None:
        if os.getpid() == _guarded_pid:
            if _at_end is not None:
                _at_end(status)
            called = ProcessExitCalled(status)
            import threading  # imported by now wherever a thread runs

            if threading.current_thread() is not threading.main_thread():
                from_thread[0] = called
            raise called
        previous(status)

    _exit._quorvel_guard = True  # type: ignore[attr-defined]
    os._exit = _exit  # type: ignore[assignment]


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


def release() -> None:
    """The runner ends its process itself: ``os._exit`` ends it again."""
    global _guarded_pid
    _guarded_pid = None
