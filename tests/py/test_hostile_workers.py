"""Tests that misbehave towards the process they run in: threads and children left behind, a
fixture teardown that calls sys.exit, a swapped sys.stdout, a crash in a retry, and a run ended
by SIGTERM or SIGHUP. Serially and on workers alike, the run ends, promptly, with its summary."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from run_support import SERIAL_AND_WORKERS, signal_when, worker_pids_in, write_project


def quorvel_run(root: Path, *args, timeout=60):
    """The finished run and the CTRF status of each test by its node id relative to `root`;
    no statuses when the run wrote no report."""
    report = root / "report.json"
    report.unlink(missing_ok=True)
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", "--json", str(report), *args], cwd=root,
                         capture_output=True, text=True, timeout=timeout)
    if not report.exists():
        return run, {}
    prefix = f"{root}/"
    return run, {t["name"].removeprefix(prefix): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# What a test leaves running, and the warning that names it.
LEFTOVERS = {
    # A non-daemon thread that outlives the run by far.
    "thread": ("""
import threading
import time

def test_leaves_a_thread():
    threading.Thread(target=time.sleep, args=(120,), name="sleeper").start()
""", "1 thread started by tests still running at exit, not waited for: sleeper"),
    # A non-daemon child process, which multiprocessing's exit handler would wait for.
    "process": ("""
import multiprocessing
import os
import time

def nap():
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    time.sleep(120)

def test_leaves_a_process():
    child = multiprocessing.get_context("fork").Process(target=nap, name="napper")
    child.start()
    with open("child.pid", "w") as f:
        f.write(str(child.pid))
""", "1 child process started by tests still running at exit, not waited for: napper"),
    # A forked child that lives on with every descriptor the test's process had, apart from the
    # standard streams (so that only the runner's own pipes could hold the run).
    "child": ("""
import os
import time

def test_forks_a_child():
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        time.sleep(120)
        os._exit(0)
    with open("child.pid", "w") as f:
        f.write(str(pid))
""", None),
}


@pytest.mark.timing
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("leftover", sorted(LEFTOVERS))
def test_what_a_test_leaves_running_does_not_hold_the_run(tmp_path, mode, leftover):
    source, warning = LEFTOVERS[leftover]
    root = write_project(tmp_path, {"test_left.py": source,
                            "test_other.py": "def test_other():\n    pass\n"})
    start = time.monotonic()
    children = []
    try:
        run, got = quorvel_run(root, "--warnings", *mode, timeout=60)
    finally:
        if (root / "child.pid").exists():
            children = [int((root / "child.pid").read_text())]
            kill_all(children)
    assert time.monotonic() - start < 30
    assert run.returncode == 0, run.stdout + run.stderr
    assert set(got.values()) == {"passed"} and len(got) == 2
    if warning:
        # One form on both roads: the run's last word, after its summary, and no warning of the
        # run's own (a worker's used to be one, counted in the summary).
        assert run.stderr.splitlines()[-1] == f"warning: {warning}", run.stdout + run.stderr
        assert "1 warning" not in run.stdout
    # The forked child looks like a worker until the kill above has taken effect.
    assert [pid for pid in worker_pids_in(root) if pid not in children] == []


TEARDOWN_EXITS = {
    "conftest.py": """
import sys
import quorvel as qor

@qor.fixture
def resource():
    yield 1
    sys.exit(3)

@qor.fixture
def outer():
    yield 2
""",
    "test_exits.py": """
import quorvel as qor

def test_uses_it(outer: qor.Fixture[int], resource: qor.Fixture[int]):
    pass

def test_after():
    pass

def test_after_again():
    pass
""",
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_sys_exit_in_a_fixture_teardown_is_that_tests_error(tmp_path, mode):
    root = write_project(tmp_path, TEARDOWN_EXITS)
    run, got = quorvel_run(root, *mode)
    assert run.returncode == 1, run.stdout + run.stderr
    assert got == {"test_exits.py::test_uses_it": "failed", "test_exits.py::test_after": "passed",
                   "test_exits.py::test_after_again": "passed"}
    assert "SystemExit" in run.stdout and "resource" in run.stdout
    assert "Worker subprocess exited unexpectedly" not in run.stdout


STREAM_SWAPS = {
    "stdout-none": "sys.stdout = None",
    "stdout-closed": "sys.stdout = open(os.devnull, 'w'); sys.stdout.close()",
    "stderr-closed": "sys.stderr = open(os.devnull, 'w'); sys.stderr.close()",
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("swap", sorted(STREAM_SWAPS))
def test_standard_streams_are_put_back_after_each_test(tmp_path, mode, swap):
    root = write_project(tmp_path, {"test_streams.py": f"""
import os
import sys

def test_swaps():
    {STREAM_SWAPS[swap]}

def test_prints():
    print("to standard output")
    print("to standard error", file=sys.stderr)
"""})
    run, got = quorvel_run(root, *mode)
    assert run.returncode == 0, run.stdout + run.stderr
    assert got == {"test_streams.py::test_swaps": "passed", "test_streams.py::test_prints": "passed"}


CRASHES = {
    "exit": "os._exit(0)",
    "segfault": "ctypes.string_at(0)",
}


@pytest.mark.parametrize("crash", sorted(CRASHES))
def test_a_retry_that_crashes_is_isolated_on_a_worker(tmp_path, crash):
    # The flaky test crashes its first worker, then passes; the other always crashes. Every
    # attempt writes the pid it ran in.
    root = write_project(tmp_path, {"test_crashy.py": f"""
import ctypes
import os
from pathlib import Path

def attempt(name):
    with open(name + ".pids", "a") as f:
        f.write(f"{{os.getpid()}}\\n")
    return len(Path(name + ".pids").read_text().split())

def test_always():
    attempt("always")
    {CRASHES[crash]}

def test_flaky():
    if attempt("flaky") == 1:
        {CRASHES[crash]}
""", "test_fine.py": "".join(f"\ndef test_f{i}():\n    pass\n" for i in range(4))})
    run, got = quorvel_run(root, "-n", "2", "--retries", "2")
    assert run.returncode == 1, run.stdout + run.stderr
    assert got["test_crashy.py::test_always"] == "failed"
    assert got["test_crashy.py::test_flaky"] == "passed"  # reported again, as flaky
    assert [got[f"test_fine.py::test_f{i}"] for i in range(4)] == ["passed"] * 4
    assert "1 error · 4 passed · 1 flaky" in run.stdout
    always = (root / "always.pids").read_text().split()
    flaky = (root / "flaky.pids").read_text().split()
    assert len(always) == 3 and len(flaky) == 2
    # Each attempt ran in a process of its own: the crashes in the retries left the runner
    # alive to write its report.
    assert len(set(always)) == 3 and len(set(flaky)) == 2
    assert worker_pids_in(root) == []


@pytest.mark.timing
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_end_a_parallel_run_and_its_workers(tmp_path, signum):
    files = {f"test_slow{m}.py": f"""
import os
import time

def test_slow():
    # Written whole under another name and then renamed: the test must not read it half written.
    with open("pid.{m}", "w") as f:
        f.write(str(os.getpid()))
    os.rename("pid.{m}", "started.{m}")
    time.sleep(120)
""" for m in range(2)}
    root = write_project(tmp_path, files)
    try:
        # Only the runner gets the signal, as from a service manager or `kill`.
        done = signal_when(lambda: len(list(root.glob("started.*"))) >= 2, "run", "-n", "2", cwd=root, signo=signum,
                           timeout=10, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    finally:
        leftover = worker_pids_in(root)
        kill_all(leftover)
    workers = [int(p.read_text()) for p in root.glob("started.*")]
    assert len(workers) == 2
    assert done.returncode == -signum
    assert leftover == []
    for pid in workers:
        assert not Path(f"/proc/{pid}").exists(), pid


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_that_closes_the_workers_pipes_costs_only_its_own_verdict(tmp_path, mode):
    # Daemon-style code closes every descriptor above 2, a worker's own pipes to the run among
    # them. That test's result cannot reach the run: it is an error naming the cause (serially
    # its own verdict), and the tests after it run on a fresh worker with their own verdicts,
    # where they used to be called crashed, and the real failure was never shown.
    root = write_project(tmp_path, {
        "test_closes.py": "import os\n\n\ndef test_closes():\n    os.closerange(3, 1024)\n    assert 1 == 2\n\n\n"
                          "def test_after():\n    pass\n\n\ndef test_after_fails():\n    assert 3 == 4\n",
        "test_fine.py": "".join(f"\ndef test_f{i}():\n    pass\n" for i in range(4)),
    })
    run, got = quorvel_run(root, *mode)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "Traceback" not in run.stdout + run.stderr
    expected = {"test_closes.py::test_closes": "failed", "test_closes.py::test_after": "passed",
                "test_closes.py::test_after_fails": "failed", **{f"test_fine.py::test_f{i}": "passed" for i in range(4)}}
    if mode == ["-n", "2"]:  # an error, which CTRF calls failed too
        assert "the worker's pipes to the run were closed while this test ran" in run.stdout
    assert got == expected, run.stdout + run.stderr
    assert "assert 3 == 4" in run.stdout
    assert "exited unexpectedly" not in run.stdout
    assert worker_pids_in(root) == []


@pytest.mark.timing
def test_a_module_teardown_that_hangs_on_a_worker_ends_the_run_with_the_teardown_warning(tmp_path):
    # As a serial run ends on such a teardown: the warning names the scope, exit code 2. The
    # watchdog of a run without a time limit is shortened to keep this quick.
    root = write_project(tmp_path, {
        "test_hang.py": "import time\nimport quorvel as qor\n\n@qor.fixture(lifetime='module')\n"
                        "def res() -> int:\n    yield 1\n    time.sleep(60)\n\n"
                        + "".join(f"def test_{n}(res: qor.Fixture[int]):\n    pass\n\n" for n in "abc"),
        "test_other.py": "def test_x():\n    pass\n"})
    env = {**os.environ, "QUORVEL_WORKER_WATCHDOG": "2"}
    env.pop("QUORVEL_LOG", None)
    began = time.monotonic()
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", "-n", "2", "--warnings"], cwd=root, env=env,
                         capture_output=True, text=True, timeout=60)
    assert time.monotonic() - began < 20
    assert run.returncode == 2, run.stdout
    assert f"end_module({root}/test_hang.py)" in run.stdout
    assert "fixture teardown did not end within 2s; the run was ended, without the remaining teardowns" in run.stdout
    assert worker_pids_in(root) == []


# What a test writes on a pipe of its process that is not its standard output or error: on a
# worker, that is where the run reads results.
STRAY_WRITER = """
import fcntl
import os
import stat


def test_writes_stray_bytes():
    errors = os.fstat(2).st_ino
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            st = os.fstat(fd)
            writable = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_WRONLY
        except OSError:
            continue
        if fd > 2 and stat.S_ISFIFO(st.st_mode) and writable and st.st_ino != errors:
            os.write(fd, BYTES)


def test_fails():
    assert 1 == 2


def test_passes():
    pass
"""


@pytest.mark.timing
@pytest.mark.parametrize("stray", [b"xy", b'{"outcome":"passed","node_id":"'], ids=["bytes", "a line's start"])
def test_stray_bytes_on_the_result_pipe_do_not_hang_the_run_or_lose_the_result(tmp_path, stray):
    root = write_project(tmp_path, {"test_stray.py": f"BYTES = {stray!r}\n" + STRAY_WRITER})
    # The run used to wait for the result it could not read until the watchdog gave up.
    run, got = quorvel_run(root, "-n", "2", timeout=30)
    assert run.returncode == 1, run.stdout + run.stderr
    assert got == {"test_stray.py::test_writes_stray_bytes": "passed", "test_stray.py::test_fails": "failed",
                   "test_stray.py::test_passes": "passed"}, run.stdout + run.stderr
    assert "unresponsive" not in run.stdout + run.stderr


@pytest.mark.timing
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_that_replaces_time_sleep_has_it_to_itself(tmp_path, mode):
    # Tests replace time.sleep to skip the waits of the code they test. The worker's own threads
    # must not call the replacement: one that returns at once made them spin, and the test took
    # twice as long, on workers only. The watchdog is shortened so that they look often.
    root = write_project(tmp_path, {"test_sleepless.py": (
        "import threading\nimport time\n\n\ndef test_sleepless():\n"
        "    me, real, others = threading.get_ident(), time.sleep, []\n"
        "    time.sleep = lambda secs: others.append(threading.get_ident()) if threading.get_ident() != me else None\n"
        "    try:\n        real(1.5)\n    finally:\n        time.sleep = real\n"
        "    assert not others, f'{len(others)} calls from other threads'\n")})
    env = {**os.environ, "QUORVEL_WORKER_WATCHDOG": "2"}
    env.pop("QUORVEL_LOG", None)
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", *mode], cwd=root, env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr


STREAMS_CLOSED = {"stdout": ">&-", "stderr": "2>&-", "both": ">&- 2>&-"}


# The workers are forked from the interpreter forked at the start of `python -m quorvel`, or, when
# the run is entered otherwise, from one started for them.
ENTRIES = {
    "module": '"$0" -m quorvel run {args}',
    "entered": '"$0" -c "import sys; from quorvel import _quorvel; sys.exit(_quorvel.run(sys.argv[1:]))" '
               "run {args}",
}


# Three modules, so that -n 2 runs them on workers.
PRINTS_AND_FAILS = {f"test_{m}.py": "import sys\n\n\ndef test_prints():\n    print('out')\n"
                    "    print('err', file=sys.stderr)\n\n\ndef test_fails():\n    assert False, 'meant'\n"
                    for m in "abc"}
REAL_OUTCOMES = {"test_prints": [("passed", "")] * 3, "test_fails": [("failed", "AssertionError: meant")] * 3}


def run_with_stream_closed(root, mode, closed, entry):
    """The finished run and the (status, message) pairs of each test function's name."""
    report = root / "report.json"
    command = ENTRIES[entry].format(args=f'--json {report} {" ".join(mode)}') + f" {STREAMS_CLOSED[closed]}"
    run = subprocess.run(["bash", "-c", command, sys.executable], cwd=root, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 1, run.stderr
    statuses: dict[str, list] = {}
    for t in json.loads(report.read_text())["results"]["tests"]:
        statuses.setdefault(t["name"].rsplit("::", 1)[1], []).append((t["status"], t.get("message", "")))
    return run, statuses


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("closed", sorted(STREAMS_CLOSED))
@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_a_run_started_with_a_standard_stream_closed_reports_the_real_outcomes(tmp_path, mode, closed, entry):
    write_project(tmp_path, PRINTS_AND_FAILS)
    run, statuses = run_with_stream_closed(tmp_path, mode, closed, entry)
    assert statuses == REAL_OUTCOMES
    assert "Traceback" not in run.stderr


# A conftest that keeps a file open for the session, as a C library (a logger, a database) opens
# its files: without close-on-exec.
HOLDS_A_FILE = "import os\n\nheld = open('held.log', 'w')\nos.set_inheritable(held.fileno(), True)\n"


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("closed", ["stdout", "stderr"])
@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_a_file_opened_during_a_run_without_a_standard_stream_does_not_become_that_stream(tmp_path, mode, closed,
                                                                                          entry):
    # Opened while the run lacked descriptor 1 or 2, a file took that number: the run wrote its
    # progress and failures into it, and the workers inherited it as their standard error (one
    # opened for reading failed the tests that printed there). So it went, at random, for the
    # files the run itself reads while its workers start.
    write_project(tmp_path, {"conftest.py": HOLDS_A_FILE, **PRINTS_AND_FAILS})
    run, statuses = run_with_stream_closed(tmp_path, mode, closed, entry)
    assert statuses == REAL_OUTCOMES
    assert (tmp_path / "held.log").read_text() == ""


# A test that leaves an exit function replaced by one that returns (a mock it never stopped).
EXIT_REPLACED = {
    "lambda": "os._exit = lambda *args: None",
    "mock": "from unittest import mock\n    mock.patch('os._exit').start()",
    "getpid": "os._exit = lambda *args: None\n    os.getpid = lambda: 0",
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("replaced", sorted(EXIT_REPLACED))
def test_an_exit_function_a_test_leaves_replaced_changes_neither_the_end_nor_the_exit_code(tmp_path, mode, replaced):
    # quorvel ends its processes through the functions it took before the first test. Serially
    # the run used to exit 0 despite its failure; on workers a forked worker went on as the
    # server that forked it, recorded pid 0 as a worker and later sent SIGKILL to pid 0: the
    # whole process group, the run and whatever started it.
    body = EXIT_REPLACED[replaced]
    root = write_project(tmp_path, {
        "test_a.py": f"import os\n\n\ndef test_fails():\n    assert 1 == 2\n\n\ndef test_replaces():\n    {body}\n\n\n"
                     "def test_after():\n    pass\n",
        "test_b.py": "def test_b():\n    pass\n",
    })
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", *mode], cwd=root, capture_output=True, text=True,
                         timeout=60, start_new_session=True)  # a kill of its group must not reach this test
    assert run.returncode == 1, run.stdout + run.stderr
    assert "1 failed · 3 passed" in run.stdout, run.stdout + run.stderr
    assert worker_pids_in(root) == []


FORKS = """
import os
import sys

import quorvel as qor


def status(pid):
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def test_child_returns():
    pid = os.fork()
    if pid == 0:
        return
    assert status(pid) == 0


def test_child_fails_its_assert():
    pid = os.fork()
    assert pid != 0, "the child's assert"
    assert status(pid) == 1


def test_child_exits():
    pid = os.fork()
    if pid == 0:
        sys.exit(3)
    assert status(pid) == 3


def test_forks_and_returns_in_both():
    if os.fork() != 0:
        os.wait()


@qor.fixture
def forked_fixture():
    pid = os.fork()
    yield pid
    if pid != 0:
        os.waitpid(pid, 0)


def test_uses_a_fixture_that_forks(forked_fixture: qor.Fixture[int]):
    pass


def test_later():
    with open("ran.log", "a") as f:
        f.write(f"{os.getpid()}\\n")
"""


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_process_a_test_forks_ends_when_the_tests_code_is_done_in_it(tmp_path, mode):
    # It used to run the module's later tests (and serially the rest of the run) as a second
    # runner, with status 1 serially and 0 on a worker whatever its own code did.
    root = write_project(tmp_path, {"test_forks.py": FORKS, "test_other.py": "def test_other():\n    pass\n"})
    run, got = quorvel_run(root, *mode)
    assert run.returncode == 0, run.stdout + run.stderr
    assert set(got.values()) == {"passed"} and len(got) == 7, got
    assert len((root / "ran.log").read_text().split()) == 1
    # The failing child's traceback is where a plain Python child's would be.
    assert "AssertionError: the child's assert" in run.stderr


# A module fixture that patches what the worker's result lines go out through, for the module's
# tests and until the module's teardown.
WRITE_PATCHES = {
    "os.write swallows": "mock.patch('os.write', lambda fd, data: len(data))",
    "os.write fails": "mock.patch('os.write', side_effect=OSError(5, 'patched'))",
    "sys.stdout": "mock.patch('sys.stdout', io.StringIO())",
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("patch", sorted(WRITE_PATCHES))
def test_a_module_fixture_that_patches_writing_does_not_reach_the_workers_results(tmp_path, mode, patch):
    # The worker's result lines went through os.write as the test left it: swallowed, the run
    # showed nothing until the silence limit, then called every test of the worker unresponsive.
    root = write_project(tmp_path, {
        "test_quiet.py": "import io\nfrom unittest import mock\n\nimport quorvel as qor\n\n\n"
                         "@qor.fixture(lifetime='module')\ndef quiet():\n"
                         f"    with {WRITE_PATCHES[patch]}:\n        yield\n\n\n"
                         "def test_one(quiet: qor.Fixture[None]):\n    pass\n\n\n"
                         "def test_two(quiet: qor.Fixture[None]):\n    assert 1 == 2\n",
        "test_other.py": "def test_other():\n    pass\n",
    })
    env = {**os.environ, "QUORVEL_WORKER_WATCHDOG": "20"}  # the old fault, in seconds rather than minutes
    env.pop("QUORVEL_LOG", None)
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", *mode], cwd=root, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "1 failed · 2 passed" in run.stdout, run.stdout + run.stderr
    assert "unresponsive" not in run.stdout + run.stderr
