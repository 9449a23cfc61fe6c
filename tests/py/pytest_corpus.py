"""The projects that test_against_pytest.py runs under quorvel and under pytest.

Each row is one small project written twice, in quorvel's dialect and in pytest's, as
docs/user/migrating.md ports one to the other. The tests note what ran (a fixture's set-up and
teardown, a test's body) with `from ran import note`: one line each in the run's log. A line that
begins with "*" comes from something that runs once per process (a `process` lifetime fixture, an
exit handler), which workers each run once.

A new idiom, or a form on which quorvel gave another verdict than pytest, is one more row.
"""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class Run:
    """One run of a row's project: the arguments each runner gets (quorvel's after `run` and the
    execution mode), and texts quorvel's output must hold."""

    qor: tuple[str, ...] = ()
    pytest: tuple[str, ...] = ()
    says: tuple[str, ...] = ()


def both(*args: str, says: tuple[str, ...] = ()) -> Run:
    return Run(args, args, says)


@dataclass(frozen=True)
class Answer:
    """What a run gives: its exit code (pytest's as quorvel's would be), each test's status as a
    CTRF report has it (passed, failed, skipped) by node id, and the log."""

    exit: int
    tests: dict[str, str]
    log: tuple[str, ...] = ()


@dataclass(frozen=True)
class Row:
    qor: dict[str, str]
    pytest: dict[str, str]
    runs: tuple[Run, ...] = (Run(),)
    # pytest's node id -> quorvel's, where the guide names a test otherwise.
    rename: dict[str, str] = field(default_factory=dict)
    # Why the guide answers otherwise than pytest, and its answer for each run (None for a run
    # where it does not depart): quorvel must give it, and pytest must not (else the departure is
    # gone and the row compares as any other).
    departs: str = ""
    guide: tuple[Answer | None, ...] = ()
    # Whether a serial run's log must come in pytest's order: by default, when the project has a
    # single test file (quorvel orders files by their earlier timings).
    ordered: bool | None = None


QOR = "import quorvel as qor\nfrom ran import note\n"
PYT = "import pytest\nfrom ran import note\n"


# ---- the idioms of the guide ----

FIXTURES = Row(
    qor={
        "tests/conftest.py": QOR + """

@qor.fixture(lifetime="process")
def settings() -> dict:
    note("*setup settings")
    yield {"url": "http://localhost"}
    note("*teardown settings")


@qor.fixture
def client(settings: qor.Fixture[dict]) -> dict:
    note("setup client")
    yield {"url": settings["url"], "open": True}
    note("teardown client")
""",
        "tests/test_client.py": QOR + """

@qor.fixture
def path() -> str:
    note("setup path")
    return "/users"


def test_open(client: qor.Fixture[dict]):
    note("test_open")
    assert client["open"]


def test_secure(client: qor.Fixture[dict], path: qor.Fixture[str]):
    note("test_secure")
    assert (client["url"] + path).startswith("https://")


@qor.fixture
def broken() -> int:
    yield 1
    note("teardown broken")
    raise RuntimeError("teardown fails")


def test_teardown_fails(broken: qor.Fixture[int]):
    note("test_teardown_fails")
""",
    },
    pytest={
        "tests/conftest.py": PYT + """

@pytest.fixture(scope="session")
def settings():
    note("*setup settings")
    yield {"url": "http://localhost"}
    note("*teardown settings")


@pytest.fixture
def client(settings):
    note("setup client")
    yield {"url": settings["url"], "open": True}
    note("teardown client")
""",
        "tests/test_client.py": PYT + """

@pytest.fixture
def path():
    note("setup path")
    return "/users"


def test_open(client):
    note("test_open")
    assert client["open"]


def test_secure(client, path):
    note("test_secure")
    assert (client["url"] + path).startswith("https://")


@pytest.fixture
def broken():
    yield 1
    note("teardown broken")
    raise RuntimeError("teardown fails")


def test_teardown_fails(broken):
    note("test_teardown_fails")
""",
    },
)

TMP_PATH = Row(
    qor={"tests/test_files.py": QOR + """from pathlib import Path


def test_write(tmp_path: qor.Fixture[Path]):
    (tmp_path / "a.txt").write_text("a")
    note(f"test_write {sorted(p.name for p in tmp_path.iterdir())}")


def test_fresh(tmp_path: qor.Fixture[Path]):
    note(f"test_fresh {sorted(p.name for p in tmp_path.iterdir())}")
"""},
    pytest={"tests/test_files.py": PYT + """

def test_write(tmp_path):
    (tmp_path / "a.txt").write_text("a")
    note(f"test_write {sorted(p.name for p in tmp_path.iterdir())}")


def test_fresh(tmp_path):
    note(f"test_fresh {sorted(p.name for p in tmp_path.iterdir())}")
"""},
)

MONKEYPATCH_CAPSYS = Row(
    qor={"tests/test_env.py": QOR + """import contextlib
import io
import os
from unittest import mock


def greet():
    print(f"hello {os.environ.get('ORACLE_WHO', 'nobody')}")


def test_patched():
    out = io.StringIO()
    with mock.patch.dict(os.environ, {"ORACLE_WHO": "ada"}), contextlib.redirect_stdout(out):
        greet()
    note(f"test_patched {out.getvalue()!r}")
    assert out.getvalue() == "hello ada\\n"


def test_restored():
    note(f"test_restored {os.environ.get('ORACLE_WHO')}")


def test_wrong_text():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        greet()
    assert out.getvalue() == "hello ada\\n"
"""},
    pytest={"tests/test_env.py": PYT + """import os


def greet():
    print(f"hello {os.environ.get('ORACLE_WHO', 'nobody')}")


def test_patched(monkeypatch, capsys):
    monkeypatch.setenv("ORACLE_WHO", "ada")
    greet()
    out = capsys.readouterr().out
    note(f"test_patched {out!r}")
    assert out == "hello ada\\n"


def test_restored():
    note(f"test_restored {os.environ.get('ORACLE_WHO')}")


def test_wrong_text(capsys):
    greet()
    assert capsys.readouterr().out == "hello ada\\n"
"""},
)

MARKS_TABLE = 'markers = ["network: tests that talk to a server"]\n'
MARKS = Row(
    qor={
        "pyproject.toml": "[tool.quorvel]\n" + MARKS_TABLE,
        "tests/test_marks.py": QOR + """

@qor.mark.skip(reason="down")
def test_skipped():
    note("test_skipped")


@qor.mark.xfail(reason="known")
def test_known_bug():
    note("test_known_bug")
    assert False


@qor.mark.xfail(reason="fixed since")
def test_fixed_bug():
    note("test_fixed_bug")


@qor.mark.network
def test_fetch():
    note("test_fetch")


def test_plain():
    note("test_plain")
""",
        "tests/test_module_mark.py": QOR + """
qor_mark = qor.mark.skip(reason="the whole module")


def test_in_skipped_module():
    note("test_in_skipped_module")
""",
    },
    pytest={
        "pyproject.toml": "[tool.pytest.ini_options]\n" + MARKS_TABLE,
        "tests/test_marks.py": PYT + """

@pytest.mark.skip(reason="down")
def test_skipped():
    note("test_skipped")


@pytest.mark.xfail(reason="known")
def test_known_bug():
    note("test_known_bug")
    assert False


@pytest.mark.xfail(reason="fixed since")
def test_fixed_bug():
    note("test_fixed_bug")


@pytest.mark.network
def test_fetch():
    note("test_fetch")


def test_plain():
    note("test_plain")
""",
        "tests/test_module_mark.py": PYT + """
pytestmark = pytest.mark.skip(reason="the whole module")


def test_in_skipped_module():
    note("test_in_skipped_module")
""",
    },
    runs=(Run(), Run(("-E", "mark(network)"), ("-m", "network")), Run(("-E", "!mark(network)"), ("-m", "not network")),
          Run(("-E", "name(~fix) | name(~fetch)"), ("-k", "fix or fetch"))),
)

PARAMETRIZE = Row(
    qor={"tests/test_cases.py": QOR + """

@qor.mark.parametrize("a, b", [(1, 2), (2, 4), (3, 7)])
def test_double(a, b):
    note(f"test_double {a} {b}")
    assert a * 2 == b


@qor.mark.parametrize("word", ["one", "two"], ids=["first", "second"])
def test_named(word):
    note(f"test_named {word}")


@qor.mark.parametrize("x", [1, 2])
@qor.mark.parametrize("y", ["a", "b"])
def test_grid(x, y):
    note(f"test_grid {x}{y}")
"""},
    pytest={"tests/test_cases.py": PYT + """

@pytest.mark.parametrize("a, b", [(1, 2), (2, 4), (3, 7)])
def test_double(a, b):
    note(f"test_double {a} {b}")
    assert a * 2 == b


@pytest.mark.parametrize("word", ["one", "two"], ids=["first", "second"])
def test_named(word):
    note(f"test_named {word}")


@pytest.mark.parametrize("x", [1, 2])
@pytest.mark.parametrize("y", ["a", "b"])
def test_grid(x, y):
    note(f"test_grid {x}{y}")
"""},
    # Stacked marks: pytest puts the lowest mark's value first, quorvel the highest's, and each
    # runs the cases in the order of its ids.
    ordered=False,
    rename={f"tests/test_cases.py::test_grid[{y}-{x}]": f"tests/test_cases.py::test_grid[{x}-{y}]"
            for x in (1, 2) for y in "ab"},
)

# Ids that two cases share, and text beyond ASCII in an id: pytest numbers the repeats from 0 and
# escapes the text; quorvel numbers them from 1 after a "#" and keeps the characters.
CASE_IDS_BODY = """

@{runner}.mark.parametrize("value, shown", [(math.nan, "NaN"), ("nan", "NaN"), (2.5, "2.5")])
def test_repeated(value, shown):
    note(f"test_repeated {{value!r}}")
    assert str(float(value)).upper() == shown.upper()


@{runner}.mark.parametrize("unit", ["\u03bc", "10\u2075\u2070"], ids=str)
def test_unicode(unit):
    note(f"test_unicode {{unit}}")
    assert unit.isascii()
"""
CASE_IDS = Row(
    qor={"tests/test_ids.py": QOR + "import math\n" + CASE_IDS_BODY.format(runner="qor")},
    pytest={"tests/test_ids.py": PYT + "import math\n" + CASE_IDS_BODY.format(runner="pytest")},
    rename={
        "tests/test_ids.py::test_repeated[nan-NaN0]": "tests/test_ids.py::test_repeated[nan-NaN#1]",
        "tests/test_ids.py::test_repeated[nan-NaN1]": "tests/test_ids.py::test_repeated[nan-NaN#2]",
        "tests/test_ids.py::test_unicode[\\u03bc]": "tests/test_ids.py::test_unicode[\u03bc]",
        "tests/test_ids.py::test_unicode[10\\u2075\\u2070]": "tests/test_ids.py::test_unicode[10\u2075\u2070]",
    },
)

UNITTEST = Row(
    qor={"tests/test_accounts.py": QOR + """

@qor.fixture
def ledger() -> dict:
    note("setup ledger")
    return {}


class TestAccounts:
    def test_open(self, ledger: qor.Fixture[dict]):
        ledger["carol"] = 0
        note("test_open")
        assert ledger == {"carol": 0}

    def test_open_twice(self, ledger: qor.Fixture[dict]):
        note("test_open_twice")
        assert "carol" in ledger

    @qor.mark.skip(reason="not yet")
    def test_rename(self, ledger: qor.Fixture[dict]):
        note("test_rename")
"""},
    pytest={"tests/test_accounts.py": """import unittest

from ran import note


class AccountTests(unittest.TestCase):
    def setUp(self):
        note("setup ledger")
        self.ledger = {}

    def test_open(self):
        self.ledger["carol"] = 0
        note("test_open")
        self.assertEqual(self.ledger, {"carol": 0})

    def test_open_twice(self):
        note("test_open_twice")
        self.assertIn("carol", self.ledger)

    @unittest.skip("not yet")
    def test_rename(self):
        note("test_rename")
"""},
    # The guide renames a unittest class Test*: quorvel collects no other.
    rename={f"tests/test_accounts.py::AccountTests::{t}": f"tests/test_accounts.py::TestAccounts::{t}"
            for t in ("test_open", "test_open_twice", "test_rename")},
)

CALC = '''"""Arithmetic."""


def add(a, b):
    """
    >>> add(1, 2)
    3
    """
    return a + b


def sub(a, b):
    """
    >>> sub(3, 1)
    1
    """
    return a - b
'''
DOCTESTS = Row(
    qor={"pkg/calc.py": CALC, "tests/test_calc.py": QOR + "from calc import add\n\n\ndef test_add():\n"
                                                       "    note('test_add')\n    assert add(2, 2) == 4\n",
         "tests/conftest.py": "import sys\nfrom pathlib import Path\n\n"
                              "sys.path.insert(0, str(Path(__file__).parent.parent / 'pkg'))\n"},
    pytest={"pkg/calc.py": CALC, "tests/test_calc.py": PYT + "from calc import add\n\n\ndef test_add():\n"
                                                        "    note('test_add')\n    assert add(2, 2) == 4\n",
            "pyproject.toml": '[tool.pytest.ini_options]\npythonpath = ["pkg"]\n'},
    runs=(both("--doctest-modules"),),
    rename={f"pkg/calc.py::calc.{f}": f"pkg/calc.py::<doctest>calc.{f}" for f in ("add", "sub")},
)

UNITS = '''"""Units."""

import warnings


def grams(pounds):
    """
    >>> grams(2)
    907.18474
    """
    warnings.warn("grams() is deprecated", DeprecationWarning, stacklevel=2)
    return pounds * 453.59237


def ounces(pounds):
    """
    >>> ounces(2)
    32
    """
    return pounds * 16
'''
# `filterwarnings = error`, ported as the guide ports it: an autouse fixture of the root conftest,
# which reaches the doctests as the setting reached them under pytest.
DOCTESTS_WARNINGS_AS_ERRORS = Row(
    qor={"pkg/units.py": UNITS,
         "conftest.py": "import warnings\n\n" + QOR + "\n\n@qor.fixture(autouse=True)\n"
                        "def warnings_are_errors() -> None:\n    warnings.simplefilter('error')\n"},
    pytest={"pkg/units.py": UNITS, "pyproject.toml": '[tool.pytest.ini_options]\nfilterwarnings = ["error"]\n'},
    runs=(both("--doctest-modules"),),
    rename={f"pkg/units.py::units.{f}": f"pkg/units.py::<doctest>units.{f}" for f in ("grams", "ounces")},
)

CONFIG_TABLE = 'testpaths = ["checks"]\npython_files = ["check_*.py"]\n'
CONFIG_KEYS = Row(
    qor={"pyproject.toml": "[tool.quorvel]\n" + CONFIG_TABLE,
         "checks/check_sums.py": QOR + "\n\ndef test_sum():\n    note('test_sum')\n    assert sum([1, 2]) == 3\n",
         "checks/test_not_a_check.py": "def test_never():\n    raise AssertionError('not collected')\n",
         "tests/check_elsewhere.py": "def test_never():\n    raise AssertionError('not below testpaths')\n"},
    pytest={"pyproject.toml": "[tool.pytest.ini_options]\n" + CONFIG_TABLE,
            "checks/check_sums.py": PYT + "\n\ndef test_sum():\n    note('test_sum')\n    assert sum([1, 2]) == 3\n",
            "checks/test_not_a_check.py": "def test_never():\n    raise AssertionError('not collected')\n",
            "tests/check_elsewhere.py": "def test_never():\n    raise AssertionError('not below testpaths')\n"},
)

# ---- forms on which quorvel's verdict was not pytest's ----

# A fixture named like a test (`test_user`) is a fixture: collected as a test, the generator one
# errs ("a test must not yield") and the other passes as a test of its own.
FIXTURE_NAMED_LIKE_A_TEST = Row(
    qor={"tests/test_users.py": QOR + """

@qor.fixture
def test_user() -> dict:
    note("setup test_user")
    yield {"name": "ada"}
    note("teardown test_user")


@qor.fixture
def test_db() -> dict:
    note("setup test_db")
    return {}


def test_name(test_user: qor.Fixture[dict], test_db: qor.Fixture[dict]):
    note("test_name")
    assert test_user["name"] == "ada"


class TestUsers:
    def test_empty_db(self, test_db: qor.Fixture[dict]):
        note("test_empty_db")
        assert test_db == {}
"""},
    pytest={"tests/test_users.py": PYT + """

@pytest.fixture
def test_user():
    note("setup test_user")
    yield {"name": "ada"}
    note("teardown test_user")


@pytest.fixture
def test_db():
    note("setup test_db")
    return {}


def test_name(test_user, test_db):
    note("test_name")
    assert test_user["name"] == "ada"


class TestUsers:
    def test_empty_db(self, test_db):
        note("test_empty_db")
        assert test_db == {}
"""},
)


# A strict expected failure that passed fails the run; `--lf` and `--ff` must take it up as the
# failure it is, beside the other failures recorded.
STRICT_XPASS = Row(
    qor={"tests/test_strict.py": QOR + """

def test_ok():
    note("test_ok")


@qor.mark.xfail(reason="was broken", strict=True)
def test_fixed():
    note("test_fixed")


def test_broken():
    note("test_broken")
    assert False
"""},
    pytest={"tests/test_strict.py": PYT + """

def test_ok():
    note("test_ok")


@pytest.mark.xfail(reason="was broken", strict=True)
def test_fixed():
    note("test_fixed")


def test_broken():
    note("test_broken")
    assert False
"""},
    runs=(Run(), both("--lf"), both("--ff")),
)


# pytest expands a pattern in `testpaths` and falls back to the root directory for an entry that
# names nothing; a run that collects nothing would end green while a test fails.
TESTPATHS_TABLE = 'testpaths = ["tests", "src/*/tests"]\n'
TOTAL = "\n\ndef test_total():\n    note('test_total')\n    assert 1 + 1 == 3\n"
TESTPATHS_NAME_NOTHING = Row(
    qor={"pyproject.toml": "[tool.quorvel]\n" + TESTPATHS_TABLE, "src/billing/tests/test_invoice.py": QOR + TOTAL},
    pytest={"pyproject.toml": "[tool.pytest.ini_options]\n" + TESTPATHS_TABLE,
            "src/billing/tests/test_invoice.py": PYT + TOTAL},
    # Paths on the command line replace the entries, which then stop nothing.
    runs=(Run(says=("no such path in testpaths\n  tests\n  src/*/tests\n", "not a pattern")), both("src/billing")),
    departs="an entry of testpaths is a path, not a pattern, and one that names nothing is a usage error",
    guide=(Answer(4, {}), None),
)


# A test that moves into its temporary directory and stays there: pytest keeps the directory, so
# later tests, fixtures and exit handlers still have a working directory. quorvel removes it, and
# goes back to where the run started first.
STAYS_IN_TMP = Row(
    qor={"tests/test_stays.py": QOR + """import atexit
import os
from pathlib import Path


@atexit.register
def at_exit():
    try:
        os.getcwd()
        note("*exit handler has a working directory")
    except FileNotFoundError:
        note("*exit handler has none")


@qor.fixture
def here() -> str:
    return os.getcwd()


def test_a_moves_in(tmp_path: qor.Fixture[Path]):
    os.chdir(tmp_path)
    note("test_a_moves_in")


def test_b_writes_here():
    Path("made.txt").write_text("x")
    note(f"test_b_writes_here {Path('made.txt').read_text()}")
    os.remove("made.txt")


def test_c_fixture(here: qor.Fixture[str]):
    note(f"test_c_fixture {os.path.isdir(here)}")
"""},
    pytest={"tests/test_stays.py": PYT + """import atexit
import os
from pathlib import Path


@atexit.register
def at_exit():
    try:
        os.getcwd()
        note("*exit handler has a working directory")
    except FileNotFoundError:
        note("*exit handler has none")


@pytest.fixture
def here():
    return os.getcwd()


def test_a_moves_in(tmp_path):
    os.chdir(tmp_path)
    note("test_a_moves_in")


def test_b_writes_here():
    Path("made.txt").write_text("x")
    note(f"test_b_writes_here {Path('made.txt').read_text()}")
    os.remove("made.txt")


def test_c_fixture(here):
    note(f"test_c_fixture {os.path.isdir(here)}")
"""},
    runs=(Run(says=("test_stays.py::test_a_moves_in left the working directory in its temporary directory",)),),
)


CORPUS: dict[str, Row] = {
    "fixtures with teardown": FIXTURES,
    "tmp_path": TMP_PATH,
    "monkeypatch and capsys": MONKEYPATCH_CAPSYS,
    "marks and selection": MARKS,
    "parametrisation": PARAMETRIZE,
    "case ids that repeat or leave ASCII": CASE_IDS,
    "unittest class": UNITTEST,
    "doctests": DOCTESTS,
    "doctests under an autouse warnings-as-error fixture": DOCTESTS_WARNINGS_AS_ERRORS,
    "testpaths and python_files": CONFIG_KEYS,
    "fixtures named like tests": FIXTURE_NAMED_LIKE_A_TEST,
    "strict xfail that passed, then --lf and --ff": STRICT_XPASS,
    "testpaths entries that name nothing": TESTPATHS_NAME_NOTHING,
    "a test that stays in its tmp_path": STAYS_IN_TMP,
}
