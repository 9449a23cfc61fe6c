"""Worker process: ``python -m quorvel._bridge.worker``.

Reads one task line (JSON) at a time on standard input and answers every test of it, in task
order, with exactly one result line on standard output; diagnostics and trace lines may come in
between. Everything a test prints, also from C code or child processes, goes to standard error,
so the protocol stream carries protocol lines only. Fixtures of lifetime "process" live across
task lines and are torn down when standard input ends.
"""

from __future__ import annotations

import _json
import codecs
import os
import sys
import threading
import time

from . import _exit
from ._protocol import FORK_FLAG, INTERRUPTED_CONTEXT, MAX_LINE_BYTES, PROTOCOL_VERSION, WATCHDOG_ENV
from ._scopes import exc_text

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    import signal as _signal
    from typing import IO, Any
else:
    import _signal  # what signal wraps, without the enum module that costs a worker's start-up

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
        # A stream on a descriptor gets each line with write(2) straight away: the buffered
        # file's write and flush are two calls and a copy for what is one system call. Nothing
        # is ever left in its buffer, so whoever flushes the stream later finds it empty.
        try:
            self._fd: int | None = stream.fileno()
        except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is an OSError
            self._fd = None

    def send(self, record: dict[str, Any]) -> None:
        data = _encode(record)
        if len(data) > MAX_LINE_BYTES:
            data = _bounded(record)
        self.write_line(data)

    def write_line(self, data: bytes) -> None:
        """One finished line, newline included, written and flushed at once: a worker that
        dies later has lost no result it sent."""
        with self._lock:
            if self._fd is None:
                self._out.write(data)
                self._out.flush()
                return
            write, fd = os.write, self._fd
            sent = write(fd, data)
            while sent < len(data):  # a signal may end a write to a pipe part of the way
                sent += write(fd, memoryview(data)[sent:])

    def trace(self, level: str, module: str, message: str) -> None:
        self.send({"type": "trace", "level": level, "module": module, "message": message})

    def diagnostic(self, severity: str, context: str, message: str, file: str = "",
                   lineno: int = 0) -> None:
        self.send({"type": "diagnostic", "severity": severity, "context": context,
                   "message": message, "file": file, "lineno": lineno})


# One encoder for every line: json.dumps with options builds a new one per call. Made on first
# use: the json package imports re and enum, which a worker whose tests all pass never needs.
_encoder: Any = None


def _encode(record: dict[str, Any]) -> bytes:
    global _encoder
    if _encoder is None:
        import json

        _encoder = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
    line = _encoder.encode(record)
    return line.encode("utf-8", errors="quorvel.replace") + b"\n"


# A passed test's result line, written without building the record: most lines are these. The
# same text the encoder makes of Outcome.to_wire's record (json's own string escaping, a float's
# repr), so the core reads one line the same whichever way it was written.
_json_text = _json.encode_basestring
_float_text = float.__repr__
_int_text = int.__repr__
_PASSED_TAIL = f',"protocol_version":{PROTOCOL_VERSION},"no_message_lines":['
_FINITE = 1.7976931348623157e308


def passed_line(node_id: str, duration_ms: float, lines: Any) -> bytes | None:
    """The result line of a passed test with these lines of bare asserts; None when only the
    encoder can write it (a duration that is not a finite float, a line that is too long)."""
    if type(duration_ms) is not float or not -_FINITE <= duration_ms <= _FINITE:
        return None
    text = (f'{{"outcome":"passed","node_id":{_json_text(node_id)},"duration_ms":{_float_text(duration_ms)}'
            f'{_PASSED_TAIL}{",".join(map(_int_text, lines))}]}}\n')
    data = text.encode("utf-8", errors="quorvel.replace")
    return data if len(data) <= MAX_LINE_BYTES else None


class _TaskSyntax:
    """What json.loads decodes with, for the C scanner: task lines are read without the json
    package (see _encode)."""

    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


_scan_json = _json.make_scanner(_TaskSyntax)  # type: ignore[arg-type]  # the stub asks for a decoder; the scanner reads only these


def decode_task(text: str) -> Any:
    """json.loads of a stripped line: the same value, and for a line that is no JSON the same
    error (json.loads itself reports it)."""
    try:
        value, end = _scan_json(text, 0)
    except Exception:  # noqa: BLE001 - json.loads below raises what it raises
        end = -1
    if end != len(text):
        import json

        return json.loads(text)
    return value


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
    (the scheduler's run delay); 0 throughout where the system does not tell.

    Reading it costs more than a fast test takes, so it is read only where it can matter: a test
    shorter than ``FRESH_SECS`` is timed by the clock alone (whatever it waited is shorter
    still), and a reading younger than that serves as the start of the next test."""

    FRESH_SECS = 0.0005

    def __init__(self) -> None:
        try:
            # Opened from the thread that runs the tests: the file stays that thread's.
            self._fd: int | None = os.open("/proc/thread-self/schedstat", os.O_RDONLY)
        except OSError:
            self._fd = None
        self._read_at = float("-inf")
        self._last = 0

    def ns(self) -> int:
        """The wait so far, read now."""
        if self._fd is None:
            return 0
        try:
            # "<on cpu> <waiting> <timeslices>", all in nanoseconds but the last.
            waited = int(os.pread(self._fd, 96, 0).split()[1])
        except (OSError, ValueError, IndexError):
            self._fd = None
            return 0
        self._read_at, self._last = time.perf_counter(), waited
        return waited

    def start(self) -> int:
        """The wait so far, for a test that starts now: the last reading while it is fresh."""
        if time.perf_counter() - self._read_at < self.FRESH_SECS:
            return self._last
        return self.ns()

    def own_ms(self, wall_secs: float, waited_before: int) -> float:
        """Milliseconds of `wall_secs` less the wait since `waited_before`. A wait that does not
        fit in the interval (the descriptor was closed or replaced by the test) is none."""
        if wall_secs < self.FRESH_SECS:
            return wall_secs * 1e3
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
            task = decode_task(text)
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
        # A fresh debug context for each test: one test's changes to it must not reach the next.
        debug_args: dict[str, Any] = {"show_locals": bool(task.get("show_locals")),
                                      "show_internals": bool(task.get("show_internals"))}
        limit = task.get("timeout_secs")
        keep_tmp = task.get("keep_tmp") or "cleanup"
        for module in task["modules"]:
            module_path = str(module.get("module_path", ""))
            items = module.get("items", ())
            try:
                self._load(module_path, items, limit)
                if self.setup_error is None and (batch := _batch_of(items)) is not None:
                    self._run_batch(module_path, *batch, limit, keep_tmp, debug_args)
                else:
                    for item in items:
                        self._run_one(module_path, item, limit, keep_tmp, debug_args)
            except KeyboardInterrupt:
                # The run stops here, as a serial run stops: the module's and the task's
                # fixtures are still torn down, and the process's when the worker ends.
                self._end_scope(f"end_module({module_path})", lambda: self.session.end_module(module_path))  # noqa: B023
                self._end_scope("end_task", lambda: self.session.end_task())
                raise
            # Called at once, inside this iteration: the loop variable is the one meant.
            self._end_scope(f"end_module({module_path})", lambda: self.session.end_module(module_path))  # noqa: B023
        self._end_scope("end_task", lambda: self.session.end_task())

    def _load(self, module_path: str, items: Any, limit: Any) -> None:
        """Imports the module before its first test is timed, as a serial run imports it while
        collecting: charged to that test, the import would make the suite look far longer than
        it is, and the next run would start workers for it. The first test's watchdog guards it."""
        if self.setup_error is not None:
            return
        from ._test_kind import DOCTEST_PREFIX

        # A module of doctests alone is imported by its doctests, under their time limit.
        first = next((i for i in items if not str(i.get("fn_name", "")).startswith(DOCTEST_PREFIX)), None)
        if first is None:
            return
        if self.heartbeat is not None:
            self.heartbeat.begin(str(first.get("node_id", "")), float(limit) if limit else None)
        try:
            self.session.load_for_run(module_path)
        finally:
            if self.heartbeat is not None:
                self.heartbeat.end()

    def _run_one(self, module_path: str, item: Any, limit: Any, keep_tmp: str,
                 debug_args: dict[str, Any]) -> None:
        """One test through the executor's run_test, and its result line."""
        node_id = str(item.get("node_id", ""))
        if self.setup_error is not None:
            start = time.perf_counter()
            outcome = _error(self.setup_error)
            duration_ms = (time.perf_counter() - start) * 1000.0
        else:
            from ._runners import DebugContext
            from ._test_kind import from_wire
            from ._test_meta import TestMeta

            if self.heartbeat is not None:
                self.heartbeat.begin(node_id, float(limit) if limit else None)
            # The test's own time, taken around the call as a serial run takes it, less what
            # this thread spent waiting for a processor: a busy machine's workers wait far more
            # than one serial process does, and the estimate that chooses between serial and
            # workers adds both kinds of duration up.
            start = time.perf_counter()
            waited = self._cpu_wait.start()
            try:
                meta = TestMeta(module_path, str(item.get("fn_name", "")), node_id,
                                from_wire(item.get("param_id")),
                                frozenset(item.get("markers") or ()))
                outcome = _executor().run_test(meta, self.session, limit, keep_tmp,
                                               debug=DebugContext(**debug_args))
            except KeyboardInterrupt:
                raise
            except BaseException as e:  # noqa: BLE001 - as in the host: that test's error
                outcome = _error(f"{node_id} \u2014 {exc_text(e)}")
            finally:
                duration_ms = self._cpu_wait.own_ms(time.perf_counter() - start, waited)
                if self.heartbeat is not None:
                    self.heartbeat.end()
        self._send_outcome(node_id, outcome, duration_ms)

    def _send_outcome(self, node_id: str, outcome: Any, duration_ms: float) -> None:
        # What the test printed through sys.stdout leaves its buffer before the test's line: a
        # later test that ends the process (os._exit, a crash) must not take it along. With
        # nothing buffered the flush makes no system call.
        sys.stdout.flush()
        # A passed test comes as its outcome or, from a batch, as its lines of bare asserts.
        lines = outcome if type(outcome) in _LINE_SEQUENCES else (
            outcome.no_message_lines if outcome.status == "passed" else None)
        data = None
        if lines is not None:
            try:
                data = passed_line(node_id, duration_ms, lines)
            except TypeError:  # a line number that is no int: the encoder's way
                data = None
            if data is None and type(outcome) in _LINE_SEQUENCES:
                outcome = _passed(outcome)
        if data is None:
            self.channel.send(outcome.to_wire(node_id, duration_ms))
        else:
            self.channel.write_line(data)
        self._drain()

    def _run_batch(self, module_path: str, node_ids: list[str], fn_names: list[str],
                   param_ids: list[str | None] | None, limit: Any, keep_tmp: str,
                   debug_args: dict[str, Any]) -> None:
        """The module's tests in one call of the executor's run_tests (one by one where the
        executor has none), each answered with its line as soon as it is known: the executor's
        own loop spares each test the objects and calls that run_test costs."""
        from ._runners import DebugContext

        count = len(node_ids)
        done = 0
        heartbeat = self.heartbeat
        hb_limit = float(limit) if limit else None
        perf_counter = time.perf_counter
        cpu_wait = self._cpu_wait
        start = 0.0
        waited = 0
        broken: list[BaseException] = []

        def begin(index: int) -> None:
            nonlocal start, waited
            if heartbeat is not None:
                heartbeat.begin(node_ids[index], hb_limit)
            # Taken as around run_test's call: see _run_one.
            start = perf_counter()
            waited = cpu_wait.start()

        def completed(outcome: Any) -> bool:
            nonlocal done
            # The reading that ends one test starts the next: a wait while the line below is
            # written (the thread was runnable yet had no processor for it) is then taken from
            # the next test's time.
            duration_ms = cpu_wait.own_ms(perf_counter() - start, waited)
            if heartbeat is not None:
                heartbeat.end()
            index = done
            done += 1
            try:
                self._send_outcome(node_ids[index], outcome, duration_ms)
            except BaseException as e:
                broken.append(e)  # the protocol stream failed: not the test's error
                raise
            if done < count:
                begin(done)
            return True

        def run_alone() -> None:
            # The next test down the road of one test.
            nonlocal done
            self._run_one(module_path, {"node_id": node_ids[done], "fn_name": fn_names[done],
                                        "param_id": None if param_ids is None else param_ids[done]},
                          limit, keep_tmp, debug_args)
            done += 1

        try:
            while done < count:
                executor = _executor()
                run_tests = getattr(executor, "run_tests", None)
                if run_tests is None:
                    # An executor put in place by a test may run tests one at a time only.
                    run_alone()
                    continue
                first = done
                begin(done)
                try:
                    run_tests(self.session, module_path, fn_names[first:],
                              None if param_ids is None else param_ids[first:], node_ids[first:],
                              limit, keep_tmp, completed, debug=DebugContext(**debug_args))
                except KeyboardInterrupt:
                    raise
                except BaseException as e:  # as in the host: the test in flight's error
                    if broken:
                        raise
                    duration_ms = cpu_wait.own_ms(perf_counter() - start, waited)
                    if heartbeat is not None:
                        heartbeat.end()
                    index = done
                    done += 1
                    self._send_outcome(node_ids[index], _error(f"{node_ids[index]} \u2014 {exc_text(e)}"),
                                       duration_ms)
                    continue
                if heartbeat is not None:
                    heartbeat.end()
                if done == first:
                    # The batch ran nothing (the executor changed under it): one test on its own.
                    run_alone()
        finally:
            # Ctrl+C or a failed stream ends the batch: no test runs any more.
            if heartbeat is not None:
                heartbeat.end()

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
        import json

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


def _passed(lines: Any) -> Any:
    from ._outcome import Outcome

    return Outcome.passed(lines)


# What the executor's run_tests hands over for a passed test: its lines of bare asserts.
_LINE_SEQUENCES = (list, tuple)
_EXECUTOR = "quorvel._bridge.executor"


def _executor() -> Any:
    """The executor module as sys.modules holds it now: a test may put another in place."""
    module = sys.modules.get(_EXECUTOR)
    if module is None:
        from . import executor as module
    return module


def _batch_of(items: Any) -> tuple[list[str], list[str], list[str | None] | None] | None:
    """The node ids, function names and parameter ids (None when no test has one) of a module's
    items, when each is as the core writes it; None sends the items down the road of one test,
    which reports a malformed item as that test's error."""
    if type(items) is not list:
        return None
    node_ids: list[str] = []
    fn_names: list[str] = []
    param_ids: list[str | None] = []
    any_param = False
    for item in items:
        if type(item) is not dict:
            return None
        node_id, fn_name, param_id = item.get("node_id"), item.get("fn_name"), item.get("param_id")
        markers = item.get("markers")
        if type(node_id) is not str or type(fn_name) is not str:
            return None
        if param_id is not None:
            if type(param_id) is not str:
                return None
            any_param = True
        if markers and (type(markers) is not list or any(type(m) is not str for m in markers)):
            return None
        node_ids.append(node_id)
        fn_names.append(fn_name)
        param_ids.append(param_id)
    return node_ids, fn_names, param_ids if any_param else None


def end_with_parent() -> None:
    """Ends this process, silently, as soon as its parent does: the run that started it, or the
    interpreter that forked it (which ends with the run). A run killed by SIGKILL closes no pipe
    that a worker busy in a test would notice, and the test might never end."""
    parent = os.getppid()
    try:
        pidfd = os.pidfd_open(parent)
    except (AttributeError, OSError):  # no pidfd here: the end of the task input ends the worker
        return
    if os.getppid() != parent:  # gone already; the pidfd may name another process
        os.kill(os.getpid(), _signal.SIGKILL)
    import _thread

    # A bare thread: tests that list the threading module's threads never see it.
    _thread.start_new_thread(_kill_self_when_readable, (pidfd,))


def _kill_self_when_readable(fd: int) -> None:
    import select

    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while not poller.poll():
        pass
    os.kill(os.getpid(), _signal.SIGKILL)


def main() -> int:
    end_with_parent()
    tasks, proto = take_protocol_streams()
    channel = Channel(proto)
    worker = Worker(channel, Heartbeat(channel))
    from . import _coverage

    coverage = _coverage.start_in_worker()  # only when the host measures this run
    # What the first task imports before it loads any conftest, imported while the worker waits
    # for it: the run starts its workers while it still collects.
    from . import conftest_loader, importer  # noqa: F401
    interrupted = False
    try:
        # The host starts workers with SIGINT blocked: a Ctrl+C that came while this interpreter
        # started is delivered here, where it ends the worker quietly (below).
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})
        try:
            for raw in tasks:
                worker.handle_line(raw)
        except KeyboardInterrupt:
            interrupted = True
        worker.finish()
    except KeyboardInterrupt:
        interrupted = True
    except BrokenPipeError:
        # The run is gone (its end ends this process a moment later): nobody reads any more.
        _exit.end_now(0)
    finally:
        if coverage is not None:
            _coverage.save_in_worker(coverage)
        sys.stderr.flush()
    if interrupted:
        # Last: the host ends the run, and its workers, on this line. The test that raised the
        # KeyboardInterrupt gets no result, nor do the tests after it.
        try:
            channel.diagnostic("error", INTERRUPTED_CONTEXT, "KeyboardInterrupt")
        except (OSError, ValueError):
            pass
        return 130
    # What a test left running must not hold the worker once its input has ended: the run
    # waits for this process to end.
    leftovers = _exit.Leftovers()
    if leftovers:
        try:
            channel.diagnostic("warning", "worker", leftovers.warning())
        except (OSError, ValueError):
            pass
    # As the host ends after its run: the exit handlers run and the streams are flushed, but the
    # interpreter's own finalisation (freeing every test module's objects one by one) is only
    # time, which the run would spend waiting for this process.
    leftovers.leave(0, proto)
    return 0


# The descriptors a forked worker finds its pipes on: 3 + 2i (tasks) and 4 + 2i (output).
_FIRST_PASSED_FD = 3


def serve_forks(count: int) -> None:
    """Fork ``count`` workers from this interpreter, which loads the worker's modules once for
    all of them; write their pids to standard output, one a line, and close it; once standard
    input ends (the run is done with them), reap them and end. Never returns."""
    # What every worker loads before its first test, loaded here once.
    from . import _coverage, conftest_loader, executor, importer  # noqa: F401

    host = _watch_host()
    end = _FIRST_PASSED_FD + 2 * count
    pids: list[int] = []
    for i in range(count):
        try:
            pid = os.fork()
        except OSError:
            break  # the run starts the others one by one
        if pid == 0:
            _run_forked_worker(_FIRST_PASSED_FD + 2 * i, end, host)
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
    os._exit(0)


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
                try:
                    os.kill(pid, _signal.SIGKILL)
                except OSError:
                    pass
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


def _run_forked_worker(tasks_fd: int, end: int, host: int | None) -> None:
    """In a worker just forked: take its pipes as standard input and output, drop every other
    worker's, and run as a started worker would. Never returns."""
    code = 1
    try:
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
            os._exit(code)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == FORK_FLAG:
        serve_forks(int(sys.argv[2]))
    sys.exit(main())
