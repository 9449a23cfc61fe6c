"""Serial runs of generated suites of several shapes: quorvel against the plain-Python bound and
against pytest, time and peak memory.

Each suite is written three times: in quorvel's dialect, in pytest's, and as plain functions that
a small driver imports and calls (the bound: importing every module and calling every test is
the least any runner must do). Every command is timed as a whole process; the figures are medians
of the repeats, and a peak is that one process's own peak resident set.

    .venv/bin/python bench/suite_bench.py [--suites 10k-10,50k-50] [--repeat 5] [--keep DIR]

Shapes: trivial tests at 1,000 / 10,000 / 50,000 in few and in many files, one function with
10,000 parameter cases, a fixture-heavy suite, and `--lf` with one failure among 10,000 tests
(its bound is a script that imports the one module and calls the one test). quorvel runs with a
cold cache (removed before each run) and a warm one (left by the previous run). Bytecode caches
are on unless PYTHONDONTWRITEBYTECODE is set; the first, uncounted run fills them.

Targets: 10,000 tests in 10 files at most 4x the bound, 50,000 in 50 files at most 6x, `--lf`
at most 4x the one-test bound, a warm run never slower than a cold one, and peak memory at
50,000 tests at most 0.7x pytest's.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

BODY = "    assert 1 + 1 == 2\n"


@dataclass(frozen=True)
class Suite:
    name: str
    files: int
    tests: int  # per file
    shape: str  # "trivial", "param", "fixture" or "lf"


SUITES = [
    Suite("1k-1", 1, 1000, "trivial"),
    Suite("1k-100", 100, 10, "trivial"),
    Suite("10k-10", 10, 1000, "trivial"),
    Suite("10k-1000", 1000, 10, "trivial"),
    Suite("50k-50", 50, 1000, "trivial"),
    Suite("50k-5000", 5000, 10, "trivial"),
    Suite("param-10k", 1, 10000, "param"),
    Suite("fixture-2k", 100, 20, "fixture"),
    Suite("lf-10k", 10, 1000, "lf"),
]


def quorvel_file(suite: Suite, f: int) -> str:
    return _module(suite, f, "import quorvel as qor\n\n", "qor")


def pytest_file(suite: Suite, f: int) -> str:
    return _module(suite, f, "import pytest\n\n", "pytest")


def _module(suite: Suite, f: int, header: str, dialect: str) -> str:
    out = [header]
    if suite.shape == "param":
        out.append(f"@{dialect}.mark.parametrize(\"n\", range({suite.tests}))\n"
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
    if suite.shape == "param":
        return f"PARAMS = {{\"test_case\": [(n,) for n in range({suite.tests})]}}\n\ndef test_case(n):\n    assert n >= 0\n"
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


def write_suites(base: Path, suite: Suite) -> dict[str, Path]:
    roots = {d: base / suite.name / d for d in ("quorvel", "pytest", "plain")}
    for dialect, make in (("quorvel", quorvel_file), ("pytest", pytest_file), ("plain", plain_file)):
        root = roots[dialect]
        shutil.rmtree(root, ignore_errors=True)
        (root / "tests").mkdir(parents=True)
        for f in range(suite.files):
            (root / "tests" / f"test_m{f:05d}.py").write_text(make(suite, f))
    (roots["quorvel"] / "pyproject.toml").write_text("[tool.quorvel]\n")
    (roots["pytest"] / "pytest.ini").write_text("[pytest]\n")
    (roots["plain"] / "driver.py").write_text(PLAIN_DRIVER)
    return roots


@dataclass
class Figure:
    seconds: float
    peak_kib: int


def run_once(cmd: list[str], cwd: Path, before=None, env=None) -> tuple[float, int, int]:
    if before:
        before()
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        child = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, env=env)
        # wait4 gives this child's own peak, where RUSAGE_CHILDREN would mix the runners.
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code not in (0, 1):
            out.seek(0)
            sys.exit(f"{' '.join(cmd)} failed ({code}):\n{out.read()[-4000:].decode(errors='replace')}")
    return elapsed, usage.ru_maxrss, code


def measure(cmds: dict[str, tuple], repeat: int) -> dict[str, Figure]:
    """Runs the commands in turn (so that a drift in the machine's speed reaches them all), one
    warm-up round first; medians per command."""
    times: dict[str, list[float]] = {k: [] for k in cmds}
    peaks: dict[str, list[int]] = {k: [] for k in cmds}
    for round_ in range(repeat + 1):
        for key, (cmd, cwd, before, *env) in cmds.items():
            elapsed, peak, _ = run_once(cmd, cwd, before, env[0] if env else None)
            if round_:
                times[key].append(elapsed)
                peaks[key].append(peak)
    return {k: Figure(statistics.median(times[k]), int(statistics.median(peaks[k]))) for k in cmds}


def bench_suite(base: Path, suite: Suite, repeat: int, quorvel: list[str], baseline: Path | None) -> None:
    roots = write_suites(base, suite)
    q, p, b = roots["quorvel"], roots["pytest"], roots["plain"]
    cache = q / ".quorvel_cache"
    cmds: dict[str, tuple] = {}
    # An earlier build of the package, importable from `baseline`, runs the same suite as "before".
    old = dict(os.environ, PYTHONPATH=str(baseline)) if baseline else None
    if suite.shape == "lf":
        failing = f"tests/test_m00000.py::test_{suite.tests // 2}"
        # One plain run leaves the failure in each runner's cache; --lf then runs only it.
        run_once([*quorvel, "run", "--serial"], q)
        run_once([sys.executable, "-m", "pytest", "-q"], p)
        cmds["quorvel --lf"] = ([*quorvel, "run", "--serial", "--lf"], q, None)
        if old:
            cmds["before --lf"] = ([*quorvel, "run", "--serial", "--lf"], q, None, old)
        cmds["pytest --lf"] = ([sys.executable, "-m", "pytest", "-q", "--lf"], p, None)
        cmds["bound (one test)"] = ([sys.executable, "driver.py", failing], b, None)
        figures = measure(cmds, repeat)
        qf, pf, bf = figures["quorvel --lf"], figures["pytest --lf"], figures["bound (one test)"]
        report(suite, list(figures.items()), qf, pf, bf)
        return
    cmds["quorvel cold"] = ([*quorvel, "run", "--serial"], q, lambda: shutil.rmtree(cache, ignore_errors=True))
    cmds["quorvel warm"] = ([*quorvel, "run", "--serial"], q, None)
    if old:
        cmds["before cold"] = ([*quorvel, "run", "--serial"], q, lambda: shutil.rmtree(cache, ignore_errors=True), old)
        cmds["before warm"] = ([*quorvel, "run", "--serial"], q, None, old)
    cmds["pytest"] = ([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"], p, None)
    cmds["bound"] = ([sys.executable, "driver.py"], b, None)
    figures = measure(cmds, repeat)
    rows = list(figures.items())
    report(suite, rows, figures["quorvel cold"], figures["pytest"], figures["bound"],
           warm=figures["quorvel warm"])
    if old:
        bc, bw, bd = figures["before cold"], figures["before warm"], figures["bound"]
        print(f"  before: cold / bound {bc.seconds / bd.seconds:5.2f}x   warm / bound {bw.seconds / bd.seconds:5.2f}x"
              f"   peak before / pytest {bc.peak_kib / figures['pytest'].peak_kib:4.2f}", flush=True)


def report(suite: Suite, rows, q: Figure, p: Figure, b: Figure, warm: Figure | None = None) -> None:
    total = suite.files * suite.tests
    print(f"{suite.name}: {total:,} {suite.shape} tests in {suite.files:,} files")
    for name, fig in rows:
        print(f"  {name:18} {fig.seconds * 1000:9.0f} ms {fig.peak_kib / 1024:8.1f} MiB")
    line = f"  quorvel / bound {q.seconds / b.seconds:5.2f}x   quorvel / pytest {q.seconds / p.seconds:5.2f}x"
    line += f"   peak quorvel / pytest {q.peak_kib / p.peak_kib:4.2f}"
    if warm is not None:
        line += (f"\n  warm / bound {warm.seconds / b.seconds:5.2f}x   warm / cold {warm.seconds / q.seconds:4.2f}"
                 f"   warm peak / pytest {warm.peak_kib / p.peak_kib:4.2f}")
    print(line, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--suites", default=",".join(s.name for s in SUITES),
                        help="comma-separated suite names (default: all)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path, help="write the suites here and keep them")
    parser.add_argument("--write-only", action="store_true", help="write the suites and stop")
    parser.add_argument("--baseline", type=Path,
                        help="a directory holding an earlier build of the quorvel package, run as 'before'")
    args = parser.parse_args()
    by_name = {s.name: s for s in SUITES}
    wanted = [by_name[n] for n in args.suites.split(",") if n]
    quorvel = [sys.executable, "-m", "quorvel"]
    base = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-suite-bench-"))
    bytecode = "off (PYTHONDONTWRITEBYTECODE)" if os.environ.get("PYTHONDONTWRITEBYTECODE") else "on"
    print(f"medians of {args.repeat} runs, bytecode caches {bytecode}")
    try:
        for suite in wanted:
            if args.write_only:
                write_suites(base, suite)
            else:
                bench_suite(base, suite, args.repeat, quorvel, args.baseline)
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
