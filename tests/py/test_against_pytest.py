"""quorvel against pytest, over the corpus of projects in pytest_corpus.py.

Each row is a project written in both dialects. pytest runs its dialect serially; quorvel runs
its own serially and on two workers, and pytest's serial run is the answer for both. A row's runs
follow one another on one copy of the project, as `--lf` needs. For each run the check compares the exit code (pytest's mapped to
quorvel's as the guide maps it), each test's status by node id (pytest's ids renamed as the row
says), and the log the tests wrote: in order for a serial run of one test file, as a multiset
otherwise; on workers the lines of what runs once per process count once.

A row that departs from pytest on purpose gives the guide's answer for each run where it departs
(None where it does not): quorvel must give it, and pytest must not, or the row no longer departs.
"""

import json
import os
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from pytest_corpus import CORPUS, Answer, Row, Run

from run_support import write_files

# Its fixture drives every selected row side by side in one process: on several processes,
# the module runs whole on one of them rather than each driving every row again.
pytestmark = pytest.mark.xdist_group("against_pytest")

LOG = "ran.log"
MODES = {"serial": ("--serial",), "workers": ("-n", "2")}

# The helper the tests note with, on PYTHONPATH for both runners: in no project's tree.
NOTE = """import os


def note(line):
    with open(os.environ["ORACLE_LOG"], "a") as log:
        log.write(line + "\\n")
"""

# pytest's statuses as a CTRF report gives quorvel's: a test is failed when any phase failed (a
# failed teardown, a strict expected failure that passed), skipped when it was skipped or failed
# as expected, and passed otherwise.
REPORTER = """import json
import os

_status = {}


def pytest_runtest_logreport(report):
    if report.failed:
        status = "failed"
    elif report.skipped:
        status = "skipped"
    elif report.when == "call":
        status = "passed"
    else:
        return
    if _status.get(report.nodeid) != "failed":
        _status[report.nodeid] = status


def pytest_sessionfinish(session):
    with open(os.environ["ORACLE_PYTEST_REPORT"], "w") as f:
        json.dump(_status, f)
"""

# pytest's exit codes as quorvel's: no test selected is a green run, a collection error exit 3
# (the guide's "Behaviour that differs").
EXIT_CODES = {5: 0, 2: 3}


def default_table(files: dict[str, str], table: str) -> dict[str, str]:
    return files if "pyproject.toml" in files else {"pyproject.toml": table, **files}


class Side:
    """One copy of a row's project, run by one runner."""

    def __init__(self, root: Path, files: dict[str, str], support: Path, env: dict[str, str]):
        self.root, self.env = root, dict(env)
        write_files(root, files)
        self.env["ORACLE_LOG"] = str(root / LOG)
        self.env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(support), env.get("PYTHONPATH")]))
        self.runs = 0

    def log(self) -> list[str]:
        path = self.root / LOG
        return path.read_text().splitlines() if path.exists() else []

    def start_run(self) -> Path:
        (self.root / LOG).unlink(missing_ok=True)
        self.runs += 1
        return self.root.parent / f"{self.root.name}-{self.runs}.json"

    def pytest(self, run: Run) -> tuple[Answer, str]:
        report = self.start_run()
        env = dict(self.env, ORACLE_PYTEST_REPORT=str(report))
        done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "oracle_reporter", *run.pytest],
                              cwd=self.root, env=env, capture_output=True, text=True, timeout=120)
        tests = json.loads(report.read_text()) if report.exists() else {}
        return Answer(EXIT_CODES.get(done.returncode, done.returncode), tests, tuple(self.log())), \
            done.stdout + done.stderr

    def quorvel(self, run: Run, mode: tuple[str, ...]) -> tuple[Answer, str]:
        report = self.start_run()
        done = subprocess.run([sys.executable, "-m", "quorvel", "run", "--json", str(report), *mode, *run.qor],
                              cwd=self.root, env=self.env, capture_output=True, text=True, timeout=120)
        tests = {}
        if report.exists():
            for t in json.loads(report.read_text())["results"]["tests"]:
                tests[t["name"].removeprefix(f"{self.root}/")] = t["status"]
        return Answer(done.returncode, tests, tuple(self.log())), done.stdout + done.stderr


def environment() -> dict[str, str]:
    # As users run both: compiled code kept beside the sources, output buffered.
    # The pytest that runs this check tells its own runs apart by PYTEST_* variables.
    drop = ("QUORVEL_LOG", "PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED")
    return {k: v for k, v in os.environ.items() if k not in drop and not k.startswith("PYTEST_")}


def drive(base: Path, row: Row, env: dict[str, str]) -> dict[str, list[tuple[Answer, str]]]:
    """{runner: [(answer, output) for each run]}, for pytest and each of quorvel's modes."""
    support = base / "support"
    write_files(support, {"ran.py": NOTE, "oracle_reporter.py": REPORTER})
    found = {}
    side = Side(base / "pytest", default_table(row.pytest, "[tool.pytest.ini_options]\n"), support, env)
    found["pytest"] = [side.pytest(run) for run in row.runs]
    for mode, args in MODES.items():
        side = Side(base / mode, default_table(row.qor, "[tool.quorvel]\n"), support, env)
        found[mode] = [side.quorvel(run, args) for run in row.runs]
    return found


@pytest.fixture(scope="module")
def answers(request, tmp_path_factory):
    """Each selected row's answers, its runners driven side by side with other rows'."""
    wanted = sorted({item.callspec.params["name"] for item in request.session.items if item.module is request.module
                     and hasattr(item, "callspec") and "name" in item.callspec.params})
    base = tmp_path_factory.mktemp("oracle")
    env = environment()
    with ThreadPoolExecutor(max_workers=3) as pool:
        yield {name: pool.submit(drive, base / f"r{i}", CORPUS[name], env) for i, name in enumerate(wanted)}


def comparable(answer: Answer, mode: str, ordered: bool) -> tuple:
    log = list(answer.log)
    if mode == "workers":
        # Each worker runs what runs once per process: once is enough to be seen.
        log = sorted(set(line for line in log if line.startswith("*"))) + \
            sorted(line for line in log if not line.startswith("*"))
    elif not ordered:
        log = sorted(log)
    return answer.exit, dict(sorted(answer.tests.items())), log


def renamed(answer: Answer, row: Row) -> Answer:
    tests = {row.rename.get(node_id, node_id): status for node_id, status in answer.tests.items()}
    return Answer(answer.exit, tests, answer.log)


def ordered(row: Row) -> bool:
    if row.ordered is not None:
        return row.ordered
    return sum(1 for name in row.qor if Path(name).name.startswith("test_")) == 1


def text_of(got: tuple, wanted: tuple, whose: str) -> str:
    lines = []
    for what, g, w in zip(("exit code", "tests", "log"), got, wanted):
        if g != w:
            lines.append(f"  {what}:\n    quorvel: {g}\n    {whose}: {w}")
            if what == "log" and isinstance(g, list):
                lines.append(f"    only in quorvel: {sorted((Counter(g) - Counter(w)).elements())}\n"
                             f"    only in {whose}: {sorted((Counter(w) - Counter(g)).elements())}")
    return "\n".join(lines)


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("name", list(CORPUS))
def test_quorvel_gives_what_pytest_gives(answers, name, mode):
    row = CORPUS[name]
    found = answers[name].result()
    in_order = ordered(row)
    for i, run in enumerate(row.runs):
        (ours, output), (theirs, pytest_output) = found[mode][i], found["pytest"][i]
        got = comparable(ours, mode, in_order)
        where = f"run {i + 1} ({' '.join(run.qor) or 'no arguments'}, {mode})"
        if row.departs and row.guide[i] is not None:
            wanted = comparable(row.guide[i], mode, in_order)
            assert got == wanted, f"{where}: the guide departs from pytest ({row.departs})\n" \
                                  f"{text_of(got, wanted, 'guide')}\n{output[-2000:]}"
            assert comparable(theirs, mode, in_order) != wanted, \
                f"{where}: pytest gives the guide's answer now; the row no longer departs\n{pytest_output[-2000:]}"
        else:
            wanted = comparable(renamed(theirs, row), mode, in_order)
            assert wanted[1], f"{where}: pytest ran no test\n{pytest_output[-2000:]}"
            assert got == wanted, f"{where}: quorvel differs from pytest\n{text_of(got, wanted, 'pytest')}\n" \
                                  f"quorvel's output:\n{output[-2000:]}"
        for text in run.says:
            assert text in output, f"{where}: quorvel does not say {text!r}\n{output[-2000:]}"
