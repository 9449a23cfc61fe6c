"""The fork server: one interpreter that loads the worker's modules once and forks a run's
workers from them (``python -m quorvel._bridge.worker --fork N``, or the spare interpreter the
run was offered), then reaps them once the run lets go of them."""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use this
    from collections.abc import Callable

# The descriptors a forked worker finds its pipes on: 3 + 2i (tasks) and 4 + 2i (output).
_FIRST_PASSED_FD = 3


def serve(count: int, main: Callable[[], int]) -> None:
    """Fork ``count`` workers from this interpreter, which loads the worker's modules once for
    all of them, each running ``main`` (the worker's entry); write their pids to standard output,
    one a line, and close it; once standard input ends (the run is done with them), reap them
    and end. Never returns."""
    # What every worker loads before its first test, loaded here once; _os_exit takes the exit
    # function here, before any test could replace it.
    from . import _coverage, _os_exit, conftest_loader, executor, importer  # noqa: F401 - imported for their load, not their names

    host = _watch_host()
    end = _FIRST_PASSED_FD + 2 * count
    pids: list[int] = []
    for i in range(count):
        try:
            pid = os.fork()
        except OSError:
            break  # the run starts the others one by one
        if pid == 0:
            _run_forked_worker(_FIRST_PASSED_FD + 2 * i, end, host, main, _os_exit.end)
        pids.append(pid)
    os.closerange(_FIRST_PASSED_FD, end)
    try:
        data = "".join(f"{pid}\n" for pid in pids).encode()
        while data:
            data = data[os.write(1, data):]
    except OSError:
        pass  # the run is gone; the workers read the end of their input and end
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the run reads the end of the list
    os.close(devnull)
    # Reaped only once the run lets go of them: until then their pids name them alone. A run
    # that ends without letting go (killed by SIGKILL) takes them along.
    _until_let_go(pids, host)
    for pid in pids:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    _coverage.discard_running()
    sys.stderr.flush()
    _os_exit.end(0)


def _watch_host() -> int | None:
    """A pidfd of the run that started this starter (its parent), None where there is none."""
    try:
        return os.pidfd_open(os.getppid())
    except (AttributeError, OSError):
        return None


def _until_let_go(pids: list[int], host: int | None) -> None:
    """Waits until standard input ends (the run lets go of the workers, which have ended by
    then) and the workers have ended; kills those still running once the run itself ends. A
    run that dies closes this input a moment before its pidfd tells, so the end of the input
    alone does not tell a let-go from a death."""
    import select

    from . import _parent_watch

    if host is None:
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        return
    poller = select.poll()
    poller.register(0, select.POLLIN)
    poller.register(host, select.POLLIN)
    let_go = False
    running: set[int] = set()  # pidfds of the workers, once the run has let go
    while not let_go or running:
        ready = {fd for fd, _events in poller.poll()}
        if host in ready:
            for pid in pids:
                if pid <= 0:
                    continue  # no child: 0 and below name process groups
                # With what its tests started (see _run_forked_worker).
                _parent_watch.end_tree(pid)
            return
        if not let_go and 0 in ready:
            try:
                more = os.read(0, 4096)
            except OSError:
                more = b""
            if more:
                continue
            let_go = True
            poller.unregister(0)
            for pid in pids:
                try:
                    watched = os.pidfd_open(pid)
                except OSError:
                    continue
                poller.register(watched, select.POLLIN)
                running.add(watched)
            continue
        for fd in ready & running:
            poller.unregister(fd)
            os.close(fd)
            running.discard(fd)


def _run_forked_worker(tasks_fd: int, end: int, host: int | None, main: Callable[[], int],
                       exit_with: Callable[[int], object]) -> None:
    """In a worker just forked: take its pipes as standard input and output, drop every other
    worker's, and run as a started worker would, ending with ``exit_with``, which ends the
    process whatever a test made of ``os._exit``: this process must never go on as the
    server. Never returns."""
    code = 1
    try:
        # A group of its own, as a started worker leads: what its tests start joins it, and a
        # worker the run kills takes them along.
        os.setpgid(0, 0)
        os.dup2(tasks_fd, 0)
        os.dup2(tasks_fd + 1, 1)
        os.closerange(_FIRST_PASSED_FD, end)
        if host is not None:
            os.close(host)
        del sys.argv[1:]
        code = main()
    except BaseException:  # noqa: BLE001 - reported as the interpreter reports an uncaught error
        sys.excepthook(*sys.exc_info())
    finally:
        try:
            sys.stderr.flush()
        finally:
            exit_with(code)

