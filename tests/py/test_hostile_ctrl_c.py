"""Ctrl+C at the edges of a run: while tests are built from the module cache, before any test
runs, and after the summary while the timing cache is still being saved."""

import json
import os
import signal
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

import pytest
from run_support import SERIAL_AND_WORKERS, finish, signal_when, start, wait_for, write_project

# Stops by signal and limits in seconds: run in the suite's less loaded group.
pytestmark = pytest.mark.timing

MODULES, TESTS_PER_MODULE = 200, 50


def core_loaded(proc: subprocess.Popen) -> bool:
    """Whether the process has loaded the core: from then on Ctrl+C is the run's to handle, not
    the interpreter start-up's."""
    try:
        return "_quorvel" in Path(f"/proc/{proc.pid}/maps").read_text()
    except OSError:
        return False


@pytest.fixture(scope="module")
def cached_suite(tmp_path_factory):
    """Ten thousand tests whose modules are all in the module cache, and a test that holds the
    run long enough for any Ctrl+C of a sweep to arrive before the run ends."""
    root = tmp_path_factory.mktemp("suite")
    files = {f"tests/test_m{m:03}.py": "".join(f"def test_{i}():\n    pass\n\n" for i in range(TESTS_PER_MODULE))
             for m in range(MODULES)}
    # Every test asks for it, so the fixture check has work to do, and the file tells when the
    # first test began.
    files["tests/conftest.py"] = (
        "from pathlib import Path\nimport quorvel as qor\n\n"
        "@qor.fixture(autouse=True)\ndef mark_started():\n    (Path(__file__).parent.parent / 'started').touch()\n"
    )
    write_project(root, files)
    # Files written in the second they are collected in are never served from the cache.
    past = time.time() - 3600
    for name in files:
        os.utime(root / name, (past, past))
    warm = subprocess.run([sys.executable, "-m", "quorvel", "run"], cwd=root, capture_output=True, text=True,
                          timeout=300)
    assert warm.returncode == 0, warm.stdout + warm.stderr
    hold = root / "tests/test_zz_hold.py"
    hold.write_text("import time\n\ndef test_hold():\n    time.sleep(30)\n")
    os.utime(hold, (past, past))
    return root


@pytest.fixture(params=["quiet", "busy"])
def machine(request):
    """A quiet machine, or one whose processors are all kept busy (as on a shared CI runner),
    where the system hands a signal to whichever thread of the run it finds waiting."""
    hogs = []
    if request.param == "busy":
        hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(min(8, os.cpu_count() or 1))]
    try:
        yield request.param
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "parallel"])
def test_ctrl_c_at_any_moment_before_the_tests_run_ends_the_run_as_interrupted(cached_suite, machine, mode):
    # A sweep across start-up: the walk, the pre-scan and the tests built from the module cache
    # call no Python, so the keypress waits for whatever Python call comes next.
    started = cached_suite / "started"
    for delay_ms in range(0, 300, 10):
        started.unlink(missing_ok=True)
        proc = start("run", *mode, cwd=cached_suite)
        assert wait_for(partial(core_loaded, proc), timeout=30, proc=proc, poll=0.002), "the run never loaded its core"
        time.sleep(delay_ms / 1000)
        proc.send_signal(signal.SIGINT)
        before_any_test = not started.exists()
        done = finish(proc)
        code, out, err = done.returncode, done.stdout, done.stderr
        context = f"after {delay_ms} ms:\n{out[-3000:]}\n{err[-3000:]}"
        assert code == 2, context
        assert "KeyboardInterrupt" not in out + err and "Traceback" not in err, context
        assert "COLLECTION ERRORS" not in out, context
        if before_any_test:
            assert "passed" not in out, context


def test_ctrl_c_after_the_summary_ends_quietly_with_the_runs_own_code(cached_suite):
    # The summary is printed while the timing cache of ten thousand tests is still being saved,
    # and the run waits for that save before it returns.
    cache_dir = cached_suite / ".quorvel_cache"
    for _ in range(10):
        proc = start("run", "--serial", "tests/test_m001.py", cwd=cached_suite)
        for line in proc.stdout:
            if "passed" in line:
                break
        proc.send_signal(signal.SIGINT)
        done = finish(proc)
        code, out, err = done.returncode, done.stdout, done.stderr
        assert code == 0, out + err
        assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
        assert json.loads((cache_dir / "timings.json").read_text())
        assert sorted(p.name for p in cache_dir.iterdir() if "tmp" in p.name) == []


def test_ctrl_c_taken_by_another_thread_of_the_run_stops_it_before_the_next_test(tmp_path):
    # The system hands a process's SIGINT to any of its threads that does not block it: under
    # load, often one of the run's own (a pool thread). There Python's handler only sets a flag
    # that the interpreter thread's evaluation loop is not told of, so the next test would run.
    # Here a thread that runs no Python takes it while the interpreter lock stays held.
    write_project(tmp_path, {
        "tests/conftest.py": (
            "import ctypes, signal\nimport quorvel as qor\n\nlibc = ctypes.PyDLL(None)\n\n"
            "@qor.fixture(autouse=True)\ndef ctrl_c_on_another_thread():\n"
            "    thread = ctypes.c_ulong()\n"
            "    start = ctypes.cast(libc['raise'], ctypes.c_void_p)\n"
            "    assert libc.pthread_create(ctypes.byref(thread), None, start, ctypes.c_void_p(signal.SIGINT)) == 0\n"
            "    assert libc.pthread_join(thread, None) == 0\n"),
        "tests/test_a.py": "def test_first():\n    open('ran', 'w').close()\n    assert False\n",
    })
    for _ in range(5):
        (tmp_path / "ran").unlink(missing_ok=True)
        done = finish(start("run", "--serial", "-x", cwd=tmp_path))
        code, out, err = done.returncode, done.stdout, done.stderr
        assert code == 2, out + err
        assert not (tmp_path / "ran").exists(), out + err
        assert "failed" not in out and "Traceback" not in err, out + err


def test_ctrl_c_that_python_drops_inside_a_callback_still_stops_the_run(tmp_path):
    # A KeyboardInterrupt raised inside an object's __del__ or a weak reference's callback (the
    # import system's module locks use one) is printed as "Exception ignored" and dropped by
    # Python: the key pressed while one ran would be lost and the run go on to a green end.
    write_project(tmp_path, {
        "tests/test_del.py": (
            "import signal\n\n\nclass PressesCtrlC:\n    def __del__(self):\n"
            "        signal.raise_signal(signal.SIGINT)\n\n\n"
            "def test_first():\n    PressesCtrlC()\n\n\n"
            "def test_second():\n    open('ran', 'w').close()\n"),
    })
    done = finish(start("run", "--serial", cwd=tmp_path))
    code, out, err = done.returncode, done.stdout, done.stderr
    assert code == 2, out + err
    assert not (tmp_path / "ran").exists(), out + err
    assert "passed" not in out, out + err


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_ctrl_c_ends_an_async_test_that_froze_the_clock_and_ignores_its_cancellation(tmp_path, mode):
    # A time-freezing library replaces time.monotonic, which the event loop reads: the moment
    # an interrupted test's task gets to clean up must not be timed on that clock, or it never
    # passes and the run hangs on a task that catches every cancellation.
    write_project(tmp_path, {
        "tests/test_frozen.py": (
            "import asyncio\nimport time\nfrom pathlib import Path\n\n\n"
            "async def test_frozen():\n"
            "    frozen = time.monotonic()\n    time.monotonic = lambda: frozen\n"
            "    Path('started').touch()\n"
            "    while True:\n"
            "        try:\n            await asyncio.sleep(0.05)\n"
            "        except asyncio.CancelledError:\n            pass\n"),
    })
    done = signal_when(lambda: (tmp_path / "started").exists(), "run", *mode, cwd=tmp_path, after=0.3, timeout=20)
    assert done.returncode == 2, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stdout + done.stderr


def test_ctrl_c_while_coverage_starts_ends_the_run_as_interrupted(tmp_path):
    # A coverage plugin of the project's that takes its time to load holds the measurement's start.
    root = write_project(tmp_path / "p", {
        "slowplug.py": ("import pathlib\nimport time\n\npathlib.Path('loading').touch()\ntime.sleep(30)\n\n\n"
                        "def coverage_init(reg, options):\n    pass\n"),
        "tests/test_a.py": "def test_a():\n    pass\n",
    }, '\n[tool.coverage.run]\nplugins = ["slowplug"]\n')
    proc = start("run", "--cov", cwd=root)
    assert wait_for(root / "loading", proc=proc), proc.communicate()
    proc.send_signal(signal.SIGINT)
    done = finish(proc)
    assert (done.returncode, done.stderr) == (2, ""), done.stdout + done.stderr


def test_ctrl_c_before_any_worker_ran_a_test_loses_no_measurement(tmp_path):
    # The test of the run's own process runs first; the workers, started for the other modules,
    # wait without a task when the terminal's Ctrl+C reaches the whole process group.
    root = write_project(tmp_path / "p", {
        "tests/test_host.py": ("import pathlib\nimport time\n\nimport quorvel as qor\n\n\n@qor.mark.inprocess\n"
                               "def test_host():\n    pathlib.Path('ready').touch()\n    time.sleep(30)\n"),
        **{f"tests/test_w{i}.py": "def test_w():\n    pass\n" for i in range(4)},
    })
    done = signal_when(root / "ready", "run", "--cov", "-n", "2", cwd=root, after=0.5, group=True,
                       start_new_session=True)
    out = done.stdout + done.stderr
    assert done.returncode == 2, out
    assert "no tests ran" in out and "coverage report incomplete" not in out, out


def test_ctrl_c_on_workers_never_loses_a_result_a_worker_completed(tmp_path, machine):
    # Two cases have passed on the worker when the third starts and the run is interrupted: their
    # results are on their way to the run (in the worker's pipe, the reader, the drain) and must
    # reach the summary and the report, however late, every time.
    root = write_project(tmp_path, {"tests/test_wait.py": (
        "import time\nfrom pathlib import Path\n\nimport quorvel as qor\n\n\n"
        "@qor.mark.parametrize('n', range(5))\ndef test_wait(n):\n    if n == 2:\n"
        "        (Path(__file__).parent / 'started').touch()\n        time.sleep(10)\n")})
    started, report = root / "tests" / "started", root / "stopped.xml"
    for attempt in range(8):
        started.unlink(missing_ok=True)
        report.unlink(missing_ok=True)
        proc = start("run", "-n", "2", "--junit-xml", str(report), "tests", cwd=root)
        assert wait_for(started.exists, proc=proc, poll=0.005)
        proc.send_signal(signal.SIGINT)
        done = finish(proc)
        context = f"attempt {attempt}:\n{done.stdout}{done.stderr}"
        assert done.returncode == 2, context
        assert "2 passed" in done.stdout, context
        assert report.read_text().count("<testcase") == 2, context


@pytest.mark.parametrize("mode", [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")])
def test_a_sigint_a_test_in_the_runs_own_process_sends_itself_stops_no_worker(tmp_path, mode):
    # The run passes the terminal's Ctrl+C on to its workers, and stops on it even when a test
    # catches it; a SIGINT that a test run in the run's own process sends itself, to check its
    # own handling of one, never came from there.
    root = write_project(tmp_path, {
        "tests/test_host.py": ("import os\nimport signal\nimport time\n\nimport quorvel as qor\n\n\n"
                               "@qor.mark.inprocess\ndef test_handles_its_own_sigint():\n    try:\n"
                               "        os.kill(os.getpid(), signal.SIGINT)\n        time.sleep(5)\n"
                               "    except KeyboardInterrupt:\n        return\n    raise AssertionError('no interrupt')\n"),
        **{f"tests/test_w{i}.py": "def test_w():\n    pass\n" for i in range(4)},
    })
    done = finish(start("run", *mode, cwd=root))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "5 passed" in done.stdout, done.stdout + done.stderr


LOOP_THAT_SAYS_BYE = (
    "import time\nfrom pathlib import Path\n\n\ndef test_first():\n    pass\n\n\n"
    "def test_loop():\n    (Path(__file__).parent / 'started').touch()\n    try:\n        time.sleep(10)\n"
    "    except KeyboardInterrupt:\n        print('bye')\n\n\n"
    "def test_after():\n    (Path(__file__).parent / 'after').touch()\n")


@pytest.mark.parametrize("mode", [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers"),
                                  pytest.param(["--serial", "--retries", "1"], id="retried")])
def test_ctrl_c_that_a_test_catches_still_ends_the_run_as_interrupted(tmp_path, mode):
    # Code under test that catches KeyboardInterrupt (a command's main loop saying goodbye) must
    # not turn the key the user pressed into a green run, nor, serially, run the tests after it. In the
    # retried row, the loop catches the key in its retry, and the other failed test is not retried.
    retried = "--retries" in mode
    source = LOOP_THAT_SAYS_BYE
    if retried:
        source = (source.replace("def test_loop():\n", "def test_loop():\n    if not (Path(__file__).parent / "
                                 "'failed').exists():\n        (Path(__file__).parent / 'failed').touch()\n"
                                 "        raise AssertionError('first try')\n")
                  .replace("def test_after():\n", "def test_after():\n    if not (Path(__file__).parent / "
                           "'after_failed').exists():\n        (Path(__file__).parent / 'after_failed').touch()\n"
                           "        raise AssertionError('first try')\n"))
    root = write_project(tmp_path, {"tests/test_loop.py": source})
    started, after = root / "tests" / "started", root / "tests" / "after"
    proc = start("run", *mode, "tests", cwd=root)
    assert wait_for(started.exists, proc=proc, poll=0.005)
    time.sleep(0.2)
    proc.send_signal(signal.SIGINT)
    done = finish(proc)
    assert done.returncode == 2, done.stdout + done.stderr
    if "--serial" in mode:
        assert not after.exists(), done.stdout + done.stderr
