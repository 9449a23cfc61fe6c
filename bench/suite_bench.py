"""Generated suites of several shapes, run by quorvel as whole processes against the plain-Python
bound, with the commands of a comparison taking turns and their ratio taken pair by pair.

Each suite is written in quorvel's dialect, in pytest's, and as plain functions that a small
driver imports and calls (the bound: importing every module and calling every test is the least
any runner must do).

    .venv/bin/python bench/suite_bench.py [--rows warm-10k,lf-50k] [--repeat 5] [--baseline DIR]
    .venv/bin/python bench/suite_bench.py --suites 10k-10,50k-50 [--repeat 5] [--baseline DIR]

Rows (the default view) are the shapes quorvel has a target for, each a set of commands that run
in turn, A B, B A, A B ..., after one uncounted round; a ratio is taken within each round and its
median reported, beside each command's median and spread (min-max), so that a machine whose
speed drifts moves both sides of a ratio alike. Every run is checked for what the row claims (exit code, the
counts of its summary, the one test of `--lf`, no caches before a cold run, the workers a parallel
run started); a run that fails a check makes the exit code 1. A missed target does not.

`--suites` is the older view: for each suite, quorvel with a cold and a warm timing cache, pytest
and the bound, with medians, the ratios and peak memory against pytest's; bytecode caches are on
unless PYTHONDONTWRITEBYTECODE is set. Rows set bytecode caches on or off themselves.

`--baseline DIR` adds the same commands run with an earlier build of the package importable from
DIR (`pip install --target`, or a copy of `site-packages/quorvel`), as "before", on its own copy
of each suite so that the two never share a cache.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import serial_bench
from quorvel._bridge._protocol import FORK_FLAG

BODY = "    assert 1 + 1 == 2\n"


@dataclass(frozen=True)
class Suite:
    name: str
    files: int
    tests: int  # per file
    # "trivial", "param" (cases of `range`), "param-list" (of `list(range(...))`), "fixture", "lf"
    # (one failure) or "mixed" (serial_bench's)
    shape: str

    @property
    def total(self) -> int:
        return self.files * self.tests


SUITES = [
    Suite("1k-1", 1, 1000, "trivial"),
    Suite("1k-100", 100, 10, "trivial"),
    Suite("10k-10", 10, 1000, "trivial"),
    Suite("10k-100", 100, 100, "trivial"),
    Suite("10k-1000", 1000, 10, "trivial"),
    Suite("50k-50", 50, 1000, "trivial"),
    Suite("50k-5000", 5000, 10, "trivial"),
    Suite("param-10k", 1, 10000, "param"),
    Suite("param-list-10k", 1, 10000, "param-list"),
    Suite("fixture-2k", 100, 20, "fixture"),
    Suite("mixed-2k", serial_bench.MODULES, 20, "mixed"),
    Suite("lf-10k", 10, 1000, "lf"),
    Suite("lf-50k", 50, 1000, "lf"),
]


def quorvel_file(suite: Suite, f: int) -> str:
    return _module(suite, f, "import quorvel as qor\n\n", "qor")


def pytest_file(suite: Suite, f: int) -> str:
    return _module(suite, f, "import pytest\n\n", "pytest")


def _module(suite: Suite, f: int, header: str, dialect: str) -> str:
    if suite.shape == "mixed":
        return (serial_bench.quorvel_module if dialect == "qor" else serial_bench.pytest_module)(f)
    out = [header]
    if suite.shape in ("param", "param-list"):
        cases = f"range({suite.tests})" if suite.shape == "param" else f"list(range({suite.tests}))"
        out.append(f"@{dialect}.mark.parametrize(\"n\", {cases})\n"
                   "def test_case(n):\n    assert n >= 0\n")
        return "".join(out)
    if suite.shape == "fixture":
        module = "qor.fixture(lifetime=\"module\")" if dialect == "qor" else "pytest.fixture(scope=\"module\")"
        out.append(f"@{module}\ndef table():\n    yield {{\"rows\": list(range(10))}}\n\n")
        out.append(f"@{dialect}.fixture\ndef base():\n    return {f}\n\n")
        if dialect == "qor":
            out.append("@qor.fixture\ndef value(base: qor.Fixture[int]):\n    return base + 1\n\n")
            params = "table: qor.Fixture[dict], value: qor.Fixture[int], base: qor.Fixture[int]"
        else:
            out.append("@pytest.fixture\ndef value(base):\n    return base + 1\n\n")
            params = "table, value, base"
        for t in range(suite.tests):
            out.append(f"def test_fixture_{t}({params}):\n"
                       f"    assert len(table[\"rows\"]) == 10\n    assert value == base + 1\n\n")
        return "".join(out)
    for t in range(suite.tests):
        body = "    assert False\n" if suite.shape == "lf" and f == 0 and t == suite.tests // 2 else BODY
        out.append(f"def test_{t}():\n{body}\n")
    return "".join(out)


def plain_file(suite: Suite, f: int) -> str:
    if suite.shape == "mixed":
        return serial_bench.plain_module(f)
    if suite.shape in ("param", "param-list"):
        return (f"PARAMS = {{\"test_case\": [(n,) for n in range({suite.tests})]}}\n\n"
                "def test_case(n):\n    assert n >= 0\n")
    if suite.shape == "fixture":
        out = [f"def table():\n    yield {{\"rows\": list(range(10))}}\n\ndef base():\n    return {f}\n\n"
               "def value():\n    return base() + 1\n\nMODULE_FIXTURES = {\"table\"}\n\n"]
        for t in range(suite.tests):
            out.append(f"def test_fixture_{t}(table, value, base):\n"
                       "    assert len(table[\"rows\"]) == 10\n    assert value == base + 1\n\n")
        return "".join(out)
    out = []
    for t in range(suite.tests):
        body = "    assert False\n" if suite.shape == "lf" and f == 0 and t == suite.tests // 2 else BODY
        out.append(f"def test_{t}():\n{body}\n")
    return "".join(out)


# Imports every module and calls every test (module fixtures once per module); a failing
# assert counts as a failure, as a runner would report it.
PLAIN_DRIVER = '''
import importlib.util, sys
from pathlib import Path

only = sys.argv[1:]  # "path::name": the one test of an --lf bound
ran = failed = 0
paths = [Path(only[0].split("::")[0])] if only else sorted(Path("tests").glob("test_*.py"))
for path in paths:
    spec = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    params = getattr(mod, "PARAMS", {})
    module_fixtures = getattr(mod, "MODULE_FIXTURES", set())
    module_values, generators = {}, []
    names = [only[0].split("::")[1]] if only else [n for n in vars(mod) if n.startswith("test_")]
    for name in names:
        fn = getattr(mod, name)
        calls = params.get(name) or [()]
        for case in calls:
            values = list(case)
            for arg in fn.__code__.co_varnames[len(values):fn.__code__.co_argcount]:
                if arg in module_fixtures:
                    if arg not in module_values:
                        gen = getattr(mod, arg)()
                        module_values[arg] = next(gen)
                        generators.append(gen)
                    values.append(module_values[arg])
                else:
                    values.append(getattr(mod, arg)())
            try:
                fn(*values)
            except AssertionError:
                failed += 1
            ran += 1
    for gen in generators:
        gen.close()
print(f"{ran - failed} passed, {failed} failed")
'''


def write_suites(base: Path, suite: Suite, dialects=("quorvel", "pytest", "plain")) -> dict[str, Path]:
    roots = {d: base / suite.name / d for d in dialects}
    makers = {"quorvel": quorvel_file, "pytest": pytest_file, "plain": plain_file}
    for dialect in dialects:
        root = roots[dialect]
        shutil.rmtree(root, ignore_errors=True)
        (root / "tests").mkdir(parents=True)
        for f in range(suite.files):
            (root / "tests" / f"test_m{f:05d}.py").write_text(makers[dialect](suite, f))
    if "quorvel" in roots:
        (roots["quorvel"] / "pyproject.toml").write_text("[tool.quorvel]\n")
    if "pytest" in roots:
        (roots["pytest"] / "pytest.ini").write_text("[pytest]\n")
    if "plain" in roots:
        (roots["plain"] / "driver.py").write_text(PLAIN_DRIVER)
    return roots


# ---- Measuring: whole processes, taking turns, ratios pair by pair ----

class CommandFailed(Exception):
    """A command exited with an unexpected code or did not do what its comparison claims."""


@dataclass
class Sample:
    seconds: float
    peak_kib: int  # the process's own peak resident set
    cpu: float  # user + system seconds of the process and the children it waited for
    code: int
    output: str  # standard output and error, interleaved
    workers: int = 0  # worker processes seen, when the command was watched for them


@dataclass
class Cmd:
    label: str
    argv: list[str]
    cwd: Path
    before: Callable[[], None] | None = None  # runs untimed before each run
    env: dict[str, str] | None = None
    # Returns what is wrong with a finished run, or None; by default any code but 0 and 1 is.
    check: Callable[[Sample], str | None] | None = None
    after: Callable[[], str | None] | None = None  # looks at the files the run left, untimed
    watch_workers: bool = False


def _children(pid: int) -> set[int]:
    # Workers may be started from any thread of the runner, so every thread's list counts.
    found: set[int] = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.update(int(c) for c in f.read().split())
    except OSError:
        pass
    return found


def _cmdline(pid: int) -> bytes | None:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return None


def _is_fork_starter(pid: int, runner_cmdline: bytes | None) -> bool:
    """Started as one (its flag), or forked from the runner as its spare interpreter (the
    runner's own command line)."""
    cmdline = _cmdline(pid)
    if cmdline is None:
        return False
    return FORK_FLAG.encode() in cmdline.split(b"\0") or cmdline == runner_cmdline


class _WorkerWatch:
    """The runner's worker processes, read from /proc as it runs: its children, but for the one
    that forks the workers (started for it, or the runner's spare), whose children count instead. A child is looked at from its start,
    when it may not yet be the starter it becomes, so the sum is taken at the end."""

    def __init__(self, runner: int) -> None:
        self.runner = runner
        self.runner_cmdline = _cmdline(runner)
        self.children: set[int] = set()
        self.starters: set[int] = set()
        self.forked: set[int] = set()

    def look(self) -> None:
        if not self.runner_cmdline:  # read before the runner became the interpreter
            self.runner_cmdline = _cmdline(self.runner)
        for child in _children(self.runner):
            self.children.add(child)
            if child in self.starters or _is_fork_starter(child, self.runner_cmdline):
                self.starters.add(child)
                self.forked.update(_children(child))

    def workers(self) -> set[int]:
        return (self.children - self.starters) | self.forked


def run_once(cmd: Cmd) -> Sample:
    if cmd.before:
        cmd.before()
    watch: _WorkerWatch | None = None
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        child = subprocess.Popen(cmd.argv, cwd=cmd.cwd, stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=cmd.env)
        done = threading.Event()
        watcher = None
        if cmd.watch_workers:
            watch = _WorkerWatch(child.pid)

            def look() -> None:
                while not done.wait(0.005):
                    watch.look()
            watcher = threading.Thread(target=look, daemon=True)
            watcher.start()
        # wait4 gives this child's own peak, where RUSAGE_CHILDREN would mix the runners.
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        done.set()
        if watcher:
            watcher.join()
        out.seek(0)
        text = out.read().decode(errors="replace")
    sample = Sample(elapsed, usage.ru_maxrss, usage.ru_utime + usage.ru_stime,
                    os.waitstatus_to_exitcode(status), text, len(watch.workers()) if watch else 0)
    wrong = cmd.check(sample) if cmd.check else (None if sample.code in (0, 1) else f"exit code {sample.code}")
    if wrong is None and cmd.after:
        wrong = cmd.after()
    if wrong:
        raise CommandFailed(f"{cmd.label}: `{' '.join(cmd.argv)}` in {cmd.cwd}: {wrong}\n"
                            f"--- its output, last lines ---\n{text[-3000:]}")
    return sample


def take_turns(cmds: list[Cmd], repeat: int) -> dict[str, list[Sample]]:
    """Runs the commands in turn, one uncounted round first (it fills the caches a warm run
    reads, and checks every command once before any figure counts). Every other round runs
    them in the reverse order, A B C C B A ..., so that no command always follows the same one."""
    samples: dict[str, list[Sample]] = {c.label: [] for c in cmds}
    for round_ in range(repeat + 1):
        for cmd in (cmds if round_ % 2 else cmds[::-1]):
            sample = run_once(cmd)
            if round_:
                samples[cmd.label].append(sample)
    return samples


def seconds(samples: list[Sample]) -> list[float]:
    return [s.seconds for s in samples]


def paired(a: list[float], b: list[float]) -> list[float]:
    """Ratios of the runs of one round each: a drift of the machine's speed reaches both."""
    return [x / y for x, y in zip(a, b)]


def spread(values: list[float], scale: float = 1.0, fmt: str = "{:.0f}") -> str:
    """median (min-max), the way to quote a noisy figure."""
    v = [x * scale for x in values]
    return f"{fmt.format(statistics.median(v))} ({fmt.format(min(v))}-{fmt.format(max(v))})"


# ---- What a run must show ----

_COUNT = re.compile(r"(\d[\d,]*) (passed|failed|errors?|skipped|xfailed|xpassed|flaky)\b")


def summary(text: str) -> dict[str, int]:
    """Counts of the last summary line: quorvel's ("  9,999 passed, 1 failed") and the bound's."""
    for line in reversed(text.splitlines()):
        found = _COUNT.findall(line)
        if found and _COUNT.match(line.strip()):
            counts = {("error" if kind.startswith("error") else kind): int(n.replace(",", "")) for n, kind in found}
            return {kind: n for kind, n in counts.items() if n}
        if line.strip() == "no tests ran":
            return {}
    return {"(no summary line)": -1}


def outcome(code: int, **counts: int) -> Callable[[Sample], str | None]:
    want = {k: v for k, v in counts.items() if v}

    def check(s: Sample) -> str | None:
        if s.code != code:
            return f"exit code {s.code}, expected {code}"
        got = summary(s.output)
        return None if got == want else f"summary {got}, expected {want}"
    return check


def workers_check(code: int, n: int, **counts: int) -> Callable[[Sample], str | None]:
    plain = outcome(code, **counts)

    def check(s: Sample) -> str | None:
        if (wrong := plain(s)) is not None:
            return wrong
        if f"scheduling: {n} workers" not in s.output:
            return f"no 'scheduling: {n} workers' line"
        return None if s.workers == n else f"{s.workers} worker processes seen, expected {n}"
    return check


def pyc_count(root: Path, tag: str) -> int:
    return sum(1 for p in root.glob("**/__pycache__/*.pyc") if tag in p.name)


def no_caches(root: Path) -> Callable[[], None]:
    def clear() -> None:
        shutil.rmtree(root / ".quorvel_cache", ignore_errors=True)
        for d in list(root.glob("**/__pycache__")):
            shutil.rmtree(d)
        left = [p for p in (root / ".quorvel_cache", *root.glob("**/__pycache__")) if p.exists()]
        if left:
            raise CommandFailed(f"caches left before a cold run: {left[:3]}")
    return clear


def caches_kept(root: Path, files: int) -> Callable[[], None]:
    """A warm run finds the timing cache and one rewritten bytecode file per module."""
    def look() -> None:
        cache, got = (root / ".quorvel_cache").is_dir(), pyc_count(root, "quorvel")
        if not cache or got != files:
            raise CommandFailed(f"not warm: timing cache {'present' if cache else 'missing'},"
                                f" {got} bytecode files for {files} modules")
    return look


def pycs_written(root: Path, tag: str, expected: int) -> Callable[[], str | None]:
    def look() -> str | None:
        got = pyc_count(root, tag)
        return None if got == expected else f"{got} bytecode files with '{tag}', expected {expected}"
    return look


# ---- The older view: one suite, cold and warm, against pytest and the bound ----

def bench_suite(base: Path, suite: Suite, repeat: int, quorvel: list[str], baseline: Path | None) -> None:
    roots = write_suites(base, suite)
    q, p, b = roots["quorvel"], roots["pytest"], roots["plain"]
    cache = q / ".quorvel_cache"
    # An earlier build of the package, importable from `baseline`, runs the same suite as "before".
    old = dict(os.environ, PYTHONPATH=str(baseline)) if baseline else None
    pytest = [sys.executable, "-m", "pytest", "-q"]
    cmds: list[Cmd] = []
    if suite.shape == "lf":
        failing = f"tests/test_m00000.py::test_{suite.tests // 2}"
        # One plain run leaves the failure in each runner's cache; --lf then runs only it.
        run_once(Cmd("full run", [*quorvel, "run", "--serial"], q))
        run_once(Cmd("full run", pytest, p))
        cmds.append(Cmd("quorvel --lf", [*quorvel, "run", "--serial", "--lf"], q))
        if old:
            cmds.append(Cmd("before --lf", [*quorvel, "run", "--serial", "--lf"], q, env=old))
        cmds.append(Cmd("pytest --lf", [*pytest, "--lf"], p))
        cmds.append(Cmd("bound (one test)", [sys.executable, "driver.py", failing], b))
        samples = take_turns(cmds, repeat)
        report(suite, samples, "quorvel --lf", "pytest --lf", "bound (one test)")
        return

    def cold() -> None:
        shutil.rmtree(cache, ignore_errors=True)

    cmds.append(Cmd("quorvel cold", [*quorvel, "run", "--serial"], q, before=cold))
    cmds.append(Cmd("quorvel warm", [*quorvel, "run", "--serial"], q))
    if old:
        cmds.append(Cmd("before cold", [*quorvel, "run", "--serial"], q, before=cold, env=old))
        cmds.append(Cmd("before warm", [*quorvel, "run", "--serial"], q, env=old))
    cmds.append(Cmd("pytest", [*pytest, "-p", "no:cacheprovider"], p))
    cmds.append(Cmd("bound", [sys.executable, "driver.py"], b))
    samples = take_turns(cmds, repeat)
    report(suite, samples, "quorvel cold", "pytest", "bound", warm="quorvel warm")
    if old:
        bc, bw, bd = (seconds(samples[k]) for k in ("before cold", "before warm", "bound"))
        peak = _peak(samples["before cold"]) / _peak(samples["pytest"])
        print(f"  before: cold / bound {_med(paired(bc, bd)):5.2f}x   warm / bound {_med(paired(bw, bd)):5.2f}x"
              f"   peak before / pytest {peak:4.2f}", flush=True)


def _med(values: list[float]) -> float:
    return statistics.median(values)


def _peak(samples: list[Sample]) -> float:
    return statistics.median(s.peak_kib for s in samples)


def report(suite: Suite, samples: dict[str, list[Sample]], q: str, p: str, b: str, warm: str | None = None) -> None:
    print(f"{suite.name}: {suite.total:,} {suite.shape} tests in {suite.files:,} files")
    for name, runs in samples.items():
        print(f"  {name:18} {_med(seconds(runs)) * 1000:9.0f} ms {_peak(runs) / 1024:8.1f} MiB")
    qs, ps, bs = seconds(samples[q]), seconds(samples[p]), seconds(samples[b])
    line = f"  quorvel / bound {_med(paired(qs, bs)):5.2f}x   quorvel / pytest {_med(paired(qs, ps)):5.2f}x"
    line += f"   peak quorvel / pytest {_peak(samples[q]) / _peak(samples[p]):4.2f}"
    if warm is not None:
        ws = seconds(samples[warm])
        line += (f"\n  warm / bound {_med(paired(ws, bs)):5.2f}x   warm / cold {_med(paired(ws, qs)):4.2f}"
                 f"   warm peak / pytest {_peak(samples[warm]) / _peak(samples[p]):4.2f}")
    print(line, flush=True)


# ---- The rows: one comparison each, with its target ----

@dataclass(frozen=True)
class Row:
    key: str
    title: str
    suite: str
    kind: str  # "warm", "cold", "lf", "workers" or "auto"
    target: float  # ratio to the bound; to quorvel's own --serial for "workers" and "auto"
    bytecode: bool = True

    @property
    def against(self) -> str:
        return "serial" if self.kind in ("workers", "auto") else "bound"

    def met(self, ratio: float) -> bool:
        # Workers must win outright; every other target is a ceiling.
        return ratio < self.target if self.kind == "workers" else ratio <= self.target

    @property
    def target_text(self) -> str:
        return f"{'<' if self.kind == 'workers' else '<='} {self.target:g}x {self.against}"


WORKERS = 8
# Every suite of bench/: plain `run` must not lose to --serial on any of them after a parallel run.
AUTO_SUITES = ["1k-1", "1k-100", "10k-10", "10k-100", "10k-1000", "50k-50", "50k-5000",
               "param-10k", "fixture-2k", "mixed-2k"]

ROWS = [
    Row("warm-10k", "warm serial: 10k tests / 10 files", "10k-10", "warm", 2.5),
    Row("param-10k", "warm serial: 10k parametrised cases", "param-10k", "warm", 3.0),
    Row("param-list-10k", "warm serial: 10k cases of list(range(...))", "param-list-10k", "warm", 3.0),
    Row("fixture-2k", "warm serial: fixture-heavy 2k", "fixture-2k", "warm", 2.5),
    Row("warm-50k", "warm serial: 50k tests / 50 files", "50k-50", "warm", 3.0),
    Row("cold-on", "cold serial: 10k / 1,000 files, bytecode caches on", "10k-1000", "cold", 2.5),
    Row("cold-off", "cold serial: 10k / 1,000 files, bytecode caches off", "10k-1000", "cold", 3.0,
        bytecode=False),
    Row("lf-10k", "--lf, one failure, after a full run of 10k", "lf-10k", "lf", 2.5),
    Row("lf-50k", "--lf, one failure, after a full run of 50k", "lf-50k", "lf", 4.0),
    Row("workers-10k", f"-n {WORKERS}, 10k fast tests / 100 files", "10k-100", "workers", 1.0),
    *[Row(f"auto-{s}", f"run (auto) after -n {WORKERS}: {s}", s, "auto", 1.1) for s in AUTO_SUITES],
]


def bytecode_env(on: bool, **extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH")}
    if not on:
        env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def expected(suite: Suite) -> tuple[int, dict[str, int]]:
    """Exit code and summary counts of a full run."""
    if suite.shape == "lf":
        return 1, {"passed": suite.total - 1, "failed": 1}
    return 0, {"passed": suite.total}


def quorvel_side(row: Row, suite: Suite, root: Path, who: str, env: dict[str, str]) -> list[Cmd]:
    """The commands of one build of quorvel for a row, after setting up the state the row starts
    from; `who` labels them ("quorvel", or "before" for the baseline)."""
    q = [sys.executable, "-m", "quorvel", "run"]
    code, counts = expected(suite)
    full = outcome(code, **counts)
    warm = caches_kept(root, suite.files)
    if row.kind in ("warm", "lf", "workers"):
        # The state of a project after a full run: timing cache and bytecode in place.
        run_once(Cmd(f"{who} full run", [*q, "--serial"], root, env=env, check=full))
    if row.kind == "warm":
        return [Cmd(who, [*q, "--serial"], root, before=warm, env=env, check=full)]
    if row.kind == "cold":
        # The run must start with neither a timing cache nor bytecode, and write bytecode only
        # when caches are on: one rewritten file per module.
        written = pycs_written(root, "quorvel", suite.files) if row.bytecode else pycs_written(root, "", 0)
        return [Cmd(who, [*q, "--serial"], root, before=no_caches(root), env=env, check=full, after=written)]
    if row.kind == "lf":
        return [Cmd(who, [*q, "--serial", "--lf"], root, before=warm, env=env, check=outcome(1, failed=1))]
    if row.kind == "workers":
        return [
            Cmd(who, [*q, "-n", str(WORKERS), "-v"], root, before=warm, env=env,
                check=workers_check(code, WORKERS, **counts), watch_workers=True),
            Cmd(f"{who} --serial", [*q, "--serial", "-v"], root, before=warm, env=env, check=full),
            # Start-up, configuration and the pre-scan, nothing imported: the part workers cannot share.
            Cmd(f"{who} nothing selected", [*q, "--serial", "-E", "name(zzz)"], root, env=env, check=outcome(0)),
        ]
    assert row.kind == "auto"
    # The timing cache as a parallel run leaves it; each run of the row starts from a copy.
    cache, kept = root / ".quorvel_cache", root.parent / f"{root.name}-cache-after-workers"
    shutil.rmtree(cache, ignore_errors=True)
    run_once(Cmd(f"{who} -n {WORKERS}", [*q, "-n", str(WORKERS), "-v"], root, env=env,
                 check=lambda s: full(s) or (None if "parallel (explicit --workers)" in s.output
                                             else "the parallel run did not run on workers")))
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(cache, kept)

    def restore() -> None:
        shutil.rmtree(cache, ignore_errors=True)
        shutil.copytree(kept, cache)
    return [Cmd(who, [*q, "-v"], root, before=restore, env=env, check=full),
            Cmd(f"{who} --serial", [*q, "--serial", "-v"], root, before=restore, env=env, check=full)]


def bound_cmd(row: Row, suite: Suite, root: Path) -> Cmd:
    env = bytecode_env(row.bytecode)
    code, counts = expected(suite)
    if row.kind == "lf":
        failing = f"tests/test_m00000.py::test_{suite.tests // 2}"
        return Cmd("bound", [sys.executable, "driver.py", failing], root, env=env, check=outcome(0, failed=1))
    if row.kind == "cold":
        # The interpreter's own bytecode for every module when caches are on, none when off.
        tag = sys.implementation.cache_tag
        written = pycs_written(root, tag, suite.files) if row.bytecode else pycs_written(root, "", 0)
        return Cmd("bound", [sys.executable, "driver.py"], root, before=no_caches(root), env=env,
                   check=outcome(0, **counts), after=written)
    return Cmd("bound", [sys.executable, "driver.py"], root, env=env, check=outcome(0, **counts))


@dataclass
class Result:
    row: Row
    figures: dict[str, list[float]] = field(default_factory=dict)  # seconds per label
    ratios: dict[str, list[float]] = field(default_factory=dict)  # paired, per name
    # Processor time against the bound's: steadier than wall time on a loaded machine, but it
    # counts every thread and worker of quorvel's, so it is no stand-in for the wall-time target.
    cpu_ratio: list[float] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    failed: str | None = None


def decisions(samples: list[Sample]) -> str:
    """How plain `run` chose, run by run, from its own scheduling lines."""
    found: dict[str, int] = {}
    for s in samples:
        line = next((ln for ln in s.output.splitlines() if re.match(r"scheduling: (serial|parallel) ", ln)), "?")
        choice = line.removeprefix("scheduling: ").split(" (")[0]
        found[choice] = found.get(choice, 0) + 1
    return ", ".join(f"{k} in {v} of {len(samples)}" for k, v in found.items())


def bench_row(base: Path, row: Row, repeat: int, baseline: Path | None) -> Result:
    result = Result(row)
    suite = {s.name: s for s in SUITES}[row.suite]
    home = base / suite.name
    roots = write_suites(base, suite, ("quorvel", "plain")) if not (home / "plain" / "driver.py").exists() \
        else {"quorvel": home / "quorvel", "plain": home / "plain"}
    sides = [("quorvel", roots["quorvel"], bytecode_env(row.bytecode))]
    if baseline:
        before = home / "before"
        if not before.exists():
            shutil.copytree(roots["quorvel"], before, ignore=shutil.ignore_patterns(".quorvel_cache", "__pycache__"))
        sides.append(("before", before, bytecode_env(row.bytecode, PYTHONPATH=str(baseline))))
    try:
        cmds = [c for who, root, env in sides for c in quorvel_side(row, suite, root, who, env)]
        cmds.append(bound_cmd(row, suite, roots["plain"]))
        samples = take_turns(cmds, repeat)
    except CommandFailed as failure:
        result.failed = str(failure)
        return result
    result.figures = {label: seconds(runs) for label, runs in samples.items()}
    bound = result.figures["bound"]
    result.cpu_ratio = paired([s.cpu for s in samples["quorvel"]], [s.cpu for s in samples["bound"]])
    for who, _, _ in sides:
        mine = result.figures[who]
        result.ratios[f"{who} / bound"] = paired(mine, bound)
        if row.kind in ("workers", "auto"):
            serial = result.figures[f"{who} --serial"]
            result.ratios[f"{who} / {who} --serial"] = paired(mine, serial)
        if row.kind == "workers":
            # The ideal: what cannot be shared, plus the rest of the serial run split evenly.
            fixed = result.figures[f"{who} nothing selected"]
            ideal = [f + (s - f) / WORKERS for f, s in zip(fixed, serial)]
            result.ratios[f"{who} / ideal"] = paired(mine, ideal)
            result.notes.append(f"{who}: {max(s.workers for s in samples[who])} worker processes in each run")
        if row.kind == "auto":
            result.notes.append(f"{who} plain run chose {decisions(samples[who])}")
    return result


def target_ratio(result: Result, who: str = "quorvel") -> list[float]:
    row = result.row
    return result.ratios[f"{who} / {who} --serial" if row.against == "serial" else f"{who} / bound"]


def print_row(result: Result) -> None:
    row = result.row
    print(f"{row.key}: {row.title}")
    if result.failed:
        print(f"  FAILED {result.failed}", flush=True)
        return
    for label, values in result.figures.items():
        print(f"  {label:26} {spread(values, 1000)} ms")
    for name, values in result.ratios.items():
        print(f"  {name:26} {spread(values, fmt='{:.2f}')}x")
    print(f"  {'quorvel / bound, cpu time':26} {spread(result.cpu_ratio, fmt='{:.2f}')}x")
    for note in result.notes:
        print(f"  {note}")
    ratio = _med(target_ratio(result))
    print(f"  target {row.target_text}: {'met' if row.met(ratio) else 'missed'}", flush=True)


def print_table(results: list[Result], repeat: int, baseline: bool) -> None:
    head = (f"{'row':22} {'quorvel ms':>10} {'bound ms':>9} {'x bound':>8} {'serial ms':>9} {'x serial':>8}"
            f"  {'target':18} met {'cpu x bound':>11}")
    if baseline:
        head += "  before"
    print(f"\nmedians of {repeat} paired rounds (x: median of the ratios of each round; cpu: processor time)")
    print(head)
    for r in results:
        if r.failed:
            print(f"{r.row.key:22} FAILED (see above)")
            continue
        f = r.figures
        serial = f.get("quorvel --serial")
        x_serial = r.ratios.get("quorvel / quorvel --serial")
        serial_ms = f"{_med(serial) * 1000:.0f}" if serial else "-"
        serial_x = f"{_med(x_serial):.2f}x" if x_serial else "-"
        met = "yes" if r.row.met(_med(target_ratio(r))) else "no"
        line = (f"{r.row.key:22} {_med(f['quorvel']) * 1000:10.0f} {_med(f['bound']) * 1000:9.0f}"
                f" {_med(r.ratios['quorvel / bound']):7.2f}x {serial_ms:>9} {serial_x:>8}"
                f"  {r.row.target_text:18} {met:3} {_med(r.cpu_ratio):10.2f}x")
        if baseline:
            line += f"  {_med(target_ratio(r, 'before')):5.2f}x"
        print(line)


def check_baseline(baseline: Path) -> None:
    env = bytecode_env(True, PYTHONPATH=str(baseline))
    found = subprocess.run([sys.executable, "-c", "import quorvel; print(quorvel.__file__)"],
                           env=env, capture_output=True, text=True).stdout.strip()
    if not Path(found).resolve().is_relative_to(baseline.resolve()):
        sys.exit(f"--baseline {baseline}: quorvel is imported from {found or '(nowhere)'}, not from there")
    print(f"before: {found}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", help="comma-separated rows (default: all): " + ",".join(r.key for r in ROWS))
    parser.add_argument("--suites", help="the older per-suite view of these suites: "
                        + ",".join(s.name for s in SUITES) + " (or 'all')")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path, help="write the suites here and keep them")
    parser.add_argument("--write-only", action="store_true", help="write the suites and stop")
    parser.add_argument("--baseline", type=Path,
                        help="a directory holding an earlier build of the quorvel package, run as 'before'")
    args = parser.parse_args()
    if args.baseline:
        check_baseline(args.baseline)
    suites = {s.name: s for s in SUITES}
    rows = {r.key: r for r in ROWS}
    base = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-suite-bench-"))
    try:
        if args.suites:
            names = list(suites) if args.suites == "all" else [n for n in args.suites.split(",") if n]
            wanted = [suites[n] for n in names]
            bytecode = "off (PYTHONDONTWRITEBYTECODE)" if os.environ.get("PYTHONDONTWRITEBYTECODE") else "on"
            print(f"medians of {args.repeat} runs, bytecode caches {bytecode}")
            for suite in wanted:
                if args.write_only:
                    write_suites(base, suite)
                else:
                    bench_suite(base, suite, args.repeat, [sys.executable, "-m", "quorvel"], args.baseline)
            return 0
        chosen = [rows[k] for k in args.rows.split(",") if k] if args.rows else ROWS
        if args.write_only:
            for name in dict.fromkeys(r.suite for r in chosen):
                write_suites(base, suites[name], ("quorvel", "plain"))
            return 0
        load = os.getloadavg()
        print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs, "
              f"load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {args.repeat} paired rounds a row; "
              f"figures are median (min-max)", flush=True)
        results = []
        for row in chosen:
            results.append(bench_row(base, row, args.repeat, args.baseline))
            print_row(results[-1])
        print_table(results, args.repeat, bool(args.baseline))
        load = os.getloadavg()
        print(f"load at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        return 1 if any(r.failed for r in results) else 0
    except CommandFailed as failure:
        print(f"FAILED {failure}", file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
