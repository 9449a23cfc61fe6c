"""A serial run under hostile tests: quitting the debugger, time limits a test defeats or that are
huge, Ctrl+C during a shared fixture's teardown, and tests that read standard input."""

import json
import os
import subprocess

import pytest
from run_support import SERIAL_AND_WORKERS, finish, quiet_env, start, stop, write_project


# A session of its own, so that a hanging run and everything it started can be killed; no input
# unless the test gives some.
ALONE = {"stdin": subprocess.DEVNULL, "start_new_session": True}


def run(root, *args, timeout=60, env=None, typed=None, **kwargs):
    """(exit code, stdout + stderr) of a run started ALONE, `env` added to the environment and
    `typed` written to its input."""
    done = finish(start(*args, cwd=root, env=quiet_env() | (env or {}), **{**ALONE, **kwargs}), timeout, typed)
    return done.returncode, done.stdout + done.stderr


def statuses(report):
    return {t["name"].rsplit("::", 1)[-1]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}


# ---------------------------------------------------------------------------------------------
# Quitting the debugger ends the run; `debug` keeps standard input for the debugger.

DEBUGGED = {
    "tests/test_debugged.py": """
        import os


        def test_fails():
            assert 1 == 2


        async def test_fails_async():
            assert 1 == 2


        def test_later():
            open(os.environ["LATER_MARK"], "w").close()
        """,
}


@pytest.mark.parametrize(
    "test, answer",
    [
        ("test_fails", "q\n"),
        ("test_fails", ""),  # end of input quits pdb too
        ("test_fails_async", "q\n"),
    ],
)
def test_quitting_the_debugger_stops_the_run_as_interrupted(tmp_path, test, answer):
    root = write_project(tmp_path / "p", dict(DEBUGGED), dedent=True)
    later = tmp_path / "later-ran"
    code, out = run(root, "debug", "--always", f"tests/test_debugged.py::{test}", "tests/test_debugged.py::test_later",
                    env={"LATER_MARK": str(later)}, stdin=subprocess.PIPE, typed=answer)
    assert "(Pdb)" in out, out
    assert code == 2, out
    assert "passed" not in out, out
    assert not later.exists(), out


# ---------------------------------------------------------------------------------------------
# A time limit that the test defeats ends the run after the grace the worker watchdog gives.

STUCK = {
    "tests/test_stuck.py": """
        import threading
        import time

        import quorvel as qor


        def test_first():
            pass


        def test_swallows_the_time_out():
            print("stuck from here")
            while True:
                try:
                    time.sleep(0.05)
                except:  # noqa: E722 - the point of the test
                    pass


        def test_loops_in_c():
            sum(range(10**18))


        @qor.fixture
        def blocks_in_teardown():
            yield 1
            while True:
                try:
                    threading.Event().wait()
                except:  # noqa: E722
                    pass


        def test_teardown_blocks(blocks_in_teardown: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        def test_marked_limit_swallowed():
            while True:
                try:
                    time.sleep(0.05)
                except:  # noqa: E722
                    pass


        def test_last():
            pass
        """,
    "tests/test_shared.py": """
        import threading

        import quorvel as qor


        @qor.fixture(lifetime="module")
        def blocks_at_module_end():
            yield 1
            threading.Event().wait()


        def test_uses_it(blocks_at_module_end: qor.Fixture[int]):
            pass
        """,
}


@pytest.mark.timing
def test_a_serial_test_that_defeats_its_time_limit_ends_the_run(tmp_path):
    root = write_project(tmp_path / "p", dict(STUCK), dedent=True)
    cases = {
        "test_swallows_the_time_out": ["--timeout", "1"],
        "test_loops_in_c": ["--timeout", "1"],
        "test_teardown_blocks": ["--timeout", "1"],
        # The marker's limit is the one the watchdog follows.
        "test_marked_limit_swallowed": [],
    }
    started = []

    def launch(report, *args):
        # Output buffered, as into a pipe on CI: what the stuck test printed must not be lost.
        started.append(start("run", "--serial", "--json", str(report), *args, cwd=root,
                             env=quiet_env() | {"PYTHONUNBUFFERED": ""}, **ALONE))
        return started[-1]

    # Every case waits out the 30 s grace: they run side by side.
    try:
        runs = {name: (tmp_path / f"{name}.json", limit) for name, limit in cases.items()}
        runs = {name: (report, launch(report, *limit, "tests/test_stuck.py::test_first",
                                      f"tests/test_stuck.py::{name}", "tests/test_stuck.py::test_last"))
                for name, (report, limit) in runs.items()}
        module_end_report = tmp_path / "module_end.json"
        module_end = launch(module_end_report, "--timeout", "1", "tests/test_shared.py")
        for name, (report, proc) in runs.items():
            done = finish(proc, 90)
            code, out = done.returncode, done.stdout + done.stderr
            assert code == 2, (name, out)
            assert "did not stop within 30s more" in out, (name, out)
            assert ("stuck from here" in done.stdout) == (name == "test_swallows_the_time_out"), (name, out)
            assert statuses(report) == {"test_first": "passed", name: "failed"}, (name, out)
        done = finish(module_end, 90)
        code, out = done.returncode, done.stdout + done.stderr
        assert code == 2, out
        # Reported as a teardown warning of the scope.
        assert "end_module(" in out and "1 warning" in out, out
        assert statuses(module_end_report) == {"test_uses_it": "passed"}, out
    finally:
        for proc in started:
            stop(proc)


# ---------------------------------------------------------------------------------------------
# A huge time limit behaves as a very long one.

HUGE = "10000000000"


@pytest.mark.parametrize(
    "pyproject, args, warm_up",
    [
        ("[tool.quorvel]\n", ["--serial", "--timeout", HUGE], False),
        ("[tool.quorvel]\n", ["-n", "2", "--timeout", HUGE], False),
        (f"[tool.quorvel]\ntimeout = {HUGE}\n", ["--serial"], False),
        ("[tool.quorvel]\ntimeout_multiplier = 1e300\n", ["--serial"], True),
        ("[tool.quorvel]\n", ["--serial", "tests/test_marked.py"], False),
    ],
    ids=["option", "option-workers", "key", "multiplier-over-cached", "marker"],
)
def test_a_huge_time_limit_lets_every_test_run(tmp_path, pyproject, args, warm_up):
    root = write_project(tmp_path / "p", {
        "pyproject.toml": pyproject,
        "tests/test_a.py": "def test_one():\n    pass\n\n\ndef test_two():\n    pass\n",
        "tests/test_marked.py": "import quorvel as qor\n\n\n@qor.mark.timeout(1e300)\ndef test_marked():\n    pass\n",
    }, dedent=True)
    if warm_up:  # durations in the timing cache for the multiplier to work on
        code, out = run(root, "run", "--serial")
        assert code == 0, out
    code, out = run(root, "run", *args)
    assert code == 0, out
    assert "OverflowError" not in out, out


# ---------------------------------------------------------------------------------------------
# Ctrl+C during the teardown of a shared fixture stops the run; the other teardowns still run.

def teardown_project(lifetime):
    return {
        "tests/conftest.py": f"""
            import os
            import signal
            import time

            import quorvel as qor


            def event(text):
                with open(os.environ["EVENTS"], "a") as f:
                    f.write(text + "\\n")


            @qor.fixture(lifetime="process")
            def proc():
                yield 1
                event("teardown proc")


            @qor.fixture(lifetime="{lifetime}")
            def witness():
                yield 1
                event("teardown witness")


            @qor.fixture(lifetime="{lifetime}")
            def stopper():
                yield 1
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
                event("stopper slept")
            """,
        "tests/test_a.py": """
            import quorvel as qor


            def test_a(proc: qor.Fixture[int], witness: qor.Fixture[int], stopper: qor.Fixture[int]):
                pass
            """,
        "tests/test_b.py": """
            import os


            def test_b():
                with open(os.environ["EVENTS"], "a") as f:
                    f.write("run b\\n")
            """,
    }


@pytest.mark.parametrize("lifetime", ["module", "package", "task", "process"])
def test_ctrl_c_in_a_shared_teardown_stops_the_run(tmp_path, lifetime):
    root = write_project(tmp_path / "p", teardown_project(lifetime), dedent=True)
    events = tmp_path / "events"
    code, out = run(root, "run", "--serial", "tests/test_a.py", "tests/test_b.py", env={"EVENTS": str(events)})
    seen = events.read_text().splitlines() if events.exists() else []
    assert code == 2, out
    assert "stopper slept" not in seen, seen
    # The other values of the scope, and the longer-lived ones, are still torn down.
    assert "teardown witness" in seen and "teardown proc" in seen, seen
    if lifetime == "module":
        assert "run b" not in seen, seen


# ---------------------------------------------------------------------------------------------
# Tests read an empty standard input, serially as on workers.

PROMPTS = {
    "tests/test_prompt.py": """
        import subprocess
        import sys


        def test_input_sees_end_of_input():
            try:
                answer = input("continue? ")
            except EOFError:
                return
            raise AssertionError(f"read {answer!r} from standard input")


        def test_a_child_reads_nothing():
            child = subprocess.run([sys.executable, "-c", "import sys; print(len(sys.stdin.read()))"],
                                   capture_output=True, text=True, timeout=20)
            assert child.stdout.strip() == "0"
        """,
}


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_tests_read_an_empty_standard_input(tmp_path, mode):
    root = write_project(tmp_path / "p", dict(PROMPTS), dedent=True)
    # Standard input stays open, as a terminal's or a CI step's does.
    read_end, write_end = os.pipe()
    try:
        code, out = run(root, "run", *mode, stdin=read_end, timeout=30)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert code == 0, out
    assert "2 passed" in out, out


# ---------------------------------------------------------------------------------------------
# The tests of a module run one after the other in one call into the Python half: each still
# stops the run, is timed, keeps its output and reports exactly as if it ran on its own.

def logging_tests(*tests):
    """A module of tests from (name, body[, decorator]); each first appends its name to events.txt."""
    out = ["import io, os, signal, sys, time\n\nimport quorvel as qor\n\n",
           "def log(name):\n    with open('events.txt', 'a') as f:\n        f.write(name + '\\n')\n\n"]
    for name, body, *decorator in tests:
        out.append(f"{''.join(decorator)}\ndef test_{name}():\n    log({name!r})\n    {body}\n\n")
    return "".join(out)


def events(root):
    path = root / "events.txt"
    return path.read_text().split() if path.exists() else []


@pytest.mark.parametrize("args, ran, code", [
    (["-x"], ["a", "b"], 2),
    (["--maxfail", "2"], ["a", "b", "c", "d"], 2),
    ([], ["a", "b", "c", "d", "e", "f"], 1),
])
def test_the_failure_limit_stops_right_after_the_failing_test(tmp_path, args, ran, code):
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": logging_tests(("a", "pass"), ("b", "assert False"), ("c", "pass"),
                                         ("d", "raise ValueError('d')"), ("e", "pass")),
        "tests/test_b.py": logging_tests(("f", "pass")),
    }, dedent=True)
    report = tmp_path / "report.json"
    got, out = run(root, "run", "--serial", "--json", str(report), *args)
    assert got == code, out
    assert events(root) == ran, out
    assert sorted(statuses(report)) == [f"test_{name}" for name in ran], out


@pytest.mark.parametrize("body", [
    "os.kill(os.getpid(), signal.SIGINT); time.sleep(30)",
    "raise KeyboardInterrupt",
], ids=["signal", "raise"])
def test_ctrl_c_in_a_test_ends_the_run_with_the_tests_before_it(tmp_path, body):
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": logging_tests(("a", "pass"), ("b", body), ("c", "pass")),
        "tests/test_b.py": logging_tests(("d", "pass")),
    }, dedent=True)
    report = tmp_path / "report.json"
    code, out = run(root, "run", "--serial", "--json", str(report))
    assert code == 2, out
    assert events(root) == ["a", "b"], out
    assert statuses(report) == {"test_a": "passed"}, out
    assert "KeyboardInterrupt" not in out and "Traceback" not in out, out


@pytest.mark.parametrize("swap", [
    "sys.stdout = io.StringIO()",
    "sys.stderr = io.StringIO()",
    "del sys.stdout",
    "sys.stdout, sys.stderr = sys.stderr, sys.stdout",
])
def test_what_a_test_prints_reaches_the_terminal_whatever_the_test_before_did(tmp_path, swap):
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": logging_tests(
            ("prints", "print('out of prints'); print('err of prints', file=sys.stderr)"), ("swaps", swap),
            ("prints_after", "print('out of prints_after'); print('err of prints_after', file=sys.stderr)")),
    }, dedent=True)
    proc = start("run", "--serial", cwd=root, **ALONE)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, out + err
    for name in ("prints", "prints_after"):
        assert out.count(f"out of {name}\n") == 1 and err.count(f"err of {name}\n") == 1, (out, err)
    # Each test's output comes as the test runs, before the summary.
    assert out.index("out of prints\n") < out.index("out of prints_after\n") < out.index("3 passed"), out


def test_buffered_output_into_a_pipe_keeps_its_place_among_the_runners_lines(tmp_path):
    # Into a pipe Python buffers stdout, as on a user's CI machine, while the core writes its
    # lines straight to the descriptor: what the import, a test and a teardown print must come
    # where it comes when nothing is buffered.
    files = {
        "tests/test_a.py": """
            import quorvel as qor
            print("imported")

            @qor.fixture(lifetime="module")
            def res():
                yield 1
                print("module teardown")

            def test_prints(res: qor.Fixture[int]):
                print("out of test_prints")

            def test_prints_part():
                print("part of a line", end="")
        """,
    }
    outputs = {}
    for buffered in (True, False):
        # A project of its own for each: both runs cold.
        root = write_project(tmp_path / str(buffered), files, dedent=True)
        env = quiet_env() | {"PYTHONUNBUFFERED": "1"}
        if buffered:
            del env["PYTHONUNBUFFERED"]
        done = finish(start("run", "--serial", "--color", "never", cwd=root, env=env, **ALONE))
        outputs[buffered] = done.stdout
        assert done.returncode == 0, done.stdout + done.stderr
    assert outputs[True] == outputs[False]
    assert outputs[True].index("out of test_prints") < outputs[True].index("2 passed"), outputs[True]


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("table, files", [
    ("", {"conftest.py": 'print("reading the settings")\nraise RuntimeError("no settings")\n'}),
    ('plugins = ["loud"]\n', {"loud.py": 'print("loading loud")\nraise ImportError("no loud")\n'}),
], ids=["conftest", "plugin"])
def test_what_a_failed_load_printed_comes_before_the_error_report_into_a_pipe(tmp_path, mode, table, files):
    # The run ends at the load's error, before any test: what the file printed as it loaded sat
    # in Python's buffer and came out at exit, after the summary.
    root = write_project(tmp_path, {**files, "test_a.py": "def test_a():\n    pass\n"}, table)
    env = quiet_env() | {"PYTHONPATH": str(root)}
    env.pop("PYTHONUNBUFFERED", None)
    done = finish(start("run", *mode, "--color", "never", cwd=root, env=env, **ALONE))
    assert done.returncode == 3, done.stdout + done.stderr
    printed = next(iter(files.values())).split('"')[1]
    assert done.stdout.index(printed) < done.stdout.index("1 collection error"), done.stdout


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_that_redirects_descriptors_1_and_2_does_not_silence_the_runner(tmp_path, mode):
    # The test points 1 and 2 at a file of its own and leaves them so, with a thread running.
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": """
            import os, threading, time

            def test_redirects():
                own = os.open("own.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                os.dup2(own, 1)
                os.dup2(own, 2)
                os.close(own)
                print("printed by the test", flush=True)
                threading.Thread(target=time.sleep, args=(30,), name="sleeper").start()

            def test_fails():
                assert 1 == 2
        """,
        "tests/test_b.py": "def test_passes():\n    pass\n",
    }, dedent=True)
    proc = start("run", "--warnings", *mode, cwd=root, **ALONE)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, out + err
    assert "FAILED" in out and "test_fails" in out and "1 failed · 2 passed" in out, out + err
    assert "printed by the test" not in out + err
    assert "printed by the test" in (root / "own.txt").read_text()
    # The warning about the thread the test left running comes after the run, on the run's own
    # standard error (serially) or in its summary (from a worker).
    assert "not waited for: sleeper" in out + err, out + err


def test_a_test_that_closes_every_descriptor_above_2_neither_silences_the_runner_nor_gets_its_output(tmp_path):
    # Daemon-style code closes the run's copies of 1 and 2 with the rest; the files it opens
    # next get their numbers.
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": """
            import os

            held = []

            def test_closes_and_opens():
                os.closerange(3, 1024)
                held.extend(open(f"own{i}.txt", "w") for i in range(32))

            def test_fails():
                assert 1 == 2
        """,
    }, dedent=True)
    proc = start("run", "--serial", cwd=root, **ALONE)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, out + err
    assert "FAILED" in out and "test_fails" in out and "1 failed · 1 passed" in out, out + err
    assert [p.name for p in sorted(root.glob("own*.txt")) if p.read_text()] == []


@pytest.mark.timing
def test_time_limits_hold_for_each_test_of_a_module(tmp_path):
    root = write_project(tmp_path / "p", {
        "tests/test_a.py": logging_tests(("a", "pass"), ("slow", "time.sleep(30)"),
                                         ("marked", "time.sleep(30)", "@qor.mark.timeout(0.5)"), ("b", "pass"),
                                         ("sleeps", "time.sleep(0.3)")),
    }, dedent=True)
    report = tmp_path / "report.json"
    code, out = run(root, "run", "--serial", "--timeout", "1", "--json", str(report))
    assert code == 1, out
    assert "2 timeouts · 3 passed" in out, out
    assert statuses(report) == {"test_a": "passed", "test_slow": "failed", "test_marked": "failed",
                                "test_b": "passed", "test_sleeps": "passed"}, out
    # Each duration is its own test's: the one that slept has at least its sleep.
    durations = {t["name"].rsplit("::", 1)[-1]: t["duration"]
                 for t in json.loads(report.read_text())["results"]["tests"]}
    assert durations["test_sleeps"] >= 300 and durations["test_slow"] >= 1000, durations


# ---------------------------------------------------------------------------------------------
# A test that takes away what the runner would import: every later result reads as it would have.

TAKES_AWAY = {"tests/test_takes_away.py": """
    import dataclasses
    import os
    import sys
    import time
    from pathlib import Path

    import quorvel as qor


    @dataclasses.dataclass
    class Point:
        x: int
        y: int


    def test_a_narrows_the_path():
        sys.path = [os.path.dirname(__file__)]


    def test_b_removes_modules():
        for name in [m for m in sys.modules if m.partition(".")[0] in (
                "quorvel", "json", "linecache", "traceback", "signal", "dataclasses", "tokenize", "tempfile",
                "shutil", "asyncio", "inspect")]:
            del sys.modules[name]


    def test_c_compares():
        assert Point(1, 2) == Point(1, 3)


    def test_d_raises():
        raise KeyError("k")


    @qor.mark.timeout(0.3)
    def test_e_sleeps():
        time.sleep(30)


    def test_f_passes():
        pass


    def test_g_uses_a_temporary_directory(tmp_path: qor.Fixture[Path]):
        (tmp_path / "f").write_text("written")
        assert (tmp_path / "f").read_text() == "written"


    async def test_h_awaits():
        assert 1 == 2
"""}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_later_results_read_the_same_after_a_test_narrows_sys_path_and_removes_modules(tmp_path, mode):
    root = write_project(tmp_path / "p", TAKES_AWAY, dedent=True)
    report = tmp_path / "report.json"
    code, out = run(root, "run", "--json", str(report), *mode)
    assert code == 1, out
    tests = {t["name"].rsplit("::", 1)[-1]: (t["status"], t.get("message"))
             for t in json.loads(report.read_text())["results"]["tests"]}
    assert tests == {
        "test_a_narrows_the_path": ("passed", None),
        "test_b_removes_modules": ("passed", None),
        "test_c_compares": ("failed", "AssertionError"),
        "test_d_raises": ("failed", "KeyError: 'k'"),
        "test_e_sleeps": ("failed", tests["test_e_sleeps"][1]),
        "test_f_passes": ("passed", None),
        "test_g_uses_a_temporary_directory": ("passed", None),
        "test_h_awaits": ("failed", "AssertionError"),
    }, out
    assert "2 failed · 1 error · 1 timeout · 4 passed" in out, out
    # The failures' source lines and the dataclass's differing field are read as before.
    assert 'raise KeyError("k")' in out and "y  2 != 3" in out, out
    assert "Traceback" not in out and "Worker subprocess" not in out, out


# ---------------------------------------------------------------------------------------------
# os._exit in the runner's own process is the calling test's error; a forked child exits as asked.

EXITING = {
    "calc.py": """
        def add(a, b):
            return a + b
    """,
    "tests/test_exits.py": """
        import os

        import quorvel as qor

        from calc import add


        @qor.fixture
        def exits_in_setup() -> int:
            os._exit(0)


        @qor.fixture
        def exits_in_teardown() -> qor.Fixture[int]:
            yield 1
            os._exit(3)


        def test_exits():
            os._exit(0)


        def test_setup(exits_in_setup: qor.Fixture[int]):
            pass


        def test_teardown(exits_in_teardown: qor.Fixture[int]):
            pass


        def test_forked_child_exits_as_asked():
            pid = os.fork()
            if pid == 0:
                os._exit(7)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 7, "the child's own code"


        def test_later():
            assert add(1, 1) == 3, "runs after the others"
    """,
}


@pytest.mark.parametrize("cov", [[], ["--cov", "--cov-report", "json"]], ids=["plain", "coverage"])
def test_os_exit_in_the_runner_is_an_error_of_its_test(tmp_path, cov):
    files = dict(EXITING)
    # Coverage's own patch of os._exit saves the data of the process that calls it: the child's.
    files["pyproject.toml"] = '[tool.quorvel]\n\n[tool.coverage.run]\nsource = ["calc"]\npatch = ["_exit"]\n'
    root = write_project(tmp_path / "p", files, dedent=True)
    report = tmp_path / "report.json"
    code, out = run(root, "run", "--serial", "--json", str(report), *cov)
    assert code == 1, out
    tests = {t["name"].rsplit("::", 1)[-1]: (t["status"], t.get("message"))
             for t in json.loads(report.read_text())["results"]["tests"]}
    called = "os._exit({}) was called in the runner's process"
    assert tests == {
        "test_exits": ("failed", called.format(0)),
        "test_setup": ("failed", "fixture 'exits_in_setup' failed: " + called.format(0)),
        "test_teardown": ("failed", "fixture 'exits_in_teardown' teardown failed: " + called.format(3)),
        "test_forked_child_exits_as_asked": ("passed", None),
        "test_later": ("failed", "AssertionError: runs after the others"),
    }, out
    assert "1 failed · 3 errors · 1 passed" in out, out
    if cov:
        measured = json.loads((root / "coverage.json").read_text())["files"]["calc.py"]
        assert measured["missing_lines"] == [], measured


def test_os_exit_in_a_thread_of_the_runner_is_an_error_of_the_test_it_ran_under(tmp_path):
    # The thread ends with the exception; without the test being charged with it, the test that
    # started the thread would pass.
    root = write_project(tmp_path / "p", {"tests/test_thread.py": """
        import os
        import threading


        def test_thread_exits():
            t = threading.Thread(target=os._exit, args=(5,))
            t.start()
            t.join()


        def test_after():
            pass
    """}, dedent=True)
    report = tmp_path / "report.json"
    code, out = run(root, "run", "--serial", "--json", str(report))
    assert code == 1, out
    tests = {t["name"].rsplit("::", 1)[-1]: (t["status"], t.get("message"))
             for t in json.loads(report.read_text())["results"]["tests"]}
    assert tests == {
        "test_thread_exits": ("failed", "os._exit(5) was called in the runner's process"),
        "test_after": ("passed", None),
    }, out


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_os_exit_in_an_exit_handler_keeps_the_runs_exit_code(tmp_path, mode):
    # The handler runs as the run ends, after its summary: the process ends there, as it asks,
    # with the code that says a test failed.
    root = write_project(tmp_path / "p", {"tests/test_handler.py": """
        import atexit
        import os

        atexit.register(os._exit, 0)


        def test_fails():
            assert 1 == 2


        def test_passes():
            pass
    """}, dedent=True)
    code, out = run(root, "run", *mode)
    assert code == 1, out
    assert "1 failed · 1 passed" in out, out
    assert "Traceback" not in out and "Exception ignored" not in out, out
    if mode == ["--serial"]:
        assert "warning: an exit handler called os._exit(0) as the run ended; the run's exit code 1 stands" in out, out
