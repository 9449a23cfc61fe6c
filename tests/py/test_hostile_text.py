"""Odd text and odd test code end to end: lone surrogates, characters XML cannot hold, parameter
ids that are not valid UTF-8, fixtures asking for unannotated parameters, inherited test methods,
and what the host keeps between tests."""

import json
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from run_support import SERIAL_AND_WORKERS, write_project

# So few tests that `auto` would stay serial: `-n 2` must really start workers.
PARALLEL_TABLE = "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n"


def quorvel(root: Path, *args):
    return subprocess.run([sys.executable, "-m", "quorvel", "run", *args], cwd=root, capture_output=True,
                          text=True, errors="replace", timeout=120)


def report(root: Path, *args):
    """The run and its CTRF tests by node id relative to `root`: {id: (status, message)}."""
    path = root / "report.json"
    path.unlink(missing_ok=True)
    run = quorvel(root, "--json", str(path), *args)
    assert path.exists(), run.stdout + run.stderr
    tests = json.loads(path.read_text())["results"]["tests"]
    prefix = f"{root}/"
    return run, {t["name"].removeprefix(prefix): (t["status"], t.get("message", "")) for t in tests}


# ---------------------------------------------------------------------------------------------
# Lone surrogates (what os.fsdecode makes of a non-UTF-8 file name) in the texts a test hands back.

SURROGATE_TESTS = """\
import os
import warnings

import quorvel as qor

NAME = os.fsdecode(b"caf\\xe9.txt")


def test_warns():
    warnings.warn(f"cannot open {NAME}")


@qor.mark.skip(reason=f"no {NAME} here")
def test_skipped():
    pass


def test_raises():
    raise FileNotFoundError(f"missing {NAME}")


@qor.mark.xfail(reason=f"known: {NAME}")
def test_xfails():
    raise OSError(NAME)


def test_passes():
    pass
"""


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_lone_surrogates_in_messages_read_as_replacement_characters(tmp_path, mode):
    root = write_project(tmp_path, {"test_names.py": SURROGATE_TESTS}, PARALLEL_TABLE)
    run, tests = report(root, *mode)
    assert "UnicodeEncodeError" not in run.stdout + run.stderr
    statuses = {k.split("::")[1]: v[0] for k, v in tests.items()}
    assert statuses == {"test_warns": "passed", "test_skipped": "skipped", "test_raises": "failed",
                        "test_xfails": "skipped", "test_passes": "passed"}, run.stdout + run.stderr
    messages = {k.split("::")[1]: v[1] for k, v in tests.items()}
    assert "cannot open caf\ufffd.txt" in messages["test_warns"]
    assert messages["test_skipped"] == "no caf\ufffd.txt here"
    assert "missing caf\ufffd.txt" in messages["test_raises"]
    assert run.returncode == 1


# ---------------------------------------------------------------------------------------------
# Nothing the host hands the executor is kept from one test for the next.

EXECUTOR_TESTS = """\
import os
import sys
import types

EVENTS = os.environ["EVENTS_FILE"]


def test_a_shows_internals_to_later_tests():
    # A test that reaches the debug context it runs under (a debugging helper might) changes
    # only its own.
    frame = sys._getframe()
    while frame is not None and not hasattr(frame.f_locals.get("debug"), "show_locals"):
        frame = frame.f_back
    frame.f_locals["debug"].show_internals = True


def test_b_fails():
    assert 1 == 0, "differs"


def test_c_swaps_the_executor():
    # A module put in place of the executor is what runs the next test.
    real = sys.modules["quorvel._bridge.executor"]
    swapped = types.ModuleType(real.__name__)

    def run_test(meta, *args, **kwargs):
        with open(EVENTS, "a") as f:
            f.write(meta.node_id.split("::")[1] + "\\n")
        sys.modules[real.__name__] = real
        return real.run_test(meta, *args, **kwargs)

    swapped.run_test = run_test
    sys.modules[real.__name__] = swapped


def test_d_after_the_swap():
    pass
"""


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_executor_and_debug_context_are_fresh_for_every_test(tmp_path, mode):
    root = write_project(tmp_path, {"test_exec.py": EXECUTOR_TESTS}, PARALLEL_TABLE)
    events = tmp_path / "events.txt"
    events.write_text("")
    path = root / "report.json"
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", *mode, "--json", str(path)], cwd=root,
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, EVENTS_FILE=str(events)))
    statuses = {t["name"].split("::")[1]: t["status"] for t in json.loads(path.read_text())["results"]["tests"]}
    assert statuses == {"test_a_shows_internals_to_later_tests": "passed", "test_b_fails": "failed",
                        "test_c_swaps_the_executor": "passed", "test_d_after_the_swap": "passed"}, run.stdout
    # The runner's own frames were not asked for: the failure shows none.
    assert "differs" in run.stdout and "_bridge/executor.py" not in run.stdout, run.stdout
    assert events.read_text().split() == ["test_d_after_the_swap"]


# ---------------------------------------------------------------------------------------------
# The JUnit file parses whatever the messages and names hold.

XML_TESTS = """\
import os

import quorvel as qor


def test_noncharacters():
    raise ValueError("end\\ufffe of \\uffff text")


def test_controls():
    raise ValueError("bell\\x07 vt\\x0b esc\\x1b del\\x7f ok")


def test_lone_surrogate():
    raise ValueError(os.fsdecode(b"caf\\xe9") + "\\nsecond line\\x0c")


@qor.mark.skip(reason="sk\\uffffip")
def test_skip():
    pass


@qor.mark.parametrize("v", [1], ids=["x\\ufffey"])
def test_param(v):
    assert v == 2, "v"
"""


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_junit_report_always_parses(tmp_path, mode):
    root = write_project(tmp_path, {"test_xml.py": XML_TESTS}, PARALLEL_TABLE)
    path = root / "junit.xml"
    run = quorvel(root, "--junit-xml", str(path), *mode)
    assert run.returncode == 1, run.stdout + run.stderr
    suite = ET.parse(path).getroot().find("testsuite")
    cases = {case.get("name"): case for case in suite.iter("testcase")}
    assert sorted(cases) == ["test_controls", "test_lone_surrogate", "test_noncharacters", "test_param[x\ufffdy]",
                             "test_skip"]

    def message(name):
        (child,) = list(cases[name])
        return child.get("message"), child.text

    assert "end\ufffd of \ufffd text" in message("test_noncharacters")[0]
    assert "bell\ufffd vt\ufffd esc\ufffd del\x7f ok" in message("test_controls")[0]
    first, whole = message("test_lone_surrogate")
    assert "caf\ufffd" in first and "second line\ufffd" in whole
    assert message("test_skip")[0] == "sk\ufffdip"


# ---------------------------------------------------------------------------------------------
# Parameter ids that are not valid UTF-8 (ids made from os.listdir over such names).

PARAM_ID_TESTS = """\
import os

import quorvel as qor

NAMES = [os.fsdecode(b"caf\\xe9"), "plain"]


@qor.mark.parametrize("name", NAMES, ids=NAMES)
def test_file(name):
    assert name in NAMES, "known"
"""


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_parameter_id_with_a_lone_surrogate_is_escaped_and_runs(tmp_path, mode):
    root = write_project(tmp_path, {"test_ids.py": PARAM_ID_TESTS}, PARALLEL_TABLE)
    run, tests = report(root, *mode)
    assert run.returncode == 0, run.stdout + run.stderr
    assert {k: v[0] for k, v in tests.items()} == {"test_ids.py::test_file[caf\\udce9]": "passed",
                                                   "test_ids.py::test_file[plain]": "passed"}


# ---------------------------------------------------------------------------------------------
# A fixture parameter without a qor.Fixture annotation.

FIXTURE_PARAM_FILES = {
    "conftest.py": """\
import quorvel as qor


@qor.fixture
def base_dir() -> str:
    return "/tmp"


@qor.fixture
def tmp_file(base_dir) -> str:
    return base_dir + "/x"
""",
    "test_fix.py": """\
import quorvel as qor


def test_uses_it(tmp_file: qor.Fixture[str]):
    pass


def test_other():
    pass
""",
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_an_unannotated_fixture_parameter_is_named_clearly(tmp_path, mode):
    root = write_project(tmp_path, FIXTURE_PARAM_FILES, PARALLEL_TABLE)
    run, tests = report(root, *mode)
    assert run.returncode == 1, run.stdout + run.stderr
    status, message = tests["test_fix.py::test_uses_it"]
    assert status == "failed"
    assert ("fixture 'tmp_file': parameter 'base_dir' is not annotated qor.Fixture[...]" in message
            and "missing 1 required positional argument" not in message), message
    assert tests["test_fix.py::test_other"][0] == "passed"


# ---------------------------------------------------------------------------------------------
# Test methods a test class inherits from another test class.

INHERITANCE_FILES = {
    "base_cases.py": """\
class MappingCases:
    def make(self):
        return {}

    def test_empty(self):
        assert len(self.make()) == 0, "empty"
""",
    "test_dict.py": """\
class TestDict:
    def make(self):
        return {}

    def test_get(self):
        assert self.make().get("x") is None, "missing key"

    def test_kind(self):
        assert type(self.make()) is dict, "plain dict"


class TestCustomMapping(TestDict):
    def make(self):
        class Custom(dict):
            pass
        return Custom()

    def test_kind(self):
        assert isinstance(self.make(), dict), "a dict"

    def test_own(self):
        pass
""",
    # Every test of this module is inherited: there is no test definition to see without importing it.
    "test_only_inherited.py": """\
from base_cases import MappingCases


class TestInheritedOnly(MappingCases):
    pass
""",
}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_inherited_test_methods_are_collected_and_run(tmp_path, mode):
    root = write_project(tmp_path, INHERITANCE_FILES, PARALLEL_TABLE)
    run, tests = report(root, *mode)
    assert run.returncode == 0, run.stdout + run.stderr
    assert sorted(tests) == [
        "test_dict.py::TestCustomMapping::test_get",
        "test_dict.py::TestCustomMapping::test_kind",
        "test_dict.py::TestCustomMapping::test_own",
        "test_dict.py::TestDict::test_get",
        "test_dict.py::TestDict::test_kind",
        "test_only_inherited.py::TestInheritedOnly::test_empty",
    ]
    assert {v[0] for v in tests.values()} == {"passed"}
    # Selected by node id before any import.
    for node in ("test_only_inherited.py::TestInheritedOnly::test_empty", "test_dict.py::TestCustomMapping::test_get"):
        run, tests = report(root, node, *mode)
        assert list(tests) == [node], run.stdout + run.stderr


def test_inherited_tests_follow_their_base_class_through_the_module_cache(tmp_path):
    root = write_project(tmp_path, INHERITANCE_FILES, PARALLEL_TABLE)
    # The test module is old: the module cache trusts what it collected from it.
    old = time.time() - 100
    os.utime(root / "test_only_inherited.py", (old, old))
    run, tests = report(root, "--serial", "test_only_inherited.py")
    assert list(tests) == ["test_only_inherited.py::TestInheritedOnly::test_empty"], run.stdout + run.stderr
    # The base class gains a test; the module that inherits it has not changed.
    base = root / "base_cases.py"
    base.write_text(base.read_text() + "\n    def test_added(self):\n        pass\n")
    run, tests = report(root, "--serial", "test_only_inherited.py")
    assert sorted(tests) == ["test_only_inherited.py::TestInheritedOnly::test_added",
                             "test_only_inherited.py::TestInheritedOnly::test_empty"], run.stdout + run.stderr
