"""Docstring examples as tests, and the strict-mode check that public names carry them."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from run_support import quiet_env, quorvel, worker_pids_in, write_project

SHAPES = {
    "shapes/__init__.py": '"""Shapes.\n\n>>> 1 + 1\n2\n"""\n',
    "shapes/geometry.py": '''"""Geometry helpers.

>>> area(2, 3)
6
"""


def area(w, h):
    """The area.

    >>> area(1, 1)
    1
    """
    return w * h


class Box:
    """A box.

    >>> Box(2).side
    2
    """

    def __init__(self, side):
        self.side = side

    def double(self):
        """Twice the side.

        >>> Box(2).double()
        5
        """
        return self.side * 2
''',
    # The same stem as above: the items differ by their path only.
    "shapes/extra/geometry.py": 'def perimeter(w, h):\n    """Perimeter.\n\n    >>> perimeter(1, 2)\n    6\n    """\n'
                                '    return 2 * (w + h)\n',
    "tests/test_plain.py": "def test_plain():\n    pass\n",
}

# A script with examples that ends the interpreter when imported.
SCRIPT = {
    "script.py": '"""A script.\n\n>>> 1\n1\n"""\nimport sys\n\n\ndef main():\n    """>>> main()\n    """\n\n\n'
                 "sys.exit(2)\n",
}

PASSING = {
    "shapes/__init__.py::<doctest>__init__": "passed",
    "shapes/extra/geometry.py::<doctest>geometry.perimeter": "passed",
    "shapes/geometry.py::<doctest>geometry": "passed",
    "shapes/geometry.py::<doctest>geometry.area": "passed",
    "shapes/geometry.py::<doctest>geometry.Box": "passed",
}
ALL = {**PASSING, "shapes/geometry.py::<doctest>geometry.Box.double": "failed",
       "tests/test_plain.py::test_plain": "passed"}
PARALLEL = ["-n", "2"]
MODES = [pytest.param([], id="serial"), pytest.param(PARALLEL, id="workers")]


def statuses(root: Path, *args: str) -> tuple[subprocess.CompletedProcess, dict[str, str]]:
    """The run, and the CTRF status of every test by its node id below `root`."""
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *args, cwd=root)
    tests = json.loads(report.read_text())["results"]["tests"]
    return run, {t["name"].removeprefix(f"{root}/"): t["status"] for t in tests}


@pytest.fixture
def shapes(tmp_path):
    # Thresholds low enough that `-n 2` really uses two workers for this handful of tests.
    return write_project(tmp_path, SHAPES, "min_parallel_tests = 1\nspawn_overhead_ms = 0.001\n"
                                           "[tool.quorvel.doctest]\n")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("expression, expected", [
    (None, ALL),
    ("mark(doctest)", {k: v for k, v in ALL.items() if "<doctest>" in k}),
    ("not mark(doctest)", {"tests/test_plain.py::test_plain": "passed"}),
])
def test_docstrings_with_examples_become_tests(shapes, mode, expression, expected):
    run, got = statuses(shapes, *mode, *(["-E", expression] if expression else []))
    assert got == expected
    assert run.returncode == (1 if "failed" in expected.values() else 0), run.stdout + run.stderr
    assert worker_pids_in(shapes) == []


def listed(root: Path, *args: str) -> list[str]:
    """The names `quorvel query tests` prints, below `root`."""
    result = subprocess.run([sys.executable, "-m", "quorvel", "query", "tests", *args], cwd=root,
                            capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return [line.removeprefix(f"{root}/") for line in result.stdout.splitlines()]


@pytest.mark.parametrize("args", [[], ["-E", "mark(doctest)"], ["shapes/extra", "tests"]],
                         ids=["all", "expression", "paths"])
def test_the_listing_of_tests_holds_the_doctests_a_run_runs(shapes, args):
    names = listed(shapes, *args)
    _, ran = statuses(shapes, *args)
    assert sorted(names) == sorted(ran)
    doctest = next(name for name in names if "<doctest>" in name)
    _, one = statuses(shapes, f"{shapes}/{doctest}")
    assert list(one) == [doctest]


# Extra dots in a stem cannot be part of a dotted module name; the files still import, and
# the doctest's name is found after the whole stem, not after its first dot.
DOTTED = {
    "shapes/unit.conv.py": '"""Units.\n\n>>> to_mm(1)\n10\n"""\n\n\ndef to_mm(cm):\n'
                           '    """\n    >>> to_mm(2)\n    20\n    """\n    return cm * 10\n',
    "tests/test_unit.conv.py": "def test_conv():\n    pass\n",
    "loose/test_v1.2.py": "def test_v():\n    pass\n",
}


@pytest.mark.parametrize("mode", MODES)
def test_files_whose_stem_holds_dots(shapes, mode):
    for name, text in DOTTED.items():
        (shapes / name).parent.mkdir(exist_ok=True)
        (shapes / name).write_text(text)
    run, got = statuses(shapes, *mode)
    assert got == {**ALL, "shapes/unit.conv.py::<doctest>unit.conv": "passed",
                   "shapes/unit.conv.py::<doctest>unit.conv.to_mm": "passed",
                   "tests/test_unit.conv.py::test_conv": "passed", "loose/test_v1.2.py::test_v": "passed"}, \
        run.stdout + run.stderr


# Python reads a file in the encoding its coding line declares; a test file written so, holding
# bytes that are not UTF-8, has its doctests run beside its tests. Latin-1 is decoded by the
# scanner itself, cp1252 by the interpreter.
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("coding, word", [("latin-1", "\u00e9t\u00e9"), ("cp1252", "\u20act\u00e9")])
def test_a_file_in_a_declared_encoding_keeps_its_doctests(shapes, mode, coding, word):
    text = (f'# -*- coding: {coding} -*-\n"""Words.\n\n>>> len("{word}")\n3\n"""\n\n\n'
            f'def caf\u00e9():\n    """\n    >>> caf\u00e9()\n    \'{word}\'\n    """\n    return "{word}"\n\n\n'
            f'def test_word():\n    assert caf\u00e9() == "{word}"\n')
    (shapes / "tests" / "test_words.py").write_bytes(text.encode(coding))
    run, got = statuses(shapes, *mode)
    assert got == {**ALL, "tests/test_words.py::test_word": "passed",
                   "tests/test_words.py::<doctest>test_words": "passed",
                   "tests/test_words.py::<doctest>test_words.caf\u00e9": "passed"}, run.stdout + run.stderr


@pytest.mark.timing
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("text, name", [
    # doctest itself catches what an example raises, the time limit's exception included.
    ('def wait():\n    """\n    >>> import time; time.sleep(60)\n    >>> time.sleep(60)\n    """\n', "slow.wait"),
    # The module is imported only when its doctest runs.
    ('"""A script.\n\n>>> 1\n1\n"""\nimport time\ntime.sleep(60)\n', "slow"),
    # An example that swallows every time-out still ran past the limit.
    ('def wait():\n    """\n    >>> import time\n    >>> for _ in range(25):\n    ...     try:\n'
     '    ...         time.sleep(0.1)\n    ...     except BaseException:\n    ...         pass\n    """\n',
     "slow.wait"),
], ids=["two-examples", "at-import", "swallowed"])
def test_the_time_limit_ends_a_doctest_that_hangs(shapes, mode, text, name):
    (shapes / "slow.py").write_text(text)
    run, got = statuses(shapes, "--timeout", "1", *mode)
    assert got == {**ALL, f"slow.py::<doctest>{name}": "failed"}
    assert "test exceeded its time limit of 1s" in run.stdout + run.stderr


# Places whose docstring has a prompt but no example the standard parser makes, or whose object
# the run looks up under another name than the one written.
LOOKED_UP = '''
import contextlib
import functools


class Widget:
    @contextlib.contextmanager
    def opened(self):
        """Wrapped by a function of contextlib that keeps this docstring.

        >>> with Widget().opened() as w: w
        1
        """
        yield 1

    @functools.cached_property
    def weight(self):
        """Held by the class as a cached_property of functools.

        >>> Widget().weight
        2
        """
        return 2

    def __secret(self):
        """A private method: Python keeps it as _Widget__secret.

        >>> Widget()._Widget__secret()
        42
        """
        return 42

    def twice(self):
        """>>> 1
        1
        """

    def twice(self):
        """Redefined: the class holds this one, without examples."""

    @property
    def size(self):
        """The property a setter adds to keeps this docstring.

        >>> Widget().size
        3
        """
        return 3

    @size.setter
    def size(self, value):
        pass


def bare():
    """A prompt and nothing after it.

    >>>
    """


def noted():
    """>>> # only a note
    """


def crc32(data):
    """A pure-Python fallback: the module holds zlib's, where zlib is there.

    >>> crc32(b"")
    1
    """


try:
    from zlib import crc32
except ImportError:
    pass


def cached():
    """Wrapped below: the wrapper keeps this docstring, and the finder follows it here.

    >>> cached()
    1
    """
    return 1


cached = functools.lru_cache(maxsize=None)(cached)


class Client:
    def old_api(self):
        """Rebound below: the class holds None under this name.

        >>> Client().old_api()
        """

    old_api = None
'''


@pytest.mark.parametrize("mode", MODES)
def test_an_item_is_made_only_for_examples_of_the_object_the_run_looks_up(shapes, mode):
    (shapes / "shapes" / "widgets.py").write_text(LOOKED_UP)
    run, got = statuses(shapes, *mode, "shapes/widgets.py")
    assert got == {"shapes/widgets.py::<doctest>widgets.Widget.__secret": "passed",
                   "shapes/widgets.py::<doctest>widgets.Widget.size": "passed",
                   "shapes/widgets.py::<doctest>widgets.Widget.opened": "passed",
                   "shapes/widgets.py::<doctest>widgets.Widget.weight": "passed",
                   "shapes/widgets.py::<doctest>widgets.cached": "passed",
                   # zlib's crc32 replaced the fallback: the finder does not look into it.
                   "shapes/widgets.py::<doctest>widgets.crc32": "skipped"}, run.stdout + run.stderr
    assert run.returncode == 0, run.stdout + run.stderr


# Definitions whose name only a block that does not run binds again: the module still holds
# each, and the standard library's finder runs its examples, all of which fail here.
NOT_REBOUND = '''
import contextlib
import sys


def platform_only():
    """
    >>> platform_only()
    2
    """
    return 1


if sys.platform == "no-such-platform":
    def platform_only():
        return 2


def fallback():
    """
    >>> fallback()
    2
    """
    return 1


try:
    from no_such_speedups import fallback
except ImportError:
    pass


def looped():
    """
    >>> looped()
    2
    """
    return 1


for looped in []:
    pass


def waited():
    """
    >>> waited()
    2
    """
    return 1


while False:
    waited = None


def matched():
    """
    >>> matched()
    2
    """
    return 1


match sys.platform:
    case "no-such-platform":
        del matched


def guarded():
    """
    >>> guarded()
    2
    """
    return 1


with contextlib.suppress(ZeroDivisionError):
    1 / 0
    guarded = None
'''


@pytest.mark.parametrize("mode", MODES)
def test_a_definition_rebound_only_in_a_block_that_does_not_run_keeps_its_examples(shapes, mode):
    (shapes / "shapes" / "branches.py").write_text(NOT_REBOUND)
    run, got = statuses(shapes, *mode, "shapes/branches.py")
    assert got == {f"shapes/branches.py::<doctest>branches.{name}": "failed"
                   for name in ("platform_only", "fallback", "looped", "waited", "matched", "guarded")
                   }, run.stdout + run.stderr
    assert run.returncode == 1, run.stdout + run.stderr


# Definitions whose name a block that runs binds again: the module holds something else.
REBOUND_BY_A_BLOCK_THAT_RUNS = '''
import sys


def crc32(data):
    """
    >>> crc32(b"")
    1
    """


try:
    from zlib import crc32
except ImportError:
    pass


def gone():
    """
    >>> gone()
    2
    """


if sys.platform != "no-such-platform":
    del gone


def borrowed():
    """
    >>> borrowed(2, 3)
    5
    """


if sys.platform != "no-such-platform":
    from .geometry import area as borrowed


def redone():
    """
    >>> redone()
    2
    """
    return 1


if sys.platform != "no-such-platform":
    def redone():
        """
        >>> redone()
        2
        """
        return 2
'''


@pytest.mark.parametrize("mode", MODES)
def test_a_definition_a_block_that_runs_rebinds_follows_what_the_module_holds(shapes, mode):
    # What another module made is not looked into, though it has examples (area's pass, and
    # would run as this module's); a def of this module made by the block runs its own.
    (shapes / "shapes" / "branches.py").write_text(REBOUND_BY_A_BLOCK_THAT_RUNS)
    report = shapes / "report.json"
    run = quorvel("run", "--json", str(report), *mode, "shapes/branches.py", cwd=shapes)
    got = {t["name"].rpartition(".")[2]: (t["status"], t.get("message", ""))
           for t in json.loads(report.read_text())["results"]["tests"]}
    assert got == {
        "crc32": ("skipped", "branches.crc32 is zlib.crc32 once its module is imported, "
                             "with no examples the standard library's finder runs"),
        "gone": ("skipped", "branches.gone is not defined once its module is imported"),
        "borrowed": ("skipped", "branches.borrowed is shapes.geometry.area once its module is imported, "
                                "with no examples the standard library's finder runs"),
        "redone": ("passed", ""),
    }, run.stdout + run.stderr
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("mode", MODES)
def test_a_definition_wrapped_into_an_object_the_finder_skips_is_skipped_not_an_error(shapes, mode):
    # A call that passes the name on keeps the item; what it returns here is no function.
    (shapes / "shapes" / "partials.py").write_text(
        'import functools\n\n\ndef scale(k, x):\n    """\n    >>> scale(2, 3)\n    6\n    """\n    return k * x\n\n\n'
        "scale = functools.partial(scale, 2)\n")
    run, got = statuses(shapes, *mode, "shapes/partials.py")
    assert got == {"shapes/partials.py::<doctest>partials.scale": "skipped"}, run.stdout + run.stderr
    assert run.returncode == 0, run.stdout + run.stderr


def test_a_docstring_whose_examples_are_all_skipped_is_skipped(shapes):
    (shapes / "later.py").write_text('def f():\n    """\n    >>> 1  # doctest: +SKIP\n    2\n    """\n\n\n'
                                     'def g():\n    """\n    >>> 1  # doctest: +SKIP\n    2\n    >>> 3\n    3\n    """\n')
    _, got = statuses(shapes, "-E", "source(later)")
    assert got == {"later.py::<doctest>later.f": "skipped", "later.py::<doctest>later.g": "passed"}


def test_a_failing_example_shows_expected_against_got(shapes):
    run = quorvel("run", "--serial", cwd=shapes)
    out = run.stdout + run.stderr
    assert run.returncode == 1
    assert "shapes/geometry.py::<doctest>geometry.Box.double" in out
    lines = [line.strip(" \u2502") for line in out.splitlines()]
    assert ["- left:  4", "+ right: 5"] == [line for line in lines if line.startswith(("- left", "+ right"))]
    assert lines[lines.index("Expected:"):][:4] == ["Expected:", "5", "Got:", "4"]


def test_doctests_need_a_doctest_setting(tmp_path):
    root = write_project(tmp_path, SHAPES)
    _, got = statuses(root)
    assert got == {"tests/test_plain.py::test_plain": "passed"}
    _, got = statuses(root, "--doctest-modules")
    assert got == ALL


def test_junit_holds_the_doctest_items(shapes):
    quorvel("run", "--junit-xml", str(shapes / "junit.xml"), cwd=shapes)
    cases = {c.get("name") for c in ET.parse(shapes / "junit.xml").getroot().iter("testcase")}
    assert {"<doctest>geometry.Box.double", "<doctest>geometry.perimeter", "<doctest>__init__"} <= cases


@pytest.mark.parametrize("mode", MODES)
def test_a_module_that_exits_at_import_errs_only_its_own_doctests(shapes, mode):
    for name, text in SCRIPT.items():
        (shapes / name).write_text(text)
    run, got = statuses(shapes, *mode)
    assert got == {**ALL, "script.py::<doctest>script": "failed", "script.py::<doctest>script.main": "failed"}
    out = run.stdout + run.stderr
    assert out.count(f"could not import {shapes}/script.py: SystemExit: 2") == 2, out
    assert "Worker subprocess exited unexpectedly" not in out
    assert run.returncode == 1


# A src/ layout, also installed (a copy on PYTHONPATH): the tests import the installed package,
# and the doctests, read from src/, import what lies beside them relatively.
INSTALLED = {
    "src/pkg/__init__.py": "",
    "src/pkg/helper.py": "def base():\n    return 1\n",
    "src/pkg/mod.py": 'from .helper import base\n\n\ndef plus(n):\n    """\n    >>> plus(1)\n    2\n    """\n'
                      "    return base() + n\n",
    "tests/test_plus.py": "import pkg.mod\n\n\ndef test_plus():\n    assert pkg.mod.plus(1) == 2\n",
}


@pytest.mark.parametrize("mode", MODES)
def test_a_doctest_module_of_an_installed_src_layout_keeps_its_package(tmp_path, mode):
    root = write_project(tmp_path / "project", INSTALLED, "min_parallel_tests = 1\nspawn_overhead_ms = 0.001\n"
                                                          "[tool.quorvel.doctest]\n")
    installed = tmp_path / "site"
    shutil.copytree(root / "src", installed)
    report = root / "report.json"
    run = quorvel("run", "--json", str(report), *mode, cwd=root, env={**quiet_env(), "PYTHONPATH": str(installed)})
    got = {t["name"].removeprefix(f"{root}/"): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
    assert got == {"src/pkg/mod.py::<doctest>mod.plus": "passed", "tests/test_plus.py::test_plus": "passed"}, (
        run.stdout + run.stderr)


# A src/ layout: the package is found only by walking the tree.
LIBRARY = {
    "src/pkg/__init__.py": 'from pkg.relay import widget\nfrom pkg.loop import spin\n\n'
                           '__all__ = ["widget", "spin", "VERSION"]\nVERSION = "1.0"\n',
    "src/pkg/relay.py": "from pkg.impl import widget\n",
    "src/pkg/impl.py": '''def widget():
    """Make a widget."""
    return 1
''',
    # Importing the package would fail on its import cycle; this module stands alone.
    "src/tools.py": '''def documented():
    """Return one.

    Examples:
        >>> documented()
        1
    """
    return 1
''',
    "src/pkg/loop.py": "from pkg.loop2 import spin\n",
    "src/pkg/loop2.py": "from pkg.loop import spin\n",
    "src/pkg/broken.py": "def broken(:\n",
    "tests/test_lib.py": "def test_nothing() -> None:\n    pass\n",
}
LIBRARY_TABLE = '[tool.quorvel.doctest]\nscope = ["src/", "gone.py"]\nskip = ["src/pkg/impl.py::nothing"]\n'

FINDINGS = [
    ("doctest.coverage.parse-error", "`src/pkg/broken.py` could not be parsed (syntax error or I/O error) \u2014 "
     "its definitions are invisible to doctest coverage", "src/pkg/broken.py", 1),
    ("doctest.coverage", "`pkg.widget` missing `Examples:` header \u2014 add an `Examples:` section with a "
     "`>>>` block", "{root}/src/pkg/impl.py", 1),
    ("doctest.coverage.analysis", "`pkg.spin` alias cycle detected: pkg.loop.spin \u2192 pkg.loop2.spin \u2014 "
     "cannot resolve source docstring", "{root}/src/pkg/__init__.py", 1),
    ("doctest.coverage.analysis", "`pkg.VERSION` unknown export shape \u2014 cannot check coverage",
     "{root}/src/pkg/__init__.py", 1),
    ("doctest.coverage", "`pkg.impl.widget` missing `Examples:` header \u2014 add an `Examples:` section with a "
     "`>>>` block", "{root}/src/pkg/impl.py", 1),
    ("doctest.coverage.stale-scope", "scope entry 'gone.py' names a path that does not exist (remove the entry or "
     "fix the path)", None, None),
    ("doctest.coverage.stale-skip", "skip entry 'src/pkg/impl.py::nothing' matched no coverage subjects (remove "
     "it, or check the symbol name)", None, None),
]


@pytest.fixture
def library(tmp_path):
    return write_project(tmp_path, LIBRARY, LIBRARY_TABLE)


def test_abort_turns_coverage_findings_into_collection_errors(library):
    run = quorvel("run", "--strict=abort", cwd=library)
    assert run.returncode == 3, run.stdout + run.stderr
    for _, message, detail, line in FINDINGS:
        text = f"{message} ({detail.format(root=library)}:{line})" if detail else message
        assert text in run.stdout, text
    assert "test_nothing" not in run.stdout + run.stderr


def test_enforce_lists_the_findings_as_summary_warnings(library):
    run = quorvel("run", "--strict=enforce", "--warnings", cwd=library)
    assert run.returncode == 0, run.stdout + run.stderr
    for source, message, _, _ in FINDINGS:
        assert source in run.stdout and message in run.stdout, message


def test_without_strict_mode_nothing_is_checked(library):
    run, got = statuses(library, "--warnings")
    assert run.returncode == 0, run.stdout + run.stderr
    assert got == {"src/tools.py::<doctest>tools.documented": "passed", "tests/test_lib.py::test_nothing": "passed"}
    assert "doctest.coverage" not in run.stdout + run.stderr


# Autouse fixtures of the conftests above a doctest's file: the warnings-as-errors filter a ported
# `filterwarnings = error` sets, and fixtures that note their set-up and teardown with the process.
AUTOUSE = {
    "conftest.py": """
        import os
        import warnings

        import quorvel as qor


        def note(text):
            with open(os.path.join(os.path.dirname(__file__), "fixtures.log"), "a") as log:
                log.write(f"{os.getpid()} {text}\\n")


        @qor.fixture(autouse=True)
        def warnings_are_errors() -> None:
            warnings.simplefilter("error")


        @qor.fixture(autouse=True, lifetime="module")
        def per_module():
            note("module set up")
            yield
            note("module torn down")


        @qor.fixture(autouse=True)
        def per_doctest():
            note("set up")
            os.environ["UNITS_READY"] = "yes"
            yield
            del os.environ["UNITS_READY"]
            note("torn down")
        """,
    "units/conv.py": '''
        import os
        import warnings


        def grams(pounds):
            """
            >>> grams(2)
            907.18474
            """
            warnings.warn("grams() is deprecated", DeprecationWarning, stacklevel=2)
            return pounds * 453.59237


        def ready():
            """
            >>> ready()
            'yes'
            """
            return os.environ.get("UNITS_READY")
        ''',
    "set_up_fails/conftest.py": """
        import quorvel as qor


        @qor.fixture(autouse=True)
        def database():
            raise RuntimeError("no database here")
        """,
    "set_up_fails/mod.py": 'def one():\n    """\n    >>> one()\n    1\n    """\n    return 1\n',
    "teardown_fails/conftest.py": """
        import quorvel as qor


        @qor.fixture(autouse=True)
        def cleaner():
            yield
            raise RuntimeError("could not clean up")
        """,
    "teardown_fails/mod.py": 'def two():\n    """\n    >>> two()\n    2\n    """\n    return 2\n',
}


@pytest.mark.parametrize("mode", [pytest.param(["--serial"], id="serial"), pytest.param(PARALLEL, id="workers")])
def test_autouse_fixtures_reach_the_doctests_of_their_directory(tmp_path, mode):
    root = write_project(tmp_path, AUTOUSE, "min_parallel_tests = 1\nspawn_overhead_ms = 0.001\n"
                                            "[tool.quorvel.doctest]\n", dedent=True)
    run, got = statuses(root, *mode)
    out = run.stdout + run.stderr
    assert got == {"units/conv.py::<doctest>conv.grams": "failed", "units/conv.py::<doctest>conv.ready": "passed",
                   "set_up_fails/mod.py::<doctest>mod.one": "failed",
                   "teardown_fails/mod.py::<doctest>mod.two": "failed"}, out
    assert run.returncode == 1
    # The warning is an error, as the filter says; the fixtures' own failures are the doctests'.
    for text in ("DeprecationWarning: grams() is deprecated", "no database here", "could not clean up"):
        assert text in out, out
    # In each process, the module's value outlives each of its doctests' values, and everything
    # set up is torn down.
    by_pid: dict[str, list[str]] = {}
    for line in (root / "fixtures.log").read_text().splitlines():
        pid, _, text = line.partition(" ")
        by_pid.setdefault(pid, []).append(text)
    nested = re.compile(r"(module set up;(set up;torn down;)+module torn down;)+")
    for texts in by_pid.values():
        assert nested.fullmatch("".join(t + ";" for t in texts)), texts
    assert sum(texts.count("module set up") for texts in by_pid.values()) == 3


# A test module whose doctest needs the module's own autouse fixture.
OWN_AUTOUSE = {
    "tests/test_units.py": '''
        import os

        import quorvel as qor


        @qor.fixture(autouse=True)
        def metric():
            os.environ["UNITS"] = "metric"
            yield
            del os.environ["UNITS"]


        def unit():
            """
            >>> unit()
            'kg'
            """
            return "kg" if os.environ.get("UNITS") == "metric" else "lb"


        def test_unit():
            assert unit() == "kg", "the fixture sets the units"
        ''',
}


@pytest.mark.parametrize("mode", [pytest.param(["--serial"], id="serial"), pytest.param(PARALLEL, id="workers")])
def test_a_test_modules_own_autouse_fixtures_reach_its_doctests_on_every_road(tmp_path, mode):
    # The cold run imports the module as a test module, which registers its fixtures. The doctest's
    # process may not have: its tests were served from the module cache, or selected away.
    root = write_project(tmp_path, OWN_AUTOUSE, "min_parallel_tests = 1\nspawn_overhead_ms = 0.001\n"
                                                "[tool.quorvel.doctest]\n", dedent=True)
    settled = time.time() - 100
    os.utime(root / "tests/test_units.py", (settled, settled))
    doctest = "tests/test_units.py::<doctest>test_units.unit"
    both = {doctest: "passed", "tests/test_units.py::test_unit": "passed"}
    exact = {"QUORVEL_EXACT_ROADS": "1"}
    doctests = ["-E", "mark(doctest)"]
    for road, args, env, fresh, wanted in [
        ("cold", [], {}, True, both), ("warm", [], {}, False, both),
        ("narrowed, warm", doctests, {}, False, {doctest: "passed"}),
        ("narrowed, cold", doctests, {}, True, {doctest: "passed"}),
        ("exact", [], exact, True, both), ("exact, narrowed", doctests, exact, True, {doctest: "passed"}),
    ]:
        if fresh:
            shutil.rmtree(root / ".quorvel_cache", ignore_errors=True)
        report = root / "report.json"
        run = quorvel("run", "--json", str(report), *mode, *args, cwd=root, env={**quiet_env(), **env})
        got = {t["name"].removeprefix(f"{root}/"): t["status"] for t in json.loads(report.read_text())["results"]["tests"]}
        assert got == wanted, f"{road}\n{run.stdout}{run.stderr}"
