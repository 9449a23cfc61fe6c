"""Which queries start the Python session, seen through a fixture module that leaves a mark when it is
imported, and what the query says about the suite it imports."""

import json
import subprocess
import sys

import pytest

from run_support import write_project


def query(root, *args, merged=False):
    """Runs `quorvel query`; with `merged`, standard error goes to the same pipe as standard output."""
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.STDOUT} if merged else {"capture_output": True}
    return subprocess.run([sys.executable, "-m", "quorvel", "query", *args], cwd=root, text=True, timeout=60,
                          **streams)


@pytest.fixture
def project(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\n")
    tests = tmp_path / "tests"
    tests.mkdir()
    # The conftest's text proves it leaves quorvel's names alone, so a query that needs no Python
    # need not load it; the fixture module, loaded once the session has started, leaves the mark.
    (tests / "conftest.py").write_text("import quorvel as qor\n\n\n@qor.fixture\ndef db() -> int:\n    return 1\n")
    (tests / "__fixtures__.py").write_text('import pathlib\n\nimport quorvel as qor\n\n'
                                          'pathlib.Path(__file__).with_name("started").write_text("")\n\n\n'
                                          '@qor.fixture\ndef other() -> int:\n    return 1\n')
    (tests / "test_a.py").write_text("def test_x():\n    pass\n")
    return tmp_path


@pytest.mark.parametrize(
    "args, session, error",
    [
        (["tests"], False, ""),
        (["tests", "-E", "mark(slow)"], False, ""),
        (["marks", "-E", "name(~slow)"], False, ""),
        # Which tests use a fixture is only known once Python has collected them.
        (["tests", "-E", "uses(db)"], True, ""),
        (["tests", "-E", "mark(slow) | !uses(db)"], True, ""),
        # An expression is checked before anything is imported.
        (["tests", "-E", "name(~a) & autouse()"], False, "error: predicate 'autouse' is not valid for resource 'tests'\n"),
        (["marks", "-E", "shared(db)"], False, "error: predicate 'shared' is not valid for resource 'marks'\n"),
        (["tests", "-E", "("], False, "error: empty expression\n"),
        (["tests", "-E", ""], False, "error: empty expression\n"),
        (["tests", "-E", "uses(db"], False, "error: parse error: expected RParen, got end of input\n"),
        (["fixtures"], True, ""),
        (["tests", "--tree"], True, "error: --tree is only valid for the 'fixtures' resource\n"),
    ],
)
def test_a_query_starts_the_session_when_its_expression_needs_python(project, args, session, error):
    result = query(project, *args)
    assert (project / "tests" / "started").exists() == session, result.stderr
    assert (result.returncode, result.stderr) == (4 if error else 0, error)


# `run` reports such modules as collection errors; the query lists what it could import and names
# each module it could not.
BROKEN = [("raise ValueError('no')\n", "ValueError: no"), ("import sys\nsys.exit('bye')\n", "SystemExit: bye"),
          ("raise SystemExit(3)\n", "SystemExit: 3"), ("def f(:\n", "SyntaxError: ")]


@pytest.mark.parametrize("broken, error", BROKEN, ids=["raises", "exits-with-text", "exits-with-code", "syntax"])
def test_a_module_that_cannot_be_imported_is_named_in_one_warning(project, broken, error):
    uses_tmp_path = "import quorvel as qor\ndef test_{}(tmp_path: qor.Fixture[object]):\n    pass\n"
    (project / "tests" / "test_b.py").write_text(broken + uses_tmp_path.format("y"))
    (project / "tests" / "test_c.py").write_text(uses_tmp_path.format("z"))
    result = query(project, "tests", "-E", "uses(tmp_path)")
    assert result.returncode == 0
    assert result.stdout == f"{project}/tests/test_c.py::test_z\n"
    warnings = result.stderr.splitlines()
    assert len(warnings) == 1 and warnings[0].startswith(
        f"warning: could not import {project}/tests/test_b.py: {error}"), result.stderr


LATIN_1 = (b"# -*- coding: latin-1 -*-\nimport quorvel as qor\nGREETING = '\xe9t\xe9'\n\n\n"
           b"@qor.mark.slow\ndef test_greeting(tmp_path: qor.Fixture[object]):\n    assert GREETING\n\n\n"
           b"class TestMore:\n    async def test_async(self):\n        pass\n")


def test_a_file_the_static_reading_cannot_read_is_listed_as_run_runs_it(tmp_path):
    root = write_project(tmp_path, {"tests/test_a.py": "def test_a():\n    pass\n"}, 'markers = ["slow: slow"]\n')
    (root / "tests" / "test_latin.py").write_bytes(LATIN_1)
    (root / "tests" / "test_z.py").write_text("def test_z():\n    pass\n")
    latin = f"{root}/tests/test_latin.py"
    listed = query(root, "tests", "--jsonl")
    assert (listed.returncode, listed.stderr) == (0, "")
    entries = [json.loads(line) for line in listed.stdout.splitlines()]
    # In file order, with what the others carry.
    assert [e["name"] for e in entries] == [f"{root}/tests/test_a.py::test_a", f"{latin}::test_greeting",
                                            f"{latin}::TestMore::test_async", f"{root}/tests/test_z.py::test_z"]
    assert {k: entries[1][k] for k in ("source", "lineno", "async", "mark")} == {
        "source": latin, "lineno": "7", "async": "false", "mark": "slow"}
    assert entries[2]["async"] == "true" and "uses" not in entries[1]
    assert query(root, "tests", "-E", "uses(tmp_path)").stdout == f"{latin}::test_greeting\n"
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", "-v"], cwd=root, capture_output=True, text=True,
                         timeout=60)
    assert "4 passed" in run.stdout, run.stdout + run.stderr


MARKED_METHODS = ("import quorvel as qor\n\n\nclass TestKinds:\n"
                  "    @qor.mark.slow\n    @staticmethod\n    def test_above():\n        pass\n\n"
                  "    @staticmethod\n    @qor.mark.slow\n    def test_below():\n        pass\n\n"
                  "    @qor.mark.slow\n    @classmethod\n    def test_class(cls):\n        pass\n")


def test_marks_above_a_static_or_class_method_are_listed_whether_the_file_is_read_or_imported(tmp_path):
    # The same class twice: read in one file, imported in the other (a test made by a call there).
    made = "\n\ndef make():\n    def test():\n        pass\n    return test\n\n\ntest_made = make()\n"
    root = write_project(tmp_path, {"tests/test_read.py": MARKED_METHODS,
                                    "tests/test_imported.py": MARKED_METHODS + made}, 'markers = ["slow: slow"]\n')
    listed = query(root, "tests", "--jsonl")
    assert (listed.returncode, listed.stderr) == (0, "")
    marks = {json.loads(line)["name"].removeprefix(f"{root}/tests/"): json.loads(line)["mark"]
             for line in listed.stdout.splitlines()}
    methods = {f"TestKinds::{m}": "slow" for m in ("test_above", "test_below", "test_class")}
    assert marks == {**{f"test_read.py::{k}": v for k, v in methods.items()},
                     **{f"test_imported.py::{k}": v for k, v in methods.items()}, "test_imported.py::test_made": ""}
    # And the expression keeps what `run -E` keeps.
    selected = query(root, "tests", "-E", "mark(slow)").stdout.splitlines()
    assert len(selected) == 6, selected


SUITE_OUTPUT = {
    "tests/conftest.py": "import sys\nimport quorvel as qor\nprint('connecting to the test database...')\n"
                         "print('conftest on stderr', file=sys.stderr)\n\n\n"
                         "@qor.fixture\ndef db() -> int:\n    return 1\n",
    "tests/test_a.py": "import quorvel as qor\nprint('importing test_a')\n\n\n"
                       "def test_a(db: qor.Fixture[int]):\n    pass\n",
}
HELD = "connecting to the test database...\nconftest on stderr\n"


@pytest.mark.parametrize("args, shown", [
    (["fixtures", "--jsonl"], "jsonl"),
    (["tests", "-E", "uses(db)", "--jsonl"], "jsonl"),
    (["tests", "-E", "uses(db)"], "test_a"),
    (["fixtures", "--count"], "2 fixtures\n"),
    (["fixtures", "--detail", "db"], "def db() -> int:"),
    (["fixtures", "--tree"], "db (test)"),
    (["plugins"], "no results\n"),
], ids=["fixtures-jsonl", "tests-jsonl", "tests", "count", "detail", "tree", "plugins"])
def test_what_the_suite_prints_while_imported_follows_the_entries_on_stderr(tmp_path, args, shown):
    root = write_project(tmp_path, SUITE_OUTPUT)
    result = query(root, *args)
    assert result.returncode == 0, result.stderr
    if shown == "jsonl":
        assert [json.loads(line)["name"] for line in result.stdout.splitlines()]
    else:
        assert shown in result.stdout
    for line in HELD.splitlines():
        assert line not in result.stdout
    imported_tests = "uses(db)" in args
    assert result.stderr == HELD + ("importing test_a\n" if imported_tests else "")
    # On one stream, everything the suite printed comes after the last entry.
    merged = query(root, *args, merged=True)
    assert merged.stdout == result.stdout + result.stderr
