"""Worker process: ``python -m quorvel._bridge.worker``.

Reads one task line (JSON) at a time on standard input and answers every test of it, in task
order, with exactly one result line on standard output; diagnostics and trace lines may come in
between. Everything a test prints, also from C code or child processes, goes to standard error,
so the protocol stream carries protocol lines only. Fixtures of lifetime "process" live across
task lines and are torn down when standard input ends.

This module is the entry (``main``, and ``--fork N`` for the fork server) and the task loop
(``Worker``). The lines themselves are written and read by ``_wire``; the heartbeat is
``_heartbeat``'s, the test's own time ``_cpu_wait``'s, the end with the run ``_parent_watch``'s
and the forking of a run's workers ``_fork_server``'s.
"""

from __future__ import annotations

import fcntl
import os
import sys
import time
import warnings

# Everything the task loop and its result lines need, imported before any test runs and kept
# here: a test may narrow sys.path or remove modules from sys.modules, and the worker must still
# answer every later test as it would have.
from . import _exit, _os_exit, _roads
from . import executor as _own_executor
from ._assertion import exc_text
from ._clocks import REAL
from ._cpu_wait import CpuWait
from ._collect import timeout_seconds
from ._heartbeat import Heartbeat
from ._outcome import Frame, Outcome
from ._parent_watch import end_with_parent
from ._protocol import FAILING_OUTCOMES, FORK_FLAG, MAX_LINE_BYTES, PATH_FLAG, PROTOCOL_VERSION
from ._protocol import STOP_GRACE_SECS as _STOP_GRACE_SECS
from ._runners import DebugContext
from ._test_kind import DOCTEST_PREFIX, from_wire
from ._test_meta import TestMeta
from ._wire import Channel, OverlongItem, decode_task, passed_line

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    import signal as _signal
    from typing import IO, Any
else:
    import _signal  # what signal wraps, without the enum module that costs a worker's start-up


def take_protocol_streams() -> tuple[IO[bytes], IO[bytes]]:
    """Keep the real standard input and output for the protocol: tests read an empty standard
    input, and what they write to file descriptor 1 (or ``sys.stdout``) goes to standard error."""
    if sys.stdout is not None:
        sys.stdout.flush()
    tasks_fd = _out_of_reach(0)
    proto_fd = _out_of_reach(1)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    _standard_error_or_null()
    os.dup2(2, 1)
    _text_streams_on_descriptors()
    os.register_at_fork(after_in_child=lambda: _forget_protocol_fds(tasks_fd, proto_fd))
    return os.fdopen(tasks_fd, "rb"), os.fdopen(proto_fd, "wb", buffering=65536)


def _standard_error_or_null() -> None:
    """Descriptor 2 as the run's standard error, or the null device when the run was started
    without one (``2>&-``): the worker writes there whatever the run was given."""
    try:
        fcntl.fcntl(2, fcntl.F_GETFD)
    except OSError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        if devnull != 2:
            os.dup2(devnull, 2)
            os.close(devnull)


def _text_streams_on_descriptors() -> None:
    """``sys.stdout`` and ``sys.stderr`` as the interpreter makes them, where it made none: an
    interpreter forked from a host started with a standard stream closed inherits None."""
    if sys.stdout is None:
        sys.stdout = open(1, "w", closefd=False)
    if sys.stderr is None:
        sys.stderr = open(2, "w", errors="backslashreplace", buffering=1, closefd=False)


# Where the protocol pipes are kept: far above the descriptors tests open (each gets the lowest
# free number), so that a test writing to a number it closed long ago, or guessed, does not write
# into the run's results; below 1024, the soft limit of many systems.
_PROTOCOL_FD_FLOOR = 900


def _out_of_reach(fd: int) -> int:
    """A duplicate of ``fd`` at a high number, not inherited by child processes; a plain
    duplicate where the limit on descriptors is lower."""
    try:
        return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, _PROTOCOL_FD_FLOOR)
    except OSError:
        return os.dup(fd)


def _forget_protocol_fds(*fds: int) -> None:
    """In a child a test forks: exec closes the protocol pipes, a bare fork keeps them, and the
    core waits for the worker's output to end, which it never would while the child lives. The
    numbers stay valid (on the null device) for the file objects the child inherited."""
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in fds:
        os.dup2(devnull, fd, inheritable=False)
    os.close(devnull)



class Worker:
    """State kept across task lines: the session and what it has registered."""

    def __init__(self, channel: Channel, heartbeat: Heartbeat | None = None) -> None:
        self.channel = channel
        self.heartbeat = heartbeat
        self.session: Any = None
        self.setup_error: str | None = None
        # The measurement of a run with coverage, written out after each task group.
        self.coverage: Any = None
        self._warned_version = False
        self._cpu_wait = CpuWait()
        # The scope whose fixtures _end_scope tears down now, and whether the core was told.
        self._scope: str | None = None
        self._announced = False
        # The run's time limit, which bounds a scope's teardowns too.
        self._limit: float | None = None
        # The run's failure limit (0: none) and the failing outcomes this worker has sent.
        self._maxfail = 0
        self._failures = 0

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
        if self.coverage is not None:
            self.coverage.measuring()
        self.run_task(task)
        if self.coverage is not None:
            self.coverage.flush()

    def run_task(self, task: dict[str, Any]) -> None:
        if task.get("protocol_version") != PROTOCOL_VERSION and not self._warned_version:
            self._warned_version = True
            self.channel.diagnostic("warning", "worker", (
                f"task protocol version {task.get('protocol_version')!r} differs from the "
                f"worker's {PROTOCOL_VERSION}"))
        # The core read the switch once for the run; a test that changes this process's
        # environment must not turn a fast road back on.
        _roads.exact = task.get("exact_roads") is True
        self._prepare(task)
        # A fresh debug context for each test: one test's changes to it must not reach the next.
        debug_args: dict[str, Any] = {"show_locals": bool(task.get("show_locals")),
                                      "show_internals": bool(task.get("show_internals"))}
        limit = task.get("timeout_secs")
        self._limit = float(limit) if limit else None
        keep_tmp = task.get("keep_tmp") or "cleanup"
        maxfail = task.get("maxfail")
        self._maxfail = maxfail if type(maxfail) is int and maxfail > 0 else 0
        # Every file of the task is imported before its first test runs, as a serial run collects
        # every file before its first test: what a test leaves behind (a mark replaced, a module
        # taken out of sys.modules) reaches no file's import. The files are imported in the order a
        # serial run collects them, by path (one file's import may see what another's left, a
        # registry a helper module holds); their tests run in the order the schedule gave.
        modules = [(str(m.get("module_path", "")), m.get("items", ()), m.get("served")) for m in task["modules"]]
        runs = [True] * len(modules)
        # The first task also names the phase's other files: any of them may come to this process
        # later, after its tests ran, so they are imported now, in the same order (-1: not this
        # task's; the flag says whether the run's process imported it, whose warnings it showed).
        imports = [(path, i, False) for i, (path, _, _) in enumerate(modules)]
        imports += _files_ahead(task.get("import_first"), {path for path, _, _ in modules})
        try:
            for module_path, i, collected in sorted(imports, key=lambda m: _collection_key(m[0])):
                if i < 0:
                    self._load_ahead(module_path, collected, limit)
                    continue
                module_path, items, served = modules[i]
                # A served file whose import holds other tests runs none of them here (the core
                # sends those the run selects) but its docstring examples, which are the file's
                # text's, not its import's.
                runs[i] = not (served is not None and self.setup_error is None
                               and not self._as_served(module_path, items, served, limit))
                if runs[i]:
                    self._load(module_path, items, limit)
        except KeyboardInterrupt:
            _hold_further_interrupts()
            self._end_scope("end_task", lambda: self.session.end_task())
            raise
        for (module_path, items, _served), module_runs in zip(modules, runs):
            try:
                if not module_runs:
                    for item in items:
                        if type(item) is dict and str(item.get("fn_name", "")).startswith(DOCTEST_PREFIX):
                            self._run_one(module_path, item, limit, keep_tmp, debug_args)
                elif self.setup_error is None and (batch := _batch_of(items)) is not None:
                    self._run_batch(module_path, items, *batch, limit, keep_tmp, debug_args)
                else:
                    for item in items:
                        self._run_one(module_path, item, limit, keep_tmp, debug_args)
            except KeyboardInterrupt:
                # The run stops here, as a serial run stops: the module's and the task's
                # fixtures are still torn down, and the process's when the worker ends.
                _hold_further_interrupts()
                self._end_scope(f"end_module({module_path})", lambda: self.session.end_module(module_path))  # noqa: B023 - called at once
                self._end_scope("end_task", lambda: self.session.end_task())
                raise
            # Called at once, inside this iteration: the loop variable is the one meant.
            self._end_scope(f"end_module({module_path})", lambda: self.session.end_module(module_path))  # noqa: B023 - called at once
        self._end_scope("end_task", lambda: self.session.end_task())

    def _load(self, module_path: str, items: Any, limit: Any) -> None:
        """Imports the module before its first test is timed, as a serial run imports it while
        collecting: charged to that test, the import would make the suite look far longer than
        it is, and the next run would start workers for it. The first test's watchdog guards it."""
        if self.setup_error is not None:
            return
        # A module of doctests alone is imported by its doctests, under their time limit.
        first = next((i for i in items if not str(i.get("fn_name", "")).startswith(DOCTEST_PREFIX)), None)
        if first is None:
            return
        if self.heartbeat is not None:
            self.heartbeat.begin(str(first.get("node_id", "")), float(limit) if limit else None)
        # The run's own process imported the module to collect it (the module cache did not serve
        # it, or _as_served imported it already) and showed what the compiler and the import
        # warned of: shown again here, the user would read each warning twice.
        held = _hold_shown()
        try:
            self.session.load_for_run(module_path)
        finally:
            _release_shown(held)
            if self.heartbeat is not None:
                self.heartbeat.end()

    def _load_ahead(self, module_path: str, collected: bool, limit: Any) -> None:
        """Imports a file of the phase that this task does not hold, as _load would once a task
        holds it; a failure is left for its tests, on whichever worker runs them, to report. A
        file the module cache served shows what its import warns of, as _as_served does."""
        if self.setup_error is not None:
            return
        if self.heartbeat is not None:
            self.heartbeat.begin(module_path, float(limit) if limit else None)
        held = _hold_shown() if collected else None
        try:
            self.session.load_for_run(module_path)
        finally:
            if held is not None:
                _release_shown(held)
            if self.heartbeat is not None:
                self.heartbeat.end()

    def _as_served(self, module_path: str, items: Any, served: Any, limit: Any) -> bool:
        """Imports a module whose tests the module cache served (before its first test is timed,
        as _load does) and tells whether the import holds exactly those tests: the served list
        is `served`, or the task's items when it is true. When it does not, or the module no
        longer imports, the core is told and none of its tests runs here: the import is the
        truth, as it is in a run that collects the module."""
        if served is True:
            served = [(item.get("fn_name"), item.get("param_id")) for item in items
                      if type(item) is dict and not str(item.get("fn_name", "")).startswith(DOCTEST_PREFIX)]
        fn_names: list[str] = []
        param_ids: list[str | None] = []
        for pair in served if type(served) is list else ():
            fn, case = (pair if isinstance(pair, (list, tuple)) and len(pair) == 2 else (None, None))
            fn_names.append(str(fn))
            param_ids.append(case if isinstance(case, str) else None)
        if self.heartbeat is not None:
            first = next((i for i in items if type(i) is dict), {})
            self.heartbeat.begin(str(first.get("node_id", module_path)), float(limit) if limit else None)
        try:
            # Tests of the same names may still carry other marks when a project module replaced
            # quorvel's names: the served ones carry the marks the file's text shows.
            if (self.session.imports_as_served(module_path, fn_names, param_ids)
                    and not self.session.public_namespace_replaced()):
                # The tests are as served, but the import may have read variables the file's entry
                # does not record yet: the core records them as it does for an import of its own.
                read = self.session.environ_read_before([module_path])[0]
                if read:
                    self.channel.served_read(module_path, read)
                return True
            imported = self.session.imported_items(module_path)
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # noqa: BLE001 - the run's collection error, as a cold run gives it
            name = type(e).__qualname__
            if name == "CollectionError":
                self.channel.served_broken(module_path, f"collection error: {e}", False)
            else:
                self.channel.served_broken(module_path, f"{e}" if name == "ImportError" else f"{name}: {e}",
                                           True)
            return False
        finally:
            if self.heartbeat is not None:
                self.heartbeat.end()
        try:
            # What the import read: the entry records those variables, as the core records its own
            # imports' reads.
            read = self.session.environ_read_before([module_path])[0]
            self.channel.served_changed(module_path, imported, bool(self.session.public_namespace_replaced()),
                                        read if read is not None else [])
        except OverlongItem as e:
            # No line the core reads can hold it: the run stops on an error that names the file,
            # rather than lose the file's tests.
            name = str(e.item.get("fn_name", ""))
            case = e.item.get("param_id")
            if isinstance(case, str):
                name += f"[{case[:80]}\u2026]" if len(case) > 80 else f"[{case}]"
            self.channel.served_broken(module_path, (
                f"its import holds other tests than the module cache gave, and the worker cannot tell the run: the "
                f"test {name} alone needs a line of {e.size} bytes, above the {MAX_LINE_BYTES} a worker's line may "
                f"hold"), True)
        return False

    def _run_one(self, module_path: str, item: Any, limit: Any, keep_tmp: str,
                 debug_args: dict[str, Any]) -> None:
        """One test through the executor's run_test, and its result line."""
        node_id = str(item.get("node_id", ""))
        if self.setup_error is not None:
            start = REAL.perf_counter()
            outcome = _error(self.setup_error)
            duration_ms = (REAL.perf_counter() - start) * 1000.0
        else:
            if self.heartbeat is not None:
                self.heartbeat.begin(node_id, float(limit) if limit else None)
            if item.get("markers"):
                self._announce_limit(module_path, item, limit)
            # The test's own time, taken around the call as a serial run takes it, less what
            # this thread spent waiting for a processor: a busy machine's workers wait far more
            # than one serial process does, and the estimate that chooses between serial and
            # workers adds both kinds of duration up.
            start = REAL.perf_counter()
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
                duration_ms = self._cpu_wait.own_ms(REAL.perf_counter() - start, waited)
                if self.heartbeat is not None:
                    self.heartbeat.end()
        self._send_outcome(node_id, outcome, duration_ms)

    def _announce_limit(self, module_path: str, item: Any, limit: Any) -> None:
        """Tells the core the time limit of a test whose timeout mark gives it another one than
        the run's: the core gives a silent worker the run's limit and its grace, and would
        otherwise end a test that its own limit still allows to run, or wait long past the
        limit of one that hangs, where a serial run's guard ends it."""
        markers = item.get("markers")
        if type(markers) is not list or "timeout" not in markers:
            return
        try:
            param_id = item.get("param_id")
            tc = self.session.find_test(module_path, str(item.get("fn_name", "")),
                                        param_id if isinstance(param_id, str) else None)
            mark = tc.mark("timeout") if tc is not None else None
            seconds = timeout_seconds(mark) if mark is not None else None
        except Exception:  # noqa: BLE001 - the test meets the same failure, and reports it
            return
        if seconds is not None and seconds != limit:
            self.channel.time_limit(seconds)
            if self.heartbeat is not None:
                self.heartbeat.begin(str(item.get("node_id", "")), seconds)

    def _send_outcome(self, node_id: str, outcome: Any, duration_ms: float) -> None:
        # What the test printed through sys.stdout leaves its buffer before the test's line: a
        # later test that ends the process (os._exit, a crash) must not take it along. With
        # nothing buffered the flush makes no system call.
        sys.stdout.flush()
        # A passed test comes as its outcome or, from a batch, as its lines of bare asserts.
        if type(outcome) in _LINE_SEQUENCES:
            lines = outcome
        elif type(outcome) is Outcome:
            lines = outcome.no_message_lines if outcome.status == "passed" else None
        else:
            # Made by a run_test of the project's: read as the core reads one, by attribute.
            outcome = _foreign_record(outcome, node_id, duration_ms)
            lines = None
        data = None
        if lines is not None:
            try:
                data = passed_line(node_id, duration_ms, lines)
            except TypeError:  # a line number that is no int: the encoder's way
                data = None
            if data is None and type(outcome) in _LINE_SEQUENCES:
                outcome = _passed(outcome)
        if data is None:
            record = outcome if type(outcome) is dict else outcome.to_wire(node_id, duration_ms)
            self.channel.send(record)
            if self._maxfail and _failing(record):
                self._failures += 1
        else:
            self.channel.write_line(data)
        self._drain()
        if self._maxfail and self._failures >= self._maxfail:
            # The run has reached its failure limit with this outcome: no further test starts
            # here. The worker stops as at Ctrl+C, tearing its fixtures down, and the core,
            # which counted the same outcomes, has stopped the run at this one.
            raise FailureLimitReached

    def _run_batch(self, module_path: str, items: list[Any], node_ids: list[str], fn_names: list[str],
                   param_ids: list[str | None] | None, limit: Any, keep_tmp: str,
                   debug_args: dict[str, Any]) -> None:
        """The module's tests in one call of the executor's run_tests, each answered with its line
        as soon as it is known: the executor's own loop spares each test the objects and calls
        that run_test costs. As in a serial run, only while the executor's run_test is its own
        (checked before each test): a test finds any other run_test in place, and so does every
        test of an executor without run_tests."""
        count = len(node_ids)
        done = 0
        heartbeat = self.heartbeat
        hb_limit = float(limit) if limit else None
        perf_counter = REAL.perf_counter
        cpu_wait = self._cpu_wait
        start = 0.0
        waited = 0
        broken: list[BaseException] = []

        # The tests that may have a time limit of their own: most batches have none.
        marked = frozenset(i for i, item in enumerate(items) if "timeout" in (item.get("markers") or ()))

        def begin(index: int) -> None:
            nonlocal start, waited
            if heartbeat is not None:
                heartbeat.begin(node_ids[index], hb_limit)
            if marked and index in marked:
                self._announce_limit(module_path, items[index], limit)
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
            # The next test down the road of one test, with its markers.
            nonlocal done
            self._run_one(module_path, items[done], limit, keep_tmp, debug_args)
            done += 1

        try:
            while done < count:
                run_tests = _batch_runner()
                if run_tests is None:
                    # A run_test put in place by a conftest, a plugin or a test gets every test
                    # through it, as in a serial run; so does an executor without run_tests.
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
        conftests = [str(p) for p in task.get("conftest_paths") or ()]
        first = self.session is None
        # The run's own process loaded the same conftests, plugins and fixture modules as it
        # started, and showed what they warned of: each worker showing it again would multiply it.
        held = _hold_shown()
        try:
            self._prepare_held(task, conftests, first)
        finally:
            _release_shown(held)

    def _prepare_held(self, task: dict[str, Any], conftests: list[str], first: bool) -> None:
        from . import conftest_loader, importer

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
            except Exception as e:  # noqa: BLE001 - every test of the run gets this error
                self.setup_error = f"Plugin loading failed: {type(e).__qualname__}: {e}"
                return
            self.session.runtime.before_teardown = self._announce_teardown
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
        backend = str(plugins.get("async_backend") or "asyncio")
        if not names:
            if backend != "asyncio":
                # The host resolved it from these same plugins; without them nothing offers it.
                raise ValueError(f"unknown async backend '{backend}' (no plugin is loaded)")
            return
        import json

        from . import importer, plugin_loader

        settings = plugins.get("settings") or {}
        registry = plugin_loader.load_plugins(names, settings)
        registry = plugin_loader.activate_deferred_plugins(registry, json.dumps(settings), "{}")
        self.session._plugin_registry = registry
        if backend != "asyncio":
            # Async tests run on the backend the run is configured with, as in the host.
            from ._async_backend import resolve_backend

            self.session.async_backend = resolve_backend(backend, registry)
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
        self._scope = label
        self._announced = False
        try:
            end()
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # noqa: BLE001 - a teardown failure is a warning of the run
            self.channel.diagnostic("warning", label, exc_text(e))
        finally:
            self._scope = None
            if self._announced:
                if self.heartbeat is not None:
                    self.heartbeat.end()
                # The teardowns are over: what keeps the worker busy next is no longer theirs.
                self.channel.teardown_ended()
        self._drain()

    def _announce_teardown(self) -> None:
        # The core bounds the teardowns from here on as a serial run bounds them, and names the
        # scope when they outlast that.
        if self._scope is not None:
            self._announced = True
            self.channel.teardown_begun(self._scope)
            if self.heartbeat is not None:
                # Watched as a test is: one that hangs has what it measured saved in time.
                self.heartbeat.begin(self._scope, self._limit, beats=False)

    def _drain(self) -> None:
        # Called after every test: most leave nothing, and that costs no new list.
        if self.session is None or not self.session.diagnostics:
            return
        pending, self.session.diagnostics[:] = list(self.session.diagnostics), []
        for d in pending:
            self.channel.send(d.to_wire())

    def finish(self) -> None:
        if self.session is None:
            # No task came (a stop before any, or a worker the run did not need): no fixture to
            # tear down, nothing measured. Marked as measuring, a worker the run kills as it ends
            # would be reported as one that lost what its tests measured.
            return
        if self.coverage is not None:
            self.coverage.measuring()
        self._end_scope("end_process", lambda: self.session.end_process())
        self._send_fixture_timings()

    def _send_fixture_timings(self) -> None:
        # Sent once every fixture is torn down, before the line that tells of a stop: the run
        # lists the slowest fixtures of all its processes, as a serial run lists its own.
        rows = [[n, row[0], row[1], row[2], row[3]] for n, row in self.session.runtime.timings.items()]
        if rows:
            self.channel.fixture_timings(rows)


def _hold_further_interrupts() -> None:
    """The worker is stopping: it tears its fixtures down and saves what it measured. At Ctrl+C
    the run sends every worker a SIGINT of its own, after the one the terminal sent; that second
    one must not cut the teardowns short. A second Ctrl+C of the user's has the run kill its
    workers."""
    try:
        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
    except (ValueError, OSError):  # not the main thread: nothing of the stop runs there
        pass


class FailureLimitReached(KeyboardInterrupt):
    """Raised after the outcome that reached the run's failure limit: the worker stops as at
    Ctrl+C (its fixtures are torn down) and tells the core why."""


# The outcomes the failure limit counts; an unexpected pass counts when it is strict.
_FAILING = frozenset(FAILING_OUTCOMES)


def _failing(record: dict[str, Any]) -> bool:
    status = record.get("outcome")
    return status in _FAILING or (status == "xpassed" and record.get("strict") is True)


def _error(message: str) -> Any:
    return Outcome("error", message)


def _foreign_record(outcome: Any, node_id: str, duration_ms: float) -> dict[str, Any]:
    """The result record of an outcome that is no ``Outcome``: its attributes, as the core reads
    them (and refuses those of the wrong kind); the test's error when they cannot be read."""
    try:
        frames = [Frame(f.file, f.lineno, f.name, f.line, list(f.locals))
                  for f in getattr(outcome, "frames", None) or ()]
        record = Outcome.to_wire(_Read(outcome, frames), node_id, duration_ms)  # type: ignore[arg-type]
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # noqa: BLE001 - as in the host: that test's error
        record = _error(f"{node_id} \u2014 {exc_text(e)}").to_wire(node_id, duration_ms)
    return record


class _Read:
    """An outcome's attributes, its frames read already."""

    def __init__(self, outcome: Any, frames: list[Any]) -> None:
        self._outcome = outcome
        self.frames = frames

    def __getattr__(self, name: str) -> Any:
        return getattr(self._outcome, name)


def _passed(lines: Any) -> Any:
    return Outcome.passed(lines)


# What the executor's run_tests hands over for a passed test: its lines of bare asserts.
_LINE_SEQUENCES = (list, tuple)


def _warn_on_stderr(text: str) -> None:
    """A warning of the worker's own, on the standard error it shares with the run."""
    try:
        os.write(2, f"warning: {text}\n".encode(errors="replace"))
    except OSError:
        pass


# Taken before any test runs: a test that replaced time.sleep must not end a worker that is to
# wait. The tests, and the stop's grace, are timed on the real clocks (see _clocks), which no
# frozen clock replaces.
_sleep = time.sleep
# How long a worker whose pipes a test closed waits to be killed by the run, far longer than the
# run takes to see it live on.
_OUTLIVE_PIPES_SECS = 30.0
# Taken before any test runs, as the clock is: what tells whether the pipes are still the run's.
_fstat = os.fstat


def _file_of(stream: IO[bytes]) -> tuple[int, int] | None:
    """The file a protocol stream's descriptor names now, or None when it names none."""
    try:
        st = _fstat(stream.fileno())
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


def _end_with_pipes_lost() -> None:
    """A test closed the pipes to the run, or put other files in their place (daemon-style code
    closes every descriptor above 2, or points each at the null device): nothing more can reach
    the run. That its output ended while this process lives tells the run what happened: it
    kills this worker, gives that test the error naming it and runs the tests after it on a fresh
    worker. Ended now, it would look crashed."""
    _sleep(_OUTLIVE_PIPES_SECS)
    _exit.end_now(1)
_EXECUTOR = "quorvel._bridge.executor"


def _executor() -> Any:
    """The executor module as sys.modules holds it now: a test may put another in place. One
    that removed it gets the worker's own, not a second copy imported again."""
    module = sys.modules.get(_EXECUTOR)
    return _own_executor if module is None else module


def _batch_runner() -> Any:
    """The run_tests of the executor sys.modules holds now, while its run_test is the executor's
    own function: no one could then tell the batch from one call of run_test per test. None
    otherwise, also when reading them fails (the test's own call reads again and reports it)."""
    if _roads.exact:
        return None  # the test suite's switch: every test through its own call
    executor = _executor()
    try:
        if executor.run_test is not executor._OWN_RUN_TEST:
            return None
        return executor.run_tests
    except KeyboardInterrupt:
        raise
    except Exception:  # noqa: BLE001 - as a missing attribute
        return None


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


def main() -> int:
    # A worker leads a process group of its own, never the terminal's foreground one: with the
    # terminal's `stty tostop`, its first write there (a test's output, a warning) would stop it,
    # and the run would wait for it for ever. Ignored, the write goes through, as it did in the
    # run's group; so do those of the processes its tests start, which inherit it.
    _signal.signal(_signal.SIGTTOU, _signal.SIG_IGN)
    # This process runs the tests: a process one of them forks is told apart from it by its
    # pid. A worker forked from a starter holds the starter's until then, and would be taken for
    # a child that a test forked.
    _os_exit.watch_forks()
    # Before the first thread of this process starts (end_with_parent starts one): the high
    # descriptor numbers grow the descriptor table, and growing a table that threads share
    # waits for the kernel's other processors to pass a quiescent state, milliseconds on a
    # busy machine.
    tasks, proto = take_protocol_streams()
    pipes = (_file_of(tasks), _file_of(proto))
    end_with_parent()
    channel = Channel(proto)
    worker = Worker(channel, Heartbeat(channel, module=__name__))
    from . import _coverage

    measured = _coverage.start_in_worker()  # only when the host measures this run
    coverage = _coverage.WorkerMeasurement(measured) if measured is not None else None
    worker.coverage = coverage
    _flush_before_exit()
    if coverage is not None:
        # A test or a teardown that hangs gets its worker killed: what the tests before it
        # measured is written out first. So it is when the run stops the worker, which it
        # kills a few seconds later should its test handle the stop's SIGINT and go on.
        worker.heartbeat.overdue = coverage.flush  # type: ignore[union-attr]
        coverage.watch_stops(tasks.fileno())
    # What the first task imports before it loads any conftest, imported while the worker waits
    # for it: the run starts its workers while it still collects.
    from . import conftest_loader, importer  # noqa: F401 - imported for their load, not their names
    # The interpreter started without its first sys.path entry, so that a project module named
    # like one of the standard library's (token.py, enum.py) cannot stand in for it in the
    # worker's own imports; the tests see that entry where the run's own tests see it.
    if project_path_entry is not None:
        sys.path.insert(0, project_path_entry)
    stopped: KeyboardInterrupt | None = None
    stop_began = 0.0
    try:
        # The host starts workers with SIGINT blocked: a Ctrl+C that came while this interpreter
        # started is delivered here, where it ends the worker quietly (below).
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})
        try:
            for raw in tasks:
                worker.handle_line(raw)
        except KeyboardInterrupt as e:
            stopped = e
            stop_began = REAL.monotonic()
            _hold_further_interrupts()
        if stopped is None and (_file_of(tasks), _file_of(proto)) != pipes:
            # The end of the tasks came from another file put in the pipe's place, not the run.
            _end_with_pipes_lost()
        worker.finish()
    except KeyboardInterrupt as e:
        stopped = e
        stop_began = REAL.monotonic()
    except BrokenPipeError:
        # The run is gone (its end ends this process a moment later): nobody reads any more.
        _exit.end_now(0)
    except OSError as e:
        import errno

        if e.errno != errno.EBADF:
            raise
        _end_with_pipes_lost()
    finally:
        # A SIGINT that came while the measurement was saved waited for the save: it stops the
        # worker as one that came a moment before would have.
        if coverage is not None and coverage.save() and stopped is None:
            stopped = KeyboardInterrupt()
            stop_began = REAL.monotonic()
        sys.stderr.flush()
    if stopped is not None:
        # Last: the host ends the run, and its workers, on this line. The test that raised the
        # KeyboardInterrupt gets no result, nor do the tests after it.
        try:
            if isinstance(stopped, FailureLimitReached):
                channel.failure_limit()
            else:
                channel.interrupted()
        except (OSError, ValueError):
            pass
        # The exit handlers the tests registered run, as they do when a stopped serial run's
        # process ends: a worker forked from a starter ends without the interpreter's own exit.
        # The run's own SIGINT to its workers, after the terminal's, must not cut them short.
        # The run kills a worker still running at the end of its grace: a handler that holds it
        # until then is named first.
        _hold_further_interrupts()
        _exit.name_handler_still_running(stop_began + _STOP_GRACE_SECS - 0.5, _warn_on_stderr)
        _exit.Leftovers().leave(130, proto)
        return 130
    # As the host ends after its run: the exit handlers run, whatever the tests left running
    # (one of them may be what stops it), and the streams are flushed, but the interpreter's own
    # finalisation (freeing every test module's objects one by one) is only time, which the run
    # would spend waiting for this process.
    _exit.run_exit_handlers(0, proto)
    # What a test left running must not hold the worker once its input has ended: the run
    # waits for this process to end.
    leftovers = _exit.Leftovers()
    if leftovers:
        try:
            # Named by the run after its summary, as a serial run names its own.
            channel.leftovers([t.name for t in leftovers.threads], [c.name for c in leftovers.children])
        except (OSError, ValueError):
            pass
    _exit.end_now(0, proto)
    return 0


def _flush_before_exit() -> None:
    """A test that ends this worker with ``os._exit`` lets out first what it printed: into a
    pipe Python holds it, and it went with the process while a terminal showed it. A process the
    test forked keeps the plain call: its copy of the buffer is the worker's, already written."""
    # Imported now: the test may have narrowed sys.path or emptied sys.modules by then.
    from ._flush import flush_printed

    _os_exit.before_exit(flush_printed)


# The run's first sys.path entry, for the tests: see main. Given by PATH_FLAG, or by the spare.
project_path_entry: str | None = None


def _collection_key(path: str) -> bytes:
    """The order in which a run collects test files: by path, component by component, each
    component byte by byte ("/" sorts below every other byte)."""
    return os.fsencode(path).replace(b"/", b"\0")


def _shown_already(message: Any) -> None:
    """Shows nothing: the warning was shown by the process that collected its module."""


def _files_ahead(import_first: Any, own: set[str]) -> list[tuple[str, int, bool]]:
    """The files of a first task's ``import_first`` that the task does not hold, as entries of
    run_task's imports: (path, -1, whether the run's process collected it)."""
    if type(import_first) is not dict:
        return []
    ahead = []
    for key, collected in (("collected", True), ("served", False)):
        paths = import_first.get(key)
        for path in paths if type(paths) is list else ():
            if type(path) is str and path not in own:
                ahead.append((path, -1, collected))
    return ahead


def _hold_shown() -> tuple[Any, Any, Any]:
    """Shows no warning until ``_release_shown``: what the run's own process showed already. Held
    where every warning is shown, so that a display of the project's own (a showwarning, as
    logging.captureWarnings puts in place, even by the code run meanwhile) shows nothing either,
    while code that records warnings (catch_warnings(record=True)) still gets them. The filters
    and the warning registry stay as that code leaves them, as they would in that process."""
    w = warnings
    show, impl = w._showwarnmsg, w._showwarnmsg_impl  # type: ignore[attr-defined]

    def shown_already(message: Any) -> None:
        if w._showwarnmsg_impl is not _shown_already:  # type: ignore[attr-defined]
            show(message)  # recorded by the code itself

    w._showwarnmsg = shown_already  # type: ignore[attr-defined]
    w._showwarnmsg_impl = _shown_already  # type: ignore[attr-defined]
    return shown_already, show, impl


def _release_shown(held: tuple[Any, Any, Any]) -> None:
    """Shows warnings again as before ``_hold_shown``, but for what the code run since put in
    place of its own."""
    w = warnings
    gate, show, impl = held
    if w._showwarnmsg is gate:  # type: ignore[attr-defined]
        w._showwarnmsg = show  # type: ignore[attr-defined]
    if w._showwarnmsg_impl is _shown_already:  # type: ignore[attr-defined]
        w._showwarnmsg_impl = impl  # type: ignore[attr-defined]


def serve_forks(count: int) -> None:
    """The ``--fork N`` entry: this interpreter forks the run's ``count`` workers, each running
    ``main``. Never returns."""
    from . import _fork_server

    _fork_server.serve(count, main)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == PATH_FLAG:
        project_path_entry, args = args[1], args[2:]
    if len(args) == 2 and args[0] == FORK_FLAG:
        serve_forks(int(args[1]))
    sys.exit(main())
