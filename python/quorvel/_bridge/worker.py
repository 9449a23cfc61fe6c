"""Worker process: ``python -m quorvel._bridge.worker``.

Reads one task line (JSON) at a time on standard input and answers every test of it, in task
order, with exactly one result line on standard output; diagnostics and trace lines may come in
between. Everything a test prints, also from C code or child processes, goes to standard error,
so the protocol stream carries protocol lines only. Fixtures of lifetime "process" live across
task lines and are torn down when standard input ends.
"""

from __future__ import annotations

import codecs
import json
import os
import sys
import threading
import time

from . import _exit
from ._protocol import MAX_LINE_BYTES, PROTOCOL_VERSION, WATCHDOG_ENV
from ._scopes import exc_text

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import IO, Any

# A trace line now and then while a long test runs tells the log that it still runs. It does
# not hold off the core's watchdog, which ends a test that outlasts the limit anyway.
HEARTBEAT_SECS = 10.0
# Past its time limit plus this grace a test that ignores the limit (stuck in C code) gets no
# more heartbeats.
HEARTBEAT_GRACE_SECS = 10.0


def heartbeat_secs() -> float:
    """The heartbeat interval: a few beats fit within a shortened watchdog."""
    value = os.environ.get(WATCHDOG_ENV, "")
    if value.isascii() and value.isdigit() and int(value) > 0:
        return min(HEARTBEAT_SECS, int(value) / 4)
    return HEARTBEAT_SECS


def _as_replacement(error: UnicodeError) -> tuple[bytes, int]:
    # A lone surrogate (what os.fsdecode makes of a file name that is not UTF-8) reads as U+FFFD,
    # as it does when the core reads the text of a serial run. The UTF-8 encoder takes a text
    # replacement only when it is ASCII, so the bytes are given.
    return b"\xef\xbf\xbd" * (error.end - error.start), error.end  # type: ignore[attr-defined]


codecs.register_error("quorvel.replace", _as_replacement)


class Channel:
    """The protocol stream: one compact JSON object per line, flushed at once."""

    def __init__(self, stream: IO[bytes]) -> None:
        self._out = stream
        self._lock = threading.Lock()

    def send(self, record: dict[str, Any]) -> None:
        data = _encode(record)
        if len(data) > MAX_LINE_BYTES:
            data = _bounded(record)
        with self._lock:
            self._out.write(data)
            self._out.flush()

    def trace(self, level: str, module: str, message: str) -> None:
        self.send({"type": "trace", "level": level, "module": module, "message": message})

    def diagnostic(self, severity: str, context: str, message: str, file: str = "",
                   lineno: int = 0) -> None:
        self.send({"type": "diagnostic", "severity": severity, "context": context,
                   "message": message, "file": file, "lineno": lineno})


# One encoder for every line: json.dumps with options builds a new one per call.
_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))


def _encode(record: dict[str, Any]) -> bytes:
    line = _ENCODER.encode(record)
    return line.encode("utf-8", errors="quorvel.replace") + b"\n"


TRUNCATED = " [truncated]"
# What names a record or a test is never cut: only texts the report shows are.
_UNCUT_KEYS = frozenset(("type", "outcome", "node_id", "severity", "context", "level", "module", "file"))


def _bounded(record: dict[str, Any]) -> bytes:
    """The record's line with its long texts (messages, operands, locals) cut, each with a
    visible marker, tighter and tighter until the line fits; long lists keep their ends."""
    text_cap, list_cap = 1 << 20, 1000
    while True:
        data = _encode(_cut(record, text_cap, list_cap))
        if len(data) <= MAX_LINE_BYTES or text_cap <= 64:
            return data
        text_cap, list_cap = text_cap // 4, max(8, list_cap // 4)


def _cut(value: Any, text_cap: int, list_cap: int) -> Any:
    if isinstance(value, str):
        return value if len(value) <= text_cap else value[:text_cap] + TRUNCATED
    if isinstance(value, dict):
        return {k: v if k in _UNCUT_KEYS else _cut(v, text_cap, list_cap) for k, v in value.items()}
    if isinstance(value, list):
        if len(value) > list_cap:
            half = list_cap // 2
            value = value[:half] + value[-half:]
        return [_cut(v, text_cap, list_cap) for v in value]
    return value


def take_protocol_streams() -> tuple[IO[bytes], IO[bytes]]:
    """Keep the real standard input and output for the protocol: tests read an empty standard
    input, and what they write to file descriptor 1 (or ``sys.stdout``) goes to standard error."""
    sys.stdout.flush()
    tasks_fd = os.dup(0)  # duplicates are not inherited by child processes
    proto_fd = os.dup(1)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    os.dup2(2, 1)
    os.register_at_fork(after_in_child=lambda: _forget_protocol_fds(tasks_fd, proto_fd))
    return os.fdopen(tasks_fd, "rb"), os.fdopen(proto_fd, "wb", buffering=65536)


def _forget_protocol_fds(*fds: int) -> None:
    """In a child a test forks: exec closes the protocol pipes, a bare fork keeps them, and the
    core waits for the worker's output to end, which it never would while the child lives. The
    numbers stay valid (on the null device) for the file objects the child inherited."""
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in fds:
        os.dup2(devnull, fd, inheritable=False)
    os.close(devnull)


class Heartbeat:
    """Background thread that sends a trace line while a test runs long.

    The test loop only swaps the slot naming the running test; the thread looks at it on its
    own clock, a few times an interval. Waking it for every test would cost a thread switch (and
    a hand-over of the interpreter lock) per test, more than a fast test itself takes."""

    def __init__(self, channel: Channel, interval: float | None = None) -> None:
        self._channel = channel
        self._interval = heartbeat_secs() if interval is None else interval
        # (node id, start on the monotonic clock, time limit) of the running test, or None.
        # One attribute, replaced whole, so the thread never sees half of an update.
        self._current: tuple[str, float, float | None] | None = None
        thread = threading.Thread(target=self._loop, name="quorvel-heartbeat", daemon=True)
        thread.start()

    def begin(self, node_id: str, limit: float | None) -> None:
        self._current = (node_id, time.monotonic(), limit)

    def end(self) -> None:
        self._current = None

    def _loop(self) -> None:
        # Looking twice an interval puts the first beat between one and one and a half
        # intervals into a test, and the later ones an interval apart.
        tick = self._interval / 2
        seen: tuple[str, float, float | None] | None = None
        last_beat = 0.0
        while True:
            time.sleep(tick)
            current = self._current
            if current is None:
                continue
            node_id, start, limit = current
            if current is not seen:
                seen, last_beat = current, start
            now = time.monotonic()
            if now - last_beat < self._interval:
                continue
            elapsed = now - start
            if limit is not None and elapsed > limit + HEARTBEAT_GRACE_SECS:
                continue
            last_beat = now
            try:
                self._channel.trace("debug", __name__, f"test still running after {elapsed:.0f}s: {node_id}")
            except (OSError, ValueError):
                return


class CpuWait:
    """Nanoseconds the calling thread has so far spent ready to run but waiting for a processor
    (the scheduler's run delay); 0 throughout where the system does not tell."""

    def __init__(self) -> None:
        try:
            # Opened from the thread that runs the tests: the file stays that thread's.
            self._fd: int | None = os.open("/proc/thread-self/schedstat", os.O_RDONLY)
        except OSError:
            self._fd = None

    def ns(self) -> int:
        if self._fd is None:
            return 0
        try:
            # "<on cpu> <waiting> <timeslices>", all in nanoseconds but the last.
            return int(os.pread(self._fd, 96, 0).split()[1])
        except (OSError, ValueError, IndexError):
            self._fd = None
            return 0

    def own_ms(self, wall_secs: float, waited_before: int) -> float:
        """Milliseconds of `wall_secs` less the wait since `waited_before`. A wait that does not
        fit in the interval (the descriptor was closed or replaced by the test) is none."""
        wall_ns = wall_secs * 1e9
        waited = self.ns() - waited_before
        if not 0 <= waited <= wall_ns:
            waited = 0
        return (wall_ns - waited) / 1e6


class Worker:
    """State kept across task lines: the session and what it has registered."""

    def __init__(self, channel: Channel, heartbeat: Heartbeat | None = None) -> None:
        self.channel = channel
        self.heartbeat = heartbeat
        self.session: Any = None
        self.setup_error: str | None = None
        self._warned_version = False
        self._cpu_wait = CpuWait()

    def handle_line(self, raw: bytes) -> None:
        text = raw.decode("utf-8", errors="replace").strip()
        if not text:
            return
        try:
            task = json.loads(text)
            if not isinstance(task, dict) or not isinstance(task.get("modules"), list):
                raise ValueError("a task is an object with a list of modules")
        except ValueError as e:
            self.channel.diagnostic("error", "worker", f"ignoring a malformed task line: {e}")
            return
        self.run_task(task)

    def run_task(self, task: dict[str, Any]) -> None:
        if task.get("protocol_version") != PROTOCOL_VERSION and not self._warned_version:
            self._warned_version = True
            self.channel.diagnostic("warning", "worker", (
                f"task protocol version {task.get('protocol_version')!r} differs from the "
                f"worker's {PROTOCOL_VERSION}"))
        self._prepare(task)
        from ._runners import DebugContext
        from ._test_kind import from_wire
        from ._test_meta import TestMeta
        from .executor import run_test

        # A fresh debug context for each test: one test's changes to it must not reach the next.
        debug_args: dict[str, Any] = {"show_locals": bool(task.get("show_locals")),
                                      "show_internals": bool(task.get("show_internals"))}
        limit = task.get("timeout_secs")
        keep_tmp = task.get("keep_tmp") or "cleanup"
        for module in task["modules"]:
            module_path = str(module.get("module_path", ""))
            for item in module.get("items", ()):
                node_id = str(item.get("node_id", ""))
                if self.setup_error is not None:
                    start = time.perf_counter()
                    outcome = _error(self.setup_error)
                    duration_ms = (time.perf_counter() - start) * 1000.0
                else:
                    if self.heartbeat is not None:
                        self.heartbeat.begin(node_id, float(limit) if limit else None)
                    # The test's own time, taken around the call as a serial run takes it, less
                    # what this thread spent waiting for a processor: a busy machine's workers
                    # wait far more than one serial process does, and the estimate that chooses
                    # between serial and workers adds both kinds of duration up.
                    start = time.perf_counter()
                    waited = self._cpu_wait.ns()
                    try:
                        meta = TestMeta(module_path, str(item.get("fn_name", "")), node_id,
                                        from_wire(item.get("param_id")),
                                        frozenset(item.get("markers") or ()))
                        outcome = run_test(meta, self.session, limit, keep_tmp,
                                           debug=DebugContext(**debug_args))
                    except KeyboardInterrupt:
                        raise
                    except BaseException as e:  # noqa: BLE001 - as in the host: that test's error
                        outcome = _error(f"{node_id} \u2014 {exc_text(e)}")
                    finally:
                        duration_ms = self._cpu_wait.own_ms(time.perf_counter() - start, waited)
                        if self.heartbeat is not None:
                            self.heartbeat.end()
                sys.stdout.flush()
                self.channel.send(outcome.to_wire(node_id, duration_ms))
                self._drain()
            # Called at once, inside this iteration: the loop variable is the one meant.
            self._end_scope(f"end_module({module_path})", lambda: self.session.end_module(module_path))  # noqa: B023
        self._end_scope("end_task", lambda: self.session.end_task())

    def _prepare(self, task: dict[str, Any]) -> None:
        """Create the session on the first task; register what later tasks add."""
        if self.setup_error is not None:
            return
        from . import conftest_loader, importer

        conftests = [str(p) for p in task.get("conftest_paths") or ()]
        first = self.session is None
        try:
            if first:
                self.session, _, _ = conftest_loader.create_session(
                    conftests, rootdir=str(task.get("rootdir") or os.getcwd()))
            else:
                conftest_loader.attach(self.session, conftests)
        except Exception as e:  # noqa: BLE001 - every test of the run gets this error
            self.setup_error = f"Failed to load conftest fixtures: {type(e).__qualname__}: {e}"
            return
        if first:
            try:
                self._load_plugins(task.get("plugins") or {})
            except Exception as e:  # noqa: BLE001
                self.setup_error = f"Plugin loading failed: {type(e).__qualname__}: {e}"
                return
            # As in a serial run: what start-up made, and each test module as it is loaded,
            # lives for the process and is moved out of the cyclic collector's reach, so that
            # its passes while tests run do not walk thousands of test objects again and again.
            self.session.freeze_collected()
        for fm in task.get("fixture_modules") or ():
            path = str(fm.get("module", ""))
            try:
                importer.register_module_source_fixtures_for_module(
                    registry=self.session.registry, fixture_module_path=path,
                    anchor_package_path=str(fm.get("anchor", "")))
            except Exception as e:  # noqa: BLE001 - the core already reported it at collection
                self.channel.diagnostic("warning", "fixture registration",
                                        f"{path} could not be imported: {type(e).__qualname__}: {e}", path)

    def _load_plugins(self, plugins: dict[str, Any]) -> None:
        names = [str(n) for n in plugins.get("modules") or ()]
        if not names:
            return
        from . import importer, plugin_loader

        settings = plugins.get("settings") or {}
        registry = plugin_loader.load_plugins(names, settings)
        registry = plugin_loader.activate_deferred_plugins(registry, json.dumps(settings), "{}")
        self.session._plugin_registry = registry
        for home in plugin_loader.plugin_fixture_homes(activated_modules=names, plugin_settings=settings):
            importer.register_plugin_source_fixtures_for_module(
                registry=self.session.registry,
                fixture_module_path=os.path.join(home.anchor_dir, "__fixtures__.py"),
                plugin_module=home.plugin_module, namespace=home.namespace,
                autouse_names=home.autouse)
            self.session.record_plugin_anchor(home.anchor_dir)

    def _end_scope(self, label: str, end: Any) -> None:
        if self.session is None:
            return
        try:
            end()
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # noqa: BLE001 - a teardown failure is a warning of the run
            self.channel.diagnostic("warning", label, exc_text(e))
        self._drain()

    def _drain(self) -> None:
        # Called after every test: most leave nothing, and that costs no new list.
        if self.session is None or not self.session.diagnostics:
            return
        pending, self.session.diagnostics[:] = list(self.session.diagnostics), []
        for d in pending:
            self.channel.send(d.to_wire())

    def finish(self) -> None:
        self._end_scope("end_process", lambda: self.session.end_process())


def _error(message: str) -> Any:
    from ._outcome import Outcome

    return Outcome("error", message)


def main() -> int:
    tasks, proto = take_protocol_streams()
    channel = Channel(proto)
    worker = Worker(channel, Heartbeat(channel))
    from . import _coverage

    coverage = _coverage.start_in_worker()  # only when the host measures this run
    try:
        for raw in tasks:
            worker.handle_line(raw)
        worker.finish()
    except KeyboardInterrupt:
        return 130
    finally:
        if coverage is not None:
            _coverage.save_in_worker(coverage)
        sys.stderr.flush()
    # What a test left running must not hold the worker once its input has ended: the run
    # waits for this process to end.
    leftovers = _exit.Leftovers()
    if leftovers:
        try:
            channel.diagnostic("warning", "worker", leftovers.warning())
        except (OSError, ValueError):
            pass
        leftovers.leave(0, proto)
    return 0


if __name__ == "__main__":
    sys.exit(main())
