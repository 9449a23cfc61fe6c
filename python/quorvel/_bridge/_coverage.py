"""The coverage provider: measures the run with the ``coverage`` package.

The host process measures itself; worker processes learn from their environment where this
run's data goes and measure themselves too, each into a file of its own named after the run,
which the host combines when the run stops. Files of another run (one that crashed, or one
running beside this one) never enter the report.
"""

from __future__ import annotations

import os
import sys

from . import _os_exit

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    import signal as _signal
    from typing import Any
else:
    import _signal  # what signal wraps, without the enum module that costs a worker's start-up

FORMATS = ("term", "html", "xml", "json", "none")

# Set by the host while it measures; workers inherit them.
DATA_ENV = "QUORVEL_COV_DATA"  # absolute path of the run's data file
RUN_ENV = "QUORVEL_COV_RUN"  # the run's id, part of every worker data file's name
CONFIG_ENV = "QUORVEL_COV_CONFIG"  # the coverage configuration file the host read, if any
WORKER_TAG = "quorvel-"
# Ends the name of the file a worker keeps beside its data file while it holds measured lines
# not yet written there: left behind by a worker that ended without writing them.
UNSAVED_TAG = "-unsaved"
PARTIAL_QUIET = ("module-not-imported", "module-not-measured", "no-data-collected")
# Taken when this module loads, before any test runs: a test that leaves a mock on os (a remove
# that does nothing) must not keep the measurement's own files and pipe from working.
_os_remove, _os_open, _os_close = os.remove, os.open, os.close


class CovReportFormat:
    """A coverage report format by name: "term", "html", "xml", "json" or "none"."""

    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        if name not in FORMATS:
            raise ValueError(f"unknown coverage report format {name!r} (one of {', '.join(FORMATS)})")
        self.name = name


def _quiet(cov: Any) -> None:
    """No warnings about what one process of a parallel run did not import or measure."""
    disabled = list(cov.get_option("run:disable_warnings") or [])
    cov.set_option("run:disable_warnings", [*disabled, *PARTIAL_QUIET])


def _run_files(data_file: str, run_id: str) -> list[str]:
    """Every file the run's workers left: their data files and their marks of unsaved lines."""
    # glob imports re: imported where files are looked for, not by every worker that starts.
    import glob

    return sorted(glob.glob(f"{glob.escape(data_file)}.{WORKER_TAG}{glob.escape(run_id)}.*"))


def unsaved_mark(data_file: str, suffix: str) -> str:
    """The file a worker whose data file is ``data_file`` with ``suffix`` keeps while it holds
    lines not yet written."""
    return f"{data_file}.{suffix}{UNSAVED_TAG}"


def _incomplete(workers: int) -> str:
    who, it, its = ("a worker was", "it", "its") if workers == 1 else (f"{workers} workers were", "they", "their")
    return (f"coverage report incomplete: {who} killed or crashed before {it} could save what {it} measured (a "
            f"test that held the interpreter lock, say); the lines of the tests {it} ran since {its} last task "
            "group are missing")


def _host_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (OSError, OverflowError):  # alive and owned by someone else, or no process id at all
        return False
    return False


def _orphaned_worker_files(data_file: str) -> list[str]:
    """Worker files of runs whose main process is gone (killed before it could combine them):
    their orphaned workers may still have saved data after it died. A live run's are not."""
    import glob

    prefix = f"{data_file}.{WORKER_TAG}"
    gone: dict[str, bool] = {}
    orphaned = []
    for path in glob.glob(f"{glob.escape(prefix)}*"):
        # The rest of the name is "{host pid}-{random}.{worker pid}".
        run_id = path[len(prefix):].rpartition(".")[0]
        pid = run_id.partition("-")[0]
        if not pid.isdigit() or int(pid) <= 0:
            continue
        if run_id not in gone:
            gone[run_id] = _host_gone(int(pid))
        if gone[run_id]:
            orphaned.append(path)
    return orphaned


def _remove(paths: list[str]) -> None:
    for path in paths:
        try:
            _os_remove(path)
        except OSError:
            pass


class CoverageProvider:
    """Starts, stops and reports one coverage measurement."""

    def __init__(self, cov: Any) -> None:
        self._cov = cov
        self._started = False
        self._cwd = ""
        self._data_file = ""
        self._run_id = ""
        self._saved_env: dict[str, str | None] = {}

    def start(self) -> None:
        self._cwd = os.getcwd()
        self._data_file = os.path.abspath(self._cov.config.data_file)
        self._run_id = f"{os.getpid()}-{os.urandom(6).hex()}"
        # Data of an earlier run must not be added to: the report is this run's.
        self._cov.erase()
        self._set_env({DATA_ENV: self._data_file, RUN_ENV: self._run_id,
                       CONFIG_ENV: self._cov.config.config_file or ""})
        try:
            self._cov.start()
        except BaseException:
            self._restore_env()
            raise
        self._started = True

    def stop(self) -> list[str]:
        """Stops measuring and saves this run's data, the workers' joined in; the warnings the
        report needs (what it misses)."""
        self._started = False
        self._restore_env()
        self._cov.stop()
        files = _run_files(self._data_file, self._run_id)
        unsaved = [p for p in files if p.endswith(UNSAVED_TAG)]
        _remove(unsaved)
        workers = [p for p in files if not p.endswith(UNSAVED_TAG)]
        if workers:
            # Tests ran in the workers too: this process alone may have imported or measured little.
            _quiet(self._cov)
        self._cov.save()
        if workers:
            try:
                self._cov.combine(data_paths=workers, keep=False)
            finally:
                # Combining deletes what it used; a file it could not read (a worker killed while
                # saving) or an interrupted combine would otherwise stay on disk for good, as no
                # later run combines another run's files.
                _remove(_run_files(self._data_file, self._run_id))
            self._cov.save()
        # Left behind by runs that were killed: a later `coverage combine` would merge them.
        _remove(_orphaned_worker_files(self._data_file))
        return [_incomplete(len(unsaved))] if unsaved else []

    def report(self, *, fmt: CovReportFormat) -> None:
        name = fmt.name
        config = self._cov.config
        try:
            # Report files go where the run started, even when a test moved the process elsewhere.
            if name == "term":
                self._cov.report()
            elif name == "html":
                self._cov.html_report(directory=self._anchored(config.html_dir))
            elif name == "xml":
                self._cov.xml_report(outfile=self._anchored(config.xml_output))
            elif name == "json":
                self._cov.json_report(outfile=self._anchored(config.json_output))
        finally:
            sys.stdout.flush()

    def _anchored(self, path: str) -> str:
        return path if path == "-" else os.path.join(self._cwd or os.getcwd(), path)

    def report_file(self, *, fmt: CovReportFormat) -> str | None:
        """The one file the report in ``fmt`` is written to, as report() places it; None for a
        format that writes no single file, or writes to standard output."""
        config = self._cov.config
        path = {"xml": config.xml_output, "json": config.json_output}.get(fmt.name)
        return None if path is None or path == "-" else self._anchored(path)

    def __del__(self) -> None:
        # Released while measuring: the run ended early. Stop the tracer, keep nothing.
        if not getattr(self, "_started", False):
            return
        self._started = False
        try:
            self._cov.stop()
        except Exception:  # noqa: BLE001 - nothing can be reported from here
            pass
        self._restore_env()
        _remove(_run_files(self._data_file, self._run_id))

    def _set_env(self, values: dict[str, str]) -> None:
        for key, value in values.items():
            self._saved_env.setdefault(key, os.environ.get(key))
            os.environ[key] = value

    def _restore_env(self) -> None:
        for key, value in self._saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        self._saved_env = {}


def resolve_provider_standalone() -> CoverageProvider:
    """A provider over the ``coverage`` package, configured from the project's own coverage
    settings; fails with a clear message when the package is missing."""
    try:
        import coverage
    except ImportError as e:
        raise ImportError("coverage needs the 'coverage' package: pip install coverage") from e
    _refuse_configuration_pipes()
    return CoverageProvider(coverage.Coverage())


def _refuse_configuration_pipes() -> None:
    """coverage opens each of its configuration files that exists until one holds its settings; a
    named pipe (or a device) in that place would hold it at the open for ever. A directory it
    passes over."""
    for name in (os.environ.get("COVERAGE_RCFILE") or ".coveragerc", "setup.cfg", "tox.ini", "pyproject.toml"):
        if os.path.exists(name) and not os.path.isfile(name) and not os.path.isdir(name):
            raise OSError(f"coverage cannot read its configuration file {name}: it is not a regular file")


def report_file_standalone(name: str) -> str | None:
    """The file the coverage report in the format ``name`` would be written to by a run started
    here (see CoverageProvider.report_file); nothing is measured."""
    return resolve_provider_standalone().report_file(fmt=CovReportFormat(name))


def start_in_worker() -> Any:
    """In a worker of a measured run: the started measurement of this process, else None."""
    data_file = os.environ.get(DATA_ENV)
    run_id = os.environ.get(RUN_ENV)
    if not data_file or not run_id:
        return None
    try:
        import coverage
    except ImportError:
        return None
    suffix = f"{WORKER_TAG}{run_id}.{os.getpid()}"
    running = coverage.Coverage.current()
    if running is not None:
        # Measuring already: started with this interpreter by coverage's own start-up hook (the
        # project has it measure subprocesses), or in the interpreter this worker was forked
        # from. A second measurement would break the first; the first is saved as ours would be.
        _quiet(running)
        return _Running(running, data_file, suffix)
    cov = coverage.Coverage(data_file=data_file, data_suffix=suffix, config_file=os.environ.get(CONFIG_ENV) or True)
    # A worker sees a part of the run only: what it never imported or measured, another worker
    # or the host may have.
    _quiet(cov)
    cov.start()
    return cov


class _Running:
    """A measurement a worker found running, saved into the worker's own data file rather than
    the one it would pick, which no run combines."""

    def __init__(self, cov: Any, data_file: str, suffix: str) -> None:
        self._cov = cov
        self._data_file = data_file
        self._suffix = suffix

    def stop(self) -> None:
        self._cov.stop()

    def save(self) -> None:
        from coverage import CoverageData

        data = self._cov.get_data()
        ours = CoverageData(basename=self._data_file, suffix=self._suffix)
        ours.update(data)
        ours.write()
        data.erase()
        _never_saved(self._cov)


def _never_saved(cov: Any) -> None:
    """Keeps coverage's own exit handlers (at exit, and in os._exit when the project has it patch
    that too) from saving the measurement under its own name, where no run combines it."""
    cov.save = lambda: None


def discard_running() -> None:
    """In the interpreter that forks the workers, before it ends: coverage may measure it from its
    start as it measures every subprocess, but it runs none of the project's code."""
    coverage = sys.modules.get("coverage")
    running = coverage.Coverage.current() if coverage is not None else None
    if running is not None:
        running.stop()
        _never_saved(running)


def save_in_worker(cov: Any) -> None:
    """Stops a worker's measurement and saves it for the host to combine."""
    cov.stop()
    cov.save()


class _Deferred:
    """SIGINT held back while a measurement is written: the KeyboardInterrupt it raises would
    stop the writing halfway (inside coverage's own stop or save), and lose what it wrote. Only
    the main thread can take the signal's handler; elsewhere no KeyboardInterrupt is raised."""

    __slots__ = ("came", "_previous")

    def __init__(self) -> None:
        self.came = False
        self._previous: Any = None

    def __enter__(self) -> _Deferred:
        try:
            self._previous = _signal.signal(_signal.SIGINT, self._note)
        except ValueError:  # not the main thread
            self._previous = False
        return self

    def _note(self, signum: int, frame: Any) -> None:
        self.came = True

    def __exit__(self, *exc: object) -> None:
        if self._previous is not False:
            # None: a handler Python did not install, such as the one it starts with.
            _signal.signal(_signal.SIGINT, _signal.default_int_handler if self._previous is None else self._previous)


class WorkerMeasurement:
    """A worker's measurement, kept for the host however the worker ends. A test may end the
    worker (``os._exit``, a crash, the watchdog's kill, the kill of a stop's grace) with the
    measurement of the tests before it only in memory: it is saved in ``os._exit`` (once), what
    was measured is written to the worker's data file after each task group, when the run stops
    the worker (and kills it if it does not end) and before the watchdog's kill, so that a
    harder end loses at most the group in flight. Writing after each test would cost more than
    most tests take. While lines are measured and not yet written, a mark beside the data file
    says so: a worker that ends without writing them (its test held the interpreter lock until
    it was killed, or crashed it) leaves it, and the report says what it misses."""

    def __init__(self, cov: Any) -> None:
        import threading

        self._cov = cov
        self._saved = False
        # Saves, writes and the mark come from the task loop, the heartbeat and the stop's watch.
        self._lock = threading.Lock()
        data_file, run_id = os.environ.get(DATA_ENV), os.environ.get(RUN_ENV)
        self._mark = unsaved_mark(data_file, f"{WORKER_TAG}{run_id}.{os.getpid()}") if data_file and run_id else None
        self._marked = False
        # A measurement found running keeps its own data file, which no run combines: only its
        # save puts its data into this worker's.
        collector = getattr(cov, "_collector", None) if type(cov) is not _Running else None
        self._flush = getattr(collector, "flush_data", None)
        _os_exit.before_exit(self.save)

    def measuring(self) -> None:
        """Tests are about to run: lines may be measured that are not written yet."""
        if self._mark is None:
            return
        # Under the lock: a write on another thread that removes the mark meanwhile must not
        # leave the flag set without its file, or the file without its flag.
        with self._lock:
            if not self._marked and not self._saved:
                self._marked = True
                try:
                    _os_close(_os_open(self._mark, os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC, 0o600))
                except OSError:
                    pass

    def _written(self) -> None:
        if self._marked:
            self._marked = False
            try:
                _os_remove(self._mark)  # type: ignore[arg-type]
            except OSError:
                pass

    def flush(self) -> None:
        """Writes what was measured so far; a SIGINT meanwhile is raised once it is written."""
        with _Deferred() as deferred, self._lock:
            if self._flush is not None and not self._saved:
                self._flush()
                self._written()
        if deferred.came:
            raise KeyboardInterrupt

    def _flush_quietly(self) -> None:
        # From a thread of its own: no KeyboardInterrupt can come here.
        try:
            self.flush()
        except Exception:  # noqa: BLE001 - the worker's end loses what this could not write
            pass

    def watch_stops(self, tasks: int) -> None:
        """From now on the end of the task input (the descriptor ``tasks``) has what was
        measured written at once. The run ends a worker's input as it stops it: with it comes a
        SIGINT that a test may handle and go on (catching the KeyboardInterrupt, or holding the
        interpreter's signal wakeup descriptor as an event loop does), and the run kills that
        worker a few seconds later. Nothing of the tests' is taken: no signal handler, and not
        the wakeup descriptor, which a test asking for it finds free as in a serial run. At the
        end of a run the input ends too; the write then comes a moment before the save."""
        import _thread
        import select

        poller = select.poll()
        # No event asked for: a hang-up is reported all the same, and the task lines the loop
        # reads wake nothing.
        poller.register(tasks, 0)

        def watch() -> None:
            while True:
                for _, event in poller.poll():
                    if event & select.POLLNVAL:  # a test closed it: the worker is lost anyway
                        return
                    if event & (select.POLLHUP | select.POLLERR):
                        self._flush_quietly()
                        return

        # Out of threading's view, as the heartbeat: see there.
        _thread.start_new_thread(watch, ())

    def save(self) -> bool:
        """Stops measuring and saves, once; whether a SIGINT came meanwhile (it was held back:
        the run still gets what was measured). A save that fails is tried again later."""
        came = False
        while True:
            try:
                with _Deferred() as deferred, self._lock:
                    if not self._saved:
                        save_in_worker(self._cov)
                        self._saved = True
                        self._written()
                return came or deferred.came
            except KeyboardInterrupt:
                # One that was pending already, raised as the handler was taken: nothing was
                # written yet.
                came = True
