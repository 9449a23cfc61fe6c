"""A test's time limit covers what the test costs, not only its own call: the set-up and teardown of
its fixtures (a shared fixture's set-up counting toward the test that first needs it), and the
time it spends after swallowing the time-out."""

import json
import os
import re
import time

import pytest
from run_support import SERIAL_AND_WORKERS, quiet_env, quorvel, write_project

# Stops by signal and limits in seconds: run in the suite's less loaded group.
pytestmark = pytest.mark.timing

TIMED_OUT = "test exceeded its time limit"


def outcomes(root, *args):
    """(exit code, output, {test name: status}) of a run, a timed-out test's status being "timeout"."""
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *args, cwd=root, timeout=60)
    got = {}
    for t in json.loads(report.read_text())["results"]["tests"]:
        name = t["name"].rsplit("::", 1)[-1]
        got[name] = "timeout" if t.get("message", "").startswith(TIMED_OUT) else t["status"]
    return run.returncode, run.stdout + run.stderr, got


FIXTURES = {
    "tests/test_fixtures.py": """
        import asyncio
        import threading
        import time

        import quorvel as qor


        @qor.fixture
        def slow_setup():
            time.sleep(4)
            return 1


        @qor.fixture
        def slow_teardown():
            yield 1
            time.sleep(4)


        @qor.fixture(lifetime="module")
        def slow_module():
            time.sleep(4)
            return 1


        @qor.fixture
        async def slow_async_setup():
            await asyncio.sleep(4)
            return 1


        @qor.fixture
        async def slow_async_teardown():
            yield 1
            await asyncio.sleep(4)


        @qor.fixture(lifetime="module")
        def hangs():
            threading.Event().wait()


        @qor.mark.timeout(1)
        def test_setup(slow_setup: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        def test_teardown(slow_teardown: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        def test_module(slow_module: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        async def test_async_setup(slow_async_setup: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        async def test_async_teardown(slow_async_teardown: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        def test_hanging_setup(hangs: qor.Fixture[int]):
            pass


        def test_after():
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_limit_covers_the_fixtures_of_the_test(tmp_path, mode):
    root = write_project(tmp_path / "p", FIXTURES, dedent=True)
    began = time.monotonic()
    code, out, got = outcomes(root, *mode)
    assert got == {"test_setup": "timeout", "test_teardown": "timeout", "test_module": "timeout",
                   "test_async_setup": "timeout", "test_async_teardown": "timeout",
                   "test_hanging_setup": "timeout", "test_after": "passed"}, out
    assert code == 1, out
    # Six limits of a second, not six fixtures' four seconds or the guard's thirty.
    assert time.monotonic() - began < 20, out


SHARED = {
    "tests/test_shared.py": """
        import os
        import time

        import quorvel as qor


        @qor.fixture(lifetime="module")
        def resource():
            with open(os.environ["BUILDS"], "a") as f:
                f.write("built\\n")
            time.sleep(1.5)
            return 1


        @qor.mark.timeout(1)
        def test_first_needs_it(resource: qor.Fixture[int]):
            pass


        @qor.mark.timeout(5)
        def test_has_time_for_it(resource: qor.Fixture[int]):
            pass


        @qor.mark.timeout(1)
        def test_finds_it_built(resource: qor.Fixture[int]):
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_shared_set_up_counts_toward_the_test_that_first_needs_it(tmp_path, mode):
    # The set-up cut short is no failure of the fixture: the next test that needs it builds it
    # under its own limit, and the tests after that find it built.
    root = write_project(tmp_path / "p", SHARED, dedent=True)
    builds = tmp_path / "builds"
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *mode, cwd=root, timeout=60,
                  env=dict(os.environ, BUILDS=str(builds)))
    got = {t["name"].rsplit("::", 1)[-1]: (t["status"], t.get("message", "")[:len(TIMED_OUT)])
           for t in json.loads(report.read_text())["results"]["tests"]}
    assert got == {"test_first_needs_it": ("failed", TIMED_OUT), "test_has_time_for_it": ("passed", ""),
                   "test_finds_it_built": ("passed", "")}, run.stdout
    assert builds.read_text() == "built\nbuilt\n"


SWALLOWED = {
    "tests/test_swallowed.py": """
        import signal
        import time

        import quorvel as qor


        def patient(seconds):
            # A retry loop that takes every time-out for a transient failure.
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    time.sleep(0.05)
                except BaseException:
                    pass


        @qor.fixture
        def swallows_in_setup():
            patient(1.6)
            return 1


        MARK
        def test_swallows():
            patient(1.6)


        MARK
        def test_swallows_in_fixture(swallows_in_setup: qor.Fixture[int]):
            pass


        MARK
        def test_blocks_the_alarm():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
            try:
                time.sleep(1.6)
            finally:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})


        MARK
        def test_in_time():
            pass
        """,
}


@pytest.mark.parametrize("mark, args", [("", ["--timeout", "1"]), ("@qor.mark.timeout(1)", [])],
                         ids=["option", "marker"])
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_that_ran_past_its_limit_is_a_timeout(tmp_path, mode, mark, args):
    files = {name: text.replace("MARK", mark) for name, text in SWALLOWED.items()}
    root = write_project(tmp_path / "p", files, dedent=True)
    code, out, got = outcomes(root, *mode, *args)
    assert got == {"test_swallows": "timeout", "test_swallows_in_fixture": "timeout",
                   "test_blocks_the_alarm": "timeout", "test_in_time": "passed"}, out
    assert code == 1, out


# A test whose own limit is longer than the run's: a worker is given up only once the limit that
# applies to the test it runs has passed, with the grace, not the run's.
LONGER_OWN_LIMIT = {
    "tests/test_own_limit.py": """
        import time

        import quorvel as qor


        @qor.mark.timeout(6)
        def test_takes_its_time():
            time.sleep(3)


        def test_after_it():
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_runs_to_its_own_longer_limit(tmp_path, mode):
    root = write_project(tmp_path / "p", LONGER_OWN_LIMIT, dedent=True)
    # The silence after which a worker without a run-wide limit is given up, shortened below the
    # test's own limit; a run-wide --timeout 1 gives the same 31 s as the test's sleep would need.
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *mode, cwd=root, timeout=60,
                  env={**quiet_env(), "QUORVEL_WORKER_WATCHDOG": "2"})
    got = {t["name"].rsplit("::", 1)[-1]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert got == {"test_takes_its_time": "passed", "test_after_it": "passed"}, run.stdout + run.stderr
    assert run.returncode == 0, run.stdout + run.stderr


def test_a_worker_whose_test_hangs_past_its_own_shorter_limit_is_given_up_after_that_limit(tmp_path):
    # The test blocks the alarm behind its 1-s limit, so only the guard ends it: 30 s past that
    # limit, as a serial run's guard does, not 30 s past the run's far longer silence limit.
    root = write_project(tmp_path / "p", {"tests/test_hang.py": """
        import signal
        import time

        import quorvel as qor


        @qor.mark.timeout(1)
        def test_hangs():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
            time.sleep(120)
        """}, dedent=True)
    began = time.monotonic()
    run = quorvel("run", "-n", "2", cwd=root, timeout=120, env={**quiet_env(), "QUORVEL_WORKER_WATCHDOG": "90"})
    assert "Worker subprocess unresponsive after 31s" in run.stdout, run.stdout + run.stderr
    assert time.monotonic() - began < 60


# A clock frozen for a whole module, as a time-freezing library installs one: the tests' time
# is still taken on the real clock.
FROZEN_CLOCK = {
    "tests/test_frozen.py": """
        import time

        import quorvel as qor


        @qor.fixture(lifetime="module")
        def frozen_clock():
            real = time.perf_counter
            time.perf_counter = lambda: 1.0e9
            yield
            time.perf_counter = real


        @qor.mark.timeout(5)
        def test_first(frozen_clock: qor.Fixture[None]):
            pass


        @qor.mark.timeout(5)
        def test_second(frozen_clock: qor.Fixture[None]):
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_frozen_clock_changes_no_time_taken(tmp_path, mode):
    root = write_project(tmp_path / "p", FROZEN_CLOCK, dedent=True)
    code, out, got = outcomes(root, *mode, "--durations", "5")
    assert got == {"test_first": "passed", "test_second": "passed"}, out
    assert code == 0, out
    assert not re.search(r"-\d[\d.]*ms", out), out


# A clock frozen as a time-freezing library freezes it: the time module's clocks and every name of
# every loaded module that holds one of them give a moment far ahead, until thawed. Frozen by a
# test's fixture (set-up inside the limit, thawed in its teardown) and by a module's (thawed only
# at the module's end, after the limit of the test that set it up).
SWEPT_CLOCK = {
    "tests/freezer.py": """
        import sys
        import time

        REAL = [getattr(time, name) for name in ("time", "perf_counter", "monotonic")]
        SWAPPED = []


        def freeze():
            fakes = {id(real): (lambda: 4.0e9) for real in REAL}
            for module in list(sys.modules.values()):
                for name in dir(module):
                    fake = fakes.get(id(getattr(module, name, None)))
                    if fake is not None:
                        SWAPPED.append((module, name, getattr(module, name)))
                        setattr(module, name, fake)


        def thaw():
            while SWAPPED:
                module, name, real = SWAPPED.pop()
                setattr(module, name, real)
        """,
    "tests/test_swept.py": """
        import time

        import quorvel as qor
        from freezer import freeze, thaw


        @qor.fixture
        def frozen():
            freeze()
            yield
            thaw()


        @qor.fixture(lifetime="module")
        def frozen_module():
            freeze()
            yield
            thaw()


        @qor.mark.timeout(30)
        def test_a_frozen(frozen: qor.Fixture[None]):
            assert time.time() == 4.0e9, "the clock is frozen"


        @qor.mark.timeout(30)
        def test_b_frozen_for_the_module(frozen_module: qor.Fixture[None]):
            pass


        @qor.mark.timeout(30)
        def test_c_still_frozen(frozen_module: qor.Fixture[None]):
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_clock_frozen_in_every_module_changes_no_time_taken(tmp_path, mode):
    root = write_project(tmp_path / "p", SWEPT_CLOCK, dedent=True)
    code, out, got = outcomes(root, *mode, "--durations", "5")
    assert got == {"test_a_frozen": "passed", "test_b_frozen_for_the_module": "passed",
                   "test_c_still_frozen": "passed"}, out
    assert code == 0, out
    # Set-up and teardown of the fixtures (listed by a serial run) as the real clock took them.
    assert not re.search(r"-\d[\d.]*ms|\d{6,}\.\d+ms", out), out
    durations = [t["duration_ms"] for t in json.loads((root / ".quorvel_cache" / "timings.json").read_text())["timings"].values()]
    assert len(durations) == 3 and all(0 <= d < 30_000 for d in durations), durations


# An async test cut short by its limit, whose cleanup takes longer than the limit again or raises.
ASYNC_CLEANUP = {
    "tests/test_async_cleanup.py": """
        import asyncio
        import threading

        import quorvel as qor

        EVENTS = []


        @qor.fixture(lifetime="module")
        async def server():
            # Its loop makes a task of each wait (wait_for does), also while a test runs: those
            # are the server's, not the test's, and a test's time-out leaves them be.
            async def serve():
                requests = asyncio.Queue()
                try:
                    while True:
                        try:
                            await asyncio.wait_for(requests.get(), 0.05)
                        except asyncio.TimeoutError:
                            pass
                except asyncio.CancelledError:
                    EVENTS.append("server stopped")
                    raise

            task = asyncio.get_running_loop().create_task(serve())
            yield
            task.cancel()


        @qor.mark.timeout(1)
        async def test_a_slow_cleanup(server: qor.Fixture[None]):
            try:
                await asyncio.sleep(30)
            finally:
                await asyncio.sleep(2.5)
                EVENTS.append("slow cleanup ended")


        @qor.mark.timeout(1)
        async def test_b_failing_cleanup():
            try:
                await asyncio.sleep(30)
            finally:
                await asyncio.sleep(0.2)
                raise ValueError("could not close the connection")


        @qor.mark.timeout(1)
        async def test_b_leaves_a_task_running():
            async def tick():
                while True:
                    await asyncio.sleep(0.1)
                    EVENTS.append("tick")

            asyncio.get_running_loop().create_task(tick())
            await asyncio.sleep(30)


        @qor.mark.timeout(1)
        async def test_b_task_starts_another_as_it_is_cancelled():
            async def tick():
                while True:
                    await asyncio.sleep(0.1)
                    EVENTS.append("tick")

            async def child():
                try:
                    await asyncio.sleep(30)
                finally:
                    asyncio.get_running_loop().create_task(tick())

            asyncio.get_running_loop().create_task(child())
            await asyncio.sleep(30)


        @qor.mark.timeout(1)
        async def test_b_thread_starts_a_task():
            async def tick():
                while True:
                    await asyncio.sleep(0.1)
                    EVENTS.append("tick")

            loop = asyncio.get_running_loop()
            threading.Thread(target=lambda: loop.call_soon_threadsafe(loop.create_task, tick())).start()
            await asyncio.sleep(30)


        async def test_c_runs_alone(server: qor.Fixture[None]):
            seen = len(EVENTS)
            await asyncio.sleep(4)
            assert EVENTS[seen:] == [], "nothing of an earlier test ran during this one"
            assert "server stopped" not in EVENTS, "a shared fixture's server outlives a test's time-out"
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_nothing_of_a_timed_out_async_test_runs_inside_a_later_one(tmp_path, mode):
    root = write_project(tmp_path / "p", ASYNC_CLEANUP, dedent=True)
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *mode, cwd=root, timeout=60)
    out = run.stdout + run.stderr
    got = {t["name"].rsplit("::", 1)[-1]: t for t in json.loads(report.read_text())["results"]["tests"]}
    assert {name: t["status"] for name, t in got.items()} == {
        "test_a_slow_cleanup": "failed", "test_b_failing_cleanup": "failed", "test_b_leaves_a_task_running": "failed",
        "test_b_task_starts_another_as_it_is_cancelled": "failed", "test_b_thread_starts_a_task": "failed",
        "test_c_runs_alone": "passed"}, out
    assert got["test_a_slow_cleanup"]["message"].startswith(TIMED_OUT), out
    # The cleanup's own error is the timed-out test's, not lost.
    message = got["test_b_failing_cleanup"]["message"]
    assert message.startswith(TIMED_OUT) and "ValueError: could not close the connection" in message, out


# A long-lived async fixture whose task keeps the loop busy (a feed parser): the limit of a test
# that uses it passes while that task, not the test, is running.
BUSY_FIXTURE_TASK = {
    "tests/test_busy_feed.py": """
        import asyncio
        import time

        import quorvel as qor

        PARSED = []


        @qor.fixture(lifetime="module")
        async def feed():
            async def parse():
                while True:
                    end = time.perf_counter() + 0.02
                    while time.perf_counter() < end:
                        pass
                    PARSED.append(1)
                    await asyncio.sleep(0)

            task = asyncio.get_running_loop().create_task(parse())
            yield task
            task.cancel()


        @qor.mark.timeout(1)
        async def test_a_too_slow(feed: qor.Fixture[asyncio.Task]):
            await asyncio.sleep(30)


        async def test_b_feed_runs_on(feed: qor.Fixture[asyncio.Task]):
            seen = len(PARSED)
            await asyncio.sleep(0.3)
            assert not feed.done(), f"the feed's task ended: {feed.exception()!r}"
            assert len(PARSED) > seen, "the feed goes on parsing"
        """,
}


# The same feed as a callback the loop calls again and again (`call_later`, as a protocol's
# `data_received` is called): no task runs it, the context it was scheduled in names the fixture.
BUSY_FIXTURE_CALLBACK = {
    "tests/test_busy_feed.py": """
        import asyncio
        import time

        import quorvel as qor

        PARSED = []


        class Feed:
            def __init__(self, loop):
                self.loop = loop
                self.handle = loop.call_soon(self.parse)

            def parse(self):
                end = time.perf_counter() + 0.05
                while time.perf_counter() < end:
                    pass
                PARSED.append(1)
                self.handle = self.loop.call_later(0.001, self.parse)

            def done(self):
                return self.handle.cancelled()


        @qor.fixture(lifetime="module")
        async def feed():
            feed = Feed(asyncio.get_running_loop())
            yield feed
            feed.handle.cancel()


        @qor.mark.timeout(1)
        async def test_a_too_slow(feed: qor.Fixture[Feed]):
            await asyncio.sleep(30)


        async def test_b_feed_runs_on(feed: qor.Fixture[Feed]):
            seen = len(PARSED)
            await asyncio.sleep(0.3)
            assert not feed.done(), "the feed was cancelled"
            assert len(PARSED) > seen, "the feed goes on parsing"
        """,
}


# The feed's task again, the limit passing while a sync test drives the loop it runs on.
SYNC_TEST_DRIVES_THE_FEED = {
    "tests/test_busy_feed.py": BUSY_FIXTURE_TASK["tests/test_busy_feed.py"].replace(
        "async def test_a_too_slow(feed: qor.Fixture[asyncio.Task]):\n            await asyncio.sleep(30)",
        "def test_a_too_slow(feed: qor.Fixture[asyncio.Task]):\n"
        "            asyncio.get_event_loop().run_until_complete(asyncio.sleep(30))"),
}


@pytest.mark.parametrize("project", [BUSY_FIXTURE_TASK, BUSY_FIXTURE_CALLBACK, SYNC_TEST_DRIVES_THE_FEED],
                         ids=["task", "callback", "sync-test"])
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_limit_passing_while_a_fixture_task_runs_interrupts_the_test_only(tmp_path, mode, project):
    root = write_project(tmp_path / "p", project, dedent=True)
    code, out, got = outcomes(root, *mode)
    assert got == {"test_a_too_slow": "timeout", "test_b_feed_runs_on": "passed"}, out
    assert "Exception in callback" not in out, out


# A sync test drives the event loop async tests run on (the current loop once one has run), and
# its limit passes while a task it started is pending there.
SYNC_DRIVES_THE_LOOP = {
    "tests/test_sync_loop.py": """
        import asyncio

        import quorvel as qor

        EVENTS = []


        async def tick():
            while True:
                await asyncio.sleep(0.1)
                EVENTS.append("tick")


        async def test_a_async_first():
            await asyncio.sleep(0)


        @qor.mark.timeout(1)
        def test_b_sync_drives_the_loop():
            loop = asyncio.get_event_loop()

            async def main():
                loop.create_task(tick())
                await asyncio.sleep(30)

            loop.run_until_complete(main())


        async def test_c_runs_alone():
            seen = len(EVENTS)
            await asyncio.sleep(1)
            assert EVENTS[seen:] == [], "nothing of an earlier test ran during this one"
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_nothing_of_a_timed_out_sync_test_runs_on_the_loop_of_a_later_one(tmp_path, mode):
    root = write_project(tmp_path / "p", SYNC_DRIVES_THE_LOOP, dedent=True)
    code, out, got = outcomes(root, *mode)
    assert got == {"test_a_async_first": "passed", "test_b_sync_drives_the_loop": "timeout",
                   "test_c_runs_alone": "passed"}, out


# Code under test with a deadline of its own: its SIGALRM handler, installed at import, and its
# interval timer, armed in the test.
OWN_ALARM = {
    "tests/test_own_alarm.py": """
        import signal
        import time

        import quorvel as qor

        FIRED = []


        def on_alarm(signum, frame):
            FIRED.append(signum)


        signal.signal(signal.SIGALRM, on_alarm)


        MARK
        def test_gets_its_own_alarm():
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            time.sleep(0.6)
            assert FIRED == [signal.SIGALRM], "the code's own handler took its alarm"


        MARK
        def test_is_still_held_to_the_limit():
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            time.sleep(8)
            open(__file__ + ".slept", "w").close()
        """,
}


@pytest.mark.parametrize("mark, args", [("@qor.mark.timeout(2)", []), ("", ["--timeout", "2"])],
                         ids=["marker", "option"])
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_an_alarm_of_the_code_under_test_reaches_its_own_handler(tmp_path, mode, mark, args):
    files = {name: text.replace("MARK", mark) for name, text in OWN_ALARM.items()}
    root = write_project(tmp_path / "p", files, dedent=True)
    code, out, got = outcomes(root, *mode, *args)
    assert got == {"test_gets_its_own_alarm": "passed", "test_is_still_held_to_the_limit": "timeout"}, out
    assert code == 1, out
    # The limit stopped the sleep: the code's own timer did not take its place.
    assert not (root / "tests" / "test_own_alarm.py.slept").exists(), out


# A module fixture whose set-up a full run charges to the first test that needs it.
DERIVED = {
    "tests/test_derived.py": """
        import os
        import time

        import quorvel as qor


        @qor.fixture(lifetime="module")
        def database():
            time.sleep(2)
            return "db"


        def test_a_pays_the_set_up(database: qor.Fixture[str]):
            pass


        def test_b_finds_it_built(database: qor.Fixture[str]):
            time.sleep(float(os.environ.get("B_SLEEPS", "0")))
        """,
}


def test_a_derived_limit_leaves_out_a_shared_set_up_the_selection_moves(tmp_path):
    root = write_project(tmp_path / "p", DERIVED, table="timeout_multiplier = 2.0\n", dedent=True)
    code, out, got = outcomes(root, "--serial")
    assert (code, got) == (0, {"test_a_pays_the_set_up": "passed", "test_b_finds_it_built": "passed"}), out
    # Alone, the second test is the first to need the fixture: its 2-s set-up is not the test's
    # own time, whatever the 1-s limit derived from the few milliseconds it took before.
    only_b = "tests/test_derived.py::test_b_finds_it_built"
    code, out, got = outcomes(root, "--serial", only_b)
    assert (code, got) == (0, {"test_b_finds_it_built": "passed"}), out
    # The limit still bounds the test's own time (a few seconds now: the run before took two).
    env = {**quiet_env(), "B_SLEEPS": "8"}
    report = root / "report.json"
    run = quorvel("run", "--serial", "--json", str(report), only_b, cwd=root, timeout=60, env=env)
    [test] = json.loads(report.read_text())["results"]["tests"]
    assert test.get("message", "").startswith(TIMED_OUT), run.stdout + run.stderr


# A module fixture whose set-up outlasts a derived limit and the watchdog's grace past it.
LONG_SHARED_SET_UP = {
    "tests/test_long_set_up.py": """
        import os
        import time

        import quorvel as qor


        @qor.fixture(lifetime="module")
        def cluster():
            time.sleep(float(os.environ.get("SET_UP_SECS", "0")))
            return "up"


        def test_quick(cluster: qor.Fixture[str]):
            pass


        def test_after_it():
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_derived_limit_leaves_a_long_shared_set_up_to_the_test_on_every_road(tmp_path, mode):
    # The limit pauses while the fixture is set up; the guard behind it must not count that
    # set-up either, or the run is ended for a test that never ran past its limit.
    root = write_project(tmp_path / "p", LONG_SHARED_SET_UP, table="timeout_multiplier = 2.0\n", dedent=True)
    code, out, got = outcomes(root, *mode)
    assert (code, got) == (0, {"test_quick": "passed", "test_after_it": "passed"}), out
    env = {**quiet_env(), "SET_UP_SECS": "33"}
    report = root / "report.json"
    run = quorvel("run", *mode, "--json", str(report), cwd=root, timeout=120, env=env)
    out = run.stdout + run.stderr
    got = {t["name"].rsplit("::", 1)[-1]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert (run.returncode, got) == (0, {"test_quick": "passed", "test_after_it": "passed"}), out


# Code under test that puts SIGALRM's default action back, in a fixture's set-up or teardown or in
# the test, and then runs past the limit: the limit's alarm would end the process.
DEFAULT_ALARM = {
    "tests/test_default_alarm.py": """
        import signal
        import time

        import quorvel as qor


        @qor.fixture
        def handler_put_back():
            signal.signal(signal.SIGALRM, lambda signum, frame: None)
            yield
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            time.sleep(2)


        @qor.mark.timeout(1)
        def test_a_default_in_the_test():
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            time.sleep(2)


        @qor.mark.timeout(1)
        def test_b_default_in_a_teardown(handler_put_back: qor.Fixture[None]):
            pass


        def test_c_after_them():
            pass
        """,
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_test_that_puts_the_alarm_default_back_is_a_timeout_not_a_lost_run(tmp_path, mode):
    root = write_project(tmp_path / "p", DEFAULT_ALARM, dedent=True)
    code, out, got = outcomes(root, *mode)
    assert got == {"test_a_default_in_the_test": "timeout", "test_b_default_in_a_teardown": "timeout",
                   "test_c_after_them": "passed"}, out
    assert code == 1, out
