"""A worker's watch on its parent: the worker ends as soon as the run (or the interpreter that
forked it) does, and takes the processes its tests started with it; and the ending of a process
with what it started, which the fork starter does to its workers once the run is gone."""

from __future__ import annotations

import os

# Imported with the worker's module, which a fork starter imports before it forks: its workers
# find the extension loaded.
from quorvel._quorvel import end_with_parent as _watch

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use this
    import signal as _signal
else:
    import _signal  # what signal wraps, without the enum module that costs a worker's start-up

# Taken before any test runs: a test that mocks os.kill or os.getpid (one that returns 0 would
# name the whole process group) must not decide what the watch signals, nor one that mocks the
# reading of files which processes it finds.
_kill = os.kill
_listdir, _open, _read, _close = os.listdir, os.open, os.read, os.close


def _parents() -> dict[int, int]:
    """{pid: its parent's pid} of every process /proc lists."""
    found = {}
    for name in _listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fd = _open(f"/proc/{name}/stat", os.O_RDONLY)
            try:
                stat = _read(fd, 512)
            finally:
                _close(fd)
            # The command name may hold spaces and parentheses: " STATE PPID" follow the last ')'.
            found[int(name)] = int(stat.rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return found


def end_tree(root: int, *, stop_root: bool = True) -> None:
    """Kills (SIGKILL) `root` with every process it started that can still be found: its
    descendants, each stopped first so that none forks past the kill, also one that left for a
    session of its own, and every member of the process group `root` leads. Without
    `stop_root`, `root` is this process, which stops nothing of its own and dies last."""
    if root <= 0:
        return  # 0 and below name process groups, never one process
    if stop_root:
        try:
            _kill(root, _signal.SIGSTOP)
        except OSError:
            pass
    found: list[int] = []
    frontier = {root}
    for _round in range(64):
        children = [pid for pid, parent in _parents().items() if parent in frontier and pid not in found]
        for pid in children:
            try:
                _kill(pid, _signal.SIGSTOP)
            except OSError:
                continue
            found.append(pid)
        if not children:
            break
        frontier = set(children)
    for target in (-root, *found, root):
        try:
            _kill(target, _signal.SIGKILL)
        except OSError:
            pass


def end_with_parent() -> None:
    """Ends this process, silently, as soon as its parent does: the run that started it, or the
    interpreter that forked it (which ends with the run). A run killed by SIGKILL closes no pipe
    that a worker busy in a test would notice, and the test might never end. What its tests
    started ends with it: it would otherwise live on with no run to end it.

    The watch is the extension's thread, which needs no interpreter lock: a test deep in C code
    that never lets the lock go (a regular expression that backtracks) would keep a Python
    thread from ever noticing. Where the kernel has no pidfd, the end of the task input ends
    the worker."""
    _watch()
