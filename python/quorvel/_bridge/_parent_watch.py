"""A worker's watch on its parent: the worker ends as soon as the run (or the interpreter that
forked it) does."""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use this
    import signal as _signal
else:
    import _signal  # what signal wraps, without the enum module that costs a worker's start-up

# Taken before any test runs: a test that mocks os.kill or os.getpid (one that returns 0 would
# name the whole process group) must not decide what the watch signals.
_kill = os.kill


def end_with_parent() -> None:
    """Ends this process, silently, as soon as its parent does: the run that started it, or the
    interpreter that forked it (which ends with the run). A run killed by SIGKILL closes no pipe
    that a worker busy in a test would notice, and the test might never end."""
    parent = os.getppid()
    me = os.getpid()
    try:
        pidfd = os.pidfd_open(parent)
    except (AttributeError, OSError):  # no pidfd here: the end of the task input ends the worker
        return
    if os.getppid() != parent:  # gone already; the pidfd may name another process
        _kill(me, _signal.SIGKILL)
    import _thread

    # A bare thread: tests that list the threading module's threads never see it.
    _thread.start_new_thread(_kill_self_when_parent_ends, (pidfd, parent, me))


def _kill_self_when_parent_ends(fd: int, parent: int, me: int) -> None:
    import select

    while True:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while not poller.poll():
            pass
        if os.getppid() != parent:  # it ended: this process was handed to another
            _kill(me, _signal.SIGKILL)
        # A test closed the pidfd (daemon-style code closes every descriptor above 2), or its
        # number is another file's by now: the parent lives on, and is watched anew.
        try:
            fd = os.pidfd_open(parent)
        except OSError:
            return
        if os.getppid() != parent:  # ended meanwhile: the new pidfd may name another process
            _kill(me, _signal.SIGKILL)

