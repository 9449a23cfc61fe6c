"""The CTRF and JUnit report files end to end: read by real consumers, and never lost to a failed write."""

import json
import resource
from pathlib import Path

import jsonschema
import pytest
from junitparser import Error, Failure, Skipped
from junitparser.xunit2 import JUnitXml

from run_support import SERIAL_AND_WORKERS, quorvel, write_project

# The format's own schema; where it comes from is told in schemas/README.md.
CTRF_SCHEMA = json.loads((Path(__file__).parent / "schemas" / "ctrf.schema.json").read_text())

MIXED = '''\
from pathlib import Path

import quorvel as qor

FAILED_ONCE = Path(__file__).with_name("failed_once")


@qor.fixture
def broken() -> int:
    raise RuntimeError("fixture broke")


def test_pass():
    assert True, "passes"


def test_fail():
    assert 1 == 2, "numbers differ"


def test_error(broken: qor.Fixture[int]):
    assert broken, "never reached"


@qor.mark.skip(reason="not now")
def test_skip():
    assert False, "never runs"


@qor.mark.xfail(reason="known bug")
def test_xfail():
    assert False, "still broken"


def test_flaky():
    if not FAILED_ONCE.exists():
        FAILED_ONCE.write_text("")
        assert False, "the first attempt fails"
'''


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_run_with_a_flaky_test_validates_with_the_consumers(tmp_path, mode):
    root = write_project(tmp_path, {"tests/test_mixed.py": MIXED})
    result = quorvel("run", "--retries", "1", "--json", "r.json", "--junit-xml", "r.xml", *mode, cwd=root)
    assert result.returncode == 1, result.stdout + result.stderr

    ctrf = json.loads((root / "r.json").read_text())
    jsonschema.validate(ctrf, CTRF_SCHEMA)
    tests = {t["name"].rsplit("::", 1)[1]: t for t in ctrf["results"]["tests"]}
    assert len(tests) == len(ctrf["results"]["tests"]) == 6
    statuses = {name: t["status"] for name, t in tests.items()}
    assert statuses == {"test_pass": "passed", "test_fail": "failed", "test_error": "failed",
                        "test_skip": "skipped", "test_xfail": "skipped", "test_flaky": "passed"}
    assert [name for name, t in tests.items() if "flaky" in t] == ["test_flaky"]
    assert (tests["test_flaky"]["flaky"], tests["test_flaky"]["retries"]) == (True, 1)
    summary = ctrf["results"]["summary"]
    assert (summary["tests"], summary["passed"], summary["failed"], summary["skipped"]) == (6, 2, 2, 2)
    assert summary["start"] <= summary["stop"]

    xml = JUnitXml.fromfile(str(root / "r.xml"))
    [suite] = list(xml)
    cases = {case.name: case for case in suite}
    assert len(cases) == len(list(suite)) == 6
    kinds = {name: [type(r).__name__ for r in case.result] for name, case in cases.items()}
    assert kinds == {"test_pass": [], "test_fail": [Failure.__name__], "test_error": [Error.__name__],
                     "test_skip": [Skipped.__name__], "test_xfail": [Skipped.__name__], "test_flaky": []}
    assert cases["test_flaky"].is_passed
    [attempt] = cases["test_flaky"].flaky_failures()
    assert "the first attempt fails" in attempt.message
    for counted in (xml, suite):
        assert (counted.tests, counted.failures, counted.errors) == (6, 1, 1)
    assert suite.skipped == 2


@pytest.mark.parametrize(("option", "name", "kind"), [("--json", "r.json", "JSON report"),
                                                      ("--junit-xml", "r.xml", "JUnit XML")])
def test_a_failed_write_keeps_the_previous_report(tmp_path, option, name, kind):
    # Big enough that the new report cannot fit under the file-size limit below.
    tests = "".join(f"def test_{i}():\n    assert True, 'passes'\n\n\n" for i in range(300))
    root = write_project(tmp_path, {"tests/test_many.py": tests})
    first = quorvel("run", option, name, cwd=root)
    assert first.returncode == 0, first.stdout + first.stderr
    previous = (root / name).read_bytes()
    assert len(previous) > 8192

    def limit_file_size():
        # Writing past the limit fails with EFBIG (the interpreter ignores SIGXFSZ), as on a full disk.
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    second = quorvel("run", option, name, cwd=root, preexec_fn=limit_file_size)
    assert second.returncode == 4, second.stdout + second.stderr
    # The limit stops the timing cache's save as well, and the run says so after the report's error.
    assert second.stderr.splitlines()[-2:] == [
        f"error: failed to write {kind} to {root / name}: File too large",
        f"warning: could not save the timing cache ({root / '.quorvel_cache' / 'timings.json'}): File too large",
    ]
    assert (root / name).read_bytes() == previous
    assert [p.name for p in root.iterdir() if p.name.startswith(f".{name}.")] == []


@pytest.mark.parametrize("option", ["--json", "--junit-xml"])
@pytest.mark.parametrize("name", ["r" * 250 + ".json", "é" * 116 + ".xml"], ids=["255-bytes", "236-bytes-utf8"])
def test_a_long_report_name_the_file_system_takes_is_written(tmp_path, option, name):
    # The temporary file written beside the report must fit within the same limit.
    assert 236 <= len(name.encode()) <= 255
    root = write_project(tmp_path, {"tests/test_one.py": "def test_one():\n    assert True, 'passes'\n"})
    for _ in range(2):  # a new report, then one replacing it
        result = quorvel("run", option, name, cwd=root)
        assert result.returncode == 0, result.stdout + result.stderr
        assert b"test_one" in (root / name).read_bytes()
    assert [p.name for p in root.iterdir() if p.name.endswith(".tmp")] == []


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_missing_report_directories_are_made(tmp_path, mode):
    root = write_project(tmp_path, {f"tests/test_{m}.py": MIXED for m in "ab"})
    result = quorvel("run", "--junit-xml", "reports/junit.xml", "--json", "reports/ctrf/run.json", *mode, cwd=root)
    assert result.returncode == 1, result.stdout + result.stderr
    jsonschema.validate(json.loads((root / "reports" / "ctrf" / "run.json").read_text()), CTRF_SCHEMA)
    assert JUnitXml.fromfile(str(root / "reports" / "junit.xml")).tests == 12


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--json", "taken"], "cannot write JSON report to {root}/taken: Is a directory"),
        (["--junit-xml", "plain/r.xml"], "cannot write JUnit XML to {root}/plain/r.xml: Not a directory"),
        (["--junit-xml", "plain/deeper/r.xml"], "cannot write JUnit XML to {root}/plain/deeper/r.xml: Not a directory"),
        (["--json", "ok.json", "--junit-xml", "taken/"], "cannot write JUnit XML to {root}/taken/: Is a directory"),
        (["--json", ""], "cannot write JSON report to : No such file or directory"),
        # Nothing is made for a path that names a directory.
        (["--json", "made/r.json/"], "cannot write JSON report to {root}/made/r.json/: Is a directory"),
        (["--json", "out/r", "--junit-xml", "out/../out/r"], "--json and --junit-xml name the same file: {root}/out/r"),
    ],
    ids=["directory", "file-as-directory", "file-above", "second-report", "empty", "trailing-slash", "same-file"],
)
def test_a_report_path_that_cannot_be_written_is_refused_before_any_test_runs(tmp_path, args, message):
    root = write_project(tmp_path, {"tests/test_a.py": "from pathlib import Path\n\n\ndef test_a():\n"
                                    "    Path(__file__).with_name('ran').touch()\n"})
    (root / "taken").mkdir()
    (root / "plain").write_text("a file\n")
    for mode in SERIAL_AND_WORKERS:
        result = quorvel("run", *args, *mode.values[0], cwd=root)
        assert (result.returncode, result.stdout) == (4, "")
        assert result.stderr == f"error: {message.format(root=root)}\n"
        assert not (root / "tests" / "ran").exists()
        assert not (root / "made").exists() and not (root / "out").exists()
