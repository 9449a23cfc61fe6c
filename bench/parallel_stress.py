"""Repeated parallel runs of one large suite must agree with each other and leave no worker behind.

Generates 5,000 tests (passing, failing, erroring, skipped, xfail; fixtures of test, module,
package and process lifetime; parametrised cases) in a temporary directory, runs
`.venv/bin/quorvel run <dir> -n 8 --json <report>` on it 20 times, and compares each run's outcome
counts (and each test's status) with the first run and with what the generator expects. After
the runs, no worker process may be left in /proc. Exits non-zero on any difference or leftover.

    .venv/bin/python bench/parallel_stress.py [--runs 20] [--workers 8] [--keep DIR]
"""

import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
QUORVEL = ROOT / ".venv" / "bin" / "quorvel"

TOP_MODULES = 80
PKG_MODULES = 20  # in two packages, each with a package fixture
CASES = list(range(20))

CONFTEST = """
import quorvel as qor

@qor.fixture(lifetime="process")
def proc():
    yield {"up": True}

@qor.fixture(lifetime="module")
def mod():
    yield [1, 2, 3]
"""

PKG_FIXTURES = """
import quorvel as qor

@qor.fixture(lifetime="package")
def pkgfix():
    yield "pkg"
"""


def module_text(m: int, in_package: bool) -> str:
    out = ["import quorvel as qor\n\n", f"@qor.fixture\ndef value():\n    return {m}\n\n"]
    extra = ", pkgfix: qor.Fixture[str]" if in_package else ""
    for t in range(21):
        out.append(f"def test_plain_{t}():\n    assert sum(range({t})) == {t * (t - 1) // 2}\n\n")
    for t in range(5):
        out.append(f"def test_fixtures_{t}(proc: qor.Fixture[dict], mod: qor.Fixture[list], "
                   f"value: qor.Fixture[int]{extra}):\n"
                   f"    assert proc[\"up\"] and mod == [1, 2, 3] and value == {m}\n\n")
    out.append("def test_fails():\n    assert [1, 2] == [1, 3]\n\n")
    out.append("def test_errors():\n    raise RuntimeError(\"boom\")\n\n")
    out.append("@qor.mark.skip(reason=\"not here\")\ndef test_skipped():\n    pass\n\n")
    out.append("@qor.mark.xfail(reason=\"known\")\ndef test_xfail():\n    assert False\n\n")
    # Even cases pass, odd ones fail.
    out.append(f"@qor.mark.parametrize(\"n\", {CASES!r})\ndef test_cases(n):\n    assert n % 2 == 0\n\n")
    return "".join(out)


def expected_counts() -> dict[str, int]:
    per_module = {"passed": 21 + 5 + len(CASES) // 2, "failed": 2 + len(CASES) // 2, "skipped": 2}
    modules = TOP_MODULES + PKG_MODULES
    return {k: v * modules for k, v in per_module.items()}


def write_suite(root: Path) -> int:
    (root / "pyproject.toml").write_text("[tool.quorvel]\n")
    (root / "conftest.py").write_text(CONFTEST)
    for m in range(TOP_MODULES):
        (root / f"test_top_{m:03d}.py").write_text(module_text(m, False))
    for p in range(2):
        pkg = root / f"pkg{p}"
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        (pkg / "__fixtures__.py").write_text(PKG_FIXTURES)
        for m in range(PKG_MODULES // 2):
            (pkg / f"test_pkg_{m:03d}.py").write_text(module_text(1000 + p * 100 + m, True))
    return sum(expected_counts().values())


def worker_pids(root: Path) -> list[int]:
    """Worker processes (running or unreaped) whose working directory lies inside `root`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            cwd = os.readlink(entry / "cwd")
        except OSError:
            continue
        if b"quorvel._bridge.worker" in cmdline and (cwd == str(root) or cwd.startswith(f"{root}/")):
            found.append(int(entry.name))
    return found


def one_run(root: Path, report: Path, workers: str) -> tuple[int, float, dict[str, int], dict[str, str]]:
    report.unlink(missing_ok=True)
    start = time.perf_counter()
    done = subprocess.run([str(QUORVEL), "run", str(root), "-n", workers, "--json", str(report)],
                          cwd=root, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if not report.exists():
        sys.exit(f"run exited {done.returncode} without a report:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    results = json.loads(report.read_text())["results"]
    statuses = {t["name"]: t["status"] for t in results["tests"]}
    counts = dict(collections.Counter(statuses.values()))
    summary = {k: results["summary"][k] for k in ("passed", "failed", "skipped") if results["summary"][k]}
    if summary != counts or results["summary"]["tests"] != len(results["tests"]):
        sys.exit(f"summary {results['summary']} disagrees with the listed tests {counts}")
    return done.returncode, elapsed, counts, statuses


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--workers", default="8")
    parser.add_argument("--keep", type=Path, help="write the suite here and keep it")
    args = parser.parse_args()
    if not QUORVEL.exists():
        sys.exit(f"{QUORVEL} not found: run `make setup` first")
    base = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-parallel-stress-"))
    suite, report = base / "suite", base / "report.json"
    shutil.rmtree(suite, ignore_errors=True)
    suite.mkdir(parents=True)
    try:
        total = write_suite(suite)
        want = expected_counts()
        print(f"{total} tests, {args.runs} runs with -n {args.workers}; expected {want}")
        first = None
        problems = 0
        for i in range(1, args.runs + 1):
            code, elapsed, counts, statuses = one_run(suite, report, args.workers)
            note = []
            if code != 1:
                note.append(f"exit code {code}, expected 1")
            if counts != want:
                note.append(f"counts differ from the expected {want}")
            if first is None:
                first = statuses
            elif statuses != first:
                changed = sorted(n for n in first.keys() | statuses.keys() if first.get(n) != statuses.get(n))
                note.append(f"{len(changed)} tests differ from run 1, e.g. "
                            + ", ".join(f"{n}: {first.get(n)} -> {statuses.get(n)}" for n in changed[:5]))
            left = worker_pids(suite)
            if left:
                note.append(f"worker processes left: {left}")
            problems += bool(note)
            print(f"run {i:2d}: {elapsed:6.2f} s  {counts}" + ("  " + "; ".join(note) if note else ""))
        # Give a worker that is being reaped a moment before the final check.
        time.sleep(0.5)
        left = worker_pids(suite)
        if left:
            print(f"worker processes left after all runs: {left}")
            problems += 1
        print("all runs agree, no worker left" if not problems else f"{problems} problems")
        return 1 if problems else 0
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
