"""What a run's targets and `--lf` select at their edges: case ids that name no case, targets
that overlap, and recorded failures that are gone or outside the run's paths."""

import json
import os
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from run_support import quorvel, write_project

MODES = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")]


def outcome(root: Path, *args):
    """The run, and {node id relative to `root`: [statuses]} of its CTRF report."""
    path = root / "report.json"
    path.unlink(missing_ok=True)
    run = quorvel("run", "--tb=no", "--json", str(path), *args, cwd=root)
    statuses: dict[str, list[str]] = {}
    if path.exists():
        for test in json.loads(path.read_text())["results"]["tests"]:
            statuses.setdefault(test["name"].removeprefix(f"{root}/"), []).append(test["status"])
    return run, statuses


# ---- node ids with a case id ----

CASES = """\
import quorvel as qor


@qor.mark.parametrize("n", [1, 2])
def test_p(n):
    assert n, "n"


@qor.mark.parametrize("text", ["a b", "c:d"], ids=["a b", "c:d"])
def test_s(text):
    assert text, "text"


def test_plain():
    assert True, "plain"
"""
OTHER = "def test_other():\n    assert True, 'other'\n"


def refusal(*targets: str) -> str:
    lines = "".join(f"  {t}\n" for t in targets)
    return (f"error: no such test\n{lines}\nA node ID that matches no test is a usage error, not an empty run.\n"
            "Nothing ran. See docs/user/reference/exit-codes.md.\n")


@pytest.fixture
def cases(tmp_path):
    return write_project(tmp_path, {"tests/test_a.py": CASES, "tests/test_b.py": OTHER})


@pytest.mark.parametrize("missing", [
    "tests/test_a.py::test_p[3]",  # no such case
    "tests/test_a.py::test_plain[1]",  # not parametrised
    "tests/test_a.py::test_nope[1]",  # no such test
    "tests/test_a.py::test_s[a c]",  # pasted with a space
    "tests/test_a.py::test_s[c:x]",  # pasted with a colon
])
@pytest.mark.parametrize("beside", [[], ["tests/test_a.py::test_p[1]", "tests/test_b.py"]], ids=["alone", "beside"])
def test_a_case_id_that_names_no_test_is_refused(cases, missing, beside):
    run = quorvel("run", *beside, missing, cwd=cases)
    assert (run.returncode, run.stdout, run.stderr) == (4, "", refusal(missing))


@pytest.mark.parametrize("mode", MODES)
def test_case_ids_select_their_cases_beside_a_path(cases, mode):
    run, statuses = outcome(cases, *mode, "tests/test_b.py", "tests/test_a.py::test_s[a b]",
                            "tests/test_a.py::test_s[c:d]", "tests/test_a.py::test_p[2]")
    assert run.returncode == 0, run.stdout + run.stderr
    # The path's file runs whole; of the other file, exactly the cases named.
    assert statuses == {"tests/test_b.py::test_other": ["passed"], "tests/test_a.py::test_s[a b]": ["passed"],
                        "tests/test_a.py::test_s[c:d]": ["passed"], "tests/test_a.py::test_p[2]": ["passed"]}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("pattern, selected", [
    ("tests/test_a.py::test_s[c*", ["test_s[c:d]"]),
    ("tests/test_a.py::test_?[?]", ["test_p[1]", "test_p[2]"]),
    ("tests/test_a.py::*[a b]", ["test_s[a b]"]),
    ("tests/*.py::test_s[*:*]", ["test_s[c:d]"]),
    # A brace that the cut before the case id would leave open.
    ("tests/test_a.py::{test_p[2*],test_pl*}", ["test_p[2]", "test_plain"]),
])
def test_a_pattern_over_case_ids_selects_the_cases_it_matches(cases, mode, pattern, selected):
    # The file is read before it is imported, where its tests have no case ids yet.
    run, statuses = outcome(cases, *mode, pattern)
    assert run.returncode == 0 and "warning" not in run.stderr, run.stdout + run.stderr
    assert statuses == {f"tests/test_a.py::{name}": ["passed"] for name in selected}


@pytest.mark.parametrize("mode", MODES)
def test_a_pattern_in_one_file_leaves_a_path_beside_it_whole(cases, mode):
    run, statuses = outcome(cases, *mode, "tests/test_b.py", "tests/test_a.py::test_s*")
    assert run.returncode == 0, run.stdout + run.stderr
    assert statuses == {"tests/test_b.py::test_other": ["passed"], "tests/test_a.py::test_s[a b]": ["passed"],
                        "tests/test_a.py::test_s[c:d]": ["passed"]}


@pytest.mark.parametrize("mode", MODES)
def test_node_ids_in_a_file_whose_name_holds_brackets_are_node_ids(tmp_path, mode):
    # Brackets always match themselves: in a file name they make no pattern, whose whole-id match
    # missed a test's cases and a class's methods, and whose misses were an empty green run.
    root = write_project(tmp_path, {"tests/test_[a].py": CASES + "\n\nclass TestC:\n    def test_m(self):\n"
                                                                 "        assert True, 'm'\n"})
    file = "tests/test_[a].py"
    for targets, selected in [([f"{file}::test_p"], ["test_p[1]", "test_p[2]"]),
                              ([f"{file}::TestC"], ["TestC::test_m"]),
                              ([f"{file}::test_s[a b]", f"{file}::test_plain"], ["test_s[a b]", "test_plain"]),
                              ([f"{file}::test_s*"], ["test_s[a b]", "test_s[c:d]"])]:
        run, statuses = outcome(root, *mode, *targets)
        assert run.returncode == 0, run.stdout + run.stderr
        assert statuses == {f"{file}::{name}": ["passed"] for name in selected}, targets
    for missing in [f"{file}::test_nope", f"{file}::test_p[3]"]:
        run = quorvel("run", *mode, missing, cwd=root)
        assert (run.returncode, run.stderr) == (4, refusal(missing)), run.stdout


# ---- targets side by side: each selects what it would alone, the run takes the union ----

def logged(name, passes):
    return (f"def test_{name}():\n    with open(os.environ['RAN'], 'a') as f:\n        f.write('{name}\\n')\n"
            f"    assert {passes}, '{name}'\n\n\n")


TARGET_FILES = {
    "tests/test_ok.py": "import os\n\n\n" + logged("ok", True) + logged("c0", True),
    "tests/test_bad.py": "import os\n\n\n" + logged("d", True) + logged("c1", False),
}
OK, C0, D, C1 = ("tests/test_ok.py::test_ok", "tests/test_ok.py::test_c0", "tests/test_bad.py::test_d",
                 "tests/test_bad.py::test_c1")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("targets, selected", [
    # A pattern beside a path: the path's tests and the pattern's, in every file it matches.
    (["tests/test_ok.py", "tests/*.py::test_c*"], [OK, C0, C1]),
    (["tests/test_ok.py", "tests/test_b?d.py::test_c1"], [OK, C0, C1]),
    (["tests/test_ok.py", "tests/*::test_c1"], [OK, C0, C1]),
    (["tests/test_ok.py::test_ok", "tests/*.py::test_c*"], [OK, C0, C1]),
    # A node id does not narrow a file that a path beside it holds whole.
    (["tests", "tests/test_bad.py::test_d"], [D, C1, OK, C0]),
    (["tests/test_bad.py::test_d", "tests/test_bad.py"], [D, C1]),
    # Each test once, in the order of the first target that names it.
    (["tests/test_bad.py::test_c1", "tests/test_bad.py::test_d", "tests/*.py::test_c*"], [C1, D, C0]),
])
def test_targets_side_by_side_select_the_union_of_what_each_selects(tmp_path, monkeypatch, mode, targets, selected):
    root = write_project(tmp_path, TARGET_FILES)
    monkeypatch.setenv("RAN", str(tmp_path / "ran.txt"))
    run, statuses = outcome(root, *mode, *targets)
    expected = {name: ["failed" if name == C1 else "passed"] for name in selected}
    assert (run.returncode, statuses) == (1, expected), run.stdout + run.stderr
    ran = (tmp_path / "ran.txt").read_text().split()
    assert sorted(ran) == sorted(name.rpartition("_")[2] for name in selected)
    # Within a file the tests run in the order of their first targets.
    for file in ("tests/test_ok.py", "tests/test_bad.py"):
        short = [name.rpartition("_")[2] for name in selected if name.startswith(file)]
        assert [name for name in ran if name in short] == short, (file, ran)


# ---- overlapping targets ----

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("targets, table", [
    (["tests", "tests/sub"], ""),
    (["tests/sub", "tests"], ""),
    (["tests", "tests/sub/test_deep.py"], ""),
    (["tests/sub/test_deep.py", "./tests/sub/../sub"], ""),
    ([], 'testpaths = ["tests", "tests/sub"]\n'),
])
def test_overlapping_targets_collect_each_file_once(tmp_path, mode, targets, table):
    root = write_project(tmp_path, {"tests/test_top.py": OTHER,
                                    "tests/sub/test_deep.py": "def test_deep():\n    assert False, 'deep'\n"}, table)
    junit = root / "junit.xml"
    run, statuses = outcome(root, *mode, "--junit-xml", str(junit), *targets)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "1 failed" in run.stdout and "2 failed" not in run.stdout, run.stdout
    expected = {"tests/sub/test_deep.py::test_deep": ["failed"]}
    if "tests" in targets or not targets:
        expected["tests/test_top.py::test_other"] = ["passed"]
    assert statuses == expected
    names = [case.get("name") for case in ET.parse(junit).iter("testcase")]
    assert sorted(names) == sorted(set(names)) and len(names) == len(expected), names


# ---- --lf when the recorded failures are not among the selected tests ----

LF_FILES = {
    "tests/unit/test_u.py": "def test_u():\n    assert True, 'u'\n",
    "tests/integration/test_i.py": "def test_i():\n    assert False, 'i'\n",
    "tests/integration/test_c.py": ("import quorvel as qor\n\n\n@qor.mark.parametrize('n', [1, 2, 3])\n"
                                    "def test_n(n):\n    assert n < 3, 'small'\n"),
}
# Older than the run's second: the module cache serves such a file's stored tests.
SETTLED = time.time() - 100


def settle(root: Path):
    for path in root.rglob("*.py"):
        os.utime(path, (SETTLED, SETTLED))


FAILED_I, FAILED_N3 = "tests/integration/test_i.py::test_i", "tests/integration/test_c.py::test_n[3]"


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("change, args, ran, gone", [
    # The failures are still there: only they run.
    pytest.param({}, [], {FAILED_I: "failed", FAILED_N3: "failed"}, set(), id="failures there"),
    # The failed case is still made, as its file's import tells: only it runs.
    pytest.param({"tests/integration/test_i.py": None}, [], {FAILED_N3: "failed"}, {FAILED_I},
                 id="failed case there"),
    # Renamed, still failing: the recorded failure is of a test that no longer exists.
    pytest.param({"tests/integration/test_i.py": "def test_i2():\n    assert False, 'i'\n",
                  "tests/integration/test_c.py": None},
                 [], {"tests/unit/test_u.py::test_u": "passed", "tests/integration/test_i.py::test_i2": "failed"},
                 {FAILED_I, FAILED_N3}, id="failing test renamed"),
    # The failed case is made no more: only the import can tell, and then everything runs.
    pytest.param({"tests/integration/test_i.py": None,
                  "tests/integration/test_c.py": LF_FILES["tests/integration/test_c.py"].replace("3]", "4]")},
                 [], {"tests/unit/test_u.py::test_u": "passed", "tests/integration/test_c.py::test_n[1]": "passed",
                      "tests/integration/test_c.py::test_n[2]": "passed", "tests/integration/test_c.py::test_n[4]":
                      "failed"}, {FAILED_I, FAILED_N3}, id="failed case gone"),
    # The failures are outside the paths of this run: its own tests run, the failures stay recorded.
    pytest.param({}, ["tests/unit"], {"tests/unit/test_u.py::test_u": "passed"}, set(), id="failures elsewhere"),
    pytest.param({}, ["-E", "name(test_u)"], {"tests/unit/test_u.py::test_u": "passed"}, set(),
                 id="failures not selected"),
])
def test_last_failed_with_no_failure_among_the_selected_tests_runs_them_all(tmp_path, mode, change, args, ran, gone):
    root = write_project(tmp_path, LF_FILES)
    settle(root)
    run, _ = outcome(root, *mode)
    assert run.returncode == 1, run.stdout + run.stderr
    for name, text in change.items():
        if text is None:
            (root / name).unlink()
        else:
            (root / name).write_text(text)
    settle(root)
    run, statuses = outcome(root, *mode, "--lf", *args)
    expected_code = 1 if "failed" in ran.values() else 0
    assert (run.returncode, statuses) == (expected_code, {k: [v] for k, v in ran.items()}), run.stdout + run.stderr
    # An entry goes once its file is collected and its test is not in it; the others stay.
    recorded = json.loads((root / ".quorvel_cache" / "timings.json").read_text())["timings"]
    recorded = {k.removeprefix(f"{root}/") for k in recorded}
    assert not (gone & recorded) and (({FAILED_I, FAILED_N3} - gone) <= recorded), recorded


def not_a_test_file(*files, patterns='"test_*.py", "*_test.py"'):
    listed = "".join(f"  {f}\n" for f in files)
    return (f"error: not a test file\n{listed}\nA file named on the command line is a test file only when it is a "
            f"regular file whose name\nmatches a pattern of `python_files`: {patterns}.\n"
            "Nothing ran. See docs/user/reference/exit-codes.md.\n")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("args", "refused"), [
    (["tests/checks.py"], ["tests/checks.py"]),
    (["tests/checks.py::test_fails"], ["tests/checks.py"]),
    (["tests/test_b.py", "tests/checks.py", "README.md"], ["tests/checks.py", "README.md"]),
    (["tests/test_pipe.py"], ["tests/test_pipe.py"]),
], ids=["file", "node-id", "beside-others", "pipe"])
def test_a_named_file_no_pattern_takes_is_refused(cases, mode, args, refused):
    (cases / "tests" / "checks.py").write_text("def test_fails():\n    assert False, 'runs only as a test'\n")
    (cases / "README.md").write_text("# cases\n")
    os.mkfifo(cases / "tests" / "test_pipe.py")
    run = quorvel("run", *mode, *args, cwd=cases)
    assert (run.returncode, run.stdout, run.stderr) == (4, "", not_a_test_file(*refused))


def test_a_named_file_is_a_test_file_by_the_configured_patterns(tmp_path):
    root = write_project(tmp_path, {"tests/checks.py": "def test_fails():\n    assert False, 'runs'\n",
                                    "tests/test_a.py": OTHER}, 'python_files = ["check*.py"]\n')
    assert quorvel("run", "tests/checks.py", cwd=root).returncode == 1
    refused = quorvel("run", "tests/test_a.py", cwd=root)
    assert (refused.returncode, refused.stderr) == (4, not_a_test_file("tests/test_a.py", patterns='"check*.py"'))
    queried = quorvel("query", "tests", "tests/test_a.py", cwd=root)
    assert (queried.returncode, queried.stderr) == (4, refused.stderr)
    # With doctests on, any Python file is collected for its doctests.
    (root / "tests" / "helpers.py").write_text('def one():\n    """\n    >>> one()\n    1\n    """\n    return 1\n')
    doctests = quorvel("run", "--doctest-modules", "tests/helpers.py", cwd=root)
    assert doctests.returncode == 0, doctests.stdout + doctests.stderr
    assert "1 passed" in doctests.stdout


# ---- a project without a configuration file ----

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("target", ["tests", "tests/test_a.py", "./tests"])
def test_a_relative_target_in_a_project_without_a_configuration_file_runs(tmp_path, mode, target):
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_a.py").write_text("def test_a():\n    pass\n")
    run, statuses = outcome(tmp_path, *mode, target)
    assert (run.returncode, statuses) == (0, {"tests/test_a.py::test_a": ["passed"]}), run.stdout + run.stderr
