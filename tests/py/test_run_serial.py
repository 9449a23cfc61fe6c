"""A real serial run end to end: outcomes, exit codes, fixture scopes, selection, the timing
cache and Ctrl+C."""

import signal
import subprocess
import time

import pytest

from run_support import Project


@pytest.fixture
def outcomes(tmp_path):
    return Project("run_outcomes", tmp_path)


def test_every_outcome_kind_and_its_exit_code(outcomes):
    result, statuses = outcomes.report()
    assert result.returncode == 1, result.stderr
    summary = result.stdout
    for part in ("1 failed", "2 errors", "2 xpassed", "1 timeout", "2 passed", "1 skipped", "1 xfailed",
                 "1 warning"):
        assert part in summary, (part, summary)
    # A test calling sys.exit is an error of that test; the run goes on to the next one.
    assert statuses["test_outcomes.py::test_after_exit"] == "passed"
    assert statuses["test_outcomes.py::test_exit"] == "failed"


@pytest.mark.parametrize(
    "selected, code",
    [
        (["test_pass", "test_skip", "test_xfail", "test_xpass", "test_warned"], 0),
        (["test_pass", "test_xpass_strict"], 1),
        (["test_pass", "test_timeout"], 1),
        (["test_exit"], 1),
    ],
)
def test_exit_code_follows_the_outcomes(outcomes, selected, code):
    ids = [f"tests/test_outcomes.py::{name}" for name in selected]
    result = outcomes.run(*ids)
    assert result.returncode == code, result.stdout + result.stderr


def test_first_failure_stops_the_run_with_exitfirst(outcomes):
    # Serial on purpose: on workers, tests that finish beside the failure are reported too.
    result, statuses = outcomes.report("--serial", "-x")
    assert result.returncode == 2, result.stdout + result.stderr
    assert sorted(statuses) == ["test_outcomes.py::test_fail", "test_outcomes.py::test_pass"]


def scopes(events):
    return [e for e in events if not e.startswith("run ")]


@pytest.mark.parametrize("args", [[], ["-x"]])
def test_fixture_lifetimes_set_up_once_and_torn_down_in_reverse(tmp_path, args):
    project = Project("run_fixtures", tmp_path)
    result = project.run("--serial", *args)
    events = project.events()
    assert result.returncode == (2 if args else 1), result.stdout + result.stderr
    for lifetime in ("process", "task", "package"):
        assert events.count(f"setup {lifetime}") == 1, events
        assert events.count(f"teardown {lifetime}") == 1, events
    # Every value set up is torn down, also after the failing test and when -x stops the run.
    for lifetime in ("module", "test"):
        assert events.count(f"setup {lifetime}") == events.count(f"teardown {lifetime}"), events
    order = [e.split()[1] for e in events if e.startswith("teardown")]
    last = {name: max(i for i, n in enumerate(order) if n == name) for name in set(order)}
    assert last["test"] < last["module"] < last["package"] < last["task"] < last["process"], order
    if not args:
        assert events.count("setup module") == 2  # once per module
        assert events.index("teardown module") < events.index("run b::test_three")
    else:
        assert "run a::test_two" not in events


@pytest.fixture
def select(tmp_path):
    return Project("run_select", tmp_path)


def test_node_id_selects_the_function_and_its_cases(select):
    result = select.run("tests/test_sel.py::test_x")
    assert result.returncode == 0, result.stdout + result.stderr
    assert select.events() == ["test_x[1]", "test_x[2]"]
    result, statuses = select.report("tests/test_sel.py::test_x[2]")
    assert list(statuses) == ["test_sel.py::test_x[2]"]


def test_scheduling_lines_at_detailed_verbosity(select):
    quiet = select.run("--serial", "tests/test_sel.py::test_xy")
    assert "scheduling:" not in quiet.stderr
    detailed = select.run("--serial", "-v", "tests/test_sel.py::test_xy")
    assert "scheduling: strategy LongestFirst\nscheduling: serial (--serial flag)\n" in detailed.stderr


def test_last_failed_and_failed_first_from_the_timing_cache(select):
    assert select.run().returncode == 1
    assert (select.root / ".quorvel_cache" / "timings.json").exists()

    only = select.run("--lf")
    assert only.returncode == 1
    assert select.events() == ["test_flip"]

    first = select.run("--ff")
    assert select.events()[0] == "test_flip"
    assert sorted(select.events()) == ["test_flip", "test_x[1]", "test_x[2]", "test_xy"]

    # Once it passes, nothing failed last time: --lf runs everything.
    assert select.run("--lf", FLIP_PASSES="1").returncode == 0
    assert select.run("--lf", FLIP_PASSES="1").returncode == 0
    assert len(select.events()) == 4


def test_ctrl_c_stops_a_serial_run(tmp_path):
    project = Project("run_interrupt", tmp_path)
    project.events_file.unlink(missing_ok=True)
    child = subprocess.Popen(project.command("--serial"), cwd=project.root, env=project.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while "started" not in project.events() and time.monotonic() < deadline:
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 2, out + err
    assert "second ran" not in project.events()
