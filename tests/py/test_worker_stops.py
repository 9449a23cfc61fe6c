"""Stops on workers keep what the workers hold: the failure limit, the kill after its grace and
the kill of a worker stuck in code that holds the interpreter lock save the coverage measured
before them (or say what they could not save), and the worker that reached the limit tears its
fixtures down as a serial run does."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from run_support import (SERIAL_AND_WORKERS, run_on_pty, signal_when, start, stop, wait_for, worker_pids_in,
                         write_project)

# Stops by signal and limits in seconds: run in the suite's less loaded group.
pytestmark = pytest.mark.timing

CALC = '''\
def add(a, b):
    return a + b


def mul(a, b):
    return a * b


def div(a, b):
    return a / b
'''
# The lines each function's body is on.
BODY = {"add": 2, "mul": 6, "div": 10}

LOG = """
import os


def log(text):
    with open(os.environ["EVENTS"], "a") as f:
        f.write(f"{text}\\n")


def wait_for(text):
    import time

    if os.environ.get("ALONE"):  # a serial run: nothing runs beside this test
        return
    for _ in range(2000):
        if os.path.exists(os.environ["EVENTS"]) and text in open(os.environ["EVENTS"]).read():
            return
        time.sleep(0.01)
"""


def run(root, *args, env=None, timeout=120):
    """The run with a CTRF report: (the run, the status of each test by its function name)."""
    report = root / "report.json"
    report.unlink(missing_ok=True)
    full = {**os.environ, "EVENTS": str(root / "events.log"), **(env or {})}
    full.pop("QUORVEL_LOG", None)
    done = subprocess.run([sys.executable, "-m", "quorvel", "run", "--json", str(report), *args], cwd=root,
                          capture_output=True, text=True, timeout=timeout, env=full)
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    return done, {t["name"].rsplit("::", 1)[-1]: t["status"] for t in tests}


def measured(root):
    """The functions of calc.py whose bodies the coverage report says ran."""
    lines = json.loads((root / "coverage.json").read_text())["files"]["calc.py"]["executed_lines"]
    return sorted(name for name, line in BODY.items() if line in lines)


def events(root):
    path = root / "events.log"
    return path.read_text().splitlines() if path.exists() else []


def project(tmp_path, files):
    root = write_project(tmp_path / "p", {"calc.py": CALC, "log.py": LOG, **files},
                         '\n[tool.coverage.run]\nsource = ["calc"]\n')
    return root


# The failing test reaches the limit on one worker while test_add ran on the other. A SIGINT in
# the failing test's worker lands in its coverage save: the run's, when it came a moment later
# (it did about three runs in four), or one the test has come inside coverage's stop for sure.
FAILING = {
    "the run's stop": "def test_div():\n    assert div(4, 2) == 3, 'divides'\n",
    "a SIGINT inside the save": (
        "import os, signal\n\nimport coverage\n\n\ndef test_div():\n    stop = coverage.Coverage.stop\n\n"
        "    def interrupted(self):\n        os.kill(os.getpid(), signal.SIGINT)\n        return stop(self)\n\n"
        "    coverage.Coverage.stop = interrupted\n    assert div(4, 2) == 3, 'divides'\n"),
}


@pytest.mark.parametrize("failing", FAILING)
def test_the_worker_that_reaches_the_limit_saves_what_it_measured(tmp_path, failing):
    root = project(tmp_path, {
        "tests/test_add.py": "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3, 'adds'\n",
        "tests/test_div.py": "from calc import div\n" + FAILING[failing]})
    done, statuses = run(root, "-x", "--cov", "--cov-report", "json", "-n", "2")
    assert done.returncode == 2, done.stdout + done.stderr
    assert statuses["test_div"] == "failed"
    # Every function a reported test ran is in the report, and nothing internal is printed.
    assert {"div", *(["add"] if "test_add" in statuses else [])} <= set(measured(root)), done.stderr
    assert "Traceback" not in done.stderr and "KeyboardInterrupt" not in done.stderr, done.stderr
    assert "coverage" not in done.stderr
    assert sorted(p.name for p in root.glob(".coverage.*")) == []


HOLDS = {
    "catches the KeyboardInterrupt": ("", "        except KeyboardInterrupt:\n            pass\n"),
    "installs a handler of its own": ("    signal.signal(signal.SIGINT, lambda *_: None)\n",
                                      "        finally:\n            pass\n"),
    # As an event loop's add_signal_handler does, and leaves in place while the loop runs; one
    # that finds another descriptor there warns of a clash, so the worker holds none itself.
    "takes the wakeup descriptor": ("    read, write = os.pipe()\n    os.set_blocking(write, False)\n"
                                    "    assert signal.set_wakeup_fd(write) == -1, 'taken already'\n",
                                    "        except KeyboardInterrupt:\n            pass\n"),
}


@pytest.mark.parametrize("holds", HOLDS)
def test_a_worker_killed_after_the_grace_saved_what_it_measured(tmp_path, holds):
    # test_mul and test_add pass on one worker, then test_holds handles the run's SIGINT and goes
    # on; the run kills that worker 3 seconds later.
    before, handler = HOLDS[holds]
    root = project(tmp_path, {
        "tests/test_fails.py": "from log import wait_for\n\n\ndef test_fails():\n"
                               "    wait_for('holding')\n    assert False, 'fails'\n",
        "tests/test_holds.py": (
            "import os\nimport signal\nimport time\n\nfrom calc import add, mul\nfrom log import log\n\n\n"
            "def test_mul():\n    assert mul(2, 3) == 6, 'multiplies'\n\n\n"
            "def test_add():\n    assert add(1, 2) == 3, 'adds'\n\n\n"
            f"def test_holds():\n{before}    log('holding')\n    end = time.monotonic() + 30\n"
            "    while time.monotonic() < end:\n        try:\n            time.sleep(0.05)\n"
            f"{handler}"),
    })
    done, statuses = run(root, "-x", "--cov", "--cov-report", "json", "-n", "2")
    assert done.returncode == 2, done.stdout + done.stderr
    # test_mul and test_add ran before test_holds began, whether or not their results reached the
    # run before the stop: their lines are in the report.
    assert statuses.pop("test_fails") == "failed" and set(statuses.values()) <= {"passed"}, statuses
    assert measured(root) == ["add", "mul"]
    assert "coverage" not in done.stderr, done.stderr
    assert worker_pids_in(root) == []


def test_a_worker_killed_while_its_test_holds_the_interpreter_lock_says_what_the_report_misses(tmp_path):
    # Stuck in C code that never lets go of the interpreter, the test keeps the worker from
    # saving anything: the worker is killed once silent for the watchdog (shortened here, as a
    # time limit's 30 s grace would be), and test_mul's lines, reported passed, are missing.
    root = project(tmp_path, {
        "tests/test_add.py": "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3, 'adds'\n",
        "tests/test_stuck.py": (
            "import collections\nimport itertools\n\nfrom calc import mul\n\n\n"
            "def test_mul():\n    assert mul(2, 3) == 6, 'multiplies'\n\n\n"
            "def test_stuck():\n    collections.deque(itertools.repeat(0), maxlen=0)\n"),
    })
    done, statuses = run(root, "--cov", "--cov-report", "json", "-n", "2", env={"QUORVEL_WORKER_WATCHDOG": "2"})
    assert statuses == {"test_add": "passed", "test_mul": "passed", "test_stuck": "failed"}, done.stdout
    assert measured(root) == ["add"]
    assert ("warning: coverage report incomplete: a worker was killed or crashed before it could save what it "
            "measured (a test that held the interpreter lock, say); the lines of the tests it ran since its last "
            "task group are missing\n") in done.stderr, done.stderr
    assert sorted(p.name for p in root.glob(".coverage.*")) == []


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_worker_that_reaches_the_limit_tears_its_fixtures_down_whole(tmp_path, mode):
    # The module fixture's teardown takes a second, well inside the grace the run gives the
    # workers it stops; on workers, test_slow runs meanwhile on the other one and is stopped.
    root = project(tmp_path, {
        "tests/conftest.py": (
            "import time\n\nimport quorvel as qor\nfrom log import log\n\n\n"
            "@qor.fixture(lifetime='module')\ndef conn() -> int:\n    log('conn up')\n    yield 1\n"
            "    log('conn down begins')\n    time.sleep(1)\n    log('conn down')\n"),
        "tests/test_fails.py": ("import quorvel as qor\nfrom log import wait_for\n\n\n"
                                "def test_fails(conn: qor.Fixture[int]):\n    wait_for('slow started')\n"
                                "    assert False, 'fails'\n"),
        "tests/test_slow.py": ("import time\n\nfrom log import log\n\n\n"
                               "def test_slow():\n    log('slow started')\n    time.sleep(30)\n"),
    })
    paths = ["tests/test_fails.py"] if mode == ["--serial"] else []
    done, statuses = run(root, "-x", *mode, *paths, env={"ALONE": "1"} if paths else None)
    assert done.returncode == 2, done.stdout + done.stderr
    assert statuses == {"test_fails": "failed"}
    assert [e for e in events(root) if e.startswith("conn")] == ["conn up", "conn down begins", "conn down"]
    assert "teardown" not in done.stdout, done.stdout
    assert worker_pids_in(root) == []


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_exit_handlers_of_tests_run_when_the_failure_limit_stops_the_run(tmp_path, mode):
    # A serial run's process runs the exit handlers its tests registered at its end, stopped or
    # not; so does each worker, the one that reached the limit and the one stopped beside it
    # (a worker forked from a starter ends without the interpreter's own exit, which runs them).
    root = project(tmp_path, {
        "tests/test_fails.py": ("import atexit\n\nfrom log import log, wait_for\n\n\n"
                                "def test_fails():\n    atexit.register(log, 'exit handler of test_fails')\n"
                                "    wait_for('slow started')\n    assert False, 'fails'\n"),
        "tests/test_slow.py": ("import atexit\nimport time\n\nfrom log import log\n\n\n"
                               "def test_slow():\n    atexit.register(log, 'exit handler of test_slow')\n"
                               "    log('slow started')\n    time.sleep(30)\n"),
    })
    paths = ["tests/test_fails.py"] if mode == ["--serial"] else []
    done, statuses = run(root, "-x", *mode, *paths, env={"ALONE": "1"} if paths else None)
    assert done.returncode == 2, done.stdout + done.stderr
    assert statuses == {"test_fails": "failed"}
    ran = sorted(e for e in events(root) if e.startswith("exit handler"))
    assert ran == ["exit handler of test_fails"] + ([] if paths else ["exit handler of test_slow"]), events(root)
    assert worker_pids_in(root) == []


def test_a_teardown_of_the_worker_that_reaches_the_limit_that_hangs_ends_the_run_with_its_warning(tmp_path):
    # As a serial run's guard ends it: once silent for the watchdog (shortened here, as the time
    # limit's 30 s grace would be), the worker is killed and the scope named.
    root = project(tmp_path, {
        "tests/conftest.py": ("import threading\n\nimport quorvel as qor\n\n\n@qor.fixture(lifetime='module')\n"
                              "def conn() -> int:\n    yield 1\n    threading.Event().wait()\n"),
        "tests/test_fails.py": ("import quorvel as qor\nfrom log import wait_for\n\n\n"
                                "def test_fails(conn: qor.Fixture[int]):\n    wait_for('slow started')\n"
                                "    assert False, 'fails'\n"),
        "tests/test_slow.py": ("import time\n\nfrom log import log\n\n\n"
                               "def test_slow():\n    log('slow started')\n    time.sleep(30)\n"),
    })
    done, statuses = run(root, "-x", "-n", "2", "--warnings", env={"QUORVEL_WORKER_WATCHDOG": "3", "QUORVEL_LOG": "off"})
    assert done.returncode == 2, done.stdout + done.stderr
    assert statuses == {"test_fails": "failed"}
    assert "fixture teardown did not end within 3s; the run was ended, without the remaining teardowns" in done.stdout
    assert worker_pids_in(root) == []


# Two modules, each with a module fixture of its own, a test that ran and one still running when
# the run is interrupted; on workers both modules run at once.
INTERRUPTED = {
    "tests/conftest.py": ("import os\n\nimport quorvel as qor\nfrom log import log\n\n\n"
                          "@qor.fixture(lifetime='module')\ndef conn() -> int:\n    log(f'conn up {os.getpid()}')\n"
                          "    yield 1\n    log(f'conn down {os.getpid()}')\n"),
    "tests/test_one.py": ("import time\n\nimport quorvel as qor\nfrom calc import add\nfrom log import log\n\n\n"
                          "def test_add(conn: qor.Fixture[int]):\n    assert add(1, 2) == 3, 'adds'\n\n\n"
                          "def test_one_waits(conn: qor.Fixture[int]):\n    log('waits')\n    time.sleep(30)\n"),
    "tests/test_two.py": ("import time\n\nimport quorvel as qor\nfrom calc import mul\nfrom log import log\n\n\n"
                          "def test_mul(conn: qor.Fixture[int]):\n    assert mul(2, 3) == 6, 'multiplies'\n\n\n"
                          "def test_two_waits(conn: qor.Fixture[int]):\n    log('waits')\n    time.sleep(30)\n"),
}


@pytest.mark.parametrize("group", [pytest.param(True, id="ctrl-c"), pytest.param(False, id="kill-int")])
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_an_interrupted_run_tears_the_workers_fixtures_down_and_keeps_what_they_measured(tmp_path, mode, group):
    # Ctrl+C reaches every process of the terminal's group; `kill -INT` only the run. Either way
    # the run stops as a serial run stops: each fixture built is torn down, and the lines of the
    # tests reported passed are in the coverage report.
    root = project(tmp_path, INTERRUPTED)
    report = root / "report.json"
    waiting = 1 if mode == ["--serial"] else 2
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_LOG"}
    done = signal_when(lambda: events(root).count("waits") >= waiting, "run", "--cov", "--cov-report", "json",
                       "--json", str(report), *mode, cwd=root, group=group, after=0.2, start_new_session=True,
                       env={**env, "EVENTS": str(root / "events.log")})
    assert done.returncode == 2, done.stdout + done.stderr
    statuses = {t["name"].rsplit("::", 1)[-1]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert set(statuses.values()) == {"passed"}, statuses
    ups = sorted(e.split()[-1] for e in events(root) if e.startswith("conn up"))
    downs = sorted(e.split()[-1] for e in events(root) if e.startswith("conn down"))
    assert ups == downs, events(root)
    ran = {"test_add": "add", "test_mul": "mul"}
    assert {ran[name] for name in statuses} <= set(measured(root)), done.stderr
    assert "Traceback" not in done.stderr and "coverage" not in done.stderr, done.stderr
    assert worker_pids_in(root) == []



@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_exit_handlers_of_tests_run_whole_when_ctrl_c_stops_the_run(tmp_path, mode):
    # Ctrl+C comes while the worker tears its process fixture down after its last test. The
    # handler takes a moment: the SIGINT the run sends its workers after the terminal's comes
    # while it runs, and must neither cut it short nor print a traceback.
    root = project(tmp_path, {
        "tests/conftest.py": ("import time\n\nimport quorvel as qor\nfrom log import log\n\n\n"
                              "@qor.fixture(lifetime='process')\ndef conn() -> int:\n    yield 1\n"
                              "    log('waits')\n    time.sleep(30)\n"),
        "tests/test_one.py": ("import atexit\nimport time\n\nimport quorvel as qor\nfrom log import log\n\n\n"
                              "def slow_handler():\n    time.sleep(0.5)\n    log('exit handler ended')\n\n\n"
                              "def test_one(conn: qor.Fixture[int]):\n    atexit.register(slow_handler)\n"),
        "tests/test_two.py": "def test_two():\n    pass\n",
    })
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_LOG"}
    done = signal_when(lambda: "waits" in events(root), "run", *mode, cwd=root, group=True, after=0.2,
                       start_new_session=True, env={**env, "EVENTS": str(root / "events.log")})
    assert done.returncode == 2, done.stdout + done.stderr
    assert "exit handler ended" in events(root), events(root)
    assert "Traceback" not in done.stderr, done.stderr
    assert worker_pids_in(root) == []


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_mock_left_on_os_does_not_make_the_coverage_report_incomplete(tmp_path, mode):
    # test_add leaves os.remove and os.unlink doing nothing, as a mock never undone does: the
    # measurement's own bookkeeping must not go through them.
    root = project(tmp_path, {
        "tests/test_add.py": ("import os\n\nfrom calc import add\n\n\ndef test_add():\n"
                              "    os.remove = os.unlink = lambda *args, **kwargs: None\n"
                              "    assert add(1, 2) == 3, 'adds'\n"),
        "tests/test_mul.py": "from calc import mul\n\n\ndef test_mul():\n    assert mul(2, 3) == 6, 'multiplies'\n",
    })
    done, statuses = run(root, "--cov", "--cov-report", "json", *mode)
    assert statuses == {"test_add": "passed", "test_mul": "passed"}, done.stdout + done.stderr
    assert measured(root) == ["add", "mul"]
    assert "coverage" not in done.stderr, done.stderr
    assert sorted(p.name for p in root.glob(".coverage.*")) == []


@pytest.mark.parametrize("cov", [pytest.param([], id="plain"), pytest.param(["--cov"], id="cov")])
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_sees_only_its_own_threads(tmp_path, mode, cov):
    # A check for leaked threads, as many suites have: the threads a worker watches its tests
    # with are the run's: a serial run has none that Python's threading module sees.
    root = project(tmp_path, {
        "tests/test_threads.py": ("import threading\n\n\ndef test_threads():\n"
                                  "    names = [t.name for t in threading.enumerate()]\n"
                                  "    assert threading.active_count() == 1, names\n"),
    })
    done, statuses = run(root, *cov, *mode)
    assert statuses == {"test_threads": "passed"}, done.stdout


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_failure_limit_counts_the_failures_of_tests_run_in_quorvels_own_process(tmp_path, mode):
    # On workers test_shared runs in quorvel's own process, with test_uses that shares its task
    # fixture, before the workers start: its failure counts towards the limit as any other.
    files = {
        "tests/conftest.py": ("import quorvel as qor\n\n\n@qor.fixture(lifetime='task')\n"
                              "def token() -> str:\n    return 't'\n"),
        "tests/test_shared.py": ("import quorvel as qor\n\n\n@qor.mark.inprocess\n"
                                 "def test_shared(token: qor.Fixture[str]):\n    assert False, 'fails'\n"),
        "tests/test_uses.py": "import quorvel as qor\n\n\ndef test_uses(token: qor.Fixture[str]):\n    pass\n",
    }
    for i in range(6):
        files[f"tests/test_f{i}.py"] = f"def test_f{i}():\n    assert False, 'fails'\n"
    done, statuses = run(project(tmp_path, files), "--maxfail", "2", *mode)
    assert done.returncode == 2, done.stdout + done.stderr
    assert sorted(statuses.values()).count("failed") == 2, statuses


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_child_left_by_a_test_in_quorvels_own_process_does_not_hold_the_run(tmp_path, mode):
    # The task fixture puts test_forks in quorvel's own process on workers too; the child it forks
    # and leaves (its output away from the run's) lives until this test lets it go, after the run
    # ended or failed to.
    release = tmp_path / "release"
    root = project(tmp_path, {
        "tests/conftest.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='task')\ndef shared() -> int:\n"
                             "    return 1\n",
        "tests/test_forks.py": (
            "import os\nimport time\n\nimport quorvel as qor\n\n\n"
            "def test_forks(shared: qor.Fixture[int]):\n    if os.fork() == 0:\n"
            "        null = os.open(os.devnull, os.O_WRONLY)\n        os.dup2(null, 1)\n        os.dup2(null, 2)\n"
            f"        for _ in range(1200):\n            if os.path.exists({str(release)!r}):\n"
            "                break\n            time.sleep(0.1)\n        os._exit(0)\n"),
        **{f"tests/test_w{i}.py": f"def test_w{i}():\n    pass\n" for i in range(3)},
    })
    try:
        done, statuses = run(root, *mode, env={"ALONE": "1"}, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the run waited for the child a test forked")
    finally:
        release.touch()
    assert done.returncode == 0, done.stdout + done.stderr
    assert set(statuses.values()) == {"passed"} and len(statuses) == 4, statuses


def test_a_worker_that_ends_inside_a_teardown_is_named_in_a_warning(tmp_path):
    # The process fixture's teardown kills its worker: the tests passed, but nothing the teardown
    # was to release was released, and the run says so.
    write_project(tmp_path, {
        "tests/conftest.py": ("import os\nimport signal\n\nimport quorvel as qor\n\n\n"
                              "@qor.fixture(lifetime='process')\ndef service():\n    yield 1\n"
                              "    os.kill(os.getpid(), signal.SIGKILL)\n"),
        **{f"tests/test_{n}.py": ("import quorvel as qor\n\n\n"
                                  f"def test_{n}(service: qor.Fixture[int]):\n    assert service == 1\n")
           for n in "ab"},
    }, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", "-n", "2", "--warnings", "--json", "report.json"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    tests = json.loads((tmp_path / "report.json").read_text())["results"]["tests"]
    assert sorted(t["status"] for t in tests) == ["passed", "passed"], run.stdout + run.stderr
    assert "ended during end_process, before the fixture teardowns there finished" in run.stdout + run.stderr, (
        run.stdout + run.stderr)


# What a scenario's processes share: each process a test starts is noted by its pid, and each
# exit handler notes the process it ran in, so that what is left after the run shows.
SCENE = '''
import os
import signal
import subprocess
import sys
import time


def note(pid=None):
    open(os.path.join(os.environ["PIDS"], str(pid or os.getpid())), "w").close()


def log(text):
    with open(os.environ["EVENTS"], "a") as f:
        f.write(f"{text}\\n")


def handler():
    log(f"exit handler {os.getpid()}")


def sleeper(secs):
    note()
    time.sleep(secs)
    return secs


def start_strays():
    """A child, one in a session of its own, and an orphaned grandchild, none of which minds
    SIGINT: only a kill ends them."""
    quiet = {"stdin": subprocess.DEVNULL, "preexec_fn": lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)}
    for session in (False, True):
        note(subprocess.Popen(["sleep", "300"], start_new_session=session, **quiet).pid)
    shell = subprocess.run(["sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!"], capture_output=True, text=True,
                           preexec_fn=quiet["preexec_fn"])
    note(int(shell.stdout))


def hold_on():
    """Waits, and goes on waiting when the run stops it: the run must kill it."""
    log("started")
    try:
        time.sleep(300)
    except KeyboardInterrupt:
        time.sleep(300)
'''


def alive(pids):
    """The pids of `pids` that name a running process (a zombie has ended)."""
    left = []
    for pid in pids:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state != "Z":
            left.append(pid)
    return left


def scene(tmp_path, files):
    root = write_project(tmp_path / "p", {"scene.py": SCENE, **files})
    (root / "pids").mkdir()
    return root


def noted(root):
    return [int(p.name) for p in (root / "pids").iterdir()]


def scene_env(root, extra=None):
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_LOG"}
    return {**env, "EVENTS": str(root / "events.log"), "PIDS": str(root / "pids"), **(extra or {})}


def finish_scene(proc, root, timeout=60):
    """The run once its piped output has closed; when it does not within `timeout` seconds, the
    scenario's processes (which hold it) and the run are killed and the test fails."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        for pid in alive(noted(root)):
            os.kill(pid, signal.SIGKILL)
        stop(proc)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            out, err = "", "(still held open)"
        pytest.fail(f"the run's output did not close within {timeout}s:\n{out}{err}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def check_nothing_left(root, done):
    """Once the run has ended (its piped output closed: `done` came back), no process of the
    scenario runs; those still running are killed for the next test."""
    left = alive(noted(root))
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert noted(root), "the scenario noted no process"
    assert left == [], done.stdout + done.stderr
    assert worker_pids_in(root) == []


# Tests that leave children running which the suite's or multiprocessing's exit handler ends, as
# plain Python's exit runs them: a server the suite stops from its own handler, and a module-level
# process pool never shut down, of each start method.
ENDED_BY_EXIT_HANDLERS = {
    "server": '''
import atexit
import multiprocessing

import scene

ctx = multiprocessing.get_context("fork")
stopping = ctx.Event()


def serve():
    scene.note()
    stopping.wait()


def stop_server():
    stopping.set()
    scene.handler()


atexit.register(stop_server)


def test_starts_a_server():
    ctx.Process(target=serve, name="server").start()
    scene.log(f"test ran in {__import__('os').getpid()}")
''',
    **{f"pool-{method}": f'''
import atexit
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

import scene

atexit.register(scene.handler)
pool = ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("{method}"))


def test_uses_a_pool():
    assert list(pool.map(scene.sleeper, [0.1, 0.1])) == [0.1, 0.1]
    scene.log(f"test ran in {{__import__('os').getpid()}}")
''' for method in ("fork", "forkserver", "spawn")},
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("left", sorted(ENDED_BY_EXIT_HANDLERS))
def test_the_exit_handlers_run_whatever_the_tests_left_running(tmp_path, mode, left):
    root = scene(tmp_path, {"test_left.py": ENDED_BY_EXIT_HANDLERS[left],
                            "test_other.py": "def test_other():\n    pass\n"})
    done = finish_scene(start("run", *mode, cwd=root, env=scene_env(root)), root)
    assert done.returncode == 0, done.stdout + done.stderr
    ran_in = {e.split()[-1] for e in events(root) if e.startswith("test ran in")}
    handled_in = {e.split()[-1] for e in events(root) if e.startswith("exit handler")}
    assert ran_in and ran_in <= handled_in, events(root)
    assert "not waited for" not in done.stderr, done.stderr
    check_nothing_left(root, done)


# The ways the run kills a worker whose test holds on, and what it sends the run before.
KILLS = {
    # The other worker's test fails; this one waits on its pool through the stop, then the grace.
    "failure limit": (["-x"], None, 2),
    # A test silent past the (shortened) watchdog.
    "watchdog": ([], None, 1),
    # Ctrl+C, then the grace.
    "grace after Ctrl+C": ([], [signal.SIGINT], 2),
    # Ctrl+C twice.
    "second Ctrl+C": ([], [signal.SIGINT, signal.SIGINT], 2),
}

HOLDS_ON = '''
import atexit
from concurrent.futures import ProcessPoolExecutor

import scene

atexit.register(scene.handler)


def test_holds_on():
    scene.start_strays()
    with ProcessPoolExecutor(2) as pool:
        pool.submit(scene.sleeper, 300)
        scene.hold_on()
'''

FAILS_ONCE_STARTED = '''
import os
import time


def test_fails():
    for _ in range(3000):
        if os.path.exists(os.environ["EVENTS"]) and "started" in open(os.environ["EVENTS"]).read():
            break
        time.sleep(0.01)
    assert False, "fails"
'''


@pytest.mark.parametrize("kill", sorted(KILLS))
def test_a_worker_the_run_kills_takes_the_processes_its_tests_started(tmp_path, kill):
    args, signals, code = KILLS[kill]
    files = {"test_holds.py": HOLDS_ON}
    if kill == "failure limit":
        files["test_fails.py"] = FAILS_ONCE_STARTED
    root = scene(tmp_path, files)
    extra = {"QUORVEL_WORKER_WATCHDOG": "3"} if kill == "watchdog" else None
    proc = start("run", "-n", "2", "--warnings", *args, cwd=root, env=scene_env(root, extra), start_new_session=True)
    try:
        if signals:
            assert wait_for(lambda: "started" in events(root) and len(noted(root)) >= 4, proc=proc)
            for i, signo in enumerate(signals):
                time.sleep(0.3 if i == 0 else 0.5)
                proc.send_signal(signo)
        done = finish_scene(proc, root)
    finally:
        for pid in alive(noted(root)):
            os.kill(pid, signal.SIGKILL)
    assert done.returncode == code, done.stdout + done.stderr
    if kill in ("failure limit", "grace after Ctrl+C", "second Ctrl+C"):
        assert "did not end when the run stopped it and was killed, with the processes its tests started; it ran " \
               f"{root}/test_holds.py::test_holds_on" in done.stdout, done.stdout + done.stderr
    # The run's own process imported the module as it collected: its exit handler ran there.
    assert any(e.startswith("exit handler") for e in events(root)), events(root)
    check_nothing_left(root, done)


def test_an_exit_handler_that_hangs_on_a_stopped_worker_is_named_and_ended_by_the_grace(tmp_path):
    root = scene(tmp_path, {"test_hangs.py": '''
import atexit
import time

import scene


def hangs():
    time.sleep(300)


def test_registers_a_handler_that_hangs():
    scene.note()
    atexit.register(hangs)
    scene.log("started")
    time.sleep(300)
''', "test_other.py": "def test_other():\n    pass\n"})
    proc = start("run", "-n", "2", "--warnings", cwd=root, env=scene_env(root), start_new_session=True)
    assert wait_for(lambda: "started" in events(root), proc=proc)
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    done = finish_scene(proc, root)
    assert done.returncode == 2, done.stdout + done.stderr
    assert f"exit handler hangs ({root}/test_hangs.py:8) still running as the worker stops" in done.stderr, done.stderr
    check_nothing_left(root, done)


def states(pids):
    """{pid: state letter of /proc/PID/stat} of those of `pids` still listed there."""
    found = {}
    for pid in pids:
        try:
            found[pid] = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            pass
    return found


WAITS_FOR_GO = '''
import os
import subprocess
import time

import scene


def test_waits():
    child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)
    scene.note(child.pid)
    scene.note()
    scene.log("started")
    while not os.path.exists(os.environ["GO"]):
        time.sleep(0.01)
    child.kill()
    child.wait()
'''


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_ctrl_z_stops_the_workers_and_what_their_tests_started_with_the_run(tmp_path, mode):
    # The run is a job of its own, as a shell starts it; Ctrl+Z stops the job's process group.
    root = scene(tmp_path, {"test_one.py": WAITS_FOR_GO, "test_two.py": WAITS_FOR_GO})
    go = root / "go"
    proc = start("run", *mode, cwd=root, env=scene_env(root, {"GO": str(go)}), process_group=0)
    expected = 2 if mode == ["-n", "2"] else 1
    try:
        assert wait_for(lambda: events(root).count("started") == expected and len(noted(root)) == 2 * expected,
                        proc=proc)
        os.killpg(proc.pid, signal.SIGTSTP)
        every = [proc.pid, *noted(root)]
        stopped = wait_for(lambda: set(states(every).values()) == {"T"}, timeout=10)
        assert stopped, states(every)
        go.touch()
        time.sleep(0.5)
        assert set(states(every).values()) == {"T"}, states(every)
        os.killpg(proc.pid, signal.SIGCONT)
        done = finish_scene(proc, root)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGCONT)
        for pid in alive(noted(root)):
            os.kill(pid, signal.SIGKILL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout, done.stdout + done.stderr
    check_nothing_left(root, done)


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL], ids=lambda s: s.name)
def test_a_run_ended_by_a_signal_ends_its_workers_with_what_their_tests_started(tmp_path, signo):
    # A child, one in a session of its own, an orphaned grandchild and a process pool's: none
    # may outlive the run, whether it ends its workers (SIGTERM, SIGHUP) or they learn that it
    # is gone (SIGKILL).
    also = HOLDS_ON.replace("def test_holds_on", "def test_holds_too")
    root = scene(tmp_path, {"test_holds.py": HOLDS_ON, "test_other.py": also})
    proc = start("run", "-n", "2", cwd=root, env=scene_env(root), start_new_session=True)
    try:
        assert wait_for(lambda: events(root).count("started") == 2 and len(noted(root)) >= 8, proc=proc)
        proc.send_signal(signo)
        done = finish_scene(proc, root)
        assert done.returncode == -signo, done.stdout + done.stderr
        assert wait_for(lambda: alive(noted(root)) == [] and worker_pids_in(root) == [], timeout=10), \
            states(noted(root))
    finally:
        for pid in alive(noted(root)):
            os.kill(pid, signal.SIGKILL)
    check_nothing_left(root, done)


def test_workers_write_to_a_terminal_that_stops_writers_of_other_process_groups(tmp_path):
    # Workers lead process groups of their own, never the terminal's foreground one: with
    # `stty tostop` the terminal stops any other group's process that writes to it.
    writes = "import os\n\n\ndef test_writes():\n    os.write(2, b'from the test\\n')\n" \
             "    assert os.system('echo from its child >&2') == 0\n"
    root = write_project(tmp_path, {"tests/test_a.py": writes, "tests/test_b.py": writes})
    out, code, _ = run_on_pty("run", "-n", "2", cwd=root, timeout=60.0, tostop=True)
    assert code == 0, out
    assert b"2 passed" in out and out.count(b"from its child") == 2, out


def test_a_run_killed_outright_ends_a_worker_whose_test_holds_the_interpreter_lock(tmp_path):
    # A CI job's cancellation kills the run while a test is deep in C code (a regular expression
    # that backtracks, an extension's loop): the worker must not compute on for hours, holding
    # the run's output open. One module: the run starts a single worker, with no starter beside
    # it to end it.
    root = scene(tmp_path, {"test_busy.py": '''
import scene


def test_busy():
    scene.note()
    scene.log("started")
    sum(range(10**13))


def test_other():
    pass
'''})
    proc = start("run", "-n", "2", cwd=root, env=scene_env(root), start_new_session=True)
    try:
        assert wait_for(lambda: "started" in events(root), proc=proc)
        time.sleep(0.3)
        proc.send_signal(signal.SIGKILL)
        done = finish_scene(proc, root, timeout=15)
    finally:
        for pid in alive(noted(root)):
            os.kill(pid, signal.SIGKILL)
    check_nothing_left(root, done)
