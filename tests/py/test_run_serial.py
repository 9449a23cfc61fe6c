"""A real serial run end to end: outcomes, exit codes, fixture scopes, selection, the timing
cache and Ctrl+C."""

import json
import os
import subprocess
import sys

import pytest

from run_support import Project, signal_when, write_project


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


@pytest.mark.timing
def test_ctrl_c_stops_a_serial_run(tmp_path):
    project = Project("run_interrupt", tmp_path)
    project.events_file.unlink(missing_ok=True)
    done = signal_when(lambda: "started" in project.events(), "run", "--serial", cwd=project.root, env=project.env())
    assert done.returncode == 2, done.stdout + done.stderr
    assert "second ran" not in project.events()


# ---------------------------------------------------------------------------------------------
# A project that puts its own executor.run_test in place gets every test through it, with the
# test's metadata, and its outcome objects read as the core reads any outcome.

OWN_RUN_TEST = '''\
import json
import os

import quorvel._bridge.executor as executor


class O:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class NoText(Exception):
    def __str__(self):
        raise ValueError("no text")


class Unreadable:
    @property
    def status(self):
        raise NoText()


ERR = dict(message="odd", file="f.py", lineno=3, source_line="x = 1", frames=[])
FRAME = dict(file="f.py", lineno=1, name="f", line="f()")
OUTCOMES = {
    "test_wrong_case": O(status="Passed", no_message_lines=[]),
    "test_unknown_word": O(status="weird", **ERR),
    "test_none_line": O(status="failed", message="m", file="f.py", lineno=None, source_line="", left="1",
                        right="2", op="==", frames=[], field_diffs=[]),
    "test_locals_str": O(status="error", **{**ERR, "frames": [O(**FRAME, locals="ab")]}),
    "test_str_fails": Unreadable(),
    "test_lines_str": O(status="passed", no_message_lines="3"),
    "test_failed": O(status="failed", message="differs", file="f.py", lineno=2, source_line="assert a == b",
                     left="1", right="2", op="==", frames=[O(**FRAME, locals=[("a", "1")])],
                     field_diffs=[("x", "1", "2")]),
    "test_skipped": O(status="skipped", message="not today"),
    "test_xpassed": O(status="xpassed", strict=True),
    "test_passed": O(status="passed", no_message_lines=()),
}


def run_test(meta, session, limit, keep_tmp, *, debug):
    with open(os.environ["SEEN_FILE"], "a") as f:
        f.write(json.dumps([type(meta).__name__, meta.module_path, meta.fn_name, meta.node_id,
                            meta.kind.param_id, sorted(meta.markers), limit, keep_tmp,
                            type(debug).__name__, debug.mode, debug.show_locals, debug.show_internals]) + "\\n")
    return OUTCOMES[meta.fn_name]


executor.run_test = run_test
'''

HAND_MADE = {
    # name: (status in the JSON report, its message; "{}" stands for the node id)
    "test_wrong_case": ("failed", "{} — AttributeError: 'O' object has no attribute 'message'"),
    "test_unknown_word": ("failed", "odd"),
    "test_none_line": ("failed", "{} — TypeError: 'NoneType' object cannot be interpreted as an integer"),
    "test_locals_str": ("failed", "{} — TypeError: frame attribute 'locals' must be a sequence, not str"),
    "test_str_fails": ("failed", "{} — NoText: <exception str() failed>"),
    "test_lines_str": ("failed", "{} — TypeError: 'str' object cannot be converted to 'Sequence'"),
    "test_failed": ("failed", "differs"),
    "test_skipped": ("skipped", "not today"),
    "test_xpassed": ("failed", None),
    "test_passed": ("passed", None),
}


def test_a_run_test_put_in_place_runs_every_test_and_its_outcomes_are_read_as_any(tmp_path):
    tests = "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_wrong_case():\n    pass\n"
    tests += "".join(f"\n\ndef {name}():\n    pass\n" for name in HAND_MADE if name != "test_wrong_case")
    root = write_project(tmp_path, {"conftest.py": OWN_RUN_TEST, "test_hand.py": tests}, 'markers = ["slow: s"]\n')
    seen = tmp_path / "seen.txt"
    result = subprocess.run([sys.executable, "-m", "quorvel", "run", "--serial", "--timeout", "7",
                             "--keep-tmp=always", "--json", "r.json"], cwd=root, capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, SEEN_FILE=str(seen)))
    assert result.returncode == 1, result.stdout + result.stderr
    path = str(root / "test_hand.py")
    got = {t["name"].split("::")[1]: (t["status"], t.get("message"))
           for t in json.loads((root / "r.json").read_text())["results"]["tests"]}
    assert got == {name: (status, message and message.format(f"{path}::{name}"))
                   for name, (status, message) in HAND_MADE.items()}
    calls = [json.loads(line) for line in seen.read_text().splitlines()]
    assert [c[2] for c in calls] == list(HAND_MADE)
    assert calls[0] == ["TestMeta", path, "test_wrong_case", f"{path}::test_wrong_case", None, ["slow"], 7,
                        "always", "DebugContext", None, False, False]


SWAP_DURING_THE_RUN = '''\
import os

import quorvel._bridge.executor as executor

SEEN = os.environ["SEEN_FILE"]


def test_a_puts_its_own_in_place():
    original = executor.run_test

    def run_test(meta, *args, **kwargs):
        with open(SEEN, "a") as f:
            f.write(meta.fn_name + "\\n")
        if meta.fn_name == "test_c_puts_it_back":
            executor.run_test = original
        return original(meta, *args, **kwargs)

    executor.run_test = run_test


def test_b_runs_through_it():
    pass


def test_c_puts_it_back():
    pass


def test_d_in_the_batch_again():
    pass
'''


def test_run_test_is_looked_up_before_each_test(tmp_path):
    root = write_project(tmp_path, {"test_swap.py": SWAP_DURING_THE_RUN})
    seen = tmp_path / "seen.txt"
    seen.write_text("")
    result = subprocess.run([sys.executable, "-m", "quorvel", "run", "--serial"], cwd=root, capture_output=True,
                            text=True, timeout=120, env=dict(os.environ, SEEN_FILE=str(seen)))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "4 passed" in result.stdout
    assert seen.read_text().split() == ["test_b_runs_through_it", "test_c_puts_it_back"]
