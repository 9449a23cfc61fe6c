"""What a run says about a test, serially and on workers, in the terminal and the report files:
an exception's notes and a group's members, a test whose body never runs, a test that returns a
value, and the difference of two dicts against two dataclass instances."""

import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from run_support import SERIAL_AND_WORKERS, run_on_pty, write_project

MODES = pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)


def run(root, *args):
    """(exit code, standard output and error) of quorvel in ``root``."""
    done = subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=root, capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def run_on_terminal(root, *args):
    """(exit code, screen text) of quorvel in ``root`` with a pseudo-terminal as its standard
    streams: the live reporter draws its bar, so escape sequences are dropped and each redraw
    (carriage return) starts a new line."""
    out, code, _ = run_on_pty(*args, cwd=root)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", out.decode(errors="replace"))
    return code, text.replace("\r\n", "\n").replace("\r", "\n")


def report_messages(root):
    """{test name: (status, message)} from the CTRF report, and {test name: text} of the JUnit
    report's failure or error bodies."""
    ctrf = {t["name"].rsplit("::", 1)[-1]: (t["status"], t.get("message"))
            for t in json.loads((root / "r.json").read_text())["results"]["tests"]}
    junit = {}
    for case in ET.parse(root / "r.xml").iter("testcase"):
        for kind in ("failure", "error"):
            node = case.find(kind)
            if node is not None:
                junit[case.get("name")] = node.text
    return ctrf, junit


NOTES = {
    "tests/test_notes.py": '''
import quorvel as qor


def test_noted():
    try:
        assert 1 == 2
    except AssertionError as e:
        e.add_note("Failing test case: test_noted(x=50)")
        e.add_note("two\\nlines")
        raise


def test_group():
    inner = TypeError("b")
    inner.add_note("while reading item 2")
    raise ExceptionGroup("two failed", [ValueError("a"),
                                        ExceptionGroup("inner", [inner, KeyError("k")])])


@qor.fixture
def broken() -> int:
    e = ValueError("bad")
    e.add_note("set up for the noted fixture")
    raise e


def test_uses_broken(broken: qor.Fixture[int]):
    pass


@qor.fixture
def asserts() -> int:
    yield 1
    assert 1 == 2, "torn down\\nwrong"


def test_uses_asserts(asserts: qor.Fixture[int]):
    pass
''',
}

NOTED = "AssertionError\nFailing test case: test_noted(x=50)\ntwo\nlines"
GROUP = ("ExceptionGroup: two failed (2 sub-exceptions)\n"
         "   ValueError: a\n"
         "   ExceptionGroup: inner (2 sub-exceptions)\n"
         "      TypeError: b\n"
         "      while reading item 2\n"
         "      KeyError: 'k'")
FIXTURE = "fixture 'broken' failed: ValueError: bad\nset up for the noted fixture"
# A fixture's failed assert is named as Python names it, whatever the rewrite raised.
ASSERTS = "fixture 'asserts' teardown failed: AssertionError: torn down\nwrong"


@MODES
def test_notes_and_group_members_end_the_message_in_every_report(tmp_path, mode):
    root = write_project(tmp_path, NOTES)
    code, out = run(root, "run", *mode, "--json", "r.json", "--junit-xml", "r.xml")
    assert code == 1, out
    ctrf, junit = report_messages(root)
    assert ctrf == {"test_noted": ("failed", NOTED), "test_group": ("failed", GROUP),
                    "test_uses_broken": ("failed", FIXTURE), "test_uses_asserts": ("failed", ASSERTS)}
    assert junit == {"test_noted": NOTED, "test_group": GROUP, "test_uses_broken": FIXTURE,
                     "test_uses_asserts": ASSERTS}
    # The terminal shows each line of the message in the failure block's gutter.
    shown = [line.split("\u2502", 1)[-1].split("\u2514", 1)[-1].strip() for line in out.splitlines()]
    for message in (NOTED, GROUP, FIXTURE, ASSERTS):
        for line in message.splitlines():
            assert line.strip() in shown, (line, out)


RETURNS = {
    "tests/test_returns.py": '''
import quorvel as qor


async def test_async_generator():
    assert False, "never runs"
    yield


def test_returns_false():
    return 1 == 2


@qor.fixture
def two() -> int:
    return 2


def test_returns_with_fixture(two: qor.Fixture[int]):
    return {"two": two}


async def test_async_returns():
    return "done"


class TestInClass:
    def test_returns_zero(self):
        return 0


def test_returns_none():
    return None
''',
}


@MODES
def test_a_body_that_never_runs_is_an_error_and_a_returned_value_a_warning(tmp_path, mode):
    root = write_project(tmp_path, RETURNS)
    code, out = run(root, "run", *mode, "--json", "r.json", "--junit-xml", "r.xml", "--warnings")
    assert code == 1, out
    ctrf, _ = report_messages(root)
    returned = "test returned {} (not None): was an `assert` meant?"
    assert ctrf == {
        "test_async_generator": ("failed", "TypeError: the test is an async generator function: "
                                           "its body never runs; a test must not yield"),
        "test_returns_false": ("passed", returned.format("False")),
        "test_returns_with_fixture": ("passed", returned.format("{'two': 2}")),
        "test_async_returns": ("passed", returned.format("'done'")),
        "test_returns_zero": ("passed", returned.format("0")),
        "test_returns_none": ("passed", None),
    }, out
    assert "1 error \u00b7 1 passed \u00b7 4 warnings" in out
    assert returned.format("False") in out


WARNS = {
    "tests/a/test_m.py": "import warnings\n\n\ndef test_x():\n    warnings.warn('careful', UserWarning)\n",
    "tests/b/test_m.py": ("import warnings\n\n\ndef test_x():\n    warnings.warn('up one', UserWarning, stacklevel=2)\n"
                          "\n\nasync def test_async():\n    warnings.warn('up one', UserWarning, stacklevel=2)\n"
                          "\n\ndef test_far():\n    warnings.warn('past the stack', UserWarning, stacklevel=99)\n"),
    # A test class of one module inherits its test from a base class of another.
    "tests/c/bases.py": "import warnings\n\n\nclass Base:\n    def test_inherited(self):\n"
                        "        warnings.warn('up one', UserWarning, stacklevel=2)\n",
    "tests/c/test_sub.py": "from bases import Base\n\n\nclass TestSub(Base):\n    pass\n",
    # Every stacklevel from the caller of the test out past the interpreter's start.
    "tests/d/test_levels.py": "import warnings\n" + "".join(
        f"\n\ndef test_level_{n}():\n    warnings.warn('far up', UserWarning, stacklevel={n})\n" for n in range(2, 16)),
    # Warnings of a fixture's teardown, and of a doctest's example, are the test's.
    "tests/e/test_teardown.py": ("import warnings\n\nimport quorvel as qor\n\n\n@qor.fixture\ndef conn():\n    yield 1\n"
                                 "    warnings.warn('closed late', UserWarning)\n"
                                 "    warnings.warn('old close', DeprecationWarning)\n\n\n"
                                 "def test_uses(conn: qor.Fixture[int]):\n    pass\n\n\n"
                                 "@qor.fixture(lifetime='module')\ndef pool():\n    yield 1\n"
                                 "    warnings.warn('pool closed late', UserWarning)\n\n\n"
                                 "def test_pooled(pool: qor.Fixture[int]):\n    pass\n"),
    "tests/e/helpers.py": ('import warnings\n\n\ndef legacy():\n    """Old.\n\n    >>> legacy()\n    1\n    """\n'
                           "    warnings.warn('legacy is going', DeprecationWarning, stacklevel=2)\n    return 1\n"),
}


@MODES
def test_the_warnings_list_names_each_test_by_node_id_at_its_own_place(tmp_path, mode):
    root = write_project(tmp_path, WARNS, "[tool.quorvel.doctest]\n")
    code, out = run(root, "run", *mode, "--warnings", "--color", "never")
    assert code == 0, out
    entries = dict(re.findall(r"\u250c\u2500 (\S+)\n\s+\u2502  (.*)", out))
    # Recorded, never printed as Python prints a warning.
    assert not re.search(r"^\S+:\d+: \w+Warning", out, re.M), out
    levels = {f"{root}/tests/d/test_levels.py::test_level_{n}": f"UserWarning: far up (tests/d/test_levels.py:{4 + 4 * (n - 2)})"
              for n in range(2, 16)}
    assert entries == {
        **levels,
        f"{root}/tests/e/test_teardown.py::test_uses": "UserWarning: closed late (tests/e/test_teardown.py:9) and 1 more warning",
        # A shared fixture's teardown at the end of its lifetime: a warning of the run.
        "fixture.teardown": "UserWarning: pool closed late (tests/e/test_teardown.py:20)",
        # The example's line in the docstring: the warning points one level up from legacy().
        f"{root}/tests/e/helpers.py::<doctest>helpers.legacy": "DeprecationWarning: legacy is going (tests/e/helpers.py:7)",
        f"{root}/tests/a/test_m.py::test_x": "UserWarning: careful (tests/a/test_m.py:5)",
        # Issued for the caller of the test: that is quorvel's code or the event loop, so the entry
        # points at the test.
        f"{root}/tests/b/test_m.py::test_x": "UserWarning: up one (tests/b/test_m.py:4)",
        f"{root}/tests/b/test_m.py::test_async": "UserWarning: up one (tests/b/test_m.py:8)",
        f"{root}/tests/b/test_m.py::test_far": "UserWarning: past the stack (tests/b/test_m.py:12)",
        f"{root}/tests/c/test_sub.py::TestSub::test_inherited": "UserWarning: up one (tests/c/bases.py:5)",
    }, out


# Module fixtures, sync and async, whose teardown warns at every level up from the fixture.
POOLS = [("", n) for n in (1, 2, 3, 99)] + [("async ", n) for n in (2, 3, 4, 5, 6)]
SHARED_TEARDOWN_LEVELS = {
    "tests/test_pool.py": "import warnings\n\nimport quorvel as qor\n" + "".join(
        f"\n\n@qor.fixture(lifetime='module')\n{kind}def pool_{i}():\n    yield 1\n"
        f"    warnings.warn('closed at {kind}level {n}', UserWarning, stacklevel={n})\n"
        for i, (kind, n) in enumerate(POOLS))
    + "\n\ndef test_pooled(" + ", ".join(f"pool_{i}: qor.Fixture[int]" for i in range(len(POOLS)))
    + "):\n    pass\n",
}


@MODES
def test_a_shared_fixture_teardown_warning_past_the_fixture_points_at_the_fixture(tmp_path, mode):
    # Its teardown runs from quorvel's own code (through the event loop, for an async one) at the
    # scope end: a stacklevel past the fixture lands there, or further out at what started the
    # run, never in the project. Level 1 is the warning's own line, two below its fixture's def.
    root = write_project(tmp_path, SHARED_TEARDOWN_LEVELS)
    code, out = run(root, "run", *mode, "--warnings", "--color", "never")
    assert code == 0, out
    places = re.findall(r"\u250c\u2500 fixture\.teardown\n\s+\u2502  UserWarning: (.*)", out)
    assert sorted(places) == sorted(f"closed at {kind}level {n} (tests/test_pool.py:{7 + 6 * i + 2 * (n == 1)})"
                                    for i, (kind, n) in enumerate(POOLS)), out


DIFFS = {
    "tests/test_diffs.py": '''
from dataclasses import dataclass


class Settings(dict):
    pass


@dataclass
class Point:
    x: int
    y: int


def test_dict():
    assert {"a": 1, "b": 2} == {"a": 1, "b": 3}


def test_dict_subclass():
    assert Settings(a=1, b=2) == Settings(a=1, b=3)


def test_dict_order():
    assert {"c": 3, "a": 1, "b": 2} == {"a": 1, "b": 5, "c": 3}


def test_set_of_pairs():
    assert {"a:1", "b:2"} == {"a:1"}


def test_dataclass():
    assert Point(1, 2) == Point(1, 3)
''',
}


def failure_blocks(out):
    """{test name: the lines of its failure block, gutter taken off}."""
    blocks, name = {}, None
    for line in out.splitlines():
        if line.startswith("FAILED"):
            name = line.rsplit("::", 1)[-1]
            blocks[name] = []
        elif name is not None and line.startswith("      "):
            blocks[name].append(line[6:].lstrip("\u250c\u2502\u2514").rstrip())
        else:
            name = None
    return blocks


@MODES
def test_field_diffs_only_for_values_with_named_fields(tmp_path, mode):
    root = write_project(tmp_path, DIFFS)
    code, out = run(root, "run", *mode)
    assert code == 1, out
    blocks = failure_blocks(out)
    key_diff = ["    {", "      'a': 1,", "  -   'b': 2,", "  +   'b': 3,", "    }"]
    # Entries equal but for the order the dicts were built in line up: only 'b' differs.
    diffs = {"test_dict": key_diff, "test_dict_subclass": key_diff,
             "test_dict_order": ["    {", "      'a': 1,", "  -   'b': 2,", "  +   'b': 5,", "      'c': 3,", "    }"]}
    for name, key_diff in diffs.items():
        block = blocks[name]
        assert not [line for line in block if "field diffs" in line], out
        start = block.index(key_diff[0])
        assert block[start:start + len(key_diff)] == key_diff, out
    # A set of texts that hold a colon is no dict: its lines keep their order.
    assert "  -   'b:2'," in blocks["test_set_of_pairs"], out
    block = blocks["test_dataclass"]
    start = block.index("  field diffs (Point):")
    assert block[start + 1] == "    y  2 != 3", out


ONE_LINE = {
    "tests/test_a.py": '''
import time

import quorvel as qor


def test_a():
    assert 1 == 2, "boom"


@qor.mark.parametrize("x", [1, 2])
def test_p(x):
    assert x == 1, "bad x"


@qor.mark.timeout(0.2)
def test_slow():
    time.sleep(5)


def test_ok():
    pass
''',
}

@MODES
@pytest.mark.parametrize("verbosity", [[], ["-v"]], ids=["normal", "verbose"])
def test_line_style_in_a_terminal_shows_each_failure_under_its_test_line(tmp_path, mode, verbosity):
    root = write_project(tmp_path, ONE_LINE)
    path = root / "tests" / "test_a.py"
    forms = {
        "FAIL   test_a ": f"FAILED  {path}::test_a   :8   AssertionError: boom",
        "FAIL   test_p[ 2 ]": f"FAILED  {path}::test_p[2]   :13   AssertionError: bad x",
        "TIME   test_slow ": f"TIMEOUT {path}::test_slow   :0   test exceeded its time limit of 0.2s",
    }
    code, screen = run_on_terminal(root, "run", *mode, *verbosity, "--tb=line", "--color=never", "tests")
    assert code == 1, screen
    # The printed lines, without the bar's redraws.
    lines = [line.strip() for line in screen.splitlines() if line.strip() and not re.match(r"\s*\d+/\d+ ", line)]
    for test_line, form in forms.items():
        at = next(i for i, line in enumerate(lines) if line.startswith(test_line))
        # Once, under the test's own line; a worker's line may stand between them.
        assert lines.count(form) == 1, screen
        assert lines.index(form) - at in (1, 2), screen
    assert "\u2514" not in screen, screen  # nothing of the detailed block

    code, screen = run_on_terminal(root, "run", *mode, *verbosity, "--tb=no", "--color=never", "tests")
    assert code == 1, screen
    assert not [line for line in screen.splitlines() if line.startswith(("FAILED", "TIMEOUT"))], screen


# A project's own exception may carry an attribute named like the one the wrapper of a fixture's
# error has; it is still the error to show, where it was raised, and an expected one under xfail.
CAUSE = {
    "tests/test_cause.py": '''
import quorvel as qor


class Tagged(Exception):
    def __init__(self, cause):
        super().__init__("the test's own error")
        self.cause = cause


def test_text_cause():
    raise Tagged("a text")


def test_error_cause():
    raise Tagged(ValueError("inner"))


@qor.mark.xfail(reason="known")
def test_xfail_cause():
    raise Tagged("a text")
''',
}


@MODES
def test_an_exception_with_a_cause_attribute_is_the_tests_own_error(tmp_path, mode):
    root = write_project(tmp_path, CAUSE)
    code, out = run(root, "run", *mode, "--json", "r.json", "--junit-xml", "r.xml")
    assert code == 1, out
    ctrf, _ = report_messages(root)
    own = "Tagged: the test's own error"
    assert ctrf == {"test_text_cause": ("failed", own), "test_error_cause": ("failed", own),
                    "test_xfail_cause": ("skipped", "known")}
    assert "xfailed" in out.splitlines()[-2], out
    # Each block points at the test's raise, not at its `def` line.
    assert sorted(re.findall(r"\u250c (tests/test_cause\.py:\d+)", out)) == ["tests/test_cause.py:12",
                                                                              "tests/test_cause.py:16"], out
