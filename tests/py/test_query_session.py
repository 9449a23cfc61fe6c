"""Which queries start the Python session: the query command itself is not built yet, so the
session is seen through a conftest that leaves a mark when it is imported."""

import subprocess
import sys

import pytest

NO_QUERY = "error: the query command is not available in this build yet\n"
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
    "args, session",
    [
        (["tests"], False),
        (["tests", "-E", "mark(slow)"], False),
        (["marks", "-E", "name(~slow)"], False),
        # Which tests use a fixture is only known once Python has collected them.
        (["tests", "-E", "uses(db)"], True),
        (["tests", "-E", "mark(slow) | !uses(db)"], True),
        (["tests", "-E", "name(~a) & autouse()"], True),
        (["marks", "-E", "shared(db)"], True),
        (["fixtures"], True),
        (["tests", "--tree"], True),
    ],
)
def test_a_query_starts_the_session_when_its_expression_needs_python(project, args, session):
    result = subprocess.run([sys.executable, "-m", "quorvel", "query", *args], cwd=project, capture_output=True, text=True)
    assert (project / "tests" / "started").exists() == session, result.stderr
    assert PARSE_WARNING not in result.stderr
    assert result.returncode == 4
    if "--tree" not in args:
        assert result.stderr == NO_QUERY


@pytest.mark.parametrize("expression", ["(", ""])
def test_an_expression_that_does_not_parse_starts_the_session_with_a_warning(project, expression):
    result = subprocess.run(
        [sys.executable, "-m", "quorvel", "query", "tests", "-E", expression], cwd=project, capture_output=True, text=True
    )
    assert (project / "tests" / "started").exists()
    assert result.returncode == 4
    assert result.stderr.count(PARSE_WARNING) == 1 and result.stderr.endswith(NO_QUERY)
