"""Strict mode, the selection expression and retries, end to end."""

import json
import shutil
import subprocess
from pathlib import Path

import pytest

from run_support import SERIAL_AND_WORKERS, quorvel, signal_when, write_project

PROJECTS = Path(__file__).parent / "projects"
KINDS = ["bare_assert", "broad_fixture_type", "dict_parametrize", "invalid_module_mark",
         "missing_mark_reason", "missing_return_annotation", "registrar_in_test_module",
         "single_case_parametrize", "unused_fixture"]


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


def test_enforce_reports_the_test_errored(copy):
    result = quorvel("run", "--strict=enforce", cwd=copy("strict_bare_assert"))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "strict: bare assert on line 2" in result.stdout + result.stderr
    assert "STRICT VIOLATIONS" not in result.stdout


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_aborts_with_its_report_name(copy, kind):
    result = quorvel("run", cwd=copy(f"strict_{kind}"))
    assert result.returncode == 3, result.stdout + result.stderr
    names = {line[2:].split()[1] for line in violation_lines(result.stdout)}
    assert names == {kind.replace("_", "-")}


@pytest.mark.parametrize("narrowed", [["tests/*_a.py::test_*"], ["-E", "name(~::test_a)"], ["--lf"], ["--affected"]])
def test_a_narrowed_run_calls_no_fixture_of_the_tests_left_out_unused(tmp_path, narrowed):
    root = tmp_path / "proj"
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.quorvel]\nstrict = "abort"\n')
    (root / "tests" / "conftest.py").write_text("import quorvel as qor\n\n\n@qor.fixture\ndef only_b() -> int:\n"
                                                "    return 1\n")
    (root / "tests" / "test_a.py").write_text("def test_a():\n    assert True, 'a'\n")
    (root / "tests" / "test_b.py").write_text("import quorvel as qor\n\n\ndef test_b(only_b: qor.Fixture[int]):\n"
                                              "    assert only_b, 'b'\n")
    for git in (["init", "-q"], ["add", "-A"], ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c"]):
        subprocess.run(["git", *git], cwd=root, check=True, capture_output=True)
    (root / "tests" / "test_a.py").write_text("def test_a():\n    assert False, 'a'\n")
    # A full run: the fixture is used, and test_a fails for --lf to find.
    full = quorvel("run", cwd=root)
    assert (full.returncode, "STRICT VIOLATIONS" in full.stdout) == (1, False), full.stdout + full.stderr
    # Narrowed to test_a, the run has not read the test that uses the fixture.
    result = quorvel("run", *narrowed, cwd=root)
    assert (result.returncode, "STRICT VIOLATIONS" in result.stdout) == (1, False), result.stdout + result.stderr
    assert "1 failed" in result.stdout and "passed" not in result.stdout, result.stdout


def test_strict_off_on_the_command_line_runs_everything(copy):
    result = quorvel("run", "--strict=off", cwd=copy("strict_bare_assert"))
    assert result.returncode == 0, result.stdout + result.stderr
    # Both tests ran, the one with the bare assert too, and nothing was held back.
    assert "\n  2 passed\n" in result.stdout, result.stdout
    assert "STRICT VIOLATIONS" not in result.stdout


def test_flaky_test_passes_on_retry_and_the_cache_counts_it(copy):
    root = copy("retry_flaky")
    result = quorvel("run", "--json", "report.json", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed \u00b7 1 flaky" in result.stdout
    tests = json.loads((root / "report.json").read_text())["results"]["tests"]
    assert "passed on retry 1 of 1" in [t.get("message") for t in tests if t["name"].endswith("::test_flaky")]
    timings = json.loads((root / ".quorvel_cache" / "timings.json").read_text())["timings"]
    [entry] = [v for k, v in timings.items() if k.endswith("::test_flaky")]
    assert (entry["last_outcome"], entry["flaky_count"]) == ("flaky", 1)
    # The process fixture the retry set up again is torn down again.
    assert (root / "fixture.log").read_text() == "up\ndown\nup\ndown\n"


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


@pytest.mark.parametrize("expression, count", [
    ("mark(slow)", 1),
    ("name(test_cases)", 2),
    ("name(test_one) | mark(slow)", 2),
])
def test_expression_selects_before_import_and_after_collection(copy, expression, count):
    # test_broken.py fails when imported: a clean run shows that the file was dropped before
    # import, and the count shows the selection of single cases after collection.
    result = quorvel("run", "-E", expression, cwd=copy("select_sample"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"collected {count} item" in result.stdout



@pytest.mark.timing
def test_ctrl_c_during_the_retry_delay_ends_the_run_as_interrupted(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\nretries = 1\nretries_delay = 600\n")
    (tmp_path / "test_fails.py").write_text(
        "from pathlib import Path\n\n\n"
        "def test_fails():\n"
        "    Path(__file__).with_name('ran').write_text('')\n"
        "    assert False, 'always fails'\n")
    # Half a second into the delay before the retry. Without signal checks during the delay the
    # run would wait the full ten minutes.
    done = signal_when(tmp_path / "ran", "run", cwd=tmp_path, after=0.5)
    assert done.returncode == 2, done.stdout
    assert "1 failed" in done.stdout


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_retries_count_a_strict_xfail_that_passed_once(tmp_path, mode):
    write_project(tmp_path, {"tests/test_r.py": """
        from pathlib import Path
        import quorvel as qor

        LOG = Path(__file__).parent.parent / "log.txt"


        def note(name):
            with open(LOG, "a") as f:
                f.write(name + "\\n")


        @qor.mark.xfail(strict=True, reason="known bug")
        def test_strict():
            note("test_strict")
            # Passes on its first call only: a retry would see it fail as expected.
            assert LOG.read_text().count("test_strict") == 1, "the bug is back"


        def test_broken():
            note("test_broken")
            assert False, "always"
        """}, table="retries = 1\n", dedent=True)
    result = quorvel("run", *mode, "--junit-xml", "r.xml", cwd=tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    # Both fail the run, each counted once, the always-failing one as failed.
    summary = result.stdout.rstrip().splitlines()[-2]
    assert summary == "  1 failed \u00b7 1 xpassed", result.stdout
    assert '<testsuites tests="2" failures="2"' in (tmp_path / "r.xml").read_text()
