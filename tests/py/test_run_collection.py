"""Collection outcomes of `quorvel run` end to end, on copies of the collect_sample project."""

import json
import re
import shutil
from itertools import product
from pathlib import Path

import pytest

from run_support import SERIAL_AND_WORKERS, quiet_env, quorvel, signal_when, write_project

SAMPLE = Path(__file__).parent / "projects" / "collect_sample"


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    shutil.copytree(SAMPLE, root)
    return root.resolve()


def collection_errors(result):
    assert "COLLECTION ERRORS" in result.stdout, result.stdout + result.stderr
    return result.stdout.split("COLLECTION ERRORS\n", 1)[1]


def test_the_sample_gets_past_collection(project):
    for args, passed in ((["run"], 3), (["run", "tests/test_ok.py::test_plain"], 1), (["run", "-E", "mark(=slow)"], 1)):
        result = quorvel(*args, cwd=project)
        assert result.returncode == 0, result.stdout + result.stderr
        assert f"\n  {passed} passed\n" in result.stdout, result.stdout
        assert "COLLECTION ERRORS" not in result.stdout
        assert "helpers_sentinel_was_imported" not in result.stdout + result.stderr


@pytest.mark.parametrize(
    "path, source, expected",
    [
        # A test file that does not parse is imported anyway, so the user sees Python's own error.
        ("tests/test_broken.py", "def test_x(:\n    pass\n", "tests/test_broken.py:\nSyntaxError: "),
        ("tests/test_missing.py", "import not_a_module\n\ndef test_x():\n    pass\n", "not_a_module"),
        (
            "tests/test_marks.py",
            "import quorvel as qor\n\n@qor.mark.sloww\ndef test_x():\n    pass\n",
            "unknown marker 'sloww' on {root}/tests/test_marks.py::test_x\n"
            "Hint: register it in pyproject.toml:\n  [tool.quorvel]\n  markers = [\"sloww: <description>\"]\n",
        ),
        (
            "tests/test_typo.py",
            "import quorvel as qor\n\ndef test_x(clinet: qor.Fixture[dict]):\n    pass\n",
            "ERROR collecting tests\n"
            "  {root}/tests/test_typo.py::test_x - fixture 'clinet' not found (did you mean 'client'?)\n",
        ),
        ("tests/conftest.py", "raise ValueError('bad conftest')\n",
         "Failed to load conftest fixtures: ValueError: bad conftest\n"),
        (
            "tests/api/__fixtures__.py",
            "import quorvel as qor\n\n@qor.fixture()\ndef token():\n    return 1\n\nraise ValueError('bad fixtures')\n",
            "ValueError: bad fixtures",
        ),
        (
            "tests/api/__fixtures__.py",
            "import quorvel as qor\n\n@qor.fixture(lifetime=\"process\")\ndef token():\n    return 1\n",
            "token in {root}/tests/api/__fixtures__.py declares lifetime=\"process\", but {root}/tests/api is not a "
            "rootdir package.\n",
        ),
    ],
)
def test_suite_problems_are_collection_errors(project, path, source, expected):
    (project / path).write_text(source)
    result = quorvel("run", cwd=project)
    assert result.returncode == 3, result.stdout + result.stderr
    errors = collection_errors(result)
    assert expected.format(root=project) in errors
    # A file without tests is never imported, whatever else goes wrong.
    assert "helpers_sentinel_was_imported" not in errors


SLOWW = "import quorvel as qor\n\n@qor.mark.sloww\ndef test_{name}():\n    pass\n"
# Files the filter leaves out unimported, and what the run must list about their unregistered marks.
LEFT_OUT_MARKS = {
    "one file left out": ({"test_marks.py": SLOWW.format(name="x")}, "mark(=slow)"),
    # As a run that imports every file lists them: file by file, the kept file's among the others'.
    "files kept and left out": ({f"test_m{i}.py": SLOWW.format(name=f"m{i}") for i in range(4)}, "name(m1)"),
    # The import gives another mark than the text: the conftest's, which is registered.
    "a conftest renames the mark": ({"test_marks.py": SLOWW.format(name="x"),
                                     "conftest.py": "import quorvel\n\nquorvel.mark.sloww = quorvel.mark.skip\n"},
                                    "name(test_plain)"),
}


@pytest.mark.parametrize("case", list(LEFT_OUT_MARKS))
@pytest.mark.parametrize("flags", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_the_unregistered_marks_of_files_the_filter_leaves_out_are_those_an_import_gives(tmp_path, flags, case):
    written, expression = LEFT_OUT_MARKS[case]
    project = write_project(tmp_path, {"tests/test_plain.py": "def test_plain():\n    pass\n",
                                       **{f"tests/{name}": text for name, text in written.items()}})
    fast = quorvel("run", *flags, "-E", expression, cwd=project)
    exact = quorvel("run", *flags, "-E", expression, cwd=project, env={**quiet_env(), "QUORVEL_EXACT_ROADS": "1"})
    assert (fast.returncode, fast.stdout) == (exact.returncode, exact.stdout)
    if case == "one file left out":
        # The text names the mark: the file need not be imported to know its import would stop the run.
        assert fast.returncode == 3, fast.stdout + fast.stderr
        assert f"unknown marker 'sloww' on {project}/tests/test_marks.py::test_x\n" in collection_errors(fast)


def test_collection_errors_reach_the_report_file(project):
    (project / "tests" / "conftest.py").write_text("raise ValueError('bad conftest')\n")
    result = quorvel("run", "--json", "report.json", cwd=project)
    assert result.returncode == 3
    report = (project / "report.json").read_text()
    assert "Failed to load conftest fixtures: ValueError: bad conftest" in report
    json.loads(report)


def test_the_expression_keeps_unselected_files_from_being_imported(project):
    (project / "tests" / "test_other.py").write_text("import not_a_module\n\ndef test_elsewhere():\n    pass\n")
    assert quorvel("run", cwd=project).returncode == 3
    narrowed = quorvel("run", "-E", "name(test_plain)", cwd=project)
    assert narrowed.returncode == 0 and "not_a_module" not in narrowed.stdout, narrowed.stdout + narrowed.stderr
    assert "\n  1 passed\n" in narrowed.stdout, narrowed.stdout


def test_usage_errors_of_collection(project):
    missing = quorvel("run", "tests/test_ok.py::test_nope", cwd=project)
    assert missing.returncode == 4 and missing.stdout == ""
    assert missing.stderr.startswith("error: no such test\n  tests/test_ok.py::test_nope\n"), missing.stderr

    pyproject = project / "pyproject.toml"
    pyproject.write_text(pyproject.read_text() + 'python_files = ["test_[*.py"]\n')
    bad_glob = quorvel("run", cwd=project)
    assert bad_glob.returncode == 4 and bad_glob.stdout == ""
    assert bad_glob.stderr.startswith("error: invalid glob pattern in python_files: "), bad_glob.stderr


def add_plugin(project, name, fixtures_source):
    (project / name).mkdir()
    (project / name / "__init__.py").write_text("")
    (project / name / "__fixtures__.py").write_text(fixtures_source)


BROKEN_HOME = "import quorvel as qor\n\n@qor.fixture()\ndef {0}_value():\n    return 1\n\nraise ValueError('{0} broken')\n"


@pytest.mark.parametrize(
    "table, plugins, expected",
    [
        ('plugins = ["plug_missing"]', [], ["Plugin loading failed: ModuleNotFoundError: No module named 'plug_missing'"]),
        ('async_backend = "nope"', [], ["Async backend init failed: ValueError: unknown async backend 'nope'"]),
        # Every plugin home is tried before the run ends, so both failures are reported together.
        ('plugins = ["plug_a", "plug_b"]', ["plug_a", "plug_b"], ["ValueError: plug_a broken", "ValueError: plug_b broken"]),
    ],
)
def test_session_start_failures_are_collection_errors(project, table, plugins, expected):
    pyproject = project / "pyproject.toml"
    pyproject.write_text(pyproject.read_text() + table + "\n")
    for name in plugins:
        add_plugin(project, name, BROKEN_HOME.format(name))
    result = quorvel("run", cwd=project)
    assert result.returncode == 3, result.stdout + result.stderr
    errors = collection_errors(result)
    for text in expected:
        assert text in errors
    assert f"  {len(expected)} collection error" in errors


def test_collection_profile_is_printed_once_collection_succeeds(project):
    result = quorvel("run", "--collection-profile", cwd=project)
    assert "Collection profile (2 files, " in result.stderr, result.stderr
    missing = quorvel("run", "--collection-profile", "tests/test_ok.py::test_nope", cwd=project)
    assert missing.returncode == 4 and "Collection profile" not in missing.stderr


def test_collection_profile_shares_are_of_wall_clock_time(tmp_path):
    # Many files pre-scanned on the pool and then served from the module cache: the files' own
    # pre-scan times overlap and add up to more than the wall-clock time of the whole.
    body = "".join(f"def test_{i}():\n    x = [{', '.join(str(j) for j in range(200))}]\n    assert x\n\n"
                   for i in range(40))
    root = write_project(tmp_path, {f"tests/test_{n:03}.py": body for n in range(120)})
    quorvel("run", "--serial", cwd=root)
    result = quorvel("run", "--serial", "--collection-profile", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    shares = dict(re.findall(r"^  (prescan|collection|other): +-?\d+ms \((-?[\d.]+)%\)$", result.stderr, re.M))
    assert set(shares) == {"prescan", "collection", "other"}, result.stderr
    values = [float(v) for v in shares.values()]
    assert all(v >= 0 for v in values) and abs(sum(values) - 100.0) <= 0.2, result.stderr
    assert float(shares["prescan"]) > 0


# Ctrl+C while the Python half imports a conftest or a test module is the user stopping the
# command: it ends as interrupted, never as a broken file.
INTERRUPTED_AT = {"tests/conftest.py": "raise KeyboardInterrupt\n",
                  "tests/test_a.py": "raise KeyboardInterrupt\n\ndef test_a():\n    pass\n"}


@pytest.mark.parametrize("path", sorted(INTERRUPTED_AT))
@pytest.mark.parametrize("args", [["run", "--serial"], ["run", "-n", "2"], ["query", "tests", "-E", "uses(x)"]],
                         ids=["serial", "parallel", "query"])
def test_ctrl_c_while_importing_ends_as_interrupted(tmp_path, path, args):
    (tmp_path / "p").mkdir()
    root = write_project(tmp_path / "p", {"tests/test_b.py": "def test_b():\n    pass\n",
                                          path: INTERRUPTED_AT[path]})
    result = quorvel(*args, cwd=root)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "KeyboardInterrupt" not in result.stdout + result.stderr
    assert "COLLECTION ERRORS" not in result.stdout


@pytest.mark.timing
def test_a_real_ctrl_c_during_a_slow_conftest_import(tmp_path):
    started = tmp_path / "started"
    conftest = f"import time\nfrom pathlib import Path\nPath({str(started)!r}).touch()\ntime.sleep(60)\n"
    (tmp_path / "p").mkdir()
    root = write_project(tmp_path / "p", {"tests/conftest.py": conftest,
                                          "tests/test_a.py": "def test_a():\n    pass\n"})
    done = signal_when(started, "run", cwd=root, timeout=30)
    assert done.returncode == 2, done.stdout + done.stderr
    assert "COLLECTION ERRORS" not in done.stdout and "Traceback" not in done.stderr


# Test files whose tests a static reading does not see, or saw and then did not collect. Every
# file holds a test that fails, so that a test left out cannot pass for one that ran.
MADE_AT_IMPORT = "def make_test(n):\n    def test():\n        assert n == 1, f'made {n}'\n    return test\n\n\n"
REGISTERING_MARKS = ("import sys\n\n\nclass Marks:\n    def __getattr__(self, name):\n        def register(f):\n"
                     "            sys.modules[f.__module__].__dict__['test_' + f.__name__] = f\n"
                     "            return f\n        return register\n\n\nmark = Marks()\n")
UNSEEN = {
    "assigned": ({"tests/test_made.py": MADE_AT_IMPORT + "test_one = make_test(1)\ntest_two = make_test(2)\n"},
                 {"tests/test_made.py::test_one": "passed", "tests/test_made.py::test_two": "failed"}),
    "factory": ({"tests/factories.py": MADE_AT_IMPORT,
                 "tests/test_factory.py": "from factories import make_test\n\ntest_one = make_test(1)\n"
                                          "test_two = make_test(2)\n"},
                {"tests/test_factory.py::test_one": "passed", "tests/test_factory.py::test_two": "failed"}),
    "loop": ({"tests/test_loop.py": MADE_AT_IMPORT + "for n in (1, 2):\n    globals()[f'test_{n}'] = make_test(n)\n"},
             {"tests/test_loop.py::test_1": "passed", "tests/test_loop.py::test_2": "failed"}),
    "blocks": ({"tests/test_guarded.py": "import contextlib\nimport sys\n\n"
                                         "if sys.version_info >= (3,):\n    def test_if():\n        pass\n"
                                         "try:\n    import not_installed_anywhere\nexcept ImportError:\n"
                                         "    class TestTry:\n        def test_in_try(self):\n"
                                         "            assert False, 'tried'\n"
                                         "with contextlib.suppress(Exception):\n    async def test_with():\n"
                                         "        pass\n"},
               {"tests/test_guarded.py::test_if": "passed", "tests/test_guarded.py::TestTry::test_in_try": "failed",
                "tests/test_guarded.py::test_with": "passed"}),
    "unpacked": ({"tests/test_pair.py": MADE_AT_IMPORT + "test_one, (test_two, *test_more) = make_test(1), "
                                                         "[make_test(2), make_test(3)]\n"
                                                         "test_data, test_rows = [1], (2, 3)\n"},
                 {"tests/test_pair.py::test_one": "passed", "tests/test_pair.py::test_two": "failed"}),
    "namespace": ({"tests/test_ns.py": MADE_AT_IMPORT + "for n in (1, 2):\n    vars()[f'test_{n}'] = make_test(n)\n"
                                                   "globals().update(test_three=make_test(3))\n"},
                  {"tests/test_ns.py::test_1": "passed", "tests/test_ns.py::test_2": "failed",
                   "tests/test_ns.py::test_three": "failed"}),
    "class attribute": ({"tests/test_attr.py": MADE_AT_IMPORT + "class TestMade:\n"
                                                                "    test_one = staticmethod(make_test(1))\n"
                                                                "    test_two = staticmethod(make_test(2))\n"
                                                                "    test_data = [1, 2]\n"},
                        {"tests/test_attr.py::TestMade::test_one": "passed",
                         "tests/test_attr.py::TestMade::test_two": "failed"}),
    "inherited": ({"tests/cases.py": "class Cases:\n    def test_base(self):\n        assert False, 'inherited'\n",
                   "tests/test_inherits.py": "from cases import Cases\n\n\nclass TestAll(Cases):\n    pass\n"},
                  {"tests/test_inherits.py::TestAll::test_base": "failed"}),
    "static": ({"tests/test_static.py": "import quorvel as qor\n\n\nclass TestKinds:\n"
                                        "    @staticmethod\n    def test_static():\n        assert False, 'static'\n\n"
                                        "    @classmethod\n    def test_class(cls):\n"
                                        "        assert cls is TestKinds, 'called on its class'\n\n"
                                        "    @qor.mark.parametrize('x', [1, 2])\n    @staticmethod\n"
                                        "    def test_cases(x, tmp_path: qor.Fixture[object]):\n"
                                        "        assert x == 1, 'one case fails'\n"},
               {"tests/test_static.py::TestKinds::test_static": "failed",
                "tests/test_static.py::TestKinds::test_class": "passed",
                "tests/test_static.py::TestKinds::test_cases[1]": "passed",
                "tests/test_static.py::TestKinds::test_cases[2]": "failed"}),
    # Made at import in forms no statement's shape shows: a file that shows no test is imported
    # unless every statement in it is one that cannot make a test.
    "setattr": ({"tests/test_setattr.py": "import sys\n\n" + MADE_AT_IMPORT +
                 "setattr(sys.modules[__name__], 'test_two', make_test(2))\n"},
                {"tests/test_setattr.py::test_two": "failed"}),
    "sys.modules": ({"tests/test_sysmod.py": "import sys\n\n" + MADE_AT_IMPORT +
                     "sys.modules[__name__].test_two = make_test(2)\n"},
                    {"tests/test_sysmod.py::test_two": "failed"}),
    "registering decorator": ({"tests/test_registered.py": "def register(f):\n"
                               "    globals()['test_' + f.__name__] = f\n    return f\n\n\n"
                               "@register\ndef two():\n    assert False, 'registered'\n"},
                              {"tests/test_registered.py::test_two": "failed"}),
    "global in a called function": ({"tests/test_global.py": "def define():\n    global test_two\n\n"
                                     "    def test_two():\n        assert False, 'global'\n\n\ndefine()\n"},
                                    {"tests/test_global.py::test_two": "failed"}),
    "assignment expression": ({"tests/test_walrus.py": MADE_AT_IMPORT + "(test_two := make_test(2))\n"},
                              {"tests/test_walrus.py::test_two": "failed"}),
    "exec": ({"tests/test_exec.py": "exec('def test_two():\\n    assert False, \"exec\"\\n')\n"},
             {"tests/test_exec.py::test_two": "failed"}),
    "class decorator": ({"tests/test_decorated.py": "def add(cls):\n    def test_two(self):\n"
                         "        assert False, 'added'\n\n    cls.test_two = test_two\n    return cls\n\n\n"
                         "@add\nclass TestMade:\n    pass\n"},
                        {"tests/test_decorated.py::TestMade::test_two": "failed"}),
    "setattr on a class": ({"tests/test_classattr.py": "class TestMade:\n    pass\n\n\n"
                            "def two(self):\n    assert False, 'set'\n\n\nsetattr(TestMade, 'test_two', two)\n"},
                           {"tests/test_classattr.py::TestMade::test_two": "failed"}),
    "class changed later": ({"tests/test_later.py": "class TestMade:\n    pass\n\n\n"
                             "def two(self):\n    assert False, 'later'\n\n\nTestMade.test_two = two\n"},
                            {"tests/test_later.py::TestMade::test_two": "failed"}),
    "metaclass": ({"tests/test_meta.py": "class Adds(type):\n    def __new__(mcs, name, bases, ns):\n"
                   "        def test_two(self):\n            assert False, 'meta'\n\n"
                   "        ns['test_two'] = test_two\n        return super().__new__(mcs, name, bases, ns)\n\n\n"
                   "class TestMade(metaclass=Adds):\n    pass\n"},
                  {"tests/test_meta.py::TestMade::test_two": "failed"}),
    # A decorator spelled like quorvel's marks whose name is bound to a project object.
    "project mark": ({"tests/helpers.py": REGISTERING_MARKS,
                      "tests/test_marked.py": "from helpers import mark\n\n\n@mark.register\ndef two():\n"
                                              "    assert False, 'registered'\n"},
                     {"tests/test_marked.py::test_two": "failed"}),
    "project module named qor": ({"tests/qor.py": REGISTERING_MARKS,
                                  "tests/test_qor.py": "import qor\n\n\n@qor.mark.register\ndef two():\n"
                                                       "    assert False, 'registered'\n"},
                                 {"tests/test_qor.py::test_two": "failed"}),
}


@pytest.mark.parametrize("case", sorted(UNSEEN))
def test_tests_a_static_reading_misses_are_run_listed_and_named(tmp_path, case):
    files, expected = UNSEEN[case]
    root = write_project(tmp_path, files, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    report = root / "report.json"
    for mode in (["--serial"], ["-n", "2"]):
        result = quorvel("run", "--json", str(report), *mode, cwd=root)
        assert result.returncode == 1, result.stdout + result.stderr
        tests = json.loads(report.read_text())["results"]["tests"]
        assert {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests} == expected, mode
    # The listing holds each test once (its cases count once), and each listed name runs that test.
    listed = quorvel("query", "tests", cwd=root)
    assert listed.returncode == 0 and listed.stderr == "", listed.stderr
    names = sorted({name.split("[")[0] for name in expected})
    assert sorted(listed.stdout.removesuffix("\n").replace(f"{root}/", "").split("\n")) == names
    for name in names:
        result = quorvel("run", "--json", str(report), "-n", "2", f"{root}/{name}", cwd=root)
        tests = json.loads(report.read_text())["results"]["tests"]
        assert {t["name"].removeprefix(f"{root}/").split("[")[0] for t in tests} == {name}, result.stdout


def test_files_whose_tests_a_reading_sees_are_never_imported_to_list_them(tmp_path):
    # Each test file's import imports a module of its own, which leaves a file behind (a call in
    # the test file itself would send it to the import).
    probe = "import pathlib\npathlib.Path(__file__).with_suffix('.imported').touch()\n"
    root = write_project(tmp_path, {
        "tests/cases.py": "class Cases:\n    def test_base(self):\n        pass\n",
        "tests/plain_probe.py": probe, "tests/based_probe.py": probe,
        "tests/test_plain.py": "import plain_probe\n\n\ndef test_a():\n    pass\n",
        # A base class from elsewhere may give its tests marks (and tests): only the import tells.
        "tests/test_based.py": "import based_probe\nfrom cases import Cases\n\n\nclass TestMore(Cases):\n"
                               "    def test_own(self):\n        pass\n",
    })
    listed = quorvel("query", "tests", cwd=root)
    assert sorted(listed.stdout.splitlines()) == [f"{root}/tests/test_based.py::TestMore::test_base",
                                                  f"{root}/tests/test_based.py::TestMore::test_own",
                                                  f"{root}/tests/test_plain.py::test_a"]
    assert [p.name for p in root.glob("tests/*.imported")] == ["based_probe.imported"]
    run = quorvel("run", "-v", cwd=root)
    assert "3 passed" in run.stdout, run.stdout + run.stderr


# A fixture module whose declaration sits in a block: only the import says whether it is made.
BLOCK_DECLARED = {
    "try else": "try:\n    import sqlite3\nexcept ImportError:\n    sqlite3 = None\nelse:\n"
                "    @qor.fixture()\n    def conn():\n        return sqlite3.connect(':memory:')\n",
    "try body": "try:\n    import sqlite3\n\n    @qor.fixture()\n    def conn():\n"
                "        return sqlite3.connect(':memory:')\nexcept ImportError:\n    pass\n",
    "main guard else": "import sqlite3\nif __name__ == '__main__':\n    pass\nelse:\n    @qor.fixture()\n"
                       "    def conn():\n        return sqlite3.connect(':memory:')\n",
}


@pytest.mark.parametrize("home", ["tests/__fixtures__.py", "tests/__init__.py"])
@pytest.mark.parametrize("case", sorted(BLOCK_DECLARED))
@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_fixture_declared_in_a_block_of_a_fixture_module_is_found(tmp_path, home, case, mode):
    files = {"tests/__init__.py": "", home: "import quorvel as qor\n" + BLOCK_DECLARED[case],
             "tests/test_db.py": "import quorvel as qor\n\n\ndef test_one(conn: qor.Fixture[object]):\n"
                                 "    assert conn.execute('select 1').fetchone() == (1,)\n\n\n"
                                 "def test_two(conn: qor.Fixture[object]):\n    assert conn is not None\n"}
    root = write_project(tmp_path, files, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    result = quorvel("run", *mode, cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "\n  2 passed\n" in result.stdout, result.stdout


def outcomes(root, *args):
    """The run's result and {node id below the root: (status, message)} from its JSON report."""
    report = root / "report.json"
    result = quorvel("run", "--json", str(report), *args, cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"]
    found = {t["name"].removeprefix(f"{root}/"): (t["status"], t.get("message")) for t in tests}
    assert len(found) == len(tests), tests  # no test reported twice
    return result, found


# Marks on base classes, one of them in a helper module, reached through one or two levels of
# inheritance; a class without test methods of its own makes the file one that is imported to be
# listed, so that `query` lists its tests as the import finds them.
INHERITED_MARKS = {
    "tests/bases.py": "import quorvel as qor\n\n\n@qor.mark.slow\nclass SlowBase:\n"
                      "    def test_inherited(self):\n        pass\n",
    "tests/test_inherits.py": """
        import quorvel as qor
        from bases import SlowBase


        class TestSlow(SlowBase):
            def test_own(self):
                pass


        class TestDeeper(TestSlow):
            pass


        @qor.mark.skip(reason="skipped by its base")
        class SkipBase:
            def test_inherited(self):
                assert False, "not run"


        class TestSkipped(SkipBase):
            def test_own(self):
                assert False, "not run"


        @qor.mark.xfail(reason="the base's")
        class KnownBase:
            pass


        @qor.mark.xfail(reason="its own class's")
        class TestNearer(KnownBase):
            def test_fails(self):
                assert False, "known"


        def test_plain():
            pass
    """,
}
SLOW = {f"tests/test_inherits.py::{cls}::{fn}": ("passed", None)
        for cls in ("TestSlow", "TestDeeper") for fn in ("test_inherited", "test_own")}
NOT_SLOW = {"tests/test_inherits.py::TestSkipped::test_inherited": ("skipped", "skipped by its base"),
            "tests/test_inherits.py::TestSkipped::test_own": ("skipped", "skipped by its base"),
            "tests/test_inherits.py::TestNearer::test_fails": ("skipped", "its own class's"),
            "tests/test_inherits.py::test_plain": ("passed", None)}


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_the_marks_of_base_classes_apply_to_every_test_of_a_subclass(tmp_path, mode):
    root = write_project(tmp_path, INHERITED_MARKS, 'markers = ["slow: slow"]\nmin_parallel_tests = 2\n'
                         "spawn_overhead_ms = 0.001\n", dedent=True)
    for args, expected in (([], {**SLOW, **NOT_SLOW}), (["-E", "mark(slow)"], SLOW),
                           (["-E", "!mark(slow)"], NOT_SLOW)):
        result, found = outcomes(root, *mode, *args)
        assert result.returncode == 0, result.stdout + result.stderr
        assert found == expected, args
        # The listing selects what the run selects.
        listed = quorvel("query", "tests", *args, cwd=root)
        assert sorted(listed.stdout.replace(f"{root}/", "").splitlines()) == sorted(expected), listed.stderr


# Repeated ids among cases whose plain ids end in digits, and given ids that look like the
# numbered ones: every case keeps an id of its own, so each runs once and none hides another.
REPEATED_IDS = """
    import quorvel as qor


    @qor.mark.parametrize("n", [0, 1, 1, 10, 11])
    def test_n(n):
        assert n != 1, "one fails"


    @qor.mark.parametrize("n", [1, 2, 3, 4], ids=["a0", "a#1", "a", "a"])
    def test_given(n):
        assert n in (2, 3), "the first and the last fail"
"""
CASES = {"test_n[0]": "passed", "test_n[1#1]": "failed", "test_n[1#2]": "failed", "test_n[10]": "passed",
         "test_n[11]": "passed", "test_given[a0]": "failed", "test_given[a#1]": "passed",
         "test_given[a#2]": "passed", "test_given[a#3]": "failed"}


def test_repeated_case_ids_are_numbered_apart_from_every_other_case(tmp_path):
    root = write_project(tmp_path, {"tests/test_ids.py": REPEATED_IDS},
                         "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n", dedent=True)
    junit = root / "junit.xml"
    chosen = ["test_n[1#2]", "test_n[10]", "test_given[a0]", "test_given[a#3]"]
    # Serially from the import, then on workers from the tests the first run stored.
    for mode in (["--serial"], ["-n", "2"]):
        result, found = outcomes(root, "--junit-xml", str(junit), *mode)
        assert result.returncode == 1, result.stdout + result.stderr
        assert {name.removeprefix("tests/test_ids.py::"): status for name, (status, _) in found.items()} == CASES
        names = re.findall(r'<testcase [^>]*name="([^"]*)"', junit.read_text())
        assert sorted(names) == sorted(CASES), mode
        # Each id alone selects its own case.
        result, found = outcomes(root, *mode, *(f"tests/test_ids.py::{case}" for case in chosen))
        assert {name.removeprefix("tests/test_ids.py::"): status for name, (status, _) in found.items()} == \
            {case: CASES[case] for case in chosen}, result.stdout + result.stderr


# Tests that carry a mark, or are async, in forms a reading of the text may or may not prove.
# Each file also holds a test without it; `slow` tests fail, so one that runs in the wrong half
# shows. Row: the files, the expression, the tests it selects.
QUICK = "\n\ndef test_quick():\n    pass\n"
SPLITS = {
    "class mark": ({"tests/test_x.py": "import quorvel as qor\n\n\n@qor.mark.slow\nclass TestSlow:\n"
                                       "    def test_a(self):\n        assert False\n" + QUICK},
                   "mark(slow)", {"tests/test_x.py::TestSlow::test_a"}),
    "alias": ({"tests/test_x.py": "import quorvel as qor\n\nslow = qor.mark.slow\n\n\n@slow\n"
                                  "def test_a():\n    assert False\n" + QUICK},
              "mark(slow)", {"tests/test_x.py::test_a"}),
    "mark imported from quorvel": ({"tests/test_x.py": "from quorvel import mark\n\n\n@mark.slow\n"
                                                       "def test_a():\n    assert False\n" + QUICK},
                                   "mark(slow)", {"tests/test_x.py::test_a"}),
    "module marks": ({"tests/test_x.py": "import quorvel as qor\n\nqor_mark = [qor.mark.slow]\n\n\n"
                                         "def test_a():\n    assert False\n",
                      "tests/test_y.py": QUICK},
                     "mark(slow)", {"tests/test_x.py::test_a"}),
    "any mark": ({"tests/test_x.py": "import quorvel as qor\n\nslow = qor.mark.slow\n\n\n@slow\n"
                                     "def test_a():\n    assert False\n" + QUICK},
                 "mark()", {"tests/test_x.py::test_a"}),
    "mark from a project decorator": ({"tests/helpers.py": "import quorvel as qor\n\n\ndef slow(f):\n"
                                                           "    return qor.mark.slow(f)\n",
                                       "tests/test_x.py": "from helpers import slow\n\n\n@slow\n"
                                                          "def test_a():\n    assert False\n" + QUICK},
                                      "mark(slow)", {"tests/test_x.py::test_a"}),
    "async by a decorator": ({"tests/test_x.py": "import functools\n\n\ndef asynchronous(f):\n"
                                                 "    @functools.wraps(f)\n    async def run():\n"
                                                 "        return f()\n    return run\n\n\n@asynchronous\n"
                                                 "def test_a():\n    assert False\n" + QUICK},
                             "async()", {"tests/test_x.py::test_a"}),
}


@pytest.mark.parametrize("case", sorted(SPLITS))
def test_an_expression_and_its_negation_split_the_run_as_query_lists_them(tmp_path, case):
    files, expression, selected = SPLITS[case]
    root = write_project(tmp_path, files, 'markers = ["slow: long"]\nmin_parallel_tests = 2\n'
                                          "spawn_overhead_ms = 0.001\n")
    report = root / "report.json"

    def ran(*args):
        result = quorvel("run", "--json", str(report), *args, cwd=root)
        tests = json.loads(report.read_text())["results"]["tests"]
        return {t["name"].removeprefix(f"{root}/") for t in tests}, result.returncode

    def listed(expr):
        result = quorvel("query", "tests", "-E", expr, cwd=root)
        assert result.returncode == 0, result.stderr
        return set(result.stdout.replace(f"{root}/", "").split())

    everything = ran("--serial")[0]
    for mode in (["--serial"], ["-n", "2"]):
        assert ran("-E", expression, *mode) == (selected, 1), mode
        assert ran("-E", f"!({expression})", *mode) == (everything - selected, 0), mode
    assert listed(expression) == selected
    assert listed(f"!({expression})") == everything - selected


def test_query_counts_class_module_and_alias_marks_where_they_are_used(tmp_path):
    forms = (("class", SPLITS["class mark"]), ("alias", SPLITS["alias"]), ("module", SPLITS["module marks"]),
             ("project", SPLITS["mark from a project decorator"]))
    root = write_project(tmp_path, {**{f"tests/test_{k}.py": v[0]["tests/test_x.py"] for k, v in forms},
                                    "tests/helpers.py": SPLITS["mark from a project decorator"][0]["tests/helpers.py"],
                                    "tests/test_plain.py": QUICK},
                         'markers = ["slow: long", "unused: never"]\n')
    result = quorvel("query", "marks", "--jsonl", cwd=root)
    marks = {m["name"]: m["used_in"] for m in map(json.loads, result.stdout.splitlines())}
    assert marks == {"slow": ",".join(f"{root}/tests/test_{k}.py" for k in ("alias", "class", "module", "project")),
                     "unused": ""}
    jsonl = quorvel("query", "tests", "--jsonl", cwd=root)
    assert {t["name"].removeprefix(f"{root}/"): t["mark"] for t in map(json.loads, jsonl.stdout.splitlines())} == {
        "tests/test_alias.py::test_a": "slow", "tests/test_alias.py::test_quick": "",
        "tests/test_class.py::TestSlow::test_a": "slow", "tests/test_class.py::test_quick": "",
        "tests/test_module.py::test_a": "slow", "tests/test_plain.py::test_quick": "",
        "tests/test_project.py::test_a": "slow", "tests/test_project.py::test_quick": ""}


@pytest.mark.parametrize("command", [["run", "-v"], ["run", "-v", "-n", "2"], ["query", "tests"]])
def test_a_predicate_of_fixtures_selects_as_query_lists(tmp_path, command):
    root = write_project(tmp_path, {"tests/conftest.py": "import quorvel as qor\n\n\n@qor.fixture\ndef db():\n"
                                                         "    return 1\n",
                                    "tests/test_db.py": "import quorvel as qor\n\n\n"
                                                        "def test_db(db: qor.Fixture[int]):\n    assert False\n"
                                                        + QUICK})
    result = quorvel(*command, "-E", "uses(db)", cwd=root)
    assert "test_db.py::test_db" in result.stdout and "test_quick" not in result.stdout, result.stdout
    assert result.returncode == (0 if command[0] == "query" else 1), result.stdout + result.stderr


@pytest.mark.parametrize("args", [[], ["-E", "!mark(slow)"], ["-E", "name(two)"]])
@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_conftest_that_replaces_quorvels_names_leaves_no_file_unimported(tmp_path, args, mode):
    # Read as a file of marked helpers, it holds no test; its import makes one.
    root = write_project(tmp_path, {
        "conftest.py": "import sys\n\nimport quorvel\n\n\ndef register(f):\n"
                       "    sys.modules[f.__module__].__dict__['test_' + f.__name__] = f\n    return f\n\n\n"
                       "quorvel.mark.register = register\n",
        "tests/test_made.py": "import quorvel as qor\n\n\n@qor.mark.register\ndef two():\n"
                              "    assert False, 'registered'\n",
        "tests/test_other.py": QUICK}, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    report = root / "report.json"
    result = quorvel("run", "--json", str(report), *mode, *args, cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"]
    tests = {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}
    assert tests.get("tests/test_made.py::test_two") == "failed", result.stdout + result.stderr
    assert result.returncode == 1


def test_query_lists_what_a_conftest_that_replaces_quorvels_names_makes(tmp_path):
    root = write_project(tmp_path, {
        "conftest.py": "import sys\n\nimport quorvel\n\n\ndef register(f):\n"
                       "    sys.modules[f.__module__].__dict__['test_' + f.__name__] = f\n    return f\n\n\n"
                       "quorvel.mark.register = register\n",
        "tests/test_made.py": "import quorvel as qor\n\n\n@qor.mark.register\ndef two():\n    pass\n",
        "tests/test_other.py": QUICK})
    listed = quorvel("query", "tests", cwd=root)
    assert sorted(listed.stdout.replace(f"{root}/", "").split()) == ["tests/test_made.py::test_two",
                                                                     "tests/test_other.py::test_quick"]


@pytest.mark.parametrize("wrapper", ["staticmethod", "classmethod"])
def test_a_fixture_named_like_a_test_in_a_class_is_no_test(tmp_path, wrapper):
    # pytest looks through the wrapper to the fixture and collects only the test_real methods:
    # the wrapper over the fixture, under it, or applied by an assignment in the class body.
    self_arg = "cls" if wrapper == "classmethod" else ""
    write_project(tmp_path, {"tests/test_k.py": f"""
        import quorvel as qor


        class TestOver:
            @{wrapper}
            @qor.fixture
            def test_user({self_arg}):
                yield {{"name": "ada"}}

            def test_real(self):
                pass


        class TestUnder:
            @qor.fixture(lifetime="module")
            @{wrapper}
            def test_user({self_arg}):
                return {{"name": "ada"}}

            def test_real(self):
                pass


        class TestAssigned:
            @qor.fixture
            def make_user({self_arg}):
                return {{"name": "ada"}}

            test_user = {wrapper}(make_user)

            def test_real(self):
                pass
        """}, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n", dedent=True)
    for env, mode in product(({}, {"QUORVEL_EXACT_ROADS": "1"}), (["--serial"], ["-n", "2"])):
        result = quorvel("run", *mode, "tests", cwd=tmp_path, env={**quiet_env(), **env})
        assert (result.returncode, "collected 3 items" in result.stdout, "3 passed" in result.stdout) == (
            0, True, True), result.stdout + result.stderr


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_a_static_or_class_method_outside_a_class_is_no_test_a_node_id_can_name(tmp_path, mode):
    # The module holds the staticmethod or classmethod object, from which the collector takes no
    # test: a node id naming it is no test on a cold run, a warm one and the exact road alike.
    write_project(tmp_path, {"tests/test_k.py": """
        import quorvel as qor


        @staticmethod
        def test_s():
            pass


        @qor.mark.slow
        @classmethod
        def test_c(cls):
            pass


        def test_real():
            pass
        """}, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n", dedent=True)
    for env in ({}, {}, {"QUORVEL_EXACT_ROADS": "1"}):
        whole = quorvel("run", *mode, cwd=tmp_path, env={**quiet_env(), **env})
        assert (whole.returncode, "collected 1 item\n" in whole.stdout) == (0, True), whole.stdout + whole.stderr
        for name in ("test_s", "test_c"):
            named = quorvel("run", *mode, f"tests/test_k.py::{name}", cwd=tmp_path, env={**quiet_env(), **env})
            assert (named.returncode, named.stderr.startswith("error: no such test\n")) == (4, True), named.stderr
