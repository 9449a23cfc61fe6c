"""Strict mode, the selection expression and retries, end to end."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PROJECTS = Path(__file__).parent / "projects"
KINDS = ["bare_assert", "broad_fixture_type", "dict_parametrize", "invalid_module_mark",
         "missing_mark_reason", "missing_return_annotation", "registrar_in_test_module",
         "single_case_parametrize", "unused_fixture"]


def quorvel(*args, cwd):
    return subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=cwd, capture_output=True, text=True)


@pytest.fixture
def copy(tmp_path):
    def make(name):
        return Path(shutil.copytree(PROJECTS / name, tmp_path / name))
    return make


def violation_lines(stdout):
    body = stdout.split("\nSTRICT VIOLATIONS\n", 1)[1].split("\n")[1:]
    return [line for line in body if line.startswith("  ")]


def test_abort_lists_the_bare_assert_and_exits_3(copy):
    result = quorvel("run", cwd=copy("strict_bare_assert"))
    assert result.returncode == 3, result.stdout + result.stderr
    [line] = violation_lines(result.stdout)
    node_id = line[2:].split(" ")[0]
    assert node_id.endswith("test_bare.py::test_sum")
    assert line == f"  {node_id:<60}  bare-assert        line 2"
    assert result.stdout.endswith("strict violations found \u2014 aborting (exit 3)\n")


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_aborts_with_its_report_name(copy, kind):
    result = quorvel("run", cwd=copy(f"strict_{kind}"))
    assert result.returncode == 3, result.stdout + result.stderr
    names = {line[2:].split()[1] for line in violation_lines(result.stdout)}
    assert names == {kind.replace("_", "-")}


@pytest.mark.parametrize("expression, first_line", [
    ("", "error: empty expression"),
    ("mark(slow), name(x)", "error: parse error: unexpected character ','"),
    ("scope(x)", "error: predicate 'scope' is not valid for resource 'tests'"),
    ("name('abc", "error: unterminated string literal"),
])
def test_bad_expression_is_the_runs_collection_error(copy, expression, first_line):
    result = quorvel("run", "tests/test_fast.py", "-E", expression, cwd=copy("select_sample"))
    assert result.returncode == 3, result.stdout + result.stderr
    assert f"\n{first_line}\n" in result.stdout
    if "'abc" in expression:
        assert "name('abc" in result.stdout and "string starts here" in result.stdout
