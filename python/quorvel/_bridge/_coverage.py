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
    from typing import Any

FORMATS = ("term", "html", "xml", "json", "none")

# Set by the host while it measures; workers inherit them.
DATA_ENV = "QUORVEL_COV_DATA"  # absolute path of the run's data file
RUN_ENV = "QUORVEL_COV_RUN"  # the run's id, part of every worker data file's name
CONFIG_ENV = "QUORVEL_COV_CONFIG"  # the coverage configuration file the host read, if any
WORKER_TAG = "quorvel-"
PARTIAL_QUIET = ("module-not-imported", "module-not-measured", "no-data-collected")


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


def _worker_files(data_file: str, run_id: str) -> list[str]:
    # glob imports re: imported where files are looked for, not by every worker that starts.
    import glob

    return sorted(glob.glob(f"{glob.escape(data_file)}.{WORKER_TAG}{glob.escape(run_id)}.*"))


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
            os.remove(path)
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

    def stop(self) -> None:
        self._started = False
        self._restore_env()
        self._cov.stop()
        workers = _worker_files(self._data_file, self._run_id)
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
                _remove(_worker_files(self._data_file, self._run_id))
            self._cov.save()
        # Left behind by runs that were killed: a later `coverage combine` would merge them.
        _remove(_orphaned_worker_files(self._data_file))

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
        return path if path == "-" else os.path.join(self._cwd, path)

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
        _remove(_worker_files(self._data_file, self._run_id))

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
    return CoverageProvider(coverage.Coverage())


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


class WorkerMeasurement:
    """A worker's measurement, kept for the host however the worker ends. A test may end the
    worker (``os._exit``, a crash, the watchdog's kill) with the measurement of the tests before
    it only in memory: it is saved in ``os._exit`` (once), and what was measured is written to
    the worker's data file after each task group, so that a harder end loses at most the group
    in flight. Writing after each test would cost more than most tests take."""

    def __init__(self, cov: Any) -> None:
        self._cov = cov
        self._saved = False
        # A measurement found running keeps its own data file, which no run combines: only its
        # save puts its data into this worker's.
        collector = getattr(cov, "_collector", None) if type(cov) is not _Running else None
        self._flush = getattr(collector, "flush_data", None)
        _os_exit.before_exit(self.save)

    def flush(self) -> None:
        if self._flush is not None and not self._saved:
            self._flush()

    def save(self) -> None:
        if self._saved:
            return
        self._saved = True
        save_in_worker(self._cov)
