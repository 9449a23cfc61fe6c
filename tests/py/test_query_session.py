"""Which queries start the Python session, seen through a conftest that leaves a mark when it is
imported."""

import subprocess
import sys

import pytest

PARSE_WARNING = "DSL parse failed, assuming Python needed"


@pytest.fixture
def project(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\n")
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "conftest.py").write_text('import pathlib\npathlib.Path(__file__).with_name("started").write_text("")\n')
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
        # Predicates the resource does not offer still start the session before they are refused.
        (["tests", "-E", "name(~a) & autouse()"], True, "error: predicate 'autouse' is not valid for resource 'tests'\n"),
        (["marks", "-E", "shared(db)"], True, "error: predicate 'shared' is not valid for resource 'marks'\n"),
        (["fixtures"], True, ""),
        (["tests", "--tree"], True, "error: --tree is only valid for the 'fixtures' resource\n"),
    ],
)
def test_a_query_starts_the_session_when_its_expression_needs_python(project, args, session, error):
    result = subprocess.run([sys.executable, "-m", "quorvel", "query", *args], cwd=project, capture_output=True, text=True)
    assert (project / "tests" / "started").exists() == session, result.stderr
    assert (result.returncode, result.stderr) == (4 if error else 0, error)


@pytest.mark.parametrize("expression", ["(", ""])
def test_an_expression_that_does_not_parse_starts_the_session_with_a_warning(project, expression):
    result = subprocess.run(
        [sys.executable, "-m", "quorvel", "query", "tests", "-E", expression], cwd=project, capture_output=True, text=True
    )
    assert (project / "tests" / "started").exists()
    assert result.returncode == 4
    assert result.stderr.count(PARSE_WARNING) == 1 and result.stderr.endswith("error: empty expression\n")
