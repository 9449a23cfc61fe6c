"""Parallel runs under hostile conditions: the failure limit, tests that outlast the watchdog,
result lines too long for the protocol, absurd worker counts and a zero time limit."""

import io
import json
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from run_support import worker_pids_in
from run_support import write_project

from quorvel._bridge._wire import Channel

# The silence limit of a worker running a test without a time limit, shortened so that a test
# that outlasts it is ended in seconds (the worker's heartbeat comes four times as often).
WATCHDOG = {"QUORVEL_WORKER_WATCHDOG": "2"}


def quorvel(root: Path, *args, env=None, timeout=120):
    environ = dict(os.environ, **(env or {}))
    environ.pop("QUORVEL_LOG", None)
    return subprocess.run([sys.executable, "-m", "quorvel", "run", *args], cwd=root, capture_output=True, text=True,
                          env=environ, timeout=timeout)


def with_report(root: Path, *args, env=None, timeout=120):
    """The run, and each reported test's (status, message) by its node id relative to `root`."""
    report = root / "report.json"
    run = quorvel(root, "--json", str(report), *args, env=env, timeout=timeout)
    tests = json.loads(report.read_text())["results"]["tests"]
    prefix = f"{root}/"
    return run, {t["name"].removeprefix(prefix): (t["status"], t.get("message", "")) for t in tests}


def test_the_failure_limit_leaves_what_did_not_run_unreported(tmp_path):
    # Worker 1 fails and goes on with a busy test; worker 2 is busy from the start; two modules
    # are still queued when the failure stops the run. Serially none of these would have run.
    root = write_project(tmp_path, {
        "test_1_fail.py": "import time\n\ndef test_fail():\n    time.sleep(0.5)\n    assert False\n\n"
                          "def test_busy():\n    time.sleep(2)\n",
        "test_2_busy.py": "import time\n\ndef test_busy():\n    time.sleep(2)\n",
        "test_3_queued.py": "def test_never():\n    pass\n",
        "test_4_queued.py": "def test_never():\n    pass\n",
    })
    for limit in (["-x"], ["--maxfail", "1"]):
        run, got = with_report(root, "-n", "2", *limit)
        assert run.returncode == 2, run.stdout + run.stderr
        assert "Worker subprocess exited unexpectedly" not in run.stdout
        assert list(got) == ["test_1_fail.py::test_fail"] and got["test_1_fail.py::test_fail"][0] == "failed"


# Fast failing tests: a worker has sent several results by the time the driver reads the one that
# reaches the limit, so whatever it reads after that must be dropped, not reported.
ONE_MODULE = {"test_e.py": "".join(f"\ndef test_{i}():\n    assert False\n" for i in range(4))}
SEVERAL_MODULES = {f"test_m{m}.py": "".join(f"\ndef test_{i}():\n    assert {i} % 2\n" for i in range(6))
                   for m in range(4)}


def reported_three_ways(root: Path, *args):
    """The run, the count of failed tests that its terminal summary, CTRF file and JUnit file
    each give, and the tests reported (the same in both files)."""
    ctrf, junit = root / "r.json", root / "r.xml"
    run = quorvel(root, "--json", str(ctrf), "--junit-xml", str(junit), *args)
    summary = re.findall(r"^ *(\d+ [a-z]+(?: · \d+ [a-z]+)*) *$", run.stdout, re.M)[-1]
    failed = re.search(r"(\d+) failed", summary)
    tests = json.loads(ctrf.read_text())["results"]["tests"]
    suites = ET.parse(junit).getroot()
    # A JUnit class name is the module's dotted path.
    junit_failed = {f"{c.get('classname').rsplit('.', 1)[-1]}.py::{c.get('name')}": c.find("failure") is not None
                    for c in suites.iter("testcase")}
    names = [t["name"].removeprefix(f"{root}/") for t in tests]
    assert sorted(junit_failed) == sorted(names), run.stdout
    return run, {
        "terminal": int(failed.group(1)) if failed else 0,
        "ctrf": sum(t["status"] == "failed" for t in tests),
        "junit": sum(junit_failed.values()),
        "junit total": int(suites.get("failures")),
    }, names


@pytest.mark.parametrize("files", [ONE_MODULE, SEVERAL_MODULES], ids=["one-module", "several-modules"])
@pytest.mark.parametrize("limit, count", [(["-x"], 1), (["--maxfail", "2"], 2)], ids=["x", "maxfail-2"])
def test_the_failure_limit_on_workers_reports_exactly_up_to_the_limit(tmp_path, files, limit, count):
    root = write_project(tmp_path, files)
    for _ in range(15):
        run, failed, names = reported_three_ways(root, "-n", "2", *limit)
        assert run.returncode == 2, run.stdout + run.stderr
        assert failed == {"terminal": count, "ctrf": count, "junit": count, "junit total": count}, run.stdout
        assert len(names) == len(set(names))
        if files is ONE_MODULE:
            # One module runs in order on one worker: the limit falls on its first tests.
            assert names == [f"test_e.py::test_{i}" for i in range(count)], run.stdout


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_a_teardown_that_fails_as_the_failure_limit_stops_the_run_is_reported(tmp_path, mode):
    # The stop tears the module's fixtures down; a teardown that fails then is a warning of the
    # run, on workers as serially, though the results that come after the stop are dropped.
    root = write_project(tmp_path, {"test_t.py": (
        "import quorvel as qor\n\n\n@qor.fixture(lifetime='module')\ndef res():\n    yield 1\n"
        "    raise RuntimeError('module teardown broke')\n\n\n"
        "def test_fail(res: qor.Fixture[int]):\n    assert False\n\n\ndef test_later(res: qor.Fixture[int]):\n    pass\n")})
    run, got = with_report(root, *mode, "-x", "--warnings")
    assert run.returncode == 2, run.stdout + run.stderr
    assert list(got) == ["test_t.py::test_fail"], run.stdout
    assert f"end_module({root}/test_t.py)" in run.stdout and "RuntimeError: module teardown broke" in run.stdout


@pytest.mark.timing
def test_a_test_that_outlasts_the_watchdog_is_ended_despite_the_heartbeat(tmp_path):
    # No time limit: the worker sends its heartbeat while the test sleeps, and the run must
    # still end it once it has run longer than the watchdog.
    root = write_project(tmp_path, {
        "test_block.py": "import time\n\ndef test_block():\n    time.sleep(40)\n\ndef test_next():\n    pass\n",
        "test_other.py": "def test_other():\n    pass\n",
    })
    start = time.monotonic()
    run, got = with_report(root, "-n", "2", env=WATCHDOG)
    assert time.monotonic() - start < 30
    assert run.returncode == 1, run.stdout + run.stderr
    unresponsive = ("failed", "Worker subprocess unresponsive after 2s")
    assert got == {"test_block.py::test_block": unresponsive, "test_block.py::test_next": unresponsive,
                   "test_other.py::test_other": ("passed", "")}


def test_result_lines_too_long_for_the_protocol_arrive_cut(tmp_path):
    # A failure and a warning whose messages exceed the protocol's 10 MiB line, and a test that
    # writes an overlong non-protocol line into the worker's stream.
    root = write_project(tmp_path, {
        "test_huge.py": """
import warnings

def test_message():
    assert False, "m" * (11 * 2**20)

def test_warning():
    warnings.warn("w" * (11 * 2**20))
""",
        "test_noise.py": """
import gc

def test_noise():
    gc.unfreeze()  # the worker keeps what it made at start-up out of the collector's view
    for obj in gc.get_objects():
        if type(obj).__name__ == "Channel" and hasattr(obj, "_out"):
            obj._out.write(b"n" * (11 * 2**20) + b"\\n")
            obj._out.flush()
""",
    })
    run, got = with_report(root, "-n", "2", timeout=90)
    assert run.returncode == 1, run.stderr[:2000]
    assert got["test_huge.py::test_message"][0] == "failed"
    assert got["test_huge.py::test_message"][1].endswith("[truncated]")
    assert got["test_huge.py::test_warning"][0] == "passed"
    assert got["test_noise.py::test_noise"][0] == "passed"
    assert "[truncated]" in run.stdout
    # The bad line is logged, but only its beginning.
    assert "ignoring non-protocol line on worker stdout" in run.stderr
    assert len(run.stderr) < 100_000


def noting_started_interpreters(tmp_path: Path) -> tuple[Path, dict[str, str]]:
    """A log that every interpreter started for a run, worker or not, adds its command line to as
    it starts, and the environment that makes them do it."""
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(
        "import os\n"
        "with open(os.environ['STARTED_LOG'], 'a') as f:\n"
        "    f.write(open('/proc/self/cmdline', 'rb').read().replace(b'\\0', b' ').decode() + '\\n')\n")
    started = tmp_path / "started.txt"
    return started, {"PYTHONPATH": str(hooks), "STARTED_LOG": str(started)}


def worker_starts(started: Path) -> list[str]:
    """The command lines of worker interpreters in such a log."""
    return [line for line in started.read_text().splitlines() if "quorvel._bridge.worker" in line]


# A test of a run on workers notes how many workers the process that forked it has.
SIBLINGS_NOTED = ("import os\n\ndef test_{name}():\n    parent = os.getppid()\n"
                  "    with open(f'/proc/{{parent}}/task/{{parent}}/children') as f:\n"
                  "        count = len(f.read().split())\n"
                  "    with open(os.environ['NOTES'], 'a') as f:\n"
                  "        f.write(f'{{parent}} {{count}}\\n')\n")


@pytest.mark.parametrize("count", ["12", "18446744073709551615"])
def test_a_worker_count_beyond_the_work_starts_one_worker_per_task_group(tmp_path, count):
    started, env = noting_started_interpreters(tmp_path)
    notes = tmp_path / "notes.txt"
    root = tmp_path / "project"
    root.mkdir()
    write_project(root, {"test_a.py": SIBLINGS_NOTED.format(name="a"), "test_b.py": SIBLINGS_NOTED.format(name="b")})
    run = quorvel(root, "-n", count, env={**env, "NOTES": str(notes)}, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 passed" in run.stdout
    # Both workers are forked from one process, which forks no more than the two.
    assert {line.split()[1] for line in notes.read_text().splitlines()} == {"2"}
    assert len({line.split()[0] for line in notes.read_text().splitlines()}) == 1
    # That process is the run's spare interpreter: no interpreter was started for the workers.
    assert worker_starts(started) == []


def test_workers_see_what_a_conftest_set_in_the_run_s_environment(tmp_path):
    # Set by the run's own conftest import only, after the spare interpreter was forked: the
    # spare declines and the workers come from an interpreter started for them, which inherits it.
    started, env = noting_started_interpreters(tmp_path)
    (tmp_path / "project").mkdir()
    root = write_project(tmp_path / "project", {
        "conftest.py": "import os, sys\nif sys.argv[1:2] == ['run']:\n    os.environ['SET_BY_THE_RUN'] = 'yes'\n",
        "test_a.py": "import os\n\ndef test_a():\n    assert os.environ.get('SET_BY_THE_RUN') == 'yes'\n",
        "test_b.py": "import os\n\ndef test_b():\n    assert os.environ.get('SET_BY_THE_RUN') == 'yes'\n",
    })
    run = quorvel(root, "-n", "2", env=env, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 passed" in run.stdout
    starts = worker_starts(started)
    assert len(starts) == 1 and starts[0].split()[-2:] == ["--fork", "2"], starts


def test_the_tests_of_a_serial_run_see_no_child_of_the_run(tmp_path):
    root = write_project(tmp_path, {"test_a.py": (
        "import os\n\ndef test_no_children():\n    me = os.getpid()\n"
        "    children = [c for t in os.listdir(f'/proc/{me}/task')\n"
        "                for c in open(f'/proc/{me}/task/{t}/children').read().split()]\n"
        "    assert children == []\n")})
    for mode in (["--serial"], []):
        run = quorvel(root, *mode)
        assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.timing
@pytest.mark.parametrize("how", ["--timeout 0", "timeout = 0", "unset"])
def test_a_zero_time_limit_is_no_limit_in_both_modes(tmp_path, how):
    # The test outlasts the shortened no-limit watchdog, so on workers it is ended by that
    # watchdog (not by a zero limit plus grace); serially nothing limits it.
    root = write_project(tmp_path, {
        "test_long.py": "import time\n\ndef test_long():\n    time.sleep(4)\n",
        "test_other.py": "def test_other():\n    pass\n",
    }, "timeout = 0\n" if how == "timeout = 0" else "timeout = 1\n" if how == "--timeout 0" else "")
    args = ["--timeout", "0"] if how == "--timeout 0" else []
    run, got = with_report(root, "-n", "2", *args, env=WATCHDOG)
    assert run.returncode == 1, run.stdout + run.stderr
    assert got["test_long.py::test_long"] == ("failed", "Worker subprocess unresponsive after 2s")
    assert got["test_other.py::test_other"] == ("passed", "")

    run, got = with_report(root, "--serial", *args, env=WATCHDOG)
    assert run.returncode == 0, run.stdout + run.stderr
    assert got["test_long.py::test_long"] == ("passed", "")


@pytest.mark.parametrize("end, message", [
    ("time.sleep(60)", "Worker subprocess unresponsive after 2s"),
    ("os._exit(3)", "Worker subprocess exited unexpectedly"),
], ids=["outlasts-the-watchdog", "os-exit"])
def test_what_a_test_printed_before_its_worker_ended_is_not_lost(tmp_path, end, message):
    # Output buffered, as into a pipe on CI: the worker ends with its buffer, and the output of
    # the test that ended it is the one the user needs to see.
    root = write_project(tmp_path, {
        "test_stuck.py": f"import os\nimport time\n\ndef test_stuck():\n    print('ends from here')\n    {end}\n",
    })
    run, got = with_report(root, "-n", "2", env={**WATCHDOG, "PYTHONUNBUFFERED": ""})
    assert got["test_stuck.py::test_stuck"] == ("failed", message)
    assert "ends from here" in run.stdout + run.stderr, run.stdout + run.stderr


def test_the_worker_cuts_every_long_text_of_a_result_until_the_line_fits():
    # Many locals of a size the repr limit would never let through, over many frames: cutting
    # each text once is not enough, so the cut tightens; what names the test stays whole.
    frame = {"file": "t.py", "lineno": 1, "name": "f", "line": "x",
             "locals": [[f"v{i}", "\u00e9" * 2**16] for i in range(40)]}
    record = {"outcome": "failed", "node_id": "t.py::" + "n" * 2000, "duration_ms": 1.0, "protocol_version": 12,
              "message": "m" * 2**24, "frames": [frame] * 30, "left": "l" * 2**22}
    out = io.BytesIO()
    Channel(out).send(record)
    line = out.getvalue()
    assert line.endswith(b"\n") and line.count(b"\n") == 1 and len(line) <= 10 * 2**20
    sent = json.loads(line)
    assert sent["node_id"] == record["node_id"]
    assert sent["message"].startswith("mmm") and sent["message"].endswith(" [truncated]")
    assert sent["frames"][0]["locals"][0][1].endswith(" [truncated]")



def logged(*names, after=""):
    """A module of tests `test_NAME` that each append NAME to events.txt once they have run."""
    head = ("import os, signal, time\n\nimport quorvel as qor\n\n"
            "def log(name):\n    with open('events.txt', 'a') as f:\n        f.write(name + '\\n')\n")
    return head + "".join(f"\ndef test_{name}():\n    log({name!r})\n" for name in names) + after


# With SLOW set, a test that is still running when another test stops the run (it waits a
# moment for that), and is then left to the run to end.
BUSY = """
def test_{name}():
    if os.environ.get('SLOW'):
        deadline = time.monotonic() + 5
        while not os.path.exists('stopping') and time.monotonic() < deadline:
            time.sleep(0.01)
        if os.path.exists('stopping'):
            time.sleep(30)
    log('{name}')
"""


@pytest.mark.timing
@pytest.mark.parametrize("interrupt", [
    "raise KeyboardInterrupt",
    "os.kill(os.getpid(), signal.SIGINT)\n    time.sleep(30)",
], ids=["raise", "signal"])
def test_a_keyboard_interrupt_in_a_test_on_a_worker_ends_the_run_as_serially(tmp_path, interrupt):
    # The interrupting test shares a module fixture with the tests around it; three more modules
    # keep the other workers busy.
    root = write_project(tmp_path, {
        "test_a.py": logged("a", after=(
            "\n@qor.fixture(lifetime='module')\ndef shared():\n    yield 1\n    log('torn_down')\n\n"
            f"def test_stop(shared: qor.Fixture[int]):\n    open('stopping', 'w').close()\n    {interrupt}\n\n"
            "def test_after(shared: qor.Fixture[int]):\n    log('after')\n\n")),
        **{f"test_m{m}.py": logged(f"m{m}") + BUSY.format(name=f"m{m}_busy") for m in range(3)},
    })
    events = root / "events.txt"
    for mode, slow in ((["--serial"], ""), (["-n", "1"], ""), (["-n", "2"], "1"), (["-n", "4"], "1"),
                       (["-n", "4"], "1")):
        events.unlink(missing_ok=True)
        (root / "stopping").unlink(missing_ok=True)
        started = time.monotonic()
        run, got = with_report(root, *mode, env={"SLOW": slow})
        context = f"{mode}\n{run.stdout}\n{run.stderr}"
        assert run.returncode == 2, context
        assert time.monotonic() - started < 20, context  # the busy tests were not waited for
        assert "Worker subprocess exited unexpectedly" not in run.stdout, context
        assert "KeyboardInterrupt" not in run.stdout + run.stderr and "Traceback" not in run.stderr, context
        ran = events.read_text().split()
        # What completed before the stop in its own module keeps its outcome; the interrupted
        # test and the one after it get none; no test is reported that did not complete.
        assert got["test_a.py::test_a"] == ("passed", ""), context
        assert "test_a.py::test_stop" not in got and "test_a.py::test_after" not in got, context
        assert "after" not in ran, context
        assert all(status == "passed" for status, _ in got.values()), context
        assert {name.rsplit("::test_", 1)[1] for name in got} <= set(ran), context
        # As serially, the fixtures of the stopped module are torn down.
        assert "torn_down" in ran, context
    assert worker_pids_in(root) == []
