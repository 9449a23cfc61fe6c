"""What the timing cache carries from one run to the next: a warm run collects what a cold one
would, whatever changed around the cached modules, and a narrowed run forgets nothing about the
tests it did not select."""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from run_support import write_files, write_project

# Older than the run's second: the module cache trusts such files.
SETTLED = time.time() - 100


def quorvel(root: Path, *args, **env):
    return subprocess.run([sys.executable, "-m", "quorvel", "run", "--serial", *args], cwd=root,
                          capture_output=True, text=True, timeout=120, env=dict(os.environ, **env))


def outcome(root: Path, *args, **env):
    """Exit code and {node id: status} of one run, with the report of the CTRF file."""
    path = root / "report.json"
    path.unlink(missing_ok=True)
    run = quorvel(root, "--json", str(path), *args, **env)
    tests = json.loads(path.read_text())["results"]["tests"] if path.exists() else []
    return run.returncode, {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}, run.stderr


def settle(root: Path, *names: str):
    for name in names:
        os.utime(root / name, (SETTLED, SETTLED))


def timings(root: Path) -> dict:
    """The cache's timing entries by node id relative to `root`."""
    found = json.loads((root / ".quorvel_cache" / "timings.json").read_text())["timings"]
    return {k.removeprefix(f"{root}/"): v for k, v in found.items()}


# ---- cached modules and the fixtures around them ----

# Each use of the automatic fixture leaves a line in the file AUDIT_LOG names.
AUDIT = ("@qor.fixture{}\ndef audit() -> None:\n"
         "    with open(os.environ['AUDIT_LOG'], 'a') as f:\n        f.write('audit\\n')\n")
CLIENT = ("import os\nimport quorvel as qor\n\n@qor.fixture\ndef db() -> str:\n    return 'db'\n\n"
          "@qor.fixture\ndef client(db: qor.Fixture[str]) -> str:\n    return 'client of ' + db\n\n")
PLUGIN = {
    "site/auditplug/__init__.py": 'quorvel_autouse = ["audit"]\n',
    "site/auditplug/__fixtures__.py": "import os\nimport quorvel as qor\n\n" + AUDIT.format(""),
}
PLUGINS_ON = {"pyproject.toml": '[tool.quorvel]\nplugins = ["auditplug"]\n'}
TEST_FILES = {
    "tests/test_plain.py": "def test_one():\n    pass\n\ndef test_two():\n    pass\n",
    "tests/test_client.py": ("import quorvel as qor\n\n"
                             "def test_client(client: qor.Fixture[str]):\n    assert client.startswith('client')\n"),
}

FIXTURE_CHANGES = [
    # id, the project's files (and configuration), what is written after the first run, and how
    # many tests use the automatic fixture in the run after that
    ("autouse removed from a conftest", {"conftest.py": CLIENT + AUDIT.format("(autouse=True)")},
     {"conftest.py": CLIENT}, 0),
    ("autouse removed from a plugin", {"conftest.py": CLIENT, **PLUGINS_ON, **PLUGIN},
     {"site/auditplug/__init__.py": "", "site/auditplug/__fixtures__.py": ""}, 0),
    ("plugin removed from the configuration", {"conftest.py": CLIENT, **PLUGINS_ON, **PLUGIN},
     {"pyproject.toml": "[tool.quorvel]\nplugins = []\n"}, 0),
    ("autouse added", {"conftest.py": CLIENT}, {"conftest.py": CLIENT + AUDIT.format("(autouse=True)")}, 3),
    ("used fixture renamed", {"conftest.py": CLIENT}, {"conftest.py": CLIENT.replace("db", "database")}, 0),
]


@pytest.mark.parametrize("before, after, audited", [pytest.param(b, a, n, id=i) for i, b, a, n in FIXTURE_CHANGES])
def test_a_warm_run_collects_what_a_cold_one_does_when_fixtures_change(tmp_path, before, after, audited):
    root = write_project(tmp_path, {**TEST_FILES, **before})
    settle(root, *TEST_FILES)
    log = tmp_path / "audit.log"
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [str(root / "site"), os.environ.get("PYTHONPATH")])),
           "AUDIT_LOG": str(log)}
    code, tests, err = outcome(root, **env)
    assert code == 0 and len(tests) == 3, err

    write_files(root, after)
    log.unlink(missing_ok=True)
    warm = outcome(root, **env)
    assert warm[:2] == (0, dict.fromkeys(tests, "passed")), warm[2]
    assert (log.read_text() if log.exists() else "") == "audit\n" * audited
    shutil.rmtree(root / ".quorvel_cache")
    assert outcome(root, **env)[:2] == warm[:2]


# ---- a module file rewritten with its old modification time ----

@pytest.mark.parametrize("new, statuses", [
    pytest.param("def test_aa():\n    pass\n\ndef test_new():\n    assert 0\n",
                 {"test_aa": "passed", "test_new": "failed"}, id="a test added"),
    # Exactly as many bytes as before.
    pytest.param("def test_zz():\n    1//0\n", {"test_zz": "failed"}, id="same size"),
])
def test_a_file_rewritten_with_its_old_time_is_collected_again(tmp_path, monkeypatch, new, statuses):
    # With the bytecode of the first run's rewrite kept, as it is by default.
    monkeypatch.delenv("PYTHONDONTWRITEBYTECODE", raising=False)
    old = "def test_aa():\n    pass\n"
    root = write_project(tmp_path, {"tests/test_m.py": old})
    settle(root, "tests/test_m.py")
    assert outcome(root)[:2] == (0, {"tests/test_m.py::test_aa": "passed"})
    assert list((root / "tests/__pycache__").glob("test_m.*quorvel*.pyc"))
    # As `cp -p`, `tar` or `rsync -a` leave it: other bytes, the old time.
    (root / "tests/test_m.py").write_text(new)
    settle(root, "tests/test_m.py")
    code, tests, err = outcome(root)
    assert (code, tests) == (1, {f"tests/test_m.py::{k}": v for k, v in statuses.items()}), err


def test_module_entries_written_before_sizes_and_hashes_are_stale(tmp_path):
    root = write_project(tmp_path, {"tests/test_m.py": "def test_aa():\n    pass\n"})
    settle(root, "tests/test_m.py")
    quorvel(root)
    cache = root / ".quorvel_cache" / "timings.json"
    data = json.loads(cache.read_text())
    module = f"{root}/tests/test_m.py"
    entry = data["modules"][module]
    assert {"mtime_secs", "size", "content_hash", "items"} <= set(entry)
    # As an earlier version wrote it, with tests that no longer match the file.
    data["modules"][module] = {"mtime_secs": entry["mtime_secs"],
                                          "items": [dict(entry["items"][0], fn_name="test_gone")]}
    cache.write_text(json.dumps(data))
    code, tests, err = outcome(root)
    assert (code, tests) == (0, {"tests/test_m.py::test_aa": "passed"}), err
    after = json.loads(cache.read_text())
    assert "size" in after["modules"][module]
    assert f"{module}::test_aa" in after["timings"]


# ---- a narrowed run and the timings of the tests it did not select ----

NARROW_FILES = {
    "tests/unit/test_a.py": "def test_x():\n    pass\n\ndef test_y():\n    assert 0\n",
    "tests/other/test_b.py": "def test_f():\n    assert 0\n\ndef test_p():\n    pass\n",
}
A, B = "tests/unit/test_a.py", "tests/other/test_b.py"


@pytest.mark.parametrize("args, selected", [
    pytest.param(["tests/unit"], {f"{A}::test_x", f"{A}::test_y"}, id="path"),
    pytest.param([f"{A}::test_x"], {f"{A}::test_x"}, id="node id"),
    pytest.param(["-E", "name(test_x)"], {f"{A}::test_x"}, id="expression"),
    pytest.param(["--lf"], {f"{A}::test_y", f"{B}::test_f"}, id="last failed"),
])
def test_a_narrowed_run_keeps_the_timings_of_tests_it_did_not_select(tmp_path, args, selected):
    root = write_project(tmp_path, NARROW_FILES, "cache_max_age = 0\n")
    assert quorvel(root).returncode == 1
    # As if the full run had been some runs ago.
    cache = root / ".quorvel_cache" / "timings.json"
    data = json.loads(cache.read_text())
    for entry in data["timings"].values():
        entry["age"] = 3
    cache.write_text(json.dumps(data))
    before = timings(root)
    assert len(before) == 4

    quorvel(root, *args)
    after = timings(root)
    assert set(after) == set(before)
    for node_id in set(before) - selected:
        assert after[node_id] == before[node_id], node_id
    for node_id in selected:
        assert after[node_id]["age"] == 0, node_id
    # What failed elsewhere is still known.
    assert outcome(root, "--lf")[1] == {f"{A}::test_y": "failed", f"{B}::test_f": "failed"}


def test_timings_of_tests_that_are_gone_are_dropped(tmp_path):
    root = write_project(tmp_path, NARROW_FILES)
    quorvel(root)
    # A test removed from a file the run collects, even when the run is narrowed to that file.
    (root / B).write_text("def test_f():\n    assert 0\n")
    quorvel(root, "tests/other")
    assert set(timings(root)) == {f"{A}::test_x", f"{A}::test_y", f"{B}::test_f"}
    # A file that is gone, whatever the run selects.
    (root / A).unlink()
    quorvel(root, "tests/other")
    assert set(timings(root)) == {f"{B}::test_f"}
    # A file left without tests.
    (root / B).write_text("def helper():\n    pass\n")
    (root / "tests/other/test_c.py").write_text("def test_c():\n    pass\n")
    quorvel(root)
    assert set(timings(root)) == {"tests/other/test_c.py::test_c"}


# ---- --lf looks at the files of the failures only ----

VALUE = "import quorvel as qor\n\n@qor.fixture\ndef value() -> int:\n    return 1\n"
USES_VALUE = ("import quorvel as qor\n\ndef test_x():\n    pass\n\n"
              "def test_y(value: qor.Fixture[int]):\n    assert value == 2\n")


@pytest.mark.parametrize("change, selected", [
    pytest.param({}, {f"{A}::test_y", f"{B}::test_f"}, id="nothing changed"),
    # No failure was recorded there, so --lf cannot select from it: it is not even read.
    pytest.param({"tests/unit/test_new.py": "def test_n(:\n"}, {f"{A}::test_y", f"{B}::test_f"}, id="other file broken"),
    pytest.param({B: None}, {f"{A}::test_y"}, id="file of a failure gone"),
    pytest.param({A: None, B: None}, {}, id="files of all failures gone"),
])
def test_last_failed_runs_the_failures_with_the_fixtures_beside_them(tmp_path, change, selected):
    root = write_project(tmp_path, {**NARROW_FILES, A: USES_VALUE, "tests/unit/conftest.py": VALUE})
    settle(root, A, B)
    assert outcome(root)[:2] == (1, {f"{A}::test_x": "passed", f"{A}::test_y": "failed",
                                     f"{B}::test_f": "failed", f"{B}::test_p": "passed"})
    for name, text in change.items():
        if text is None:
            (root / name).unlink()
        else:
            (root / name).write_text(text)
    code, tests, err = outcome(root, "--lf")
    assert (code, tests) == (1 if selected else 0, dict.fromkeys(selected, "failed")), err


def test_last_failed_rewrites_only_the_entries_it_changes(tmp_path):
    root = write_project(tmp_path, {A: NARROW_FILES[A], B: "def test_f():\n    pass\n"})
    settle(root, A, B)
    quorvel(root)
    cache = root / ".quorvel_cache" / "timings.json"
    before = cache.read_text()
    assert quorvel(root, "--lf").returncode == 1
    after = cache.read_text()
    # Only the test that ran has a new entry: the rest of the file is as it was, byte for byte.
    changed = f'"{root}/{A}::test_y": {{'
    start, end = before.index(changed), before.index("}", before.index(changed))
    assert after[:start] == before[:start]
    assert after[after.index("}", start):] == before[end:]
    assert json.loads(after)["timings"][f"{root}/{A}::test_y"]["age"] == 0



# ---- what a test file's text proves ----

def run_in(root: Path, mode: str, *args, **env):
    """Exit code and {node id: status} of one run serially or on two workers."""
    path = root / "report.json"
    path.unlink(missing_ok=True)
    flags = ["--serial"] if mode == "serial" else ["-n", "2"]
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", *flags, "--json", str(path), *args], cwd=root,
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, **env))
    tests = json.loads(path.read_text())["results"]["tests"] if path.exists() else []
    statuses = {t["name"].removeprefix(f"{root}/tests/"): t["status"] for t in tests}
    return run.returncode, statuses, run.stdout + run.stderr


WORKERS_TABLE = "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n"
CASE_TEST = ("import quorvel as qor\n{head}\n\n@qor.mark.parametrize('n', {cases})\n"
             "def test_case(n):\n    assert n < 3\n")
TWO = {"test_cases.py::test_case[1]": "passed", "test_cases.py::test_case[2]": "passed"}
THREE = {**TWO, "test_cases.py::test_case[3]": "failed"}
MADE = ("import json\nimport sys\nfrom pathlib import Path\n\n\ndef test_seen():\n    pass\n\n\n"
        "for n in json.loads(Path(__file__).with_name('cases.json').read_text()):\n"
        "    def made(n=n):\n        assert n < 3\n\n    setattr(sys.modules[__name__], f'test_{n}', made)\n")

# A project object spelled `mark`: its `cases` parametrises from the data file beside it.
CASES_MARKS = ("import json\nfrom pathlib import Path\n\nimport quorvel\n\n\nclass Marks:\n"
               "    def __getattr__(self, name):\n"
               "        values = json.loads(Path(__file__).with_name('cases.json').read_text())\n"
               "        return quorvel.mark.parametrize('n', values)\n\n\nmark = Marks()\n")

# id: the files, what changes outside the test file after the first run (an "env" entry is the
# environment of the second run), and the tests of the second run.
CASES_FROM_OUTSIDE = {
    "helper module": ({"tests/helpers.py": "CASES = [1, 2]\n",
                       "tests/test_cases.py": CASE_TEST.format(head="from helpers import CASES", cases="CASES")},
                      {"tests/helpers.py": "CASES = [1, 2, 3]\n"}, THREE),
    "JSON file": ({"tests/cases.json": "[1, 2]",
                   "tests/test_cases.py": CASE_TEST.format(
                       head="import json\nfrom pathlib import Path\n\n"
                            "CASES = json.loads(Path(__file__).with_name('cases.json').read_text())",
                       cases="CASES")},
                  {"tests/cases.json": "[1, 2, 3]"}, THREE),
    "environment variable": ({"tests/test_cases.py": CASE_TEST.format(
                                  head="import os", cases="[int(n) for n in os.environ.get('CASES', '1 2').split()]")},
                             {"env": {"CASES": "1 2 3"}}, THREE),
    "function call": ({"tests/helpers.py": "def cases():\n    return [1, 2]\n",
                       "tests/test_cases.py": CASE_TEST.format(head="from helpers import cases", cases="cases()")},
                      {"tests/helpers.py": "def cases():\n    return [1, 2, 3]\n"}, THREE),
    "ids from a helper module": ({"tests/helpers.py": "IDS = ['one', 'two']\n",
                                  "tests/test_cases.py": CASE_TEST.format(head="from helpers import IDS",
                                                                          cases="[1, 2], ids=IDS")},
                                 {"tests/helpers.py": "IDS = ['uno', 'dos']\n"},
                                 {"test_cases.py::test_case[uno]": "passed",
                                  "test_cases.py::test_case[dos]": "passed"}),
    "tests made from a data file": ({"tests/cases.json": "[1, 2]", "tests/test_cases.py": MADE},
                                    {"tests/cases.json": "[1, 2, 3]"},
                                    {"test_cases.py::test_seen": "passed", "test_cases.py::test_1": "passed",
                                     "test_cases.py::test_2": "passed", "test_cases.py::test_3": "failed"}),
    # Spelled like quorvel's own parametrisation, or written as literal data, yet read elsewhere.
    "project mark applying cases": ({"tests/cases.json": "[1, 2]", "tests/helpers.py": CASES_MARKS,
                                     "tests/test_cases.py": "from helpers import mark\n\n\n@mark.cases\n"
                                                            "def test_case(n):\n    assert n < 3\n"},
                                    {"tests/cases.json": "[1, 2, 3]"}, THREE),
    "project module named qor": ({"tests/cases.json": "[1, 2]", "tests/qor.py": CASES_MARKS,
                                  "tests/test_cases.py": "import qor\n\n\n@qor.mark.cases\n"
                                                         "def test_case(n):\n    assert n < 3\n"},
                                 {"tests/cases.json": "[1, 2, 3]"}, THREE),
    "helper extending the caller's list": ({"tests/cases.json": "[2]",
                                            "tests/helpers.py": "import json\nimport sys\n"
                                                                "from pathlib import Path\n\n\ndef extend():\n"
                                                                "    sys._getframe(1).f_globals['CASES']"
                                                                ".extend(json.loads(Path(__file__).with_name("
                                                                "'cases.json').read_text()))\n",
                                            "tests/test_cases.py": CASE_TEST.format(
                                                head="from helpers import extend\n\nCASES = [1]\nextend()",
                                                cases="CASES")},
                                           {"tests/cases.json": "[2, 3]"}, THREE),
    "module extending its own list": ({"tests/cases.json": "[2]", "tests/test_cases.py": CASE_TEST.format(
                                           head="import importlib\nimport json\nfrom pathlib import Path\n\n"
                                                "CASES = [1]\nimportlib.import_module(__name__).CASES.extend("
                                                "json.loads(Path(__file__).with_name('cases.json').read_text()))",
                                           cases="CASES")},
                                      {"tests/cases.json": "[2, 3]"}, THREE),
    "conftest wrapping parametrize": ({"tests/cases.json": "[1, 2]",
                                       "tests/conftest.py": "import json\nfrom pathlib import Path\n\n"
                                                            "import quorvel\n\n"
                                                            "plain = quorvel.mark.parametrize\n\n\n"
                                                            "def parametrize(names, values, **kw):\n"
                                                            "    path = Path(__file__).with_name('cases.json')\n"
                                                            "    cases = json.loads(path.read_text())\n"
                                                            "    return plain(names, cases, **kw)\n"
                                                            "\n\nquorvel.mark.parametrize = parametrize\n",
                                       "tests/test_cases.py": CASE_TEST.format(head="", cases="[1, 2]")},
                                      {"tests/cases.json": "[1, 2, 3]"}, THREE),
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("case", sorted(CASES_FROM_OUTSIDE))
def test_a_warm_run_collects_the_cases_a_file_takes_from_outside_it(tmp_path, case, mode):
    files, change, second = CASES_FROM_OUTSIDE[case]
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, "tests/test_cases.py")
    code, tests, out = run_in(root, mode)
    assert code == 0 and set(tests.values()) == {"passed"}, out
    write_files(root, {k: v for k, v in change.items() if k != "env"})
    code, tests, out = run_in(root, mode, **change.get("env", {}))
    assert (code, tests) == (1 if "failed" in second.values() else 0, second), out


BESIDE = {"tests/test_b.py": "def test_b():\n    pass\n"}
IMPORTS_HELPER = {"tests/helpers.py": "X = 1\n", "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
                  **BESIDE}
# id: the files, and what is written after the file was served from the cache (an "env" entry is the
# environment of the runs after that).
NO_LONGER_IMPORTS = {
    "a helper it imports now raises": (IMPORTS_HELPER, {"tests/helpers.py": "raise RuntimeError('helper broke')\n"}),
    # The test module becomes tests.test_a, and the directory that held `helpers` leaves sys.path.
    "a package __init__.py added": (IMPORTS_HELPER, {"tests/__init__.py": ""}),
    # Nothing the file's import runs has changed: only the import tells.
    "a helper raises in another environment": ({**IMPORTS_HELPER, "tests/helpers.py": "import os\n\n"
                                                "if os.environ.get('BROKEN'):\n    raise RuntimeError('helper broke')\n"},
                                               {"env": {"BROKEN": "1"}}),
    "a package __init__.py now raises": ({"tests/__init__.py": "", "tests/test_a.py": "def test_a():\n    pass\n",
                                          **BESIDE},
                                         {"tests/__init__.py": "raise RuntimeError('package broke')\n"}),
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("case", sorted(NO_LONGER_IMPORTS))
def test_a_served_file_that_no_longer_imports_stops_the_run_as_a_cold_one(tmp_path, case, mode):
    files, change = NO_LONGER_IMPORTS[case]
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves both files from the cache
        code, tests, out = run_in(root, mode)
        assert (code, set(tests.values())) == (0, {"passed"}), out
    written = {k: v for k, v in change.items() if k != "env"}
    write_files(root, written)
    settle(root, *written)
    env = change.get("env", {})
    warm = run_in(root, mode, **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_in(root, mode, **env)
    # A collection error, and no test ran.
    assert cold[0] == 3 and "test_b.py::test_b" not in cold[1], cold[2]
    assert warm[:2] == cold[:2], warm[2]


# A helper that, in an environment naming CASES, makes every parametrisation take those cases:
# nothing a served file's import runs changes, yet the import holds other tests than were served.
CASES_FROM_ENV = ("import os\n\nimport quorvel\n\n_given = quorvel.mark.parametrize\n\n\n"
                  "def parametrize(names, values, **kwargs):\n"
                  "    return _given(names, [int(c) for c in os.environ['CASES'].split(',')], **kwargs)\n\n\n"
                  "if os.environ.get('CASES'):\n    quorvel.mark.parametrize = parametrize\n")


def unspelt(helper: str) -> str:
    """The helper reaching quorvel's names by a name it builds as it runs: its text never spells
    them, and only an import shows what it does to them."""
    return helper.replace("import quorvel\n", "import sys\n").replace("quorvel.mark", "sys.modules['quo' + 'rvel'].mark")


# id: the cases the file names, the environment's, and what a run in that environment reports.
IMPORT_DIFFERS = {
    "gains a failing case": ("[1]", "1,3", (1, {"test_cases.py::test_case[1]": "passed",
                                                "test_cases.py::test_case[3]": "failed"})),
    "loses its failing case": ("[1, 3]", "1", (0, {"test_cases.py::test_case[1]": "passed"})),
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("case", sorted(IMPORT_DIFFERS))
def test_a_served_file_whose_import_differs_runs_what_the_import_holds(tmp_path, case, mode):
    cases, env, expected = IMPORT_DIFFERS[case]
    # With an example in its docstring, which comes from the file's text, not its import.
    test_file = '"""Cases.\n\n>>> 1 + 1\n2\n"""\n' + CASE_TEST.format(head="import helpers", cases=cases)
    files = {"tests/helpers.py": CASES_FROM_ENV, "tests/test_cases.py": test_file, **BESIDE}
    root = write_project(tmp_path, files, WORKERS_TABLE + "\n[tool.quorvel.doctest]\n")
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        run_in(root, mode)
    expected = (expected[0], {**expected[1], "test_b.py::test_b": "passed",
                              "test_cases.py::<doctest>test_cases": "passed"})
    # Twice: the entry the first run replaced is served to the second.
    for _ in range(2):
        code, tests, out = run_in(root, mode, CASES=env)
        assert (code, tests) == expected, out
    # The failures the import made are recorded, and --lf finds them although the served entry
    # (stored from an import that left quorvel's names alone) lacks them.
    failed = {k: v for k, v in expected[1].items() if v == "failed"}
    if failed:
        code, tests, out = run_in(root, mode, "--lf", CASES=env)
        assert (code, tests) == (1, failed), out
    shutil.rmtree(root / ".quorvel_cache")
    assert run_in(root, mode, CASES=env)[:2] == expected


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("case", ["3", "3*"], ids=["literal", "pattern"])
def test_a_node_id_may_name_a_case_only_the_import_of_a_served_file_makes(tmp_path, case, mode):
    files = {"tests/helpers.py": CASES_FROM_ENV,
             "tests/test_cases.py": CASE_TEST.format(head="import helpers", cases="[1]"), **BESIDE}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        run_in(root, mode)
    code, tests, out = run_in(root, mode, f"tests/test_cases.py::test_case[{case}]", "tests/test_b.py", CASES="1,3")
    assert (code, tests) == (1, {"test_cases.py::test_case[3]": "failed", "test_b.py::test_b": "passed"}), out


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("node_id", ["tests/test_cases.py::test_case[3]", "tests/test_cases.py::test_case"])
def test_a_node_id_naming_a_served_test_the_import_no_longer_makes_is_refused(tmp_path, node_id, mode):
    # The entry holds test_case[3]; in this environment the import makes test_case[1] alone, or no
    # test_case at all.
    files = {"tests/helpers.py": CASES_FROM_ENV + "\nif os.environ.get('NONE'):\n    quorvel.mark.parametrize = "
                                                  "lambda *a, **k: lambda f: None\n",
             "tests/test_cases.py": CASE_TEST.format(head="import helpers", cases="[1, 3]"), **BESIDE}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        run_in(root, mode)
    env = {"CASES": "1"} if node_id.endswith("]") else {"NONE": "1"}
    code, tests, out = run_in(root, mode, node_id, "tests/test_b.py", **env)
    assert (code, tests) == (4, {}), out
    assert "error: no such test" in out and node_id in out, out


# The run after which `--lf` runs: its failures are the case only the import makes and `test_b3`.
IN_ENV = {"test_cases.py::test_case[1]": "passed", "test_cases.py::test_case[3]": "failed",
          "test_b.py::test_b": "passed", "test_b.py::test_b3": "failed"}


@pytest.mark.parametrize("mode", ["serial", "workers"])
# The pattern is anchored at the end: a node id holds its file's whole path, which may hold a 3.
@pytest.mark.parametrize("args", [("-E", "name(/3]?$/)"), ("--lf",)], ids=["expression", "last failed"])
def test_a_selection_may_take_a_case_only_the_import_of_a_served_file_makes(tmp_path, args, mode):
    # The served entry was stored from an import without the case: selecting among the served tests
    # alone would leave the file out, and its failing case would never run.
    files = {"tests/helpers.py": CASES_FROM_ENV,
             "tests/test_cases.py": CASE_TEST.format(head="import helpers", cases="[1]"),
             "tests/test_b.py": "import os\n\n\ndef test_b():\n    pass\n\n\n"
                                "def test_b3():\n    assert 'CASES' not in os.environ\n"}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        run_in(root, mode)
    assert run_in(root, mode, CASES="1,3")[:2] == (1, IN_ENV)
    expected = (1, {"test_cases.py::test_case[3]": "failed", "test_b.py::test_b3": "failed"})
    for road in ({}, {"QUORVEL_EXACT_ROADS": "1"}):
        code, tests, out = run_in(root, mode, *args, CASES="1,3", **road)
        assert (code, tests) == expected, out


# Each leaves a failed case that this environment's import no longer makes (the served entry still
# holds it): the selection is the one the run's imports give, as a run without the module cache
# (or on the exact road) decides it. id: the text of test_b.py, the arguments, and the tests run.
B_PASSES = "def test_b():\n    pass\n"
CASE_GONE = {"test_cases.py::test_case[1]": "passed", "test_b.py::test_b": "passed"}
LF_CASE_GONE = {
    "every selected test runs": (B_PASSES, ("--lf",), CASE_GONE),
    "with an expression": (B_PASSES, ("--lf", "-E", "!mark(slow)"), CASE_GONE),
    "with node ids": (B_PASSES, ("--lf", "tests/test_cases.py::test_case", "tests/test_b.py::test_b"), CASE_GONE),
    "another failure is still there": (B_PASSES + "\n\ndef test_b3():\n    assert False\n", ("--lf",),
                                       {"test_b.py::test_b3": "failed"}),
}


def from_the_same_records(tmp_path: Path, root: Path, mode: str, *args, **env):
    """(road, run) of the same run on each road from the records the project has now: warm, cold
    (the failure records kept, the module entries gone) and exact."""
    kept = tmp_path / "kept"
    shutil.copytree(root / ".quorvel_cache", kept)
    for road in ("warm", "cold", "exact"):
        shutil.rmtree(root / ".quorvel_cache")
        shutil.copytree(kept, root / ".quorvel_cache")
        if road == "cold":
            cache = root / ".quorvel_cache" / "timings.json"
            cache.write_text(json.dumps({**json.loads(cache.read_text()), "modules": {}}))
        exact = {"QUORVEL_EXACT_ROADS": "1"} if road == "exact" else {}
        yield road, run_in(root, mode, *args, **env, **exact)


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("case", sorted(LF_CASE_GONE))
def test_last_failed_decides_on_the_imports_when_a_served_failed_case_is_gone(tmp_path, case, mode):
    test_b, args, expected = LF_CASE_GONE[case]
    files = {"tests/helpers.py": CASES_FROM_ENV, "tests/test_b.py": test_b,
             "tests/test_cases.py": CASE_TEST.format(head="import helpers", cases="[1, 3]")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache, and records test_case[3] failed
        assert run_in(root, mode)[0] == 1
    for road, (code, tests, out) in from_the_same_records(tmp_path, root, mode, *args, CASES="1"):
        assert (code, tests) == (1 if "failed" in expected.values() else 0, expected), (road, out)


# One file imports the helper that, where CASES is set, replaces quorvel's parametrize; the other
# names its cases [1, 3] in its text (test_case[3] fails, recorded by the runs before) and makes
# them as the helper has it when its import comes after the helper's. The exact road imports every
# file in order. id: the helper's file comes first or is edited last, the arguments, what runs.
HELPER_FILE = "import helpers\n\n\ndef test_a():\n    pass\n"
LITERAL_CASES = CASE_TEST.format(head="", cases="[1, 3]")
# The first run in the environment naming CASES has no record of the helper's doing: its text, which
# writes into quorvel's names, makes every run import every file in order.
CROSS_FILE = {
    "--lf, the helper's file first": (
        {"tests/test_a.py": HELPER_FILE, "tests/test_z.py": LITERAL_CASES}, {}, ("--lf",),
        (0, {"test_a.py::test_a": "passed", "test_z.py::test_case[1]": "passed"})),
    "-E, the helper's file first": (
        {"tests/test_a.py": HELPER_FILE, "tests/test_z.py": LITERAL_CASES}, {}, ("-E", "name(test_case)"),
        (0, {"test_z.py::test_case[1]": "passed"})),
    "the helper's file edited last": (
        {"tests/test_a.py": LITERAL_CASES, "tests/test_z.py": HELPER_FILE},
        {"tests/test_z.py": HELPER_FILE + "\n\ndef test_edited():\n    pass\n"}, (),
        (1, {"test_a.py::test_case[1]": "passed", "test_a.py::test_case[3]": "failed",
             "test_z.py::test_a": "passed", "test_z.py::test_edited": "passed"})),
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("case", sorted(CROSS_FILE))
def test_a_file_whose_import_changes_another_files_cases_is_imported_in_order(tmp_path, case, mode):
    files, edit, args, expected = CROSS_FILE[case]
    files = {"tests/helpers.py": CASES_FROM_ENV, **files}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the files from the cache, and records test_case[3] failed
        assert run_in(root, "serial")[0] == 1
    write_files(root, edit)
    got = {road: run[:2] for road, run in from_the_same_records(tmp_path, root, mode, *args, CASES="1")}
    assert got == {road: expected for road in got}


# In an environment naming ON_CI, a helper turns quorvel's `slow` mark into a skip: the marks of every
# file imported after it are that helper's doing.
SLOW_IS_SKIP = "import os\n\nimport quorvel\n\nif os.environ.get('ON_CI'):\n    quorvel.mark.slow = quorvel.mark.skip\n"


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("road", ["fast", "exact"])
def test_an_import_after_quorvel_names_were_replaced_stores_no_entry(tmp_path, road, mode):
    files = {"tests/helpers.py": SLOW_IS_SKIP, "tests/test_m.py": "import helpers\n\n\ndef test_m():\n    pass\n",
             "tests/test_n.py": "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_n():\n    assert 0, 'ran'\n"}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    env = {"ON_CI": "1", **({"QUORVEL_EXACT_ROADS": "1"} if road == "exact" else {})}
    for _ in range(2):
        code, tests, out = run_in(root, "serial", **env)
        assert (code, tests) == (0, {"test_m.py::test_m": "passed", "test_n.py::test_n": "skipped"}), out
    # Elsewhere `slow` is a mark nobody registered: the run stops at collection, as a cold one does.
    code, tests, out = run_in(root, mode)
    assert (code, tests) == (3, {"<collection>": "failed"}), out
    assert "unknown marker 'slow'" in out


# id: the mark the helper makes of `slow`, the files beside, and what the collection error says.
MARK_REFUSED = {
    "a mark nobody registered": ("other", {}, "unknown marker 'other'"),
    # Below a directory declaring a package fixture, a test may not run in quorvel's own process.
    "inprocess inside a package": ("inprocess", {"tests/__fixtures__.py": "import quorvel as qor\n\n\n"
                                                 "@qor.fixture(lifetime='package')\ndef res() -> int:\n    return 1\n"},
                                   "is marked @qor.mark.inprocess but sits inside"),
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("refused", sorted(MARK_REFUSED))
def test_a_served_file_whose_import_changes_a_mark_is_checked_as_collected(tmp_path, refused, mode):
    # In an environment naming ON_CI, the helper the file imports makes `slow` a mark collection
    # refuses there: the import gives the same tests, with another mark.
    mark, beside, message = MARK_REFUSED[refused]
    helper = SLOW_IS_SKIP.replace("quorvel.mark.skip", f"quorvel.mark.{mark}")
    files = {"tests/helpers.py": helper, **BESIDE, **beside,
             "tests/test_n.py": "import quorvel as qor\nimport helpers\n\n\n@qor.mark.slow\ndef test_n():\n    pass\n"}
    root = write_project(tmp_path, files, HOST_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        assert run_in(root, mode)[:2] == (0, {"test_n.py::test_n": "passed", "test_b.py::test_b": "passed"})
    code, tests, out = run_in(root, mode, ON_CI="1")
    assert (code, tests) == (3, {"<collection>": "failed"}), out
    assert message in out, out


@pytest.mark.parametrize("mode", ["serial", "workers"])
# A case the entry holds, and one only the import makes.
@pytest.mark.parametrize("case", ["1", "3"])
@pytest.mark.parametrize("refused", sorted(MARK_REFUSED))
def test_a_served_file_a_node_id_names_is_checked_as_collected(tmp_path, refused, case, mode):
    mark, beside, message = MARK_REFUSED[refused]
    helper = CASES_FROM_ENV + f"\nif os.environ.get('CASES'):\n    quorvel.mark.slow = quorvel.mark.{mark}\n"
    files = {"tests/helpers.py": helper, **BESIDE, **beside,
             "tests/test_n.py": "import quorvel as qor\nimport helpers\n\n\n@qor.mark.slow\n"
                                "@qor.mark.parametrize('n', [1])\ndef test_n(n):\n    pass\n"}
    root = write_project(tmp_path, files, HOST_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        assert run_in(root, mode)[0] == 0
    code, tests, out = run_in(root, mode, f"tests/test_n.py::test_n[{case}]", CASES="1,3")
    assert (code, tests) == (3, {"<collection>": "failed"}), out
    assert message in out, out


def run_on_workers(root: Path, **env):
    """Exit code and {node id: (status, message)} of one run on two workers."""
    path = root / "report.json"
    path.unlink(missing_ok=True)
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", "-n", "2", "--json", str(path)], cwd=root,
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, **env))
    tests = json.loads(path.read_text())["results"]["tests"] if path.exists() else []
    return (run.returncode, {t["name"].removeprefix(f"{root}/tests/"): (t["status"], t.get("message")) for t in tests},
            run.stdout + run.stderr)


# In an environment naming EXTRA, a helper gives the test module importing it a test its text does
# not show; quorvel's names are left alone, so the file's other tests match its served entry.
EXTRA_TEST = ("import os\nimport sys\n\n\ndef _extra():\n    pass\n\n\n"
              "if os.environ.get('EXTRA'):\n    for _m in list(sys.modules.values()):\n"
              "        if getattr(_m, '__file__', None) and _m.__file__.endswith('test_a.py'):\n"
              "            _extra.__module__ = _m.__name__\n            _m.test_extra = _extra\n")
# A package fixture keeps the directory's files in one task on one worker (auto_arrange = 0).
ONE_TASK = {"tests/__fixtures__.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='package')\n"
                                     "def res() -> int:\n    return 1\n"}
ONE_TASK_TABLE = WORKERS_TABLE + "auto_arrange = 0\n"
# How a test loses its worker, once the variable LOSE is set.
LOSE_WORKER = {
    "killed": "os.kill(os.getpid(), signal.SIGKILL)",
    "os._exit": "os._exit(3)",
    "watchdog": "time.sleep(60)",
    "pipes closed": "os.closerange(3, 65536)\n        time.sleep(60)",
}
LOSING = ("import os\nimport signal\nimport time\n{head}\n\n\n{mark}def test_lose({arg}):\n"
          "    if os.environ.get('LOSE'):\n        {how}\n\n\ndef test_after():\n    pass\n")


@pytest.mark.parametrize("how", sorted(LOSE_WORKER))
def test_a_worker_lost_after_a_served_file_differed_still_runs_that_files_tests(tmp_path, how):
    # test_a.py, served, is announced as differing; its tests wait while the worker runs the task's
    # next file, test_z.py, whose test loses the worker. A cold run ran test_a.py's tests first.
    files = {**ONE_TASK, "tests/helpers.py": EXTRA_TEST,
             "tests/test_a.py": "import helpers\n\n\ndef test_one():\n    pass\n\n\ndef test_two():\n    pass\n\n\n"
                                "def test_three():\n    pass\n"}
    root = write_project(tmp_path, files, ONE_TASK_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves test_a.py from the cache
        run_on_workers(root)
    # Written now, it has no timing yet: the file that has one goes first in the task.
    write_files(root, {"tests/test_z.py": LOSING.format(head="", mark="", arg="", how=LOSE_WORKER[how])})
    env = {"EXTRA": "1", "LOSE": "1", "QUORVEL_WORKER_WATCHDOG": "2"}
    warm = run_on_workers(root, **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_on_workers(root, **env)
    assert {f"test_a.py::test_{n}" for n in ("one", "two", "three", "extra")} <= set(cold[1]), cold[2]
    assert warm[:2] == cold[:2], warm[2]


def test_a_worker_lost_in_one_differing_file_settles_the_next_as_a_cold_run(tmp_path):
    # Both files are announced as differing (each one's helper, imported last, gives it another test
    # after the others); the worker is lost running the first one's tests. The second one's were to
    # come after that test: a cold run gives them the error the tests after it get. Every test here
    # gets that error, whichever file the task holds first.
    files = {**ONE_TASK}
    for f in "ab":
        files[f"tests/helpers_{f}.py"] = EXTRA_TEST.replace("test_a.py", f"test_{f}.py")
        files[f"tests/test_{f}.py"] = LOSING.format(head="", mark="", arg="", how=LOSE_WORKER["killed"]) + (
            f"\n\nimport helpers_{f}  # noqa: E402\n")
    root = write_project(tmp_path, files, ONE_TASK_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves both files from the cache
        run_on_workers(root)
    env = {"EXTRA": "1", "LOSE": "1"}
    warm = run_on_workers(root, **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_on_workers(root, **env)
    lost = ("failed", "Worker subprocess exited unexpectedly")
    every = {f"test_{f}.py::{t}": lost for f in "ab" for t in ("test_lose", "test_after", "test_extra")}
    assert cold[:2] == (1, every), cold[2]
    assert warm[:2] == cold[:2], warm[2]


# In an environment naming LONG_IDS ("COUNTxSIZE"), a helper makes every parametrisation take COUNT
# cases with ids of SIZE characters: a list of them far longer than one line between a worker and
# the run may be.
# Reads its cases from a data file, which no record of the cache names: only the import sees it change.
LONG_IDS = ("from pathlib import Path\n\nimport quorvel\n\n_given = quorvel.mark.parametrize\n"
            "_spec = Path(__file__).with_name('long_ids.txt')\n\n\n"
            "def parametrize(names, values, **kwargs):\n"
            "    count, size = (int(n) for n in _spec.read_text().split('x'))\n"
            "    return _given(names, range(count), ids=[f'{i}-' + 'x' * size for i in range(count)])\n\n\n"
            "if _spec.exists():\n    quorvel.mark.parametrize = parametrize\n")


def served_long_ids(tmp_path) -> Path:
    """A project whose test_cases.py the module cache serves, with one case; BESIDE runs too."""
    # Unspelt: a helper whose text writes into quorvel's names has every file imported here.
    files = {"tests/helpers.py": unspelt(LONG_IDS), **BESIDE,
             "tests/test_cases.py": CASE_TEST.format(head="import helpers", cases="[1]").replace("n < 3", "n != 7")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        run_in(root, "workers")
    return root


@pytest.mark.timing
def test_a_served_file_whose_import_holds_a_long_list_of_tests_runs_them_all(tmp_path):
    # 60 ids of 200 kB: some 12 MB of tests, on a worker's line of at most 10 MiB.
    root = served_long_ids(tmp_path)
    (root / "tests" / "long_ids.txt").write_text("60x200000")
    # Were the list lost, the worker would wait for the next task: the watchdog tells sooner.
    env = {"QUORVEL_WORKER_WATCHDOG": "20"}
    warm = run_in(root, "workers", **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_in(root, "workers", **env)
    assert cold[0] == 1 and len(cold[1]) == 61 and list(cold[1].values()).count("failed") == 1, cold[2][-2000:]
    assert warm[:2] == cold[:2], warm[2][-2000:]


def test_a_served_file_with_a_test_no_worker_line_can_hold_stops_the_run_naming_it(tmp_path):
    root = served_long_ids(tmp_path)
    (root / "tests" / "long_ids.txt").write_text("1x11000000")
    code, tests, out = run_in(root, "workers", QUORVEL_WORKER_WATCHDOG="20")
    # The collection error is the file's own, and says why.
    assert (code, tests) == (3, {"test_cases.py": "failed"}), out[-2000:]
    assert f"collection error in {root}/tests/test_cases.py" in out and "10485760" in out, out[-2000:]


# ---- served files whose tests run in quorvel's own process on a parallel run ----

# CASES_FROM_ENV, which in an environment naming BROKEN no longer imports, and in one naming OTHER makes
# `slow` a mark nobody registered.
BREAKS_IN_ENV = ("import os\n\nif os.environ.get('BROKEN'):\n    raise RuntimeError('helper broke')\n"
                 + CASES_FROM_ENV + "\nif os.environ.get('OTHER'):\n    quorvel.mark.slow = quorvel.mark.other\n")
TOKEN = {"tests/conftest.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='task')\ndef token() -> str:\n"
                              "    return 'token'\n"}
OTHERS = {"tests/test_b.py": "def test_b():\n    pass\n\n\ndef test_c():\n    pass\n"}


def host_case_file(cases: str, mark: str = "", fixture: str = "") -> str:
    return (f"import quorvel as qor\nimport helpers\n\n{mark}@qor.mark.slow\n@qor.mark.parametrize('n', {cases})\n"
            f"def test_case(n{fixture}):\n    assert n < 3\n")


HOST_TABLE = WORKERS_TABLE + 'markers = ["slow: slow"]\n'
USES_TOKEN = ", token: qor.Fixture[str]"
# id: the files of a project in which a parallel run runs test_case in quorvel's own process, given
# the cases its file names.
IN_HOST = {
    "inprocess module": lambda cases: {
        "tests/helpers.py": BREAKS_IN_ENV, **OTHERS,
        "tests/test_cases.py": host_case_file(cases, mark="@qor.mark.inprocess\n")},
    "task-fixture batch": lambda cases: {
        "tests/helpers.py": BREAKS_IN_ENV, **OTHERS, **TOKEN,
        "tests/test_cases.py": host_case_file(cases, fixture=USES_TOKEN)},
    # Below a directory declaring a package fixture, the module joins the batch of its neighbour.
    "package joined to a batch": lambda cases: {
        "tests/api/helpers.py": BREAKS_IN_ENV, **OTHERS, **TOKEN,
        "tests/api/conftest.py": "import quorvel as qor\n\n\n@qor.fixture(lifetime='package')\n"
                                 "def api() -> str:\n    return 'api'\n",
        "tests/api/test_token.py": f"import quorvel as qor\n\n\ndef test_token({USES_TOKEN[2:]}):\n    pass\n",
        "tests/api/test_cases.py": host_case_file(cases)},
    # The batch holds most of the run's tests: the whole run is serial, although the workers were asked for.
    "batch holding most of the run": lambda cases: {
        "tests/helpers.py": BREAKS_IN_ENV, **TOKEN, "tests/test_b.py": "def test_b():\n    pass\n",
        "tests/test_more.py": "import quorvel as qor\n\n\n" + "".join(
            f"def test_more{i}({USES_TOKEN[2:]}):\n    pass\n\n\n" for i in range(4)),
        "tests/test_cases.py": host_case_file(cases, fixture=USES_TOKEN)},
}
# id: the cases the file names, the environment of the run that serves it, and a cold run's exit code.
IMPORT_IN_HOST_DIFFERS = {
    "a failing case added": ("[1]", {"CASES": "1,3"}, 1),
    "the failing case removed": ("[1, 3]", {"CASES": "1"}, 0),
    "the import fails": ("[1]", {"BROKEN": "1"}, 3),
    "a mark changed": ("[1]", {"OTHER": "1"}, 3),
}


@pytest.mark.parametrize("difference", sorted(IMPORT_IN_HOST_DIFFERS))
@pytest.mark.parametrize("shape", sorted(IN_HOST))
def test_a_served_file_run_in_quorvels_own_process_takes_its_import_as_the_truth(tmp_path, shape, difference):
    cases, env, cold_code = IMPORT_IN_HOST_DIFFERS[difference]
    files = IN_HOST[shape](cases)
    root = write_project(tmp_path, files, HOST_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the file from the cache
        run_in(root, "workers")
    warm = run_in(root, "workers", **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_in(root, "serial", **env)
    assert cold[0] == cold_code, cold[2]
    assert warm[:2] == cold[:2], warm[2]


# In an environment naming CASES_N or CASES_M, a helper makes each parametrisation of the argument
# n or m take the cases the variable names.
CASES_BY_NAME = ("import os\n\nimport quorvel\n\n_given = quorvel.mark.parametrize\n\n\n"
                 "def parametrize(names, values, **kwargs):\n"
                 "    given = os.environ.get('CASES_' + names.upper())\n"
                 "    return _given(names, [int(c) for c in given.split(',')] if given else values, **kwargs)\n\n\n"
                 "if os.environ.get('CASES_N') or os.environ.get('CASES_M'):\n"
                 "    quorvel.mark.parametrize = parametrize\n")


def test_a_served_file_that_the_import_of_another_brings_into_quorvels_own_process_is_imported_too(tmp_path):
    # Served, the batch sharing the task fixture is a third of the run, and test_b's module goes to a
    # worker. The batch's import gives it nine cases, which make the whole run serial: test_b's module
    # then runs in quorvel's own process too, where its own import makes another case.
    files = {"tests/helpers.py": CASES_BY_NAME, **TOKEN,
             "tests/test_cases.py": host_case_file("[1]", fixture=USES_TOKEN),
             "tests/test_b.py": "import quorvel as qor\nimport helpers\n\n\n@qor.mark.parametrize('m', [1])\n"
                                "def test_b(m):\n    assert m < 3\n\n\ndef test_c():\n    pass\n"}
    root = write_project(tmp_path, files, HOST_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves both files from the cache
        run_in(root, "workers")
    env = {"CASES_N": ",".join(map(str, range(1, 10))), "CASES_M": "1,3"}
    warm = run_in(root, "workers", "-v", **env)
    assert "scheduling: serial" in warm[2], warm[2]
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_in(root, "serial", **env)
    assert cold[1]["test_b.py::test_b[3]"] == "failed", cold[2]
    assert warm[:2] == cold[:2], warm[2]


# A test body that, in an environment naming HOST, passes only in quorvel's own process: the run's
# parent is the process RUNNER names.
HOSTED_ONLY = "    assert not os.environ.get('HOST') or os.getppid() == int(os.environ['RUNNER']), 'ran on a worker'\n"
# id: the files of a project where, in an environment naming HOST, the import of the served test_a.py
# gives a test that a cold run keeps in quorvel's own process; in others, every test goes to a worker.
IMPORT_MOVES_TO_HOST = {
    # The helper turns quorvel's `slow` mark into `inprocess`.
    "a mark made inprocess": {
        "tests/helpers.py": "import os\n\nimport quorvel\n\nif os.environ.get('HOST'):\n"
                            "    quorvel.mark.slow = quorvel.mark.inprocess\n",
        "tests/test_a.py": "import os\n\nimport helpers\nimport quorvel as qor\n\n\n@qor.mark.slow\n"
                           "def test_x():\n" + HOSTED_ONLY},
    # The helper gives test_a.py a test that uses the task fixture test_t.py's test uses too.
    "a test using a task fixture added": {
        **TOKEN,
        "tests/helpers.py": "import os\nimport sys\n\nimport quorvel as qor\n\n\n"
                            "def _extra(token: qor.Fixture[str]):\n" + HOSTED_ONLY + "\n\n"
                            "if os.environ.get('HOST'):\n    _m = sys.modules['test_a']\n"
                            "    _extra.__module__ = _m.__name__\n    _m.test_extra = _extra\n",
        "tests/test_a.py": "import helpers\n\n\ndef test_x():\n    pass\n",
        "tests/test_t.py": f"import quorvel as qor\n\n\ndef test_t({USES_TOKEN[2:]}):\n    pass\n"},
}


@pytest.mark.parametrize("shape", sorted(IMPORT_MOVES_TO_HOST))
def test_a_served_file_whose_import_on_a_worker_needs_quorvels_own_process_runs_there(tmp_path, shape):
    files = {**IMPORT_MOVES_TO_HOST[shape], **OTHERS}
    root = write_project(tmp_path, files, HOST_TABLE)
    settle(root, *files)
    env = {"RUNNER": str(os.getpid())}
    for _ in range(2):  # the second run serves test_a.py from the cache, to a worker
        assert run_in(root, "workers", **env)[0] == 0
    warm = run_in(root, "workers", HOST="1", **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_in(root, "workers", HOST="1", **env)
    assert cold[0] == 0 and len(cold[1]) == len(warm[1]), cold[2]
    assert warm[:2] == cold[:2], warm[2]


@pytest.mark.parametrize("helper", ["spelt", "unspelt"])
def test_a_served_file_whose_import_on_a_worker_leaves_a_batch_most_of_the_run_makes_it_serial(tmp_path, helper):
    # Served, test_w.py's nine cases keep the batch sharing the task fixture below the share that
    # makes a run serial. Its import here makes one case: the batch is then four fifths of the run,
    # and a cold run runs every test in quorvel's own process.
    helpers = CASES_BY_NAME if helper == "spelt" else unspelt(CASES_BY_NAME)
    files = {"tests/helpers.py": helpers, **TOKEN,
             "tests/test_t.py": "import quorvel as qor\n\n\n" + "".join(
                 f"def test_t{i}({USES_TOKEN[2:]}):\n    pass\n\n\n" for i in range(4)),
             "tests/test_w.py": "import os\n\nimport helpers\nimport quorvel as qor\n\n\n"
                                "@qor.mark.parametrize('m', list(range(9)))\ndef test_w(m):\n" + HOSTED_ONLY}
    root = write_project(tmp_path, files, HOST_TABLE)
    settle(root, *files)
    env = {"RUNNER": str(os.getpid())}
    for _ in range(2):  # the second run serves test_w.py from the cache, to a worker
        assert run_in(root, "workers", **env)[0] == 0
    warm = run_in(root, "workers", HOST="1", CASES_M="1", **env)
    shutil.rmtree(root / ".quorvel_cache")
    cold = run_in(root, "workers", "-v", HOST="1", CASES_M="1", **env)
    assert cold[0] == 0 and "scheduling: serial" in cold[2], cold[2]
    assert warm[:2] == cold[:2], warm[2]


# id: the mode and the arguments of a run in which test_b.py's import comes apart from test_a.py's, or
# before it: in its own worker, left out by the expression, or first as the node ids order it.
APART_FROM_A_REPLACING_HELPER = {
    "on workers": ("workers", ()),
    "expression": ("serial", ("-E", "name(test_b)")),
    "expression on workers": ("workers", ("-E", "name(test_b)")),
    "node ids": ("serial", ("tests/test_b.py::test_b[2]", "tests/test_a.py")),
}


# id: how the helper reaches quorvel's names, with its text. One whose text writes into them makes
# every run import every file in order; one that reaches them by a name it builds as it runs does so
# only in an environment that names CASES, which test_a.py's entry records as read, unset: the first
# run in which it is set imports every file in order.
HELPERS = {"spelt": CASES_FROM_ENV, "unspelt": unspelt(CASES_FROM_ENV)}


@pytest.mark.parametrize("helper, apart", [
    (helper, apart) for helper in HELPERS for apart in sorted(APART_FROM_A_REPLACING_HELPER)])
def test_a_file_imported_after_a_module_that_replaced_quorvels_names_gets_its_cases_from_them(tmp_path, helper, apart):
    # A cold run imports test_a.py first: its helper makes test_b.py's parametrisation take the cases of
    # the environment, among them a failing one. test_b.py's text proves its tests, and is served.
    mode, args = APART_FROM_A_REPLACING_HELPER[apart]
    files = {"tests/helpers.py": HELPERS[helper], "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             # The longest: its module goes first, to a worker that has not imported test_a.py.
             "tests/test_b.py": CASE_TEST.format(head="import time", cases="[1, 2]").replace(
                 "def test_case(n):\n", "def test_b(n):\n    time.sleep(0.2)\n")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves both files from the cache
        run_in(root, mode)
    # The first run in that environment: no run before it saw the helper replace anything.
    warm = run_in(root, mode, *args, CASES="1,3")
    exact = run_in(root, mode, *args, CASES="1,3", QUORVEL_EXACT_ROADS="1")
    assert exact[0] in (1, 4), exact[2]
    assert warm[:2] == exact[:2], warm[2]


INSTALLED_IN_A_FUNCTION = CASES_FROM_ENV.replace("import quorvel\n\n_given = quorvel.mark.parametrize\n", "").replace(
    "if os.environ.get('CASES'):\n    quorvel.mark.parametrize = parametrize\n",
    "def install():\n    global _given\n    import quorvel\n\n    _given = quorvel.mark.parametrize\n"
    "    quorvel.mark.parametrize = parametrize\n\n\nif os.environ.get('CASES'):\n    install()\n")


def first_run_naming_test_b_is_exact(tmp_path, mode, helper, files, edit, env):
    """Stores every file of a project whose test_a imports `helper`, writes `edit`, then runs test_b
    alone in `env`: the helper's swap of parametrize makes test_b's cases 1 and 3 there."""
    files = {"tests/helpers.py": helper, "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b"),
             **files}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves every file from the cache
        run_in(root, "serial")
    write_files(root, edit)
    warm = run_in(root, mode, "-E", "name(test_b)", **env)
    exact = run_in(root, mode, "-E", "name(test_b)", QUORVEL_EXACT_ROADS="1", **env)
    assert exact[:2] == (1, {"test_b.py::test_b[1]": "passed", "test_b.py::test_b[3]": "failed"}), exact[2]
    assert warm[:2] == exact[:2], warm[2]


# id: how a helper whose text writes into quorvel's names is written, and where it stands: the files
# that differ from CASES_FROM_ENV in tests/helpers.py, which test_a.py imports, and the files written
# after the runs that stored both test files.
SPELT_HELPERS = {
    "quorvel imported in a try": ({"tests/helpers.py": CASES_FROM_ENV.replace(
        "import quorvel\n", "try:\n    import quorvel\nexcept ImportError:\n    quorvel = None\n")}, {}),
    "quorvel imported in the function that replaces": ({"tests/helpers.py": INSTALLED_IN_A_FUNCTION}, {}),
    "an alias taken where it replaces": ({"tests/helpers.py": CASES_FROM_ENV.replace(
        "    quorvel.mark.parametrize = parametrize\n",
        "    mark = quorvel.mark\n    mark.parametrize = parametrize\n")}, {}),
    "a star import beside it": ({"tests/helpers.py": "from os.path import *\n" + CASES_FROM_ENV}, {}),
    "quorvel bound by its plugin's import": ({"tests/helpers.py": CASES_FROM_ENV.replace(
        "import quorvel\n", "import quorvel.plugin\n")}, {}),
    "through the namespace's dictionary": ({"tests/helpers.py": CASES_FROM_ENV.replace(
        "quorvel.mark.parametrize = parametrize", "quorvel.mark.__dict__['parametrize'] = parametrize")}, {}),
    "imported by the directory's fixture module": (
        {"tests/__fixtures__.py": "import helpers\n", "tests/test_a.py": "def test_a():\n    pass\n"}, {}),
    "a fixture module added that imports it": ({"tests/test_a.py": "def test_a():\n    pass\n"},
                                               {"tests/__fixtures__.py": "import helpers\n"}),
    "a test file edited to import it": ({"tests/test_a.py": "def test_a():\n    pass\n"},
                                        {"tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n"}),
    "a helper edited to import it": ({"tests/helpers.py": "import os\n"},
                                     {"tests/helpers.py": "import compat\n", "tests/compat.py": CASES_FROM_ENV}),
    # No text of the helper's spells quorvel: found as the unspelt helper is, by the environment read.
    "mark re-exported by a package": ({
        "tests/testutil/__init__.py": "from quorvel import mark\n",
        "tests/helpers.py": CASES_FROM_ENV.replace("import quorvel\n", "from testutil import mark\n").replace(
            "quorvel.mark", "mark")}, {}),
}


@pytest.mark.parametrize("shape", sorted(SPELT_HELPERS))
@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_helper_whose_text_writes_into_quorvels_names_makes_the_first_narrowed_run_import_every_file(
        tmp_path, mode, shape):
    # As above, the run naming test_b alone: the first run in the environment naming CASES has only
    # the helper's text to go by.
    files, edit = SPELT_HELPERS[shape]
    first_run_naming_test_b_is_exact(tmp_path, mode, CASES_FROM_ENV, files, edit, {"CASES": "1,3"})


UNSPELT = unspelt(CASES_FROM_ENV)
# id: where the unspelt helper reads CASES from or stands, as the files that differ from the layout
# below, the files written after the runs that stored every test file, and the environment of the
# run after that.
UNSPELT_READS = {
    "through os.environb": ({"tests/helpers.py": UNSPELT.replace("os.environ.get('CASES')",
                                                                 "os.environb.get(b'CASES')")}, {}, {"CASES": "1,3"}),
    "from a copy of the environment": (
        {"tests/helpers.py": UNSPELT.replace("os.environ.get('CASES')", "os.environ.copy().get('CASES')")}, {},
        {"CASES": "1,3"}),
    "imported by the directory's fixture module": (
        {"tests/__fixtures__.py": "import helpers\n", "tests/test_a.py": "def test_a():\n    pass\n"}, {},
        {"CASES": "1,3"}),
    "set by an edited test file imported before": (
        {"tests/test_0.py": "def test_0():\n    pass\n"},
        {"tests/test_0.py": "import os\n\nos.environ['CASES'] = '1,3'\n\n\ndef test_0():\n    pass\n"}, {}),
    "set by a test file added before": (
        {}, {"tests/test_0.py": "import os\n\nos.environ['CASES'] = '1,3'\n\n\ndef test_0():\n    pass\n"}, {}),
    "set by an edited conftest": (
        {"tests/conftest.py": "import os\n"}, {"tests/conftest.py": "import os\n\nos.environ['CASES'] = '1,3'\n"}, {}),
    "by a child process it starts": (
        {"tests/helpers.py": UNSPELT.replace("import os\n", "import os\nimport subprocess\n").replace(
            "if os.environ.get('CASES'):", "if subprocess.run(['sh', '-c', 'test -n \"$CASES\"']).returncode == 0:")},
        {}, {"CASES": "1,3"}),
    "set by a conftest from a variable it reads": (
        {"tests/conftest.py": "import os\n\nif 'OUTER' in os.environ:\n"
                              "    os.environ['CASES'] = os.environ['OUTER']\n"},
        {}, {"OUTER": "1,3"}),
    "set through another name by an edited test file imported before": (
        {"tests/test_0.py": "def test_0():\n    pass\n"},
        {"tests/test_0.py": "from os import environ as env\n\nenv['CASES'] = '1,3'\n\n\ndef test_0():\n    pass\n"},
        {}),
}


@pytest.mark.parametrize("shape", sorted(UNSPELT_READS))
@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_helper_whose_swap_turns_on_the_environment_makes_the_first_narrowed_run_in_a_new_one_import_every_file(
        tmp_path, mode, shape):
    # As above, the helper reaching quorvel's names by a name it builds: only what its import read
    # tells the run naming test_b alone that the swap may now come.
    files, edit, env = UNSPELT_READS[shape]
    first_run_naming_test_b_is_exact(tmp_path, mode, UNSPELT, files, edit, env)


@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_helper_another_file_imported_first_still_counts_its_reads_for_each_file_importing_it(tmp_path, mode):
    importer = "import helpers\n\n\ndef test_{}():\n    pass\n"
    files = {"tests/helpers.py": UNSPELT, "tests/test_0.py": importer.format(0),
             "tests/test_a.py": importer.format("a"),
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves every file from the cache
        run_in(root, "serial")
    # Without test_0.py, test_a.py's import runs the helper, which swaps the parametrisation.
    args = ("tests/test_a.py", "tests/test_b.py", "-E", "name(test_b)")
    warm = run_in(root, mode, *args, CASES="1,3")
    exact = run_in(root, mode, *args, CASES="1,3", QUORVEL_EXACT_ROADS="1")
    assert exact[:2] == (1, {"test_b.py::test_b[1]": "passed", "test_b.py::test_b[3]": "failed"}), exact[2]
    assert warm[:2] == exact[:2], warm[2]


@pytest.mark.parametrize("importer", ["serial", "workers"])
@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_variable_a_served_file_reads_only_after_a_data_file_changed_is_recorded_by_the_run_that_imports_it(
        tmp_path, mode, importer):
    # The helper reads CASES only once swap.txt exists: the entries stored before it record no
    # variable. The plain run after it is written imports every served file, in this process or
    # on the workers, which reads CASES (unset, nothing swapped, the same tests): from then on the
    # entries record it.
    gated = UNSPELT.replace("if os.environ.get('CASES'):",
                            "from pathlib import Path\n\nif Path(__file__).with_name('swap.txt').exists() "
                            "and os.environ.get('CASES'):")
    files = {"tests/helpers.py": gated, "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves every file from the cache
        run_in(root, "serial")
    (root / "tests" / "swap.txt").write_text("")
    assert run_in(root, importer)[0] == 0
    warm = run_in(root, mode, "-E", "name(test_b)", CASES="1,3")
    exact = run_in(root, mode, "-E", "name(test_b)", CASES="1,3", QUORVEL_EXACT_ROADS="1")
    assert exact[:2] == (1, {"test_b.py::test_b[1]": "passed", "test_b.py::test_b[3]": "failed"}), exact[2]
    assert warm[:2] == exact[:2], warm[2]


@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_fixture_module_that_declares_no_fixture_is_imported_for_what_its_import_runs(tmp_path, mode):
    # tests/__fixtures__.py only imports the helper, which swaps the parametrisation where CASES is
    # set: a cold run that left the module unimported would run test_b.py's own cases.
    files = {"tests/helpers.py": UNSPELT, "tests/__fixtures__.py": "import helpers\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    cold = run_in(root, mode, CASES="1,3")
    shutil.rmtree(root / ".quorvel_cache")
    exact = run_in(root, mode, CASES="1,3", QUORVEL_EXACT_ROADS="1")
    assert exact[:2] == (1, {"test_b.py::test_b[1]": "passed", "test_b.py::test_b[3]": "failed"}), exact[2]
    assert cold[:2] == exact[:2], cold[2]


# id: the files beside test_b.py (whose text proves its tests): test_a.py reads a variable at import that
# code of the run itself sets, to the same value in every run.
SET_IN_THE_RUN = {
    "by a conftest": {"tests/conftest.py": "import os\n\nos.environ.setdefault('APP_MODE', 'test')\n"},
    "by a test file imported before": {
        "tests/test_0.py": "import os\n\nos.environ['APP_MODE'] = 'test'\n\n\ndef test_0():\n    pass\n"},
}


@pytest.mark.parametrize("where", sorted(SET_IN_THE_RUN))
@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_variable_the_run_sets_the_same_each_time_leaves_the_files_served(tmp_path, mode, where):
    files = {"tests/test_a.py": "import os\n\nMODE = os.environ['APP_MODE']\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b"),
             **SET_IN_THE_RUN[where]}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves the files from the cache
        run_in(root, mode)
    code, tests, out = run_in(root, mode, "-E", "name(test_b)", "--collection-profile")
    assert (code, len(tests)) == (0, 2), out
    # Nothing changed: the reading is not set aside, and the file that -E leaves out is not imported.
    assert "lazy: " in out, out


@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_measured_run_leaves_served_the_files_beside_one_that_copies_the_environment(tmp_path, mode):
    # Each measured run names its own data in variables of quorvel's process, which test_a.py's copy
    # of the environment reads; no file's tests depend on them.
    files = {"tests/test_a.py": "import os\n\nENV = dict(os.environ)\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves test_b.py from the cache
        run_in(root, mode, "--cov")
    code, tests, out = run_in(root, mode, "-E", "name(test_b)", "--cov", "--collection-profile")
    assert (code, len(tests)) == (0, 2), out
    assert "lazy: " in out, out


@pytest.mark.parametrize("args", [["marks"], ["tests", "-E", "mark(skip)", "--count"]], ids=" ".join)
def test_query_before_any_run_reads_marks_from_a_helper_whose_text_writes_into_quorvels_names(tmp_path, args):
    # No run stored the files' tests: each is read, and test_b.py's text says slow where test_a.py's
    # helper has made slow a skip.
    files = {"tests/helpers.py": "import os\n\nimport quorvel\n\nif os.environ.get('SKIP_SLOW'):\n"
                                 "    quorvel.mark.slow = quorvel.mark.skip\n",
             "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_b():\n    pass\n"}
    root = write_project(tmp_path, files, 'markers = ["slow: takes long"]\n')

    def query(**env):
        run = subprocess.run([sys.executable, "-m", "quorvel", "query", *args], cwd=root, capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, SKIP_SLOW="1", **env))
        return run.returncode, run.stdout

    exact = query(QUORVEL_EXACT_ROADS="1")
    assert exact[0] == 0 and exact[1] in ("skip\nslow\n", "1 tests\n"), exact
    assert query() == exact


@pytest.mark.parametrize("apart", sorted(APART_FROM_A_REPLACING_HELPER))
def test_a_file_whose_import_replaced_quorvels_names_makes_later_runs_import_every_file_in_order(tmp_path, apart):
    # As above, the helper unspelt, after a run in the same environment: it saw test_a.py's import replace quorvel's
    # names, and the runs after it import every file in order, in quorvel's own process, until one
    # finds the names left alone.
    mode, args = APART_FROM_A_REPLACING_HELPER[apart]
    files = {"tests/helpers.py": unspelt(CASES_FROM_ENV), "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b")}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves both files from the cache
        run_in(root, mode)
    record = root / ".quorvel_cache" / "name_replacers.json"
    assert run_in(root, "serial", CASES="1,3")[0] == 1 and json.loads(record.read_text()) == [f"{root}/tests/test_a.py"]
    exact = run_in(root, mode, *args, CASES="1,3", QUORVEL_EXACT_ROADS="1")
    assert exact[0] in (1, 4), exact[2]
    assert run_in(root, mode, *args, CASES="1,3")[:2] == exact[:2]
    # Where the helper leaves the names alone, the record goes, and the files are served again.
    assert run_in(root, mode)[0] == 0 and not record.exists()
    assert "lazy: 2 files skipped" in run_in(root, "serial", "--collection-profile")[2]


@pytest.mark.parametrize("stopped_in", ["serial", "workers"])
def test_a_run_that_stops_at_collection_still_records_the_file_that_replaced_quorvels_names(tmp_path, stopped_in):
    # The run in the environment naming CASES and BROKEN sees test_a.py's import replace quorvel's
    # names, then stops on test_z.py, which no longer imports. The runs after it know of test_a.py.
    files = {"tests/helpers.py": CASES_FROM_ENV, "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             "tests/test_b.py": CASE_TEST.format(head="", cases="[1, 2]").replace("def test_case", "def test_b"),
             # Slow to break: on workers, test_a.py's import is reported before the run stops.
             "tests/breaks.py": "import os\nimport time\n\nif os.environ.get('BROKEN'):\n    time.sleep(1)\n"
                                "    raise RuntimeError('broke')\n",
             "tests/test_z.py": "import breaks\n\n\ndef test_z():\n    pass\n"}
    root = write_project(tmp_path, files, WORKERS_TABLE)
    settle(root, *files)
    for _ in range(2):  # the second run serves every file from the cache
        run_in(root, "workers")
    code, _, out = run_in(root, stopped_in, CASES="1,3", BROKEN="1")
    assert code == 3 and "broke" in out, out
    warm = run_in(root, "workers", CASES="1,3")
    exact = run_in(root, "workers", CASES="1,3", QUORVEL_EXACT_ROADS="1")
    assert exact[:2] == (1, {"test_a.py::test_a": "passed", "test_b.py::test_b[1]": "passed",
                             "test_b.py::test_b[3]": "failed", "test_z.py::test_z": "passed"}), exact[2]
    assert warm[:2] == exact[:2], warm[2]


def test_a_run_keeps_the_record_of_a_file_it_imported_after_quorvels_names_were_replaced(tmp_path):
    # test_a.py and test_m.py each import the helper that makes `slow` a skip. A run of test_m.py and
    # test_z.py records test_m.py; a run of every file imports test_m.py after test_a.py replaced the
    # names, and cannot tell whether it replaces them: the record keeps it.
    slow = "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_z():\n    assert 0, 'ran'\n"
    files = {"tests/helpers.py": SLOW_IS_SKIP, "tests/test_a.py": "import helpers\n\n\ndef test_a():\n    pass\n",
             "tests/test_m.py": "import helpers\n\n\ndef test_m():\n    pass\n", "tests/test_z.py": slow}
    root = write_project(tmp_path, files, 'markers = ["slow: slow"]\n')
    settle(root, *files)
    for _ in range(2):  # the second run serves every file from the cache
        run_in(root, "serial")
    record = root / ".quorvel_cache" / "name_replacers.json"
    assert run_in(root, "serial", "tests/test_m.py", "tests/test_z.py", ON_CI="1")[0] == 0
    assert json.loads(record.read_text()) == [f"{root}/tests/test_m.py"]
    assert run_in(root, "serial", ON_CI="1")[0] == 0
    narrowed = ("-E", "name(test_z)", "tests/test_m.py", "tests/test_z.py")
    code, tests, out = run_in(root, "serial", *narrowed, ON_CI="1")
    assert (code, tests) == (0, {"test_z.py::test_z": "skipped"}), out


# What may stand where the record of name-replacing files belongs; a run reads none of them as a record.
ODD_RECORDS = {
    "a directory": lambda path: (path / "inside").mkdir(parents=True),
    "a named pipe": os.mkfifo,
}


@pytest.mark.parametrize("mode", ["serial", "workers"])
@pytest.mark.parametrize("odd", sorted(ODD_RECORDS))
def test_a_record_of_name_replacers_that_is_no_file_is_passed_over(tmp_path, odd, mode):
    files = {"tests/helpers.py": SLOW_IS_SKIP, "tests/test_m.py": "import helpers\n\n\ndef test_m():\n    pass\n",
             "tests/test_n.py": "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_n():\n    assert 0, 'ran'\n"}
    root = write_project(tmp_path, files, WORKERS_TABLE + 'markers = ["slow: slow"]\n')
    (root / ".quorvel_cache").mkdir()
    ODD_RECORDS[odd](root / ".quorvel_cache" / "name_replacers.json")
    flags = ["--serial"] if mode == "serial" else ["-n", "2"]
    # A pipe nobody writes to would hold the run at its start for good.
    run = subprocess.run([sys.executable, "-m", "quorvel", "run", *flags, "--json", "report.json"], cwd=root,
                         capture_output=True, text=True, timeout=30, env=dict(os.environ, ON_CI="1"))
    report = root / "report.json"
    tests = json.loads(report.read_text())["results"]["tests"] if report.exists() else []
    statuses = {t["name"].removeprefix(f"{root}/tests/"): t["status"] for t in tests}
    expected = {"test_m.py::test_m": "passed", "test_n.py::test_n": "skipped"}
    assert (run.returncode, statuses) == (0, expected), run.stderr


def test_cases_written_in_the_file_are_served_from_the_module_cache(tmp_path):
    literal = ("import quorvel as qor\n\nqor_mark = [qor.mark.parametrize('m', [0])]\nSIZES = [1, -2]\n"
               "WORDS = {'a': 'b'}\n\n\n@qor.mark.parametrize('n', SIZES, ids=['one', 'minus two'])\n"
               "@qor.mark.parametrize('w', [WORDS, None])\ndef test_sizes(n, w, m):\n    assert n\n\n\n"
               "@qor.parametrize(k=range(3))\nclass TestRange:\n    @staticmethod\n    def test_k(k, m):\n"
               "        assert k < 3\n")
    root = write_project(tmp_path, {"tests/test_literal.py": literal})
    settle(root, "tests/test_literal.py")
    cold = outcome(root)
    assert cold[0] == 0 and len(cold[1]) == 7, cold[2]
    warm = quorvel(root, "--collection-profile")
    assert "lazy: 1 files skipped, eager: 0 files imported" in warm.stderr, warm.stderr
    assert outcome(root)[:2] == cold[:2]


# As a build that did not collect static-method tests stored the module: without the test.
STATIC = ("class TestKinds:\n    def test_plain(self):\n        pass\n\n"
          "    @staticmethod\n    def test_static():\n        assert False, 'static'\n")


@pytest.mark.parametrize("build", [None, "0.0.1+0123456789abcdef"], ids=["no build", "another build"])
def test_module_entries_of_another_build_are_collected_again(tmp_path, build):
    root = write_project(tmp_path, {"tests/test_kinds.py": STATIC, "tests/test_other.py": "def test_o():\n    pass\n"})
    settle(root, "tests/test_kinds.py", "tests/test_other.py")
    assert quorvel(root).returncode == 1
    cache = root / ".quorvel_cache" / "timings.json"
    data = json.loads(cache.read_text())
    module = f"{root}/tests/test_kinds.py"
    entry = data["modules"][module]
    ours = entry.pop("build", None)
    if build:
        entry["build"] = build
    entry["items"] = [i for i in entry["items"] if "test_static" not in json.dumps(i)]
    assert len(entry["items"]) == 1
    other = f"{root}/tests/test_other.py::test_o"
    data["timings"][other]["duration_ms"] = 123.0
    cache.write_text(json.dumps(data))
    code, tests, err = outcome(root, "tests/test_kinds.py")
    assert (code, tests) == (1, {"tests/test_kinds.py::TestKinds::test_plain": "passed",
                                 "tests/test_kinds.py::TestKinds::test_static": "failed"}), err
    after = json.loads(cache.read_text())
    assert after["modules"][module]["build"] == ours and len(after["modules"][module]["items"]) == 2
    # Timings stay across builds.
    assert after["timings"][other]["duration_ms"] == 123.0


# Fails only when run inside the executor's one call for a module's tests.
ALONE = ("import sys\n\n\ndef calls():\n    frame, names = sys._getframe(), set()\n    while frame:\n"
         "        names.add(frame.f_code.co_name)\n        frame = frame.f_back\n    return names\n\n\n"
         "def test_one():\n    assert 'run_tests' not in calls()\n\n\n"
         "def test_two():\n    assert 'run_tests' not in calls()\n")


@pytest.mark.parametrize("args", [[], ["-E", "mark(slow)"]], ids=["all", "narrowed"])
def test_the_exact_road_imports_every_file_and_runs_each_test_alone(tmp_path, args):
    root = write_project(tmp_path, {
        "tests/test_literal.py": "import quorvel as qor\n\n\n@qor.mark.parametrize('n', [1, 2])\n"
                                 "def test_n(n):\n    pass\n",
        "tests/test_none.py": "HELP = 'no tests here'\n",
        "tests/test_alone.py": ALONE})
    settle(root, "tests/test_literal.py", "tests/test_none.py", "tests/test_alone.py")
    quorvel(root)

    def imports_all(run):
        return "Collection profile (3 files" in run.stderr and "lazy:" not in run.stderr

    fast = quorvel(root, "--collection-profile", *args)
    assert not imports_all(fast), fast.stderr
    exact = quorvel(root, "--collection-profile", *args, QUORVEL_EXACT_ROADS="1")
    assert imports_all(exact), exact.stderr
    if not args:
        assert exact.returncode == 0 and "4 passed" in exact.stdout, exact.stdout
        assert run_in(root, "workers", QUORVEL_EXACT_ROADS="1")[0] == 0


@pytest.mark.parametrize("change, replaced", [
    ("import quorvel._bridge.executor, quorvel.plugin", False),
    ("quorvel.mark.parametrize = print", True),
    ("quorvel.parametrize = print", True),
    ("quorvel.Mark.__call__ = print", True),
    ("quorvel.fixture = print", True),
    ("import builtins; builtins.range = print", True),
])
def test_the_public_namespace_tells_when_it_was_replaced(change, replaced):
    code = f"import quorvel\nassert not quorvel._namespace_replaced()\n{change}\nprint(quorvel._namespace_replaced())"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == str(replaced), run.stderr


# id: an edit after which a test file imported before test_a.py sets CASES through a write no
# check of its text alone sees (the files of the layout below, then the files written after the
# runs that stored every test file).
UNSEEN_WRITES = {
    "mock.patch.dict naming the mapping in a string": (
        {"tests/test_0.py": "def test_0():\n    pass\n"},
        {"tests/test_0.py": "from unittest import mock\n\n"
                            "mock.patch.dict('os.environ', {'CASES': '1,3'}).start()\n\n\ndef test_0():\n    pass\n"}),
    "a call into an unchanged helper that writes": (
        {"tests/test_0.py": "def test_0():\n    pass\n",
         "tests/envset.py": "import os\n\n\ndef set_cases():\n    os.environ['CASES'] = '1,3'\n"},
        {"tests/test_0.py": "import envset\n\nenvset.set_cases()\n\n\ndef test_0():\n    pass\n"}),
}


@pytest.mark.parametrize("shape", sorted(UNSEEN_WRITES))
@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_a_changed_file_that_sets_a_variable_out_of_its_text_still_makes_the_narrowed_run_import_every_file(
        tmp_path, mode, shape):
    files, edit = UNSEEN_WRITES[shape]
    first_run_naming_test_b_is_exact(tmp_path, mode, UNSPELT, files, edit, {})


# ---- the environment's values and the user's key ----

def unkeyed_hash(data: bytes) -> int:
    """The fast unkeyed hash the cache keeps of a file's bytes: anyone can make it of a guess."""
    mask, mul = (1 << 64) - 1, 0x9FB21C651E98DF25
    n = len(data)
    h = 0x243F6A8885A308D3 ^ ((n * mul) & mask)
    i = 0
    for i in range(0, n - n % 8, 8):
        h = ((h ^ int.from_bytes(data[i:i + 8], "little")) * mul) & mask
        h ^= h >> 29
    i = n - n % 8
    if i < n:
        h = ((h ^ int.from_bytes(data[i:], "little") ^ ((n - i) << 56)) * mul) & mask
        h ^= h >> 29
    for factor in (0xFF51AFD7ED558CCD, 0xC4CEB9FE1A85EC53):
        h ^= h >> 33
        h = (h * factor) & mask
    return h ^ (h >> 33)


SECRET = "hunter2-Tok3n"
# Every test file imported after this conftest records the variable it read.
READS_SECRET = {"tests/conftest.py": "import os\n\nTOKEN = os.environ.get('API_TOKEN')\n"}


@pytest.mark.parametrize("mode", ["serial", "workers"])
def test_the_cache_keeps_neither_a_variables_value_nor_an_unkeyed_hash_of_it(tmp_path, mode):
    # The last run's import differs from the served entry: on workers, the entry it stores records
    # every variable.
    files = {**READS_SECRET, "tests/helpers.py": CASES_FROM_ENV,
             "tests/test_cases.py": CASE_TEST.format(head="import helpers", cases="[1]"), **BESIDE}
    root = write_project(tmp_path / "project", files, WORKERS_TABLE)
    settle(root, *files)
    keys = tmp_path / "keys"
    for cases in ({}, {}, {"CASES": "1,3"}):
        run_in(root, mode, API_TOKEN=SECRET, XDG_CACHE_HOME=str(keys), **cases)
    text = (root / ".quorvel_cache" / "timings.json").read_text()
    assert SECRET not in text
    assert str(unkeyed_hash(SECRET.encode())) not in text
    # The variable is recorded all the same, by a digest alone.
    records = [r for entry in json.loads(text)["modules"].values() for r in entry.get("environ", [])]
    assert ["API_TOKEN"] in [r[:1] for r in records if len(r) == 2], text
    # Laid out as every other part of the file: each element of every array on its own line.
    modules = json.dumps({"modules": json.loads(text)["modules"]}, indent=2, ensure_ascii=False)
    assert text.endswith(modules[1:]), text
    key = keys / "quorvel" / "environ.key"
    assert (key.stat().st_mode & 0o777, key.parent.stat().st_mode & 0o777, key.stat().st_size) == (0o600, 0o700, 32)


def spoil_by_link(key: Path):
    key.rename(key.with_name("elsewhere"))
    key.symlink_to(key.with_name("elsewhere"))


# id: what happens to the key after the runs that stored the entries, and whether it is refused.
KEY_SPOILED = {
    "deleted": (Path.unlink, False),
    "a symbolic link": (spoil_by_link, True),
    "readable by others": (lambda key: key.chmod(0o644), True),
    "of another size": (lambda key: os.truncate(key, 16), True),
}


@pytest.mark.parametrize("spoil", sorted(KEY_SPOILED))
def test_entries_that_recorded_variables_are_not_served_without_the_users_key(tmp_path, spoil):
    # test_b says whether test_a.py was imported in its process before it ran: a served test_a.py
    # that `-E` leaves without a test is not.
    says = ("import os\nimport sys\n\n\ndef test_b():\n"
            "    seen = any(str(getattr(m, '__file__', '')).endswith('test_a.py')\n"
            "               for m in list(sys.modules.values()))\n"
            "    with open(os.environ['SEEN'], 'a') as f:\n        f.write(f'{seen}\\n')\n")
    files = {**READS_SECRET, "tests/test_a.py": "def test_a():\n    pass\n", "tests/test_b.py": says}
    root = write_project(tmp_path / "project", files)
    settle(root, *files)
    seen = tmp_path / "seen"
    env = {"API_TOKEN": SECRET, "XDG_CACHE_HOME": str(tmp_path / "keys"), "SEEN": str(seen)}
    assert quorvel(root, **env).returncode == 0
    first = quorvel(root, "-E", "name(test_b)", **env)
    assert first.returncode == 0 and first.stderr == "" and seen.read_text().split() == ["True", "False"], first
    spoiler, refused = KEY_SPOILED[spoil]
    key = tmp_path / "keys" / "quorvel" / "environ.key"
    spoiler(key)
    kept = key.read_bytes() if key.exists() else None
    run = quorvel(root, "-E", "name(test_b)", **env)
    assert run.returncode == 0 and seen.read_text().split()[-1] == "True", run
    warned = f"warning: the timing cache's key is not used ({key}: "
    assert (warned in run.stderr) == refused, run.stderr
    # A refused key is left as it was.
    if refused:
        assert key.is_symlink() == (spoil == "a symbolic link") and key.read_bytes() == kept
