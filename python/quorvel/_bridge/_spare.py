"""A spare interpreter: forked from the host at its start, before the core loads, and idle until
the run either asks it to become the starter of its forked workers or lets it go.

A starter started only when the run needs workers spends some 20 ms becoming an interpreter
while the run collects; this one is an interpreter already. Asked, it takes the state a started
one would have (the run's working directory, ``sys.path`` and ``sys.argv`` as
``python -P -m quorvel._bridge.worker --path ENTRY`` sets them) and goes on as one. It declines (ends without
naming a worker, and the run starts a starter instead) when the run's environment is no longer
the one it was forked with, which a started interpreter would read.

The request, on the socket shared with the host: ``"<count> <length>\\n"`` with the starter's
input and output and each worker's tasks and output descriptors attached (2 + 2 * count of
them), then ``length`` bytes: the working directory and each ``NAME=value`` of the environment,
each ended by a NUL byte. A run that starts no workers kills it; it ends by itself when the
socket ends without a request (the run is gone).
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use this
    import signal as _signal
else:
    import _signal  # what signal wraps, without the enum module it loads
# (pid, descriptor of the host's end of the socket) of the spare this process forked and has not
# handed on; the core takes it when the run starts.
offered: tuple[int, int] | None = None


def fork() -> None:
    """Fork the spare, when this interpreter runs as a started one would: the entry point's
    script or ``-m quorvel`` right after the interpreter (no interpreter option, no tool such as
    a coverage runner in between) and no tracer or profiler set."""
    global offered
    argv = getattr(sys, "orig_argv", [])
    if len(argv) < 2 or not (argv[1:3] == ["-m", "quorvel"] or argv[1] == sys.argv[0]):
        return
    if sys.gettrace() is not None or sys.getprofile() is not None:
        return
    import _socket

    try:
        host, spare = _socket.socketpair(_socket.AF_UNIX, _socket.SOCK_STREAM)
    except OSError:
        return
    host_fd = host.detach()
    if host_fd < 3:
        # A run started without standard output or error: the run would take this socket for
        # the stream it lacks. Kept above the standard descriptors, which the run holds.
        low, host_fd = host_fd, -1
        try:
            host_fd = _dup_above(low, 3)
        except OSError:
            pass
        os.close(low)
        if host_fd < 0:
            spare.close()
            return
    try:
        pid = os.fork()
    except OSError:
        os.close(host_fd)
        spare.close()
        return
    if pid == 0:
        os.close(host_fd)
        _serve(spare)  # never returns
    offered = (pid, host_fd)
    spare.close()


def let_go() -> None:
    """End and reap a spare that the core never took."""
    global offered
    if offered is None:
        return
    pid, fd = offered
    offered = None
    os.close(fd)
    try:
        os.kill(pid, _signal.SIGKILL)
        os.waitpid(pid, 0)
    except OSError:
        pass


def _serve(sock: object) -> None:
    code = 0
    try:
        # As a started worker: SIGINT waits until the worker can end quietly.
        _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})
        _await_request(sock)
        request = _read_request(sock)
        if request is not None:
            _become_starter(*request)
    except BaseException:  # noqa: BLE001 - nothing a spare meets may reach the host's streams
        code = 1
    os._exit(code)


def _await_request(sock: object) -> None:
    """Returns once the request (or the end of the socket) is there; ends this process when the
    host ends first. The socket alone would not tell while a process the host forked holds
    the host's end."""
    try:
        host = os.pidfd_open(os.getppid())
    except (AttributeError, OSError):
        return
    import select

    poller = select.poll()
    poller.register(sock.fileno(), select.POLLIN)  # type: ignore[attr-defined]
    poller.register(host, select.POLLIN)
    ready = [fd for fd, _events in poller.poll()]
    os.close(host)
    if host in ready:
        os._exit(0)


def _read_request(sock: object) -> tuple[int, list[int], bytes] | None:
    import _socket

    # The descriptors come with the first bytes; a message carries at most 253 of them.
    data, ancillary, _flags, _addr = sock.recvmsg(4096, _socket.CMSG_SPACE(4 * 253))  # type: ignore[attr-defined]
    fds: list[int] = []
    for level, kind, payload in ancillary:
        if level == _socket.SOL_SOCKET and kind == _socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % 4
            fds.extend(memoryview(payload)[:usable].cast("i"))
    while data and b"\n" not in data:
        more = sock.recv(4096)  # type: ignore[attr-defined]
        if not more:
            return None
        data += more
    if not data:
        return None  # let go
    header, _, rest = data.partition(b"\n")
    count_text, length_text = header.split()
    count, length = int(count_text), int(length_text)
    while len(rest) < length:
        more = sock.recv(length - len(rest))  # type: ignore[attr-defined]
        if not more:
            return None
        rest += more
    sock.close()  # type: ignore[attr-defined]
    if len(fds) != 2 + 2 * count:
        return None
    return count, fds, rest


def _become_starter(count: int, fds: list[int], state: bytes) -> None:
    cwd, *env = state.split(b"\0")[:-1]
    if sorted(env) != sorted(k + b"=" + v for k, v in os.environb.items()):
        return  # declined: the run starts a starter of its own
    # Each descriptor on the number a started starter finds it on: 0 and 1 its own input and
    # output, 3 + 2i and 4 + 2i worker i's. Copied above every target first, so that no copy
    # lands on a descriptor still to be placed.
    end = 3 + 2 * count
    high = [_dup_above(fd, end) for fd in fds]
    for fd in fds:
        os.close(fd)
    targets = [0, 1, *range(3, end)]
    for fd, target in zip(high, targets):
        os.dup2(fd, target)
        os.close(fd)
    os.closerange(end, _highest_descriptor() + 1)
    os.chdir(cwd)
    # A started one runs without the run's first sys.path entry until its workers have imported
    # what they need, and then puts it first (see worker.main); the entry is the host's, which
    # this interpreter still has first, forked before the run began.
    entry = None if sys.flags.safe_path or not sys.path else sys.path.pop(0)
    if not _finds_this_package():
        return  # declined: a started interpreter would run another package's worker module
    from . import _protocol, worker

    worker.project_path_entry = entry
    path = [] if entry is None else [_protocol.PATH_FLAG, entry]
    sys.argv = [worker.__file__, *path, _protocol.FORK_FLAG, str(count)]
    worker.serve_forks(count)


def _finds_this_package() -> bool:
    """Whether an interpreter started now would import this very package: the host may have been
    started by its console script, whose directory comes first on its path, where a started
    worker has its working directory, which may hold a package of the same name."""
    here = sys.modules["quorvel"].__spec__
    for finder in sys.meta_path:
        find = getattr(finder, "find_spec", None)
        spec = find("quorvel", None) if find is not None else None
        if spec is not None:
            return here is not None and spec.origin == here.origin
    return False


def _dup_above(fd: int, floor: int) -> int:
    import fcntl

    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, floor)


def _highest_descriptor() -> int:
    try:
        return max(int(name) for name in os.listdir("/proc/self/fd"))
    except (OSError, ValueError):
        return 1023
