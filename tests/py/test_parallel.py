"""Parallel runs end to end: the same verdicts as a serial run, crashed and hanging workers,
the failure limit, Ctrl+C, fixture lifetimes per worker, and no process left behind."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from run_support import SERIAL_AND_WORKERS, quiet_env, quorvel, signal_when, worker_pids_in, write_project

MIXED = {
    "test_alpha.py": """
import quorvel as qor

def test_pass():
    assert 1 + 1 == 2

def test_fail():
    assert [1, 2] == [1, 3]

@qor.mark.skip(reason="not today")
def test_skipped():
    pass

@qor.mark.xfail(reason="known")
def test_xfail():
    assert False
""",
    "test_beta.py": """
def test_error():
    raise RuntimeError("boom")

def test_b1():
    pass

def test_b2():
    pass
""",
    "test_gamma.py": "".join(f"\ndef test_g{i}():\n    assert {i} >= 0\n" for i in range(8)),
}


def run_with_report(root: Path, *args):
    """The run, and the CTRF status of each test by its node id relative to `root`."""
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *args, cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"]
    prefix = f"{root}/"
    return run, {t["name"].removeprefix(prefix): t["status"] for t in tests}


def verdicts(root: Path, *args) -> tuple[int, dict[str, str]]:
    run, got = run_with_report(root, *args)
    return run.returncode, got


def test_parallel_runs_give_the_serial_verdicts(tmp_path):
    # So few tests that `auto` would stay serial with the default thresholds.
    root = write_project(tmp_path, MIXED, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    serial = verdicts(root, "--serial")
    assert serial[0] == 1 and len(serial[1]) == 15
    for workers in ("2", "auto"):
        assert verdicts(root, "-n", workers) == serial, workers
    assert worker_pids_in(root) == []


TAGGED_BACKEND = {
    "tagplug.py": """
import asyncio


class TaggedLoop(asyncio.SelectorEventLoop):
    pass


class Tagged:
    def __init__(self):
        self.loop = TaggedLoop()

    def run(self, awaitable):
        return self.loop.run_until_complete(awaitable)

    def close(self):
        self.loop.close()


quorvel_async_backends = {"tagged": Tagged}
""",
    "tests/test_loop.py": """
import asyncio


async def test_runs_on_the_configured_backend():
    assert type(asyncio.get_running_loop()).__name__ == "TaggedLoop"


async def test_also():
    assert type(asyncio.get_running_loop()).__name__ == "TaggedLoop"
""",
}


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_async_tests_run_on_the_configured_backend(tmp_path, mode):
    root = write_project(tmp_path, TAGGED_BACKEND, 'plugins = ["tagplug"]\nasync_backend = "tagged"\n'
                                                   "min_parallel_tests = 1\nspawn_overhead_ms = 0.001\n")
    env = {**os.environ, "PYTHONPATH": str(root)}
    env.pop("QUORVEL_LOG", None)
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *mode, cwd=root, env=env)
    statuses = {t["name"].rsplit("::", 1)[1]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert statuses == {"test_runs_on_the_configured_backend": "passed", "test_also": "passed"}, run.stdout + run.stderr
    assert run.returncode == 0


@pytest.mark.timing
def test_tests_on_workers_get_ctrl_c_as_a_serial_run_gives_it(tmp_path):
    # Workers start with SIGINT blocked, so that Ctrl+C while their interpreter comes up waits
    # for them; by the time a test runs it is unblocked, and a test's own SIGINT is its
    # KeyboardInterrupt, as in a serial run.
    body = """
import os, signal

def test_unblocked():
    assert signal.SIGINT not in signal.pthread_sigmask(signal.SIG_BLOCK, [])

def test_own_interrupt():
    try:
        os.kill(os.getpid(), signal.SIGINT)
    except KeyboardInterrupt:
        return
    raise AssertionError("no KeyboardInterrupt")
"""
    root = write_project(tmp_path, {"test_a.py": body, "test_b.py": body})
    for mode in (["--serial"], ["-n", "2"]):
        run = quorvel("run", *mode, cwd=root)
        assert run.returncode == 0 and "4 passed" in run.stdout, (mode, run.stdout + run.stderr)
    assert worker_pids_in(root) == []


def test_a_worker_that_kills_itself_errs_the_rest_of_its_group(tmp_path):
    root = write_project(tmp_path, {
        "test_crash.py": "import os\n\ndef test_kill():\n    os.kill(os.getpid(), 9)\n\ndef test_after():\n    pass\n",
        "test_fine.py": "".join(f"\ndef test_f{i}():\n    pass\n" for i in range(6)),
    })
    run, got = run_with_report(root, "-n", "2")
    assert run.returncode == 1
    assert run.stdout.count("Worker subprocess exited unexpectedly") >= 2
    assert got["test_crash.py::test_kill"] == got["test_crash.py::test_after"] == "failed"
    assert all(got[f"test_fine.py::test_f{i}"] == "passed" for i in range(6))
    assert worker_pids_in(root) == []


@pytest.mark.parametrize("crash", ["os.kill(os.getpid(), 9)", "os._exit(3)"], ids=["kill", "exit"])
def test_what_a_dead_worker_finished_before_is_kept(tmp_path, monkeypatch, crash):
    # Each finished test's line, and what the test printed, leave the worker before the next
    # test starts: the crash is the crashing test's alone. Standard output buffered, as it is
    # unless the user's environment says otherwise.
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)
    root = write_project(tmp_path, {
        "test_crash.py": "import os\n\ndef test_prints():\n    print('printed before the crash')\n\n"
                         f"def test_passes():\n    pass\n\ndef test_crashes():\n    {crash}\n",
        "test_fine.py": "".join(f"\ndef test_f{i}():\n    pass\n" for i in range(6)),
    })
    run, got = run_with_report(root, "-n", "2")
    assert run.returncode == 1
    assert got["test_crash.py::test_prints"] == got["test_crash.py::test_passes"] == "passed"
    assert got["test_crash.py::test_crashes"] == "failed"
    assert "printed before the crash" in run.stdout + run.stderr
    assert worker_pids_in(root) == []


@pytest.mark.timing
def test_a_hanging_test_is_stopped_by_its_time_limit(tmp_path):
    root = write_project(tmp_path, {
        "test_hang.py": "import time\n\ndef test_hang():\n    time.sleep(120)\n\ndef test_ok():\n    pass\n",
        "test_other.py": "def test_other():\n    pass\n",
    })
    start = time.monotonic()
    code, got = verdicts(root, "-n", "2", "--timeout", "1")
    assert time.monotonic() - start < 60
    assert code == 1
    assert got == {"test_hang.py::test_hang": "failed", "test_hang.py::test_ok": "passed",
                   "test_other.py::test_other": "passed"}


@pytest.mark.timing
def test_a_test_that_ignores_its_time_limit_is_ended_by_the_watchdog(tmp_path):
    # The alarm behind the time limit is blocked, so only the silence limit (time limit plus
    # 30 s) ends the worker; its group's other tests are reported, and the other worker's run.
    root = write_project(tmp_path, {
        "test_stuck.py": """
import signal
import time

def test_stuck():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
    time.sleep(300)

def test_next():
    pass
""",
        "test_other.py": "def test_other():\n    pass\n",
    })
    run = quorvel("run", "-n", "2", "--timeout", "1", cwd=root, timeout=200)
    assert run.returncode == 1
    assert run.stdout.count("Worker subprocess unresponsive after 31s") == 2
    assert worker_pids_in(root) == []


def test_garbage_on_the_protocol_stream_is_salvaged(tmp_path):
    # The test finds the worker's protocol stream and writes a line that is no JSON.
    root = write_project(tmp_path, {
        "test_noise.py": """
import gc

def test_noise():
    gc.unfreeze()  # the worker keeps what it made at start-up out of the collector's view
    for obj in gc.get_objects():
        if type(obj).__name__ == "Channel" and hasattr(obj, "_out"):
            obj._out.write(b"this is not json\\n")
            obj._out.flush()

def test_after():
    pass
""",
        "test_other.py": "def test_other():\n    pass\n",
    })
    run = quorvel("run", "-n", "2", cwd=root)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "ignoring non-protocol line on worker stdout" in run.stderr


def test_the_failure_limit_stops_a_parallel_run(tmp_path):
    files = {f"test_m{m}.py": "".join(f"\ndef test_{i}():\n    assert False\n" for i in range(5)) for m in range(6)}
    root = write_project(tmp_path, files)
    assert quorvel("run", "-n", "2", "--maxfail", "1", cwd=root).returncode == 2
    assert worker_pids_in(root) == []


def test_failures_show_their_worker_in_the_ci_report(tmp_path):
    root = write_project(tmp_path, {"test_a.py": "def test_bad():\n    assert 1 == 2\n",
                                    "test_b.py": "def test_ok():\n    pass\n"})
    run = quorvel("run", "-n", "2", cwd=root)
    assert run.returncode == 1
    assert "  worker #" in run.stdout and " | concurrent: " in run.stdout


def test_fixture_lifetimes_on_workers(tmp_path):
    log = tmp_path / "events.log"
    conftest = f"""
import os
import quorvel as qor

def log(text):
    with open({str(log)!r}, "a") as f:
        f.write(f"{{os.getpid()}} {{text}}\\n")

@qor.fixture(lifetime="process")
def proc():
    log("process up")
    yield 1
    log("process down")

@qor.fixture(lifetime="module")
def mod():
    log("module up")
    yield 1
    log("module down")
"""
    body = "".join(f"\ndef test_{i}(proc: qor.Fixture[int], mod: qor.Fixture[int]):\n    pass\n" for i in range(4))
    files = {"conftest.py": conftest}
    files.update({f"test_m{m}.py": "import quorvel as qor\n" + body for m in range(4)})
    # A package fixture keeps its package's modules on one worker, where it is built once.
    files["pkg/__init__.py"] = ""
    files["pkg/__fixtures__.py"] = conftest.replace("lifetime=\"process\")\ndef proc", "lifetime=\"package\")\ndef pkgfix") \
        .replace("process up", "package up").replace("process down", "package down")
    pkg_body = "import quorvel as qor\n\ndef test_p(pkgfix: qor.Fixture[int]):\n    pass\n"
    files.update({f"pkg/test_p{m}.py": pkg_body for m in range(3)})
    root = write_project(tmp_path, files)
    assert quorvel("run", "-n", "2", cwd=root).returncode == 0
    events: dict[str, list[str]] = {}
    for line in log.read_text().splitlines():
        pid, text = line.split(" ", 1)
        events.setdefault(pid, []).append(text)
    assert sum(e.count("module up") for e in events.values()) == 4  # once per module, on its worker
    assert sum(e.count("package up") for e in events.values()) == 1
    assert sum(e.count("package down") for e in events.values()) == 1
    for pid, seen in events.items():
        if "process up" in seen:
            assert seen.count("process up") == 1 and seen[-1] == "process down", (pid, seen)


@pytest.mark.timing
def test_workers_keep_sigint_ignored_when_the_run_started_with_it_ignored(tmp_path):
    # Started the way nohup or a background job in a script starts it: a SIGINT to the whole
    # process group must reach neither the runner nor its workers.
    started = tmp_path / "started"
    files = {f"test_w{m}.py": f"""
import time
from pathlib import Path

def test_w():
    Path({str(started)!r}).touch()
    time.sleep(1)
""" for m in range(3)}
    root = write_project(tmp_path, files)
    done = signal_when(started, "run", "-n", "2", cwd=root, group=True, start_new_session=True,
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "3 passed" in done.stdout and "unexpectedly" not in done.stdout


@pytest.mark.timing
def test_ctrl_c_ends_a_parallel_run_promptly_without_leftovers(tmp_path):
    started = tmp_path / "started"
    files = {f"test_slow{m}.py": f"""
import time
from pathlib import Path

def test_slow():
    Path({str(started)!r}).touch()
    time.sleep(120)
""" for m in range(4)}
    root = write_project(tmp_path, files)
    # Only the runner gets the signal: it must end its workers itself.
    done = signal_when(started, "run", "-n", "2", cwd=root, timeout=10)
    assert done.returncode == 2
    assert worker_pids_in(root) == []


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_loaded_test_modules_are_out_of_the_collectors_reach_in_every_mode(tmp_path, mode):
    # A worker that left them in reach would walk thousands of test objects at every collector
    # pass while its tests run; a serial run never does.
    root = write_project(tmp_path, {
        f"test_m{m}.py": """
import gc

def test_self():
    assert not any(o is test_self for o in gc.get_objects())
""" for m in range(2)})
    run, got = run_with_report(root, *mode)
    assert run.returncode == 0, run.stdout + run.stderr
    assert got == {"test_m0.py::test_self": "passed", "test_m1.py::test_self": "passed"}


# Each case: files of a project whose host-side code changes the environment or the working
# directory before the parallel phase. The first interpreter to import a marked module is the
# host (it collects); a worker must find what the host did, as if started only after it.
FIRST_IMPORTER = """
import os
if "FIRST_IMPORTER" not in os.environ:
    os.environ["FIRST_IMPORTER"] = str(os.getpid())
"""
HOST_STATE = {
    "set by a conftest": {
        "conftest.py": "import os\nos.environ['FROM_HOST'] = 'conftest'\n",
        **{f"test_c{m}.py": "import os\n\ndef test_env():\n    assert os.environ.get('FROM_HOST') == 'conftest'\n"
           for m in range(3)},
    },
    "set by a test module at collection": {
        f"test_e{m}.py": FIRST_IMPORTER + "\ndef test_env():\n"
                                          "    assert os.environ['FIRST_IMPORTER'] != str(os.getpid())\n"
        for m in range(3)
    },
    "working directory left by a test module at collection": {
        "elsewhere/.keep": "",
        **{f"test_d{m}.py": "import os\nhere = os.path.dirname(__file__)\n"
                            "if not os.path.exists(os.path.join(here, 'moved')):\n"
                            "    open(os.path.join(here, 'moved'), 'w').close()\n"
                            "    os.chdir(os.path.join(here, 'elsewhere'))\n"
                            "\ndef test_cwd():\n    assert os.path.basename(os.getcwd()) == 'elsewhere'\n"
           for m in range(3)},
    },
}


@pytest.mark.parametrize("files", HOST_STATE.values(), ids=HOST_STATE.keys())
def test_workers_see_what_the_host_did_to_the_environment_before_they_ran(tmp_path, files):
    root = write_project(tmp_path, files)
    run, got = run_with_report(root, "-n", "2")
    assert run.returncode == 0, run.stdout + run.stderr
    assert set(got.values()) == {"passed"} and len(got) == 3, got
    assert worker_pids_in(root) == []


def test_imports_are_no_tests_time_on_workers_or_serially(tmp_path):
    """Eight modules that each import a library taking half a second: a serial run imports it
    while it collects (or, with the module cache, before the first module's first test), and no
    test is charged with an import on workers either. So a plain run after `-n 4` plans as after a
    serial one, and each test's duration is the same in both."""
    files = {"slowlib.py": "import time\n\ntime.sleep(0.5)\n"}
    files.update({f"tests/test_m{i}.py": "import slowlib\n\n\ndef test_a():\n    pass\n\n\n"
                                         "def test_b():\n    pass\n" for i in range(8)})
    root = write_project(tmp_path, files)
    # Settled, so that the run after the first serves the modules' tests from the cache.
    for name in files:
        os.utime(root / name, (time.time() - 100,) * 2)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")])))

    def timings():
        found = json.loads((root / ".quorvel_cache" / "timings.json").read_text())["timings"]
        return {k.removeprefix(f"{root}/"): v["duration_ms"] for k, v in found.items()}

    parallel = quorvel("run", "-n", "4", cwd=root, env=env)
    assert parallel.returncode == 0, parallel.stdout + parallel.stderr
    on_workers = timings()
    plain = quorvel("run", "-v", cwd=root, env=env)
    assert plain.returncode == 0, plain.stdout + plain.stderr
    planned = [line for line in plain.stderr.splitlines() if line.startswith("scheduling: ") and "est." in line]
    assert len(planned) == 1 and planned[0].startswith("scheduling: serial (est. "), plain.stderr
    assert int(planned[0].split("est. ")[1].split("ms")[0]) < 250, planned[0]
    serial = timings()
    assert len(on_workers) == len(serial) == 16
    for node_id, ms in serial.items():
        # Within noise of each other, and far from the half second of an import.
        assert ms < 100 and on_workers[node_id] < 100, (node_id, ms, on_workers[node_id])


# A conftest that puts its own run_test in place: every test goes through it, which records the
# call and fails the forbidden test without running it.
OWN_RUN_TEST = {
    "conftest.py": """
import os

import quorvel._bridge.executor as executor
from quorvel._bridge._outcome import Outcome

original = executor.run_test


def run_test(meta, session, limit, keep_tmp, *, debug):
    with open(os.environ["CALLS_FILE"], "a") as f:
        f.write(f"{meta.fn_name} {sorted(meta.markers)} {limit} {keep_tmp} {type(debug).__name__}\\n")
    if meta.fn_name == "test_forbidden":
        return Outcome("failed", "forbidden here")
    return original(meta, session, limit, keep_tmp, debug=debug)


executor.run_test = run_test
""",
    "test_one.py": "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_a():\n    pass\n\n\n"
                   "def test_forbidden():\n    pass\n\n\ndef test_c():\n    pass\n",
    "test_two.py": "def test_d():\n    pass\n\n\ndef test_e():\n    pass\n",
}


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_a_run_test_put_in_place_by_a_conftest_runs_every_test_on_workers_too(tmp_path, mode):
    (tmp_path / "p").mkdir()
    root = write_project(tmp_path / "p", OWN_RUN_TEST, 'markers = ["slow: s"]\nmin_parallel_tests = 2\n')
    calls = tmp_path / "calls.txt"
    run = quorvel("run", "--timeout", "9", *mode, cwd=root, env=dict(os.environ, CALLS_FILE=str(calls)))
    assert run.returncode == 1, run.stdout + run.stderr
    assert "forbidden here" in run.stdout
    assert sorted(calls.read_text().splitlines()) == [
        "test_a ['slow'] 9 cleanup DebugContext", *(f"test_{n} [] 9 cleanup DebugContext" for n in ("c", "d", "e")),
        "test_forbidden [] 9 cleanup DebugContext"]


# A run_test of the project's that makes its outcomes itself, as plain objects.
HAND_MADE_OUTCOMES = {
    "conftest.py": """
import quorvel._bridge.executor as executor


class O:
    def __init__(self, **kw):
        self.__dict__.update(kw)


FRAME = O(file="f.py", lineno=1, name="f", line="f()", locals=[("a", "1")])
OUTCOMES = {
    "test_passed": O(status="passed", no_message_lines=()),
    "test_skipped": O(status="skipped", message="not today"),
    "test_failed": O(status="failed", message="differs", file="f.py", lineno=2, source_line="assert a == b",
                     left="1", right="2", op="==", frames=[FRAME], field_diffs=[("x", "1", "2")]),
    "test_no_message": O(status="error"),
    "test_after": O(status="passed", no_message_lines=[]),
}


def run_test(meta, session, limit, keep_tmp, *, debug):
    return OUTCOMES[meta.fn_name]


executor.run_test = run_test
""",
    "test_hand.py": "".join(f"\n\ndef test_{n}():\n    pass\n"
                            for n in ("passed", "skipped", "failed", "no_message", "after")),
}


def test_outcomes_a_run_test_of_the_projects_makes_get_the_serial_verdicts_on_workers(tmp_path):
    root = write_project(tmp_path, HAND_MADE_OUTCOMES, "min_parallel_tests = 2\n")
    serial = verdicts(root, "--serial")
    assert serial == (1, {"test_hand.py::test_passed": "passed", "test_hand.py::test_skipped": "skipped",
                          "test_hand.py::test_failed": "failed", "test_hand.py::test_no_message": "failed",
                          "test_hand.py::test_after": "passed"})
    assert verdicts(root, "-n", "2") == serial


# Test files of a project whose root holds a module named like one of the standard library's.
SHADOWING_TESTS = """
import json
import os
import sys


def test_path():
    with open(os.environ["PATH_FILE"], "w") as f:
        json.dump(sys.path, f)


def test_fails():
    assert {"a": [1, 2]} == {"a": [1, 3]}


def test_warns():
    import warnings

    warnings.warn("careful")
"""
# How the run's workers come to be: forked from the spare interpreter, forked from a starter
# started for them (an interpreter option keeps the spare from being forked), started one by one.
WORKER_STARTS = {"spare": ([], ["-n", "2"]), "starter": (["-u"], ["-n", "2"]), "started": ([], ["-n", "1"])}


def console_run(root: Path, tmp_path: Path, interpreter_options, *args):
    """A run by the console script, which puts its own directory first on sys.path (where `python
    -m` would put the project's); its exit code, the status of each test and the tests' sys.path."""
    report, path_file = root / "report.json", tmp_path / "path.json"
    script = Path(sys.executable).parent / "quorvel"
    run = subprocess.run([sys.executable, *interpreter_options, str(script), "run", "--json", str(report), *args],
                         cwd=root, capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PATH_FILE=str(path_file)))
    tests = json.loads(report.read_text())["results"]["tests"]
    return (run.returncode, {t["name"].rsplit("::", 1)[-1]: t["status"] for t in tests},
            json.loads(path_file.read_text()))


@pytest.mark.parametrize("name", ["token", "operator", "ast", "json", "enum", "re", "warnings"])
def test_a_project_module_named_like_a_standard_one_gives_the_serial_verdicts_on_workers(tmp_path, name):
    root = write_project(tmp_path, {f"{name}.py": "PROJECT_VALUE = 1\n", "tests/test_s.py": SHADOWING_TESTS},
                 "min_parallel_tests = 1\n")
    serial = console_run(root, tmp_path, [], "--serial")
    assert serial[:2] == (1, {"test_path": "passed", "test_fails": "failed", "test_warns": "passed"})
    for start, (options, args) in WORKER_STARTS.items():
        assert console_run(root, tmp_path, options, *args) == serial, start


LOGGED_FIXTURE = """
import os
import quorvel as qor

def log(text):
    with open(os.environ["EVENTS"], "a") as f:
        f.write(f"{os.getpid()} {text}\\n")

@qor.fixture(lifetime="LIFETIME")
def NAME() -> int:
    log("NAME up")
    yield 1
    log("NAME down")
"""


def logged_fixture(name: str, lifetime: str) -> str:
    return LOGGED_FIXTURE.replace("NAME", name).replace("LIFETIME", lifetime)


def events(path: Path) -> list[tuple[str, str]]:
    """(pid, text) of each logged event, in order."""
    return [tuple(line.split(" ", 1)) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("home", ["conftest.py", "conftest.py in a package", "__fixtures__.py"])
def test_a_package_fixture_is_built_once_per_package_wherever_it_is_declared(tmp_path, home, mode):
    files = {f"pkg/{home.split()[0]}": logged_fixture("server", "package")}
    if home.endswith("package"):
        files["pkg/__init__.py"] = ""
    use = "import quorvel as qor\n\ndef test_t(server: qor.Fixture[int]):\n    pass\n"
    files.update({f"pkg/test_m{m}.py": use for m in range(3)})
    root = write_project(tmp_path / "p", files)
    log = tmp_path / "events.log"
    env = {**os.environ, "EVENTS": str(log)}
    assert quorvel("run", *mode, cwd=root, env=env).returncode == 0
    assert [text for _, text in events(log)] == ["server up", "server down"]
    # An inprocess test below it would run apart from the package's worker: refused alike.
    (root / "pkg" / "test_m0.py").write_text(use.replace("def test_t", "@qor.mark.inprocess\ndef test_t"))
    refused = quorvel("run", *mode, cwd=root, env=env)
    assert refused.returncode == 3 and "declares a lifetime=\"package\" fixture" in refused.stdout


@pytest.mark.parametrize("apart", ["task fixture", "inprocess mark"])
def test_a_module_is_never_split_between_the_host_and_a_worker(tmp_path, apart):
    # One test of the module must run in the host process; its other test then runs there too,
    # and the module fixture is built once.
    first = ("@qor.mark.inprocess\ndef test_a(conn: qor.Fixture[int]):\n    pass\n" if apart == "inprocess mark"
             else "def test_a(conn: qor.Fixture[int], shared: qor.Fixture[int]):\n    pass\n")
    files = {"conftest.py": logged_fixture("conn", "module") + logged_fixture("shared", "task").split("\n", 3)[3],
             "test_split.py": f"import quorvel as qor\n\n{first}\ndef test_b(conn: qor.Fixture[int]):\n    pass\n",
             "test_other.py": "def test_c():\n    pass\n"}
    root = write_project(tmp_path / "p", files)
    log = tmp_path / "events.log"
    run = quorvel("run", "-n", "2", cwd=root, env={**os.environ, "EVENTS": str(log)})
    assert run.returncode == 0, run.stdout
    conn = [pid for pid, text in events(log) if text.startswith("conn")]
    assert len(conn) == 2 and len(set(conn)) == 1, events(log)


USES_SERVER = "import quorvel as qor\n\n\ndef test_t(server: qor.Fixture[int]):\n    pass\n"
# Two modules use one task fixture; something else in the task must run where one of them runs.
TASK_BESIDE = {
    # One of them also has a test that must run in quorvel's own process.
    "an inprocess test": {
        "test_a.py": USES_SERVER + "\n\n@qor.mark.inprocess\ndef test_here():\n    pass\n",
        "test_b.py": USES_SERVER},
    # One of them is in a package that declares a package fixture, which keeps the package together.
    "a package fixture": {
        "pkg/conftest.py": logged_fixture("db", "package"),
        "pkg/test_a.py": USES_SERVER.replace("server: qor.Fixture[int]", "server: qor.Fixture[int], db: qor.Fixture[int]"),
        "pkg/test_c.py": "import quorvel as qor\n\n\ndef test_t(db: qor.Fixture[int]):\n    pass\n",
        "test_b.py": USES_SERVER},
    # One of them uses it through a fixture of its own.
    "a fixture that uses it": {
        "test_a.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='module')\n"
                     "def client(server: qor.Fixture[int]) -> int:\n    return server\n\n\n"
                     "def test_t(client: qor.Fixture[int]):\n    pass\n",
        "test_b.py": USES_SERVER},
}


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"], ["-n", "4"]], ids=" ".join)
@pytest.mark.parametrize("beside", TASK_BESIDE)
def test_a_task_fixture_is_built_once_whatever_else_its_task_holds(tmp_path, beside, mode):
    files = {"conftest.py": logged_fixture("server", "task"), **TASK_BESIDE[beside],
             **{f"test_o{i}.py": "def test_o():\n    pass\n" for i in range(3)}}
    root = write_project(tmp_path / "p", files)
    log = tmp_path / "events.log"
    run = quorvel("run", *mode, cwd=root, env={**os.environ, "EVENTS": str(log)})
    assert run.returncode == 0, run.stdout + run.stderr
    texts = sorted(text for _, text in events(log))
    assert [t for t in texts if t.startswith("server")] == ["server down", "server up"], events(log)
    package = "pkg/conftest.py" in files
    assert [t for t in texts if t.startswith("db")] == (["db down", "db up"] if package else []), events(log)


# Where the package's two modules run: a run on workers keeps them on one worker, unless a test of
# theirs uses a task fixture, and the package joins the batch of its tests in quorvel's own process.
PACKAGE_PLACES = [
    pytest.param(["--serial"], True, "onto one worker", id="serial"),
    pytest.param(["-n", "2"], False, "onto one worker", id="on a worker"),
    pytest.param(["-n", "2"], True, "in quorvel's own process", id="in the batch"),
]


@pytest.mark.parametrize(("mode", "task", "where"), PACKAGE_PLACES)
def test_the_package_fixture_warning_says_where_the_package_runs(tmp_path, mode, task, where):
    files = {"conftest.py": logged_fixture("server", "task"), **TASK_BESIDE["a package fixture"],
             **{f"test_o{i}.py": "def test_o():\n    pass\n" for i in range(3)}}
    if not task:
        files["pkg/test_a.py"] = files["pkg/test_c.py"]
    root = write_project(tmp_path / "p", files)
    run = quorvel("run", "--warnings", *mode, cwd=root, env={**os.environ, "EVENTS": str(tmp_path / "events.log")})
    assert run.returncode == 0, run.stdout + run.stderr
    warning = f'db (lifetime="package") co-locates 2 modules {where} \u2014 parallelism is disabled for '
    assert warning in run.stdout and run.stdout.count("co-locates") == 1, run.stdout


@pytest.mark.timing
def test_the_failure_limit_stops_the_tests_still_running_on_workers(tmp_path, monkeypatch):
    # test_fails reaches the limit while test_slow runs on the other worker: neither worker
    # starts another test, test_slow is stopped as Ctrl+C stops it, and both workers still
    # tear their process fixtures down.
    log = tmp_path / "events.log"
    files = {
        "conftest.py": logged_fixture("proc", "process"),
        "test_a.py": "import os, time\nimport quorvel as qor\nfrom conftest import log\n\n"
                     "def test_fails(proc: qor.Fixture[int]):\n"
                     "    while 'slow started' not in open(os.environ['EVENTS']).read():\n        time.sleep(0.01)\n"
                     "    assert False\n\n"
                     "def test_after(proc: qor.Fixture[int]):\n    log('after')\n",
        "test_b.py": "import time\nimport quorvel as qor\nfrom conftest import log\n\n"
                     "def test_slow(proc: qor.Fixture[int]):\n    log('slow started')\n    time.sleep(20)\n"
                     "    log('slow ended')\n\n"
                     "def test_next(proc: qor.Fixture[int]):\n    log('next')\n",
    }
    root = write_project(tmp_path / "p", files)
    monkeypatch.setenv("EVENTS", str(log))
    began = time.monotonic()
    run, statuses = run_with_report(root, "-x", "-n", "2")
    assert time.monotonic() - began < 10
    assert run.returncode == 2
    assert statuses == {"test_a.py::test_fails": "failed"}
    texts = [text for _, text in events(log)]
    assert sorted(texts) == ["proc down", "proc down", "proc up", "proc up", "slow started"], texts
    assert worker_pids_in(root) == []


# In an environment naming ON_CI, a helper that one test file imports makes quorvel's `slow` mark a
# skip: every file imported after it in the same process carries the skip, as a serial run shows.
SLOW_IS_SKIP = {
    "tests/helpers.py": "import os\n\nimport quorvel\n\nif os.environ.get('ON_CI'):\n"
                        "    quorvel.mark.slow = quorvel.mark.skip\n",
    "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
    **{f"tests/test_n{i}.py": f"import quorvel as qor\n\n\n@qor.mark.slow\ndef test_n{i}():\n    assert 0, 'ran'\n"
       for i in range(4)},
}


def test_a_mark_replaced_by_an_earlier_import_holds_on_workers(tmp_path):
    # A worker imports the files of its own tasks alone, where the mark is the original: the files
    # from test_a.py on run in quorvel's own process, cold (its collection saw the import) and warm
    # (an earlier run recorded it).
    write_project(tmp_path, SLOW_IS_SKIP, 'markers = ["slow: slow"]\nmin_parallel_tests = 2\n'
                                          'spawn_overhead_ms = 0.001\n')
    env = dict(quiet_env(), ON_CI="1")
    verdicts = []
    for flags in (["-n", "2", "-v"], ["--serial"], ["-n", "2", "-v"]):
        (tmp_path / "report.json").unlink(missing_ok=True)
        run = quorvel("run", *flags, "--json", "report.json", cwd=tmp_path, env=env)
        tests = json.loads((tmp_path / "report.json").read_text())["results"]["tests"]
        verdicts.append((run.returncode, sorted((t["name"].rsplit("::", 1)[-1], t["status"]) for t in tests)))
        if "-v" in flags:
            line = (f"scheduling: {tmp_path / 'tests' / 'test_a.py'} and the files imported after it run in this "
                    "process (its import replaced quorvel's names)")
            assert line in run.stderr, run.stderr
    assert verdicts[1][1].count(("test_a", "passed")) == 1 and verdicts[1][0] == 0, verdicts
    assert verdicts[0] == verdicts[1] == verdicts[2]


def test_a_package_whose_file_replaced_a_mark_builds_its_package_fixture_once(tmp_path):
    # test_a.py's import keeps it and the files after it in quorvel's own process; test_0.py,
    # imported before it, shares their package fixture, which a run builds once per package: a
    # worker running test_0.py would build it again, and find the file the first build made.
    files = {**SLOW_IS_SKIP,
             "tests/__fixtures__.py": "from pathlib import Path\n\nimport quorvel as qor\n\n\n"
                                      "@qor.fixture(lifetime='package')\ndef once() -> None:\n"
                                      "    Path(__file__).with_name('built').open('x').close()\n",
             "tests/test_0.py": "import quorvel as qor\n\n\ndef test_0(once: qor.Fixture[None]):\n    pass\n",
             "tests/test_a.py": "import helpers  # noqa: F401\nimport quorvel as qor\n\n\n"
                                "def test_a(once: qor.Fixture[None]):\n    pass\n"}
    write_project(tmp_path, files, 'markers = ["slow: slow"]\nmin_parallel_tests = 2\nspawn_overhead_ms = 0.001\n')
    env = dict(quiet_env(), ON_CI="1")
    verdicts = []
    for flags in (["--serial"], ["-n", "2"], ["-n", "2"]):  # the last one warm, from the record
        (tmp_path / "report.json").unlink(missing_ok=True)
        (tmp_path / "tests" / "built").unlink(missing_ok=True)
        run = quorvel("run", *flags, "--json", "report.json", cwd=tmp_path, env=env)
        tests = json.loads((tmp_path / "report.json").read_text())["results"]["tests"]
        verdicts.append((run.returncode, sorted((t["name"].rsplit("::", 1)[-1], t["status"]) for t in tests)))
    assert verdicts[0] == (0, [("test_0", "passed"), ("test_a", "passed")] +
                           [(f"test_n{i}", "skipped") for i in range(4)]), verdicts
    assert verdicts[1] == verdicts[0] and verdicts[2] == verdicts[0], verdicts


# What a test may do to the process it runs in, in a file imported after test_a.py, whose helper
# makes `slow` a skip; test_0.py, imported before it, runs on a worker meanwhile.
HARMS_ITS_PROCESS = {
    "closes every descriptor": "os.closerange(3, 65536)",
    "kills its process": "os.kill(os.getpid(), signal.SIGKILL)",
}


@pytest.mark.parametrize("harm", [
    "closes every descriptor",
    pytest.param("kills its process", marks=pytest.mark.xfail(strict=True, reason=(
        "the files from a name-replacing import on run in quorvel's own process on a parallel plan: a test there "
        "that kills its process ends the run, as it ends a serial run, where a worker lost would have been "
        "reported")))])
def test_a_test_kept_in_quorvels_process_by_a_replaced_mark_harms_no_other_test(tmp_path, harm):
    files = {**SLOW_IS_SKIP,
             "tests/test_0.py": "import time\n\n\ndef test_0():\n    time.sleep(2)\n",
             "tests/test_m.py": f"import os\nimport signal\n\n\ndef test_harm():\n    {HARMS_ITS_PROCESS[harm]}\n"}
    write_project(tmp_path, files, 'markers = ["slow: slow"]\nmin_parallel_tests = 2\nspawn_overhead_ms = 0.001\n')
    run = quorvel("run", "-n", "2", "--json", "report.json", cwd=tmp_path, env=dict(quiet_env(), ON_CI="1"))
    report = tmp_path / "report.json"
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    statuses = {t["name"].rsplit("::", 1)[-1]: t["status"] for t in tests}
    # A worker running test_harm would be lost, and the test failed for it; nothing else changes.
    others = {"test_0": "passed", "test_a": "passed", **{f"test_n{i}": "skipped" for i in range(4)}}
    assert {k: v for k, v in statuses.items() if k != "test_harm"} == others, run.stdout + run.stderr
    assert statuses.get("test_harm") in ("passed", "failed"), run.stdout + run.stderr


def test_an_inprocess_test_that_closes_the_workers_pipes_leaves_their_tests_to_fresh_workers(tmp_path):
    # The workers start before the test runs here: their pipes are among the descriptors it closes.
    files = {"tests/test_0.py": "def test_0():\n    pass\n",
             "tests/test_1.py": "def test_1():\n    pass\n",
             "tests/test_m.py": "import os\n\nimport quorvel as qor\n\n\n@qor.mark.inprocess\n"
                                "def test_m():\n    os.closerange(3, 65536)\n"}
    root = write_project(tmp_path, files, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    serial = verdicts(root, "--serial")
    assert serial == (0, {f"tests/test_{n}.py::test_{n}": "passed" for n in "01m"}), serial
    assert verdicts(root, "-n", "2") == serial


@pytest.mark.parametrize("flags", SERIAL_AND_WORKERS)
def test_a_pipe_an_inprocess_test_opens_in_place_of_the_workers_is_left_to_it(tmp_path, flags):
    # The test closes every descriptor, then puts the read end of a pipe of its own, holding a
    # line, under every low number: those the run's readers of worker output held among them.
    # The workers end once their input is gone, which wakes those readers: the line must stay.
    files = {"tests/test_0.py": "def test_0():\n    pass\n",
             "tests/test_1.py": "def test_1():\n    pass\n",
             "tests/test_m.py": (
                 "import fcntl\nimport os\nimport select\nimport time\n\nimport quorvel as qor\n\n\n"
                 "@qor.mark.inprocess\ndef test_m():\n    os.closerange(3, 65536)\n    r, w = os.pipe()\n"
                 "    w = fcntl.fcntl(w, fcntl.F_DUPFD, 100)\n    for n in range(4, 65):\n        os.dup2(r, n)\n"
                 "    os.write(w, b'mine\\n')\n    try:\n        until = time.monotonic() + 1.5\n"
                 "        while time.monotonic() < until:\n"
                 "            assert select.select([r], [], [], 0)[0], 'another read the line'\n"
                 "            time.sleep(0.01)\n"
                 "        assert os.read(r, 100) == b'mine\\n'\n"
                 "    finally:\n        os.closerange(3, 65)\n        os.close(w)\n")}
    root = write_project(tmp_path, files, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    assert verdicts(root, *flags) == (0, {f"tests/test_{n}.py::test_{n}": "passed" for n in "01m"})


def test_a_mark_a_test_leaves_replaced_does_not_reach_files_a_worker_imports_later(tmp_path):
    # A package fixture keeps the two files in one task on one worker (auto_arrange = 0).
    files = {"tests/__fixtures__.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='package')\n"
                                      "def res() -> int:\n    return 1\n",
             "tests/test_x.py": "import quorvel\n\n\ndef test_x():\n    quorvel.mark.slow = quorvel.mark.skip\n",
             "tests/test_y.py": "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_y():\n    assert 0, 'ran'\n"}
    write_project(tmp_path, files, 'markers = ["slow: slow"]\nmin_parallel_tests = 2\nspawn_overhead_ms = 0.001\n'
                                   'auto_arrange = 0\n')
    verdicts = []
    for flags in (["--serial"], ["-n", "2"]):
        (tmp_path / "report.json").unlink(missing_ok=True)
        run = quorvel("run", *flags, "--json", "report.json", cwd=tmp_path)
        tests = json.loads((tmp_path / "report.json").read_text())["results"]["tests"]
        verdicts.append((run.returncode, sorted((t["name"].rsplit("::", 1)[-1], t["status"]) for t in tests)))
    assert verdicts[0] == (1, [("test_x", "passed"), ("test_y", "failed")]), verdicts
    assert verdicts[1] == verdicts[0]


@pytest.mark.parametrize("workers", ["2", "4"])
def test_a_worker_imports_the_files_of_its_task_in_the_order_a_serial_run_collects_them(tmp_path, workers):
    # One task (the package fixture); test_c.py has the more tests, so it runs first, but a serial
    # run imports test_b.py first, whose import registers what test_c.py's import reads.
    files = {"tests/__fixtures__.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='package')\n"
                                      "def res() -> int:\n    return 1\n",
             "tests/registry.py": "NAMES = []\n",
             "tests/test_b.py": ("import quorvel as qor\nimport registry\n\nregistry.NAMES.append('b')\n\n\n"
                                 "def test_b(res: qor.Fixture[int]):\n    pass\n"),
             "tests/test_c.py": ("import registry\n\nSEEN = list(registry.NAMES)\n\n\n"
                                 "def test_c1():\n    assert SEEN == ['b'], SEEN\n\n\n"
                                 "def test_c2():\n    assert SEEN == ['b'], SEEN\n")}
    root = write_project(tmp_path, files, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\nauto_arrange = 0\n")
    serial = verdicts(root, "--serial")
    assert serial == (0, {"tests/test_b.py::test_b": "passed", "tests/test_c.py::test_c1": "passed",
                          "tests/test_c.py::test_c2": "passed"}), serial
    assert verdicts(root, "-n", workers) == serial


@pytest.mark.parametrize("workers", ["2", "4"])
@pytest.mark.parametrize("third", ["in the first batch", "inprocess"])
def test_the_batches_of_two_task_fixtures_run_their_modules_in_the_serial_order(tmp_path, workers, third):
    # test_1.py and test_3.py share one task fixture, test_2.py another: both batches run in quorvel's
    # process, where test_3.py, after test_2.py in a serial run (the slower first), finds the file
    # test_2.py wrote. So it does when it is in no batch but marked `inprocess`. The plain modules
    # keep the run parallel.
    files = {"tests/conftest.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='task')\ndef first() -> int:\n"
                                  "    return 1\n\n\n@qor.fixture(lifetime='task')\ndef second() -> int:\n"
                                  "    return 2\n",
             "tests/test_1.py": "import time\n\nimport quorvel as qor\n\n\n"
                                + "".join(f"def test_1{c}(first: qor.Fixture[int]):\n    time.sleep(0.1)\n\n\n"
                                          for c in "abc"),
             "tests/test_2.py": "import time\nfrom pathlib import Path\n\nimport quorvel as qor\n\n\n"
                                "def test_2a(second: qor.Fixture[int]):\n    time.sleep(0.2)\n"
                                "    Path(__file__).with_name('written').write_text('2')\n\n\n"
                                "def test_2b(second: qor.Fixture[int]):\n    pass\n",
             "tests/test_3.py": "from pathlib import Path\n\nimport quorvel as qor\n\n\n"
                                + ("def test_3(first: qor.Fixture[int]):\n" if third == "in the first batch"
                                   else "@qor.mark.inprocess\ndef test_3():\n")
                                + "    assert Path(__file__).with_name('written').exists()\n",
             **{f"tests/test_z{i}.py": f"def test_z{i}():\n    pass\n" for i in range(9)}}
    root = write_project(tmp_path, files, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    runs = []
    for flags in (["--serial"], ["-n", workers], ["--serial"]):
        (root / "tests" / "written").unlink(missing_ok=True)
        runs.append(verdicts(root, *flags))
    assert runs[0][0] == 0 and len(runs[0][1]) == 15, runs[0]
    assert runs[1] == runs[0] == runs[2]


@pytest.mark.parametrize("plain", [0, 8], ids=["batch-makes-the-run-serial", "batch-beside-workers"])
def test_files_kept_in_quorvels_process_by_a_replaced_mark_run_in_the_serial_order(tmp_path, plain):
    # test_0.py writes the task fixture's token, test_a.py (after it, and kept in quorvel's process by its
    # helper's import) reads it: the order of a serial run. With the plain modules, the batch is a
    # small share of the run, which stays parallel.
    files = {**SLOW_IS_SKIP, **{f"tests/test_0{i}.py": f"def test_0{i}():\n    pass\n" for i in range(plain)},
             "tests/conftest.py": "import uuid\n\nimport quorvel as qor\n\n\n@qor.fixture(lifetime='task')\n"
                                  "def token() -> str:\n    return uuid.uuid4().hex\n",
             "tests/test_0.py": "from pathlib import Path\n\nimport quorvel as qor\n\n\n"
                                "def test_0(token: qor.Fixture[str]):\n"
                                "    Path(__file__).with_name('token.txt').write_text(token)\n",
             "tests/test_a.py": "from pathlib import Path\n\nimport helpers  # noqa: F401\nimport quorvel as qor\n\n\n"
                                "def test_a(token: qor.Fixture[str]):\n"
                                "    assert Path(__file__).with_name('token.txt').read_text() == token\n"}
    write_project(tmp_path, files, 'markers = ["slow: slow"]\nmin_parallel_tests = 2\nspawn_overhead_ms = 0.001\n')
    verdicts = []
    for flags in (["--serial"], ["-n", "2"]):
        (tmp_path / "report.json").unlink(missing_ok=True)
        (tmp_path / "tests" / "token.txt").unlink(missing_ok=True)
        run = quorvel("run", *flags, "--json", "report.json", cwd=tmp_path, env=dict(quiet_env(), ON_CI="1"))
        tests = json.loads((tmp_path / "report.json").read_text())["results"]["tests"]
        verdicts.append((run.returncode, sorted((t["name"].rsplit("::", 1)[-1], t["status"]) for t in tests)))
    assert verdicts[0][0] == 0, verdicts
    assert verdicts[1] == verdicts[0]


# Each test leaves a mark in a helper module, and each test module reads the marks at its import,
# as an import-time skip condition reads what earlier code left: in a serial run every module is
# imported before the first test runs, and so it must be on a worker that takes a second task
# group (six groups on two workers: one of them takes at least three).
LEFTOVERS_AT_IMPORT = {
    "tests/helper.py": "LEFT = []\n",
    **{f"tests/test_m{i}.py": ("import helper\n\nSEEN_AT_IMPORT = list(helper.LEFT)\n\n\n"
                               "def test_left():\n"
                               "    assert SEEN_AT_IMPORT == [], 'the import ran after another test'\n"
                               f"    helper.LEFT.append({i})\n") for i in range(6)},
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_every_module_is_imported_before_the_first_test_of_its_process(tmp_path, mode):
    root = write_project(tmp_path / "p", LEFTOVERS_AT_IMPORT)
    # Cold, then with the modules served from the module cache.
    for run in (quorvel("run", *mode, cwd=root), quorvel("run", *mode, cwd=root)):
        assert run.returncode == 0, run.stdout + run.stderr
        assert "6 passed" in run.stdout, run.stdout + run.stderr


# A file none of whose tests the run selects is still imported by a serial run, before the files
# after it: here its import adds a case that the next file's tests are made of. A worker that
# imports only the files holding its tests (a narrowed run's, a retry's) makes other tests of that
# file than the run's own process collected. The case fails once while its flag file is there.
REGISTERED_AT_IMPORT = {
    "tests/registry.py": "KINDS = ['base']\n",
    "tests/test_a.py": "import registry\n\nregistry.KINDS.append('extra')\n\n\ndef test_a():\n    pass\n",
    "tests/test_b.py": ("import pathlib\n\nimport quorvel as qor\nimport registry\n\n\n"
                        "@qor.mark.parametrize('kind', list(registry.KINDS))\n"
                        "def test_kind(kind):\n"
                        "    flag = pathlib.Path(__file__).parents[1] / f'flaky-{kind}'\n"
                        "    if flag.exists():\n"
                        "        flag.unlink()\n"
                        "        raise AssertionError('fails once')\n"
                        "    assert kind in registry.KINDS, 'a registered kind'\n"),
    **{f"tests/test_c{i}.py": "def test_c():\n    pass\n" for i in range(3)},
}


@pytest.mark.parametrize("args", [["-E", "name(kind)"], ["-E", "name(kind) | name(c)"], ["--lf"], ["--retries", "1"]],
                         ids=["one-file", "several-files", "last-failed", "retried"])
def test_a_narrowed_or_retried_run_on_workers_imports_what_the_serial_run_imports(tmp_path, args):
    root = write_project(tmp_path / "p", REGISTERED_AT_IMPORT)
    # The failure --lf finds recorded: the registered case's, in a first run.
    (root / "flaky-extra").touch()
    quorvel("run", "--serial", cwd=root)
    shutil.copytree(root / ".quorvel_cache", tmp_path / "cache")
    verdicts = []
    for mode in (["--serial"], ["-n", "2"]):
        shutil.rmtree(root / ".quorvel_cache")
        shutil.copytree(tmp_path / "cache", root / ".quorvel_cache")
        if "--retries" in args:
            (root / "flaky-extra").touch()
        report = root / "report.json"
        run = quorvel("run", *mode, *args, "--json", str(report), cwd=root)
        tests = json.loads(report.read_text())["results"]["tests"]
        verdicts.append((run.returncode, sorted((t["name"].rsplit("::", 1)[-1], t["status"]) for t in tests)))
    assert verdicts[0][0] == 0 and "test_kind[extra]" in str(verdicts[0][1]), verdicts
    assert verdicts[1] == verdicts[0]


SLOW_FIXTURES = {
    "tests/conftest.py": (
        "import time\nimport quorvel as qor\n\n\n"
        "@qor.fixture\ndef slow_setup():\n    time.sleep(0.05)\n    yield\n\n\n"
        "@qor.fixture\ndef slow_teardown():\n    yield\n    time.sleep(0.05)\n"),
    "tests/test_a.py": "import quorvel as qor\n\n\ndef test_a(slow_setup: qor.Fixture[None]):\n    pass\n",
    "tests/test_b.py": "import quorvel as qor\n\n\ndef test_b(slow_teardown: qor.Fixture[None]):\n    assert FAIL\n",
}


@pytest.mark.parametrize("stop", [pytest.param(False, id="whole"), pytest.param(True, id="failure-limit")])
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_durations_list_the_fixtures_that_ran_on_workers(tmp_path, mode, stop):
    # Each worker times its own fixtures; the run lists them with its own, as a serial run
    # lists the fixtures of its one process, also when the failure limit stopped the workers.
    files = dict(SLOW_FIXTURES)
    files["tests/test_b.py"] = files["tests/test_b.py"].replace("FAIL", "not True" if stop else "True")
    if stop:
        # The failure must not stop the run before the other worker's test has run: under load
        # that worker may not even have started yet.
        files["tests/test_a.py"] += "    open(__file__ + '.ran', 'w').close()\n"
        files["tests/test_b.py"] = files["tests/test_b.py"].replace(
            "    assert", "    import os, time\n    deadline = time.monotonic() + 60\n"
                         "    while not os.path.exists(__file__.replace('test_b', 'test_a') + '.ran') and "
                         "time.monotonic() < deadline:\n        time.sleep(0.01)\n    assert")
    root = write_project(tmp_path, files)
    run = quorvel("run", *mode, *(["-x"] if stop else []), "--durations", "5", cwd=root)
    assert run.returncode == (2 if stop else 0), run.stdout + run.stderr
    listed = run.stdout.split("slowest 2 fixtures\n", 1)
    assert len(listed) == 2, run.stdout
    rows = [line.split() for line in listed[1].splitlines()[:2]]
    assert sorted(r[1] for r in rows) == ["slow_setup", "slow_teardown"], run.stdout
    # Each fixture set up and torn down once, its time in the part that slept.
    for r in rows:
        assert "(1)" in r and r.count("(1)") == 2, run.stdout
