"""`run --cov` end to end: the report formats, parallel runs, and runs that end early."""

import json
import os
import subprocess
import sys

import pytest

from run_support import stand_in_worker, write_project

CALC = '''\
def add(a, b):
    return a + b


def div(a, b):
    if b == 0:
        raise ZeroDivisionError("b is zero")
    return a / b
'''
# Two modules, so that two workers each run one.
FILES = {
    "calc.py": CALC,
    "tests/__init__.py": "",
    "tests/test_add.py": "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3, 'adds'\n",
    "tests/test_div.py": "from calc import div\n\n\ndef test_div():\n    assert div(4, 2) == 2, 'divides'\n",
}
BROKEN = "import nowhere_to_be_found\n\n\ndef test_x():\n    assert True, 'never imported'\n"
TABLE = '\n[tool.coverage.run]\nsource = ["calc"]\n'


@pytest.fixture
def project(tmp_path):
    (tmp_path / "proj").mkdir()
    return write_project(tmp_path / "proj", FILES, TABLE)


def quorvel(root, *args, env=None, code=None):
    cmd = [sys.executable, "-m", "quorvel", "run", *args] if code is None else [sys.executable, "-c", code]
    return subprocess.run(cmd, cwd=root, capture_output=True, text=True, timeout=120, env=env)


def missing_lines(root):
    return json.loads((root / "coverage.json").read_text())["files"]["calc.py"]["missing_lines"]


def leftovers(root):
    return sorted(p.name for p in root.glob(".coverage.*"))


def test_term_report_by_default(project):
    result = quorvel(project, "--cov")
    assert (result.returncode, result.stderr) == (0, "")
    summary, table = result.stdout.split("Name ", 1)
    assert "2 passed" in summary  # the report follows the run's summary
    assert "calc.py       6      1    83%" in table
    assert (project / ".coverage").is_file()


@pytest.mark.parametrize(
    ("fmt", "check"),
    [
        ("json", lambda root: missing_lines(root) == [7]),
        ("xml", lambda root: '<line number="7" hits="0"/>' in (root / "coverage.xml").read_text()
         and '<line number="2" hits="1"/>' in (root / "coverage.xml").read_text()),
        ("html", lambda root: (root / "htmlcov" / "index.html").is_file()),
        # Data only: nothing printed, no report file.
        ("none", lambda root: not any((root / n).exists() for n in ("coverage.json", "coverage.xml", "htmlcov"))),
    ],
)
def test_report_formats(project, fmt, check):
    result = quorvel(project, "--cov", "--cov-report", fmt)
    assert (result.returncode, result.stderr) == (0, "")
    assert "TOTAL" not in result.stdout
    assert (project / ".coverage").is_file()
    assert check(project)


def test_workers_are_measured_like_a_serial_run(project):
    serial = quorvel(project, "--cov", "--cov-report", "json", "--serial")
    assert serial.returncode == 0, serial.stderr
    serial_missing = missing_lines(project)
    parallel = quorvel(project, "--cov", "--cov-report", "json", "-n", "2", "-v")
    assert parallel.returncode == 0, parallel.stderr
    assert "scheduling: 2 workers" in parallel.stderr
    # No process warns that it saw only its part (the host imported nothing: its cache knew the tests).
    assert "CoverageWarning" not in parallel.stderr
    # The lines inside the functions ran in the workers only.
    assert missing_lines(project) == serial_missing == [7]
    assert leftovers(project) == []


@pytest.mark.parametrize(("fmt", "written"), [("json", "coverage.json"), ("html", "htmlcov/index.html")])
def test_reports_land_where_the_run_started(project, tmp_path, fmt, written):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (project / "tests" / "test_move.py").write_text(
        f"import os\n\n\ndef test_move():\n    os.chdir({str(elsewhere)!r})\n")
    result = quorvel(project, "--cov", "--cov-report", fmt, "--serial")
    assert result.returncode == 0, result.stderr
    assert (project / written).is_file()
    assert list(elsewhere.iterdir()) == []


def test_data_of_another_run_stays_out(project):
    # What a crashed run's worker left behind: it claims every line ran.
    code = (
        "import coverage, sys; d = coverage.CoverageData(basename='.coverage', suffix='quorvel-gone-1.77'); "
        "d.add_lines({sys.argv[1]: list(range(1, 9))}); d.write()"
    )
    subprocess.run([sys.executable, "-c", code, str(project / "calc.py")], cwd=project, check=True)
    result = quorvel(project, "--cov", "--cov-report", "json", "-n", "2")
    assert result.returncode == 0, result.stderr
    assert missing_lines(project) == [7]
    assert leftovers(project) == [".coverage.quorvel-gone-1.77"]


def test_worker_data_of_a_killed_run_is_removed_by_the_next_run(project):
    code = ("import coverage, sys; d = coverage.CoverageData(basename='.coverage', suffix=sys.argv[2]); "
            "d.add_lines({sys.argv[1]: [7]}); d.write()")

    def saved(suffix):  # claims line 7 ran
        subprocess.run([sys.executable, "-c", code, str(project / "calc.py"), suffix], cwd=project, check=True)

    # Saved by the workers of a run killed after they ended but before it combined their data.
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    for worker in (1, 2):
        saved(f"quorvel-{gone.pid}-0123456789ab.{worker}")
    # A run going on beside this one: its host (this process) is alive, so its file stays.
    live = f"quorvel-{os.getpid()}-0123456789ab.{os.getpid()}"
    saved(live)

    result = quorvel(project, "--cov", "--cov-report", "json", "-n", "2", "tests")
    assert result.returncode == 0, result.stderr
    assert missing_lines(project) == [7]
    assert leftovers(project) == [f".coverage.{live}"]


@pytest.mark.parametrize("start", ["serial", "forked", "one by one"])
@pytest.mark.parametrize("patch", ['["subprocess"]', '["subprocess", "_exit"]'])
def test_coverage_that_measures_every_subprocess_is_measured_once(project, tmp_path, start, patch):
    # Coverage's own start-up hook then measures every interpreter the run starts, workers and
    # the interpreter that forks them included, from its first line; with "_exit" it also saves
    # in os._exit, which ends those.
    (project / "pyproject.toml").write_text(f"[tool.quorvel]\n{TABLE}patch = {patch}\n")
    env = dict(os.environ)
    env.pop("QUORVEL_LOG", None)
    if start == "one by one":  # a worker module that cannot fork: each worker is started alone
        env["PYTHONPATH"] = str(stand_in_worker(tmp_path)[0])
    args = ("--serial",) if start == "serial" else ("-n", "2")
    run = subprocess.Popen([sys.executable, "-m", "quorvel", "run", "--cov", "--cov-report", "json", *args],
                           cwd=project, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = run.communicate(timeout=120)
    assert (run.returncode, err) == (0, ""), out
    assert missing_lines(project) == [7]
    # The run's data, named as coverage names a process's data when it measures subprocesses
    # (after the run's own process); no worker's data is left beside it.
    assert [name.split(".")[3] for name in leftovers(project)] == [f"pid{run.pid}"]


def test_a_nested_run_inside_a_test_stays_out_of_the_report(project):
    # The only test that reaches line 7 runs in a quorvel run that a test starts, with workers.
    (project / "nested").mkdir()
    (project / "nested" / "test_zero.py").write_text(
        "from calc import div\n\n\ndef test_zero():\n    try:\n        div(1, 0)\n"
        "    except ZeroDivisionError:\n        pass\n")
    (project / "nested" / "test_zero_too.py").write_text(
        "from calc import div\n\n\ndef test_zero_too():\n    try:\n        div(1, 0)\n"
        "    except ZeroDivisionError:\n        pass\n")
    (project / "tests" / "test_nested.py").write_text(
        "import subprocess, sys\n\n\ndef test_nested():\n"
        "    r = subprocess.run([sys.executable, '-m', 'quorvel', 'run', '-n', '2', 'nested'], capture_output=True)\n"
        "    assert r.returncode == 0, r.stdout\n")
    result = quorvel(project, "--cov", "--cov-report", "json", "-n", "2", "tests")
    assert result.returncode == 0, result.stdout + result.stderr
    assert missing_lines(project) == [7]
    assert leftovers(project) == []


def test_collection_error_reports_nothing_and_keeps_no_data(project):
    (project / "tests" / "test_broken.py").write_text(BROKEN)
    result = quorvel(project, "--cov")
    assert result.returncode == 3
    assert "TOTAL" not in result.stdout
    assert not (project / ".coverage").exists()
    assert leftovers(project) == []


def test_released_early_the_tracer_stops(project):
    (project / "tests" / "test_broken.py").write_text(BROKEN)
    code = ("import os, sys\nfrom quorvel import _quorvel\n"
            "print(_quorvel.run(['run', '--cov']), sys.gettrace(), os.environ.get('QUORVEL_COV_RUN'))")
    result = quorvel(project, code=code)
    # Nothing measures any more, and workers started later would not think they should.
    assert result.stdout.splitlines()[-1] == "3 None None"


CRASHES = {
    # A test of the module that passed before ends its worker: a serial run, where os._exit is
    # that test's error, keeps what test_div ran, and so does the worker.
    "os._exit in the module": (
        {"tests/test_div.py": "import os\nfrom calc import div\n\n\ndef test_div():\n"
                              "    assert div(4, 2) == 2, 'divides'\n\n\ndef test_crash():\n    os._exit(3)\n"},
        (["--serial"], ["-n", "2"])),
    # While one worker runs the slow module, the other runs test_add, test_div and then the
    # module that kills it outright (a serial run would die with it).
    "SIGKILL in a later module": (
        {"tests/test_slow.py": "import time\n" + "".join(f"\n\ndef test_{i}():\n    time.sleep(0.4)\n"
                                                           for i in range(3)),
         "tests/test_kill.py": "import os, signal\n\n\ndef test_kill():\n    os.kill(os.getpid(), signal.SIGKILL)\n"},
        (["-n", "2"],)),
}


@pytest.mark.parametrize("crash", CRASHES)
def test_coverage_of_tests_that_finished_survives_their_workers_crash(project, crash):
    files, modes = CRASHES[crash]
    for name, text in files.items():
        (project / name).write_text(text)
    for mode in modes:
        result = quorvel(project, "--cov", "--cov-report", "json", *mode)
        assert result.returncode == 1, result.stdout
        assert missing_lines(project) == [7], mode
    assert leftovers(project) == []


# A test, or a module teardown, that never ends: its worker is killed once it has been silent
# for the watchdog's limit (no time limit is set; the limit is shortened to keep the test short).
HANGS = {
    "in a test": ("import threading\nfrom calc import div\n\n\ndef test_div():\n"
                  "    assert div(4, 2) == 2, 'divides'\n\n\ndef test_hang():\n    threading.Event().wait()\n", 1),
    "in a module teardown": ("import threading\n\nimport quorvel as qor\nfrom calc import div\n\n\n"
                             "@qor.fixture(lifetime='module')\ndef service():\n    yield 2\n    threading.Event().wait()\n\n\n"
                             "def test_div(service: qor.Fixture[int]):\n    assert div(4, service) == 2, 'divides'\n", 2),
}


@pytest.mark.parametrize("hang", HANGS)
def test_coverage_of_tests_that_finished_survives_a_hang_that_ends_their_worker(project, hang):
    text, code = HANGS[hang]
    (project / "tests" / "test_div.py").write_text(text)
    result = quorvel(project, "--cov", "--cov-report", "json", "-n", "2",
                     env={**os.environ, "QUORVEL_WORKER_WATCHDOG": "3", "QUORVEL_LOG": "off"})
    assert result.returncode == code, result.stdout + result.stderr
    assert missing_lines(project) == [7]
    assert leftovers(project) == []


def test_failure_limit_still_reports(project):
    (project / "tests" / "test_div.py").write_text("from calc import div\n\n\ndef test_div():\n    div(1, 0)\n")
    result = quorvel(project, "--cov", "-x", "--serial")
    assert result.returncode == 2
    assert "calc.py       6      1    83%" in result.stdout


@pytest.mark.timing
def test_the_guard_that_ends_a_run_still_reports(project):
    # The test blocks the alarm behind its time limit, so only the guard, 30 s past the limit, ends
    # the run; what the test before it measured is saved and reported all the same.
    (project / "tests" / "test_stuck.py").write_text(
        "import signal\nimport time\n\n\ndef test_stuck():\n"
        "    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})\n    time.sleep(300)\n")
    result = quorvel(project, "--cov", "--serial", "--timeout", "1", "tests/test_add.py", "tests/test_stuck.py")
    assert result.returncode == 2, result.stdout + result.stderr
    summary, table = result.stdout.split("Name ", 1)
    assert "did not stop within 30s more" in summary and "1 passed" in summary
    assert "calc.py       6      3    50%" in table
    assert (project / ".coverage").is_file()
    assert "coverage" not in result.stderr


def test_unwritable_report_warns_and_keeps_the_exit_code(project):
    (project / "coverage.json").mkdir()
    result = quorvel(project, "--cov", "--cov-report", "json")
    assert result.returncode == 0
    assert result.stderr.startswith("warning: coverage report failed: IsADirectoryError: ")


def test_without_the_coverage_package_nothing_runs(project, tmp_path):
    shadow = tmp_path / "shadow" / "coverage"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('no coverage here')\n")
    env = dict(os.environ, PYTHONPATH=str(shadow.parent))
    result = quorvel(project, "--cov", env=env)
    assert (result.returncode, result.stdout) == (4, "")
    assert result.stderr == "error: ImportError: coverage needs the 'coverage' package: pip install coverage\n"


@pytest.mark.parametrize("name", [".coveragerc", "setup.cfg", "tox.ini"])
def test_a_pipe_where_coverage_reads_its_configuration_is_refused_before_the_run(project, name):
    # Nobody writes to the pipe: coverage would wait at its open for ever.
    os.mkfifo(project / name)
    result = subprocess.run([sys.executable, "-m", "quorvel", "run", "--cov"], cwd=project, capture_output=True,
                            text=True, timeout=30)
    assert (result.returncode, result.stdout) == (4, "")
    assert result.stderr == (f"error: OSError: coverage cannot read its configuration file {name}: "
                             "it is not a regular file\n")


@pytest.mark.parametrize(
    ("fmt", "args", "option"),
    [
        ("xml", ["--junit-xml", "coverage.xml"], "--junit-xml"),
        ("json", ["--json", "./coverage.json"], "--json"),
        # The coverage settings may name another file; that one is the one taken.
        ("json", ["--json", "out/cov.json"], "--json"),
    ],
)
@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_coverage_report_on_the_run_report_file_is_refused_before_the_run(project, fmt, args, option, mode):
    if args[1] == "out/cov.json":
        with open(project / "pyproject.toml", "a") as f:
            f.write('\n[tool.coverage.json]\noutput = "out/cov.json"\n')
    (project / ".coverage").write_text("kept")
    result = quorvel(project, "--cov", "--cov-report", fmt, *args, *mode)
    # One file cannot hold both reports: the one written last would replace the other.
    assert (result.returncode, result.stdout) == (4, ""), result.stdout + result.stderr
    assert result.stderr == f"error: {option} and the coverage {fmt} report name the same file: {project}/{args[1]}\n"
    # Nothing was measured, and the data of the last run stays.
    assert (project / ".coverage").read_text() == "kept"


def test_a_coverage_report_beside_the_run_reports_is_kept(project):
    result = quorvel(project, "--cov", "--cov-report", "xml", "--junit-xml", "junit.xml", "--json", "coverage.json")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "<coverage" in (project / "coverage.xml").read_text()
    assert "<testsuite" in (project / "junit.xml").read_text()
    assert "results" in json.loads((project / "coverage.json").read_text())
