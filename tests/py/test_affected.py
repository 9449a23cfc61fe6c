"""`run --affected`: real git repositories, real runs; which test modules were imported is read from
marker files that each test module writes when it is imported."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import quorvel
from run_support import signal_when, write_project

MARK = "import os, pathlib\npathlib.Path(os.environ['MARKS'], {name!r}).touch()\n"

FILES = {
    # The root conftest puts the root on sys.path (its own directory); src/ goes there by hand.
    "conftest.py": "import sys, pathlib\nsys.path.insert(0, str(pathlib.Path(__file__).parent / 'src'))\n",
    "README.md": "readme\n",
    ".gitignore": ".quorvel_cache\n",
    "alpha/__init__.py": "",
    "alpha/core.py": "VALUE = 1\n",
    "beta/__init__.py": "",
    "beta/sub/__init__.py": "",
    "beta/sub/deep.py": "DEEP = 1\n",
    "src/pkg/__init__.py": "",
    "src/pkg/mod.py": "MOD = 1\n",
    "tests/unit/conftest.py": "",
    "tests/unit/test_core.py": MARK.format(name="core") + "import alpha.core\n\ndef test_core():\n    assert alpha.core.VALUE\n",
    "tests/unit/test_plain.py": MARK.format(name="plain") + "\ndef test_plain():\n    pass\n",
    "tests/test_beta.py": MARK.format(name="beta") + "\ndef test_beta():\n    import beta\n    assert beta\n",
    "tests/relpkg/__init__.py": "",
    "tests/relpkg/helpers.py": "X = 1\n",
    "tests/relpkg/test_rel.py": MARK.format(name="rel") + "from .helpers import X\n\ndef test_rel():\n    assert X\n",
    "tests/test_srcpkg.py": MARK.format(name="srcpkg") + "import pkg.mod\n\ndef test_src():\n    assert pkg.mod.MOD\n",
    "tools/release.py": "VERSION = 1\n",
}
ALL = {"core", "plain", "beta", "rel", "srcpkg"}
TABLE = 'affected_base = "start"\n'


def git(root, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false", *args],
                   cwd=root, check=True, capture_output=True)


def commit(root, message="c"):
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", message)


def make_repo(top, files=FILES, table=TABLE, project="."):
    """A repository at `top` holding the project at `top/project`, committed, with a branch "start"."""
    root = top / project
    root.mkdir(parents=True, exist_ok=True)
    git(top, "init", "-q")
    write_project(root, files, table)
    commit(top)
    git(top, "branch", "start")
    return root


def change(root, rel, text="# changed\n"):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a") as f:
        f.write(text)


class Runner:
    def __init__(self, tmp_path):
        self.marks = tmp_path / "marks"

    def __call__(self, root, *args, path=None, pythonpath=None, serial=True):
        if self.marks.exists():
            for f in self.marks.iterdir():
                f.unlink()
        self.marks.mkdir(exist_ok=True)
        env = dict(os.environ, MARKS=str(self.marks))
        env.pop("QUORVEL_LOG", None)
        if path is not None:
            env["PATH"] = path
        if pythonpath is not None:
            env["PYTHONPATH"] = pythonpath
        result = subprocess.run([sys.executable, "-m", "quorvel", "run", *(["--serial"] if serial else []), *args],
                                cwd=root, env=env,
                                capture_output=True, text=True, timeout=120)
        return result, {f.name for f in self.marks.iterdir()}


@pytest.fixture
def run(tmp_path):
    return Runner(tmp_path)


EMPTY_STAGES = """
Stage 1: Git Diff (base: start)
  Changed files: {changed}

Stage 2: Classification
  conftest.py: 0
  Python source: {sources}
  Non-Python (ignored): {ignored}
{untracked}
Stage 3: Direct Matches
  (none)

Stage 4: Conftest Impact
  (no conftest files changed)

Stage 5: Import Graph
{graph}

Summary: 0 of {total} test files affected
  Direct: 0, Conftest: 0, Import: 0
"""


@pytest.mark.parametrize("rel, total, second_line, stages", [
    (None, 5, "  (no files changed)\n",
     dict(changed=0, sources=0, ignored=0, untracked="", graph="  (no source files to analyze)")),
    ("README.md", 5, "  (1 files changed, 1 non-Python ignored)\n",
     dict(changed=1, sources=0, ignored=1, untracked="", graph="  (no source files to analyze)")),
    # A module that no test reaches; an untracked test file is not in the diff, and no test
    # imports it.
    ("tools/release.py", 5, "  (1 files changed, 0 non-Python ignored)\n",
     dict(changed=1, sources="1 (tools/release.py)", ignored=0, untracked="",
          graph="  ... and 5 more not affected")),
    ("tests/test_new.py", 6, "  (no files changed)\n",
     dict(changed=0, sources=0, ignored=0, untracked="  Untracked Python: 1 (tests/test_new.py)\n",
          graph="  ... and 6 more not affected")),
], ids=["none", "readme", "unreached", "untracked"])
def test_empty_selection_ends_the_run_before_anything_is_imported(tmp_path, run, rel, total, second_line, stages):
    root = make_repo(tmp_path / "repo")
    if rel:
        change(root, rel, MARK.format(name="new") + "\ndef test_new():\n    pass\n")
    expected = f"affected: 0 of {total} test files selected [base: start]\n" + second_line
    # -vv tells how the stages came to choose nothing.
    full = expected + EMPTY_STAGES.format(total=total, **stages)
    for verbosity, stderr in (([], expected), (["-v"], expected), (["-vv"], full)):
        result, marks = run(root, "--affected", *verbosity)
        assert (result.returncode, result.stderr, marks, result.stdout) == (0, stderr, set(), "")


@pytest.mark.parametrize("rel, expected", [
    # A fixture module reaches the tests below its directory, as a conftest does; an __init__.py
    # may declare fixtures, and the test modules of its package import it.
    ("tests/unit/__fixtures__.py", {"core", "plain"}),
    ("tests/relpkg/__init__.py", {"rel"}),
    ("tests/relpkg/helpers.py", {"rel"}),
    # In a src/ layout the tests import pkg.mod, not src.pkg.mod.
    ("src/pkg/mod.py", {"srcpkg"}),
    ("src/pkg/__init__.py", {"srcpkg"}),
], ids=["fixtures-module", "package-init", "relative-import", "src-layout", "src-layout-init"])
def test_changes_that_reach_tests_without_a_conftest_or_a_top_level_module(tmp_path, run, rel, expected):
    files = dict(FILES)
    files["tests/unit/__fixtures__.py"] = "import quorvel as qor\n"
    root = make_repo(tmp_path / "repo", files)
    change(root, rel)
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (0, expected), result.stderr
    result, _ = run(root, "--affected", "-vv")
    assert f"Summary: {len(expected)} of 5 test files affected\n" in result.stderr


HELPED = {
    # A test directory without __init__.py is on sys.path: its tests import the helpers beside
    # them by name.
    "tests/helpers.py": "OK = True\n",
    "tests/test_helped.py": MARK.format(name="helped") + "import helpers\n\ndef test_helped():\n    assert helpers.OK\n",
    "tests/unit/unit_helpers.py": "OK = True\n",
    "tests/unit/test_unit_helped.py": (MARK.format(name="unit_helped") + "from unit_helpers import OK\n\n"
                                       "def test_unit_helped():\n    assert OK\n"),
    # A plugin kept in the project: its fixtures are every test's.
    "acmeplug/__init__.py": "",
    "acmeplug/__fixtures__.py": "import quorvel as qor\n\nACME = True\n\n\n@qor.fixture\ndef acme() -> bool:\n"
                                "    return ACME\n",
    "tests/test_acme.py": (MARK.format(name="acme") + "import quorvel as qor\n\n\n"
                           "def test_acme(acme: qor.Fixture[bool]):\n    assert acme\n"),
}


@pytest.mark.parametrize("rel, text, expected", [
    ("tests/helpers.py", "OK = False\n", {"helped"}),
    ("tests/unit/unit_helpers.py", "OK = False\n", {"unit_helped"}),
    ("acmeplug/__fixtures__.py", "ACME = False\n", ALL | {"helped", "unit_helped", "acme"}),
], ids=["helper-beside-tests", "helper-one-deeper", "plugin-fixtures"])
def test_a_change_reaches_the_tests_that_import_it_by_any_name_the_run_gives_it(tmp_path, run, rel, text, expected):
    root = make_repo(tmp_path / "repo", {**FILES, **HELPED}, TABLE + 'plugins = ["acmeplug"]\n')
    change(root, rel, text)
    # The change fails a test: the selection must hold it, or the run is green while the suite is not.
    result, marks = run(root)
    assert result.returncode == 1, result.stdout + result.stderr
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (1, expected), result.stdout + result.stderr


# The run puts the directory of every conftest on sys.path, and loads a plugin that is a single
# module before any test.
BESIDE_CONFTEST = {
    ".gitignore": ".quorvel_cache\n",
    "checks/conftest.py": "",
    "checks/factories.py": "def make():\n    return 1\n",
    "checks/unit/test_made.py": (MARK.format(name="made") + "from factories import make\n\n"
                                 "def test_made():\n    assert make() == 1\n"),
    "checks/unit/test_other.py": MARK.format(name="other") + "\ndef test_other():\n    pass\n",
    "modeplug.py": "import os\n\nos.environ['MODE'] = '1'\n",
    "checks/unit/test_mode.py": MARK.format(name="mode") + "\ndef test_mode():\n    assert os.environ['MODE'] == '1'\n",
}


@pytest.mark.parametrize("rel, text, expected", [
    ("checks/factories.py", "def make():\n    return 2\n", {"made"}),
    ("modeplug.py", "os.environ['MODE'] = '2'\n", {"made", "other", "mode"}),
], ids=["module-beside-a-conftest", "single-module-plugin"])
def test_a_change_reaches_the_tests_through_every_directory_the_run_puts_on_sys_path(tmp_path, run, rel, text,
                                                                                     expected):
    root = make_repo(tmp_path / "repo", BESIDE_CONFTEST, TABLE + 'plugins = ["modeplug"]\n')
    change(root, rel, text)
    result, _ = run(root)
    assert result.returncode == 1, result.stdout + result.stderr
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (1, expected), result.stdout + result.stderr


GRAPH = {
    "conftest.py": FILES["conftest.py"],
    ".gitignore": ".quorvel_cache\n",
    # Two project modules between the test and the module that changes.
    "services/__init__.py": "",
    "services/api.py": "from repo.store import lookup\n\ndef handle():\n    return lookup()\n",
    "repo/__init__.py": "",
    "repo/store.py": "import models.user\n\ndef lookup():\n    return models.user.NAME\n",
    "models/__init__.py": "",
    "models/user.py": "NAME = 'ann'\n",
    "tests/test_api.py": MARK.format(name="api") + "import services.api\n\ndef test_api():\n"
                         "    assert services.api.handle() == 'ann'\n",
    # The test file imports nothing of the project: its conftest and fixture module do.
    "factories.py": "def make_user():\n    return {'name': 'ann'}\n",
    "tests/factory/conftest.py": "import quorvel as qor\nimport factories\n\n\n@qor.fixture\n"
                                 "def user() -> dict:\n    return factories.make_user()\n",
    "tests/factory/test_factory.py": MARK.format(name="factory") + "import quorvel as qor\n\n\n"
                                     "def test_user(user: qor.Fixture[dict]):\n    assert user['name'] == 'ann'\n",
    "builders.py": "def build():\n    return 'built'\n",
    "tests/built/__fixtures__.py": "import quorvel as qor\nfrom builders import build\n\n\n@qor.fixture\n"
                                   "def thing() -> str:\n    return build()\n",
    "tests/built/test_built.py": MARK.format(name="built") + "import quorvel as qor\n\n\n"
                                 "def test_thing(thing: qor.Fixture[str]):\n    assert thing == 'built'\n",
    # Relative imports, two of them in a row.
    "tests/relpkg/__init__.py": "",
    "tests/relpkg/helpers.py": "from .consts import LIMIT\n",
    "tests/relpkg/consts.py": "LIMIT = 3\n",
    "tests/relpkg/test_rel.py": MARK.format(name="rel") + "from .helpers import LIMIT\n\ndef test_limit():\n"
                                "    assert LIMIT == 3\n",
    # Two modules that import each other; only the second reaches the leaf.
    "ring/__init__.py": "",
    "ring/first.py": "from ring import second\n\ndef value():\n    return second.value()\n",
    "ring/second.py": "import leaf\nfrom . import first\n\ndef value():\n    return leaf.VALUE\n",
    "leaf.py": "VALUE = 1\n",
    "tests/test_ring.py": MARK.format(name="ring") + "from ring.first import value\n\ndef test_ring():\n"
                          "    assert value() == 1\n",
    # A source layout: the package under src/ imports a module beside it by its short name.
    "src/engine/__init__.py": "",
    "src/engine/core.py": "import unitconv\n\ndef speed():\n    return unitconv.FACTOR\n",
    "src/unitconv.py": "FACTOR = 1\n",
    "tests/test_engine.py": MARK.format(name="engine") + "from engine.core import speed\n\ndef test_speed():\n"
                            "    assert speed() == 1\n",
    "unrelated.py": "X = 1\n",
}


@pytest.mark.parametrize("rel, text, expected, via", [
    ("models/user.py", "NAME = 'bob'\n", {"api"}, {"tests/test_api.py": "models, models.user"}),
    ("factories.py", "def make_user():\n    return {'name': 'bob'}\n", {"factory"},
     {"tests/factory/test_factory.py": "factories"}),
    ("builders.py", "def build():\n    return 'other'\n", {"built"}, {"tests/built/test_built.py": "builders"}),
    ("tests/relpkg/consts.py", "LIMIT = 4\n", {"rel"}, {}),
    ("leaf.py", "VALUE = 2\n", {"ring"}, {"tests/test_ring.py": "leaf"}),
    ("src/unitconv.py", "FACTOR = 2\n", {"engine"}, {"tests/test_engine.py": "unitconv"}),
    ("unrelated.py", "X = 2\n", set(), {}),
], ids=["through-two-modules", "conftest-imports", "fixture-module-imports", "relative", "cycle", "src-layout",
        "unrelated"])
def test_imports_are_followed_through_the_projects_own_modules(tmp_path, run, rel, text, expected, via):
    root = make_repo(tmp_path / "repo", GRAPH)
    change(root, rel, text)
    # A change that fails a test must select it: the full run is the reference.
    result, _ = run(root)
    assert result.returncode == (1 if expected else 0), result.stdout + result.stderr
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, marks) == (1 if expected else 0, expected), result.stdout + result.stderr
    report = sorted_via(result.stderr)
    for test_file, names in via.items():
        assert f"  \u2713 {root.resolve() / test_file} \u2014 via: {names}\n" in report


DYNAMIC = {
    "conftest.py": "",
    ".gitignore": ".quorvel_cache\n",
    # What this module imports depends on its caller: no change can be proven out of its reach.
    "registry.py": "import importlib\n\ndef load(name):\n    return importlib.import_module(name)\n",
    "plugins_x/__init__.py": "",
    "plugins_x/alpha.py": "OK = True\n",
    # A literal name is an import like any other.
    "settings.py": "import importlib\n\nCONFIG = importlib.import_module('config_values')\n",
    "config_values.py": "LEVEL = 1\n",
    "tests/test_dynamic.py": MARK.format(name="dynamic") + "import registry\n\ndef test_alpha():\n"
                             "    assert registry.load('plugins_x.alpha').OK\n",
    "tests/test_literal.py": MARK.format(name="literal") + "import settings\n\ndef test_level():\n"
                             "    assert settings.CONFIG.LEVEL == 1\n",
    "tests/test_plain.py": MARK.format(name="plain") + "\ndef test_plain():\n    pass\n",
}


@pytest.mark.parametrize("rel, text, expected", [
    ("plugins_x/alpha.py", "OK = False\n", {"dynamic"}),
    ("config_values.py", "LEVEL = 2\n", {"dynamic", "literal"}),
], ids=["unresolvable", "literal"])
def test_a_dynamic_import_keeps_what_it_may_reach(tmp_path, run, rel, text, expected):
    root = make_repo(tmp_path / "repo", DYNAMIC)
    change(root, rel, text)
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, marks) == (1, expected), result.stdout + result.stderr
    assert f"{root.resolve() / 'tests/test_dynamic.py'} \u2014 via: dynamic import (registry.py:4)" in result.stderr


def test_modules_on_directories_the_run_does_not_put_on_sys_path(tmp_path, run):
    # The conftest puts lib/ on sys.path only as it runs, after the selection: userlib is no module
    # the import stage can find, so whatever it imports may have changed. PYTHONPATH names vendor/
    # as the run starts: its modules are followed as the project's own.
    files = {**FILES, "lib/userlib.py": "from alpha.core import VALUE\n", "vendor/shim.py": "import alpha.core\n",
             "tests/test_shim.py": MARK.format(name="shim") + "import shim\n\n\ndef test_shim():\n"
                                   "    assert shim.alpha.core.VALUE == 1\n",
             "tests/lib/conftest.py": "import sys\nfrom pathlib import Path\n\n"
                                      "sys.path.insert(0, str(Path(__file__).parents[2] / 'lib'))\n",
             "tests/lib/test_lib.py": MARK.format(name="lib") + "import userlib\n\n\ndef test_lib():\n"
                                      "    assert userlib.VALUE == 1\n",
             # The standard library and installed packages are found where the interpreter looks.
             "tests/lib/test_found.py": MARK.format(name="found") + "import json\nimport os.path\n\nimport quorvel\n"
                                        "\n\ndef test_found():\n    assert json and quorvel\n"}
    root = make_repo(tmp_path / "repo", files)
    change(root, "alpha/core.py", "VALUE = 2\n")
    result, marks = run(root, "--affected", "-vv", pythonpath=str(root / "vendor"))
    assert (result.returncode, marks) == (1, {"core", "lib", "shim"}), result.stdout + result.stderr
    lib = root.resolve() / "tests/lib/test_lib.py"
    assert f"{lib} \u2014 via: module userlib found on no path (tests/lib/test_lib.py)\n" in result.stderr
    assert f"{root.resolve() / 'tests/test_shim.py'} \u2014 via: alpha, alpha.core\n" in result.stderr
    # Changed itself, the module on PYTHONPATH chooses the test that imports it, and no other.
    git(root, "checkout", "-q", "--", "alpha/core.py")
    change(root, "vendor/shim.py")
    result, marks = run(root, "--affected", pythonpath=str(root / "vendor"))
    assert (result.returncode, marks) == (0, {"lib", "shim"}), result.stdout + result.stderr


def an_unrelated_change_chooses_nothing(tmp_path, run, files, pythonpath=None):
    """Makes the repository, changes a file no test imports, and checks that no test file is chosen."""
    root = make_repo(tmp_path / "repo", files)
    change(root, "tools/release.py")
    result, marks = run(root, "--affected", "-vv", pythonpath=pythonpath)
    assert (result.returncode, marks) == (0, set()), result.stdout + result.stderr
    return root


def test_a_namespace_package_of_the_project_is_found_where_the_tests_are(tmp_path, run):
    # tests/support/ has no __init__.py: Python imports it as a namespace package from tests/, which
    # the run puts on sys.path for the conftest there; its modules are followed, and it is no module
    # found on no path, which every change would reach.
    files = {**FILES, "tests/conftest.py": "", "tests/support/factories.py": "from alpha.core import VALUE\n",
             "tests/unit/test_ns.py": MARK.format(name="ns") + "from support.factories import VALUE\n\n\n"
                                      "def test_ns():\n    assert VALUE == 1\n"}
    root = an_unrelated_change_chooses_nothing(tmp_path, run, files)
    change(root, "alpha/core.py", "VALUE = 2\n")
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, marks) == (1, {"core", "ns"}), result.stdout + result.stderr
    assert f"{root.resolve() / 'tests/unit/test_ns.py'} \u2014 via: alpha, alpha.core\n" in result.stderr


def test_an_interpreter_kept_inside_the_repository_holds_no_project_modules(tmp_path):
    # An environment made inside the repository (`conda create -p ./env`) puts its own standard
    # library on sys.path: it is no directory of the project's, whose dynamic imports (the exec of
    # collections, say) would choose every test on any change. Its files link to this
    # interpreter's, and PYTHONHOME points the interpreter at them.
    files = {**FILES, ".gitignore": ".quorvel_cache\nenv/\n",
             "tests/test_json.py": MARK.format(name="json") + "import collections\nimport json\n\n\n"
                                   "def test_json():\n    assert json.dumps(collections.Counter()) == '{}'\n"}
    root = make_repo(tmp_path / "repo", files)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    shutil.copytree(sysconfig.get_paths()["stdlib"], root / "env" / "lib" / version, copy_function=os.symlink,
                    ignore=shutil.ignore_patterns("site-packages", "test", "idlelib", "tkinter", "__pycache__"))
    change(root, "tools/release.py")
    marks = tmp_path / "marks"
    marks.mkdir()
    installed = {sysconfig.get_paths()[k] for k in ("purelib", "platlib")}
    env = dict(os.environ, MARKS=str(marks), PYTHONHOME=str(root / "env"),
               PYTHONPATH=os.pathsep.join([*installed, str(Path(quorvel.__file__).parents[1])]))
    env.pop("QUORVEL_LOG", None)
    result = subprocess.run([sys._base_executable, "-m", "quorvel", "run", "--serial", "--affected", "-vv"],
                            cwd=root, env=env, capture_output=True, text=True, timeout=120)
    assert "Summary: 0 of 6 test files affected" in result.stderr, result.stdout + result.stderr
    assert (result.returncode, {f.name for f in marks.iterdir()}) == (0, set()), result.stdout + result.stderr


# An editable install of a project beside this one: its .pth adds a finder that maps the name to
# the project's directory, which is on no path (the one sitecustomize.py sets up here).
EDITABLE_FINDER = """import sys
from importlib.machinery import PathFinder

class Finder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name == "sibling":
            return PathFinder.find_spec(name, [{where!r}])

sys.meta_path.append(Finder)
"""


def test_modules_an_import_hook_or_an_archive_provides_are_found(tmp_path, run):
    # Installed modules, outside the repository: nothing a change in it reaches, whatever imports
    # them. Only the import system finds them, not a listing of the directories of sys.path.
    outside = tmp_path / "outside"
    write_project(outside, {"sibling_src/sibling/__init__.py": "import zipped\n",
                            "site/sitecustomize.py": EDITABLE_FINDER.format(where=str(outside / "sibling_src"))})
    with zipfile.ZipFile(outside / "deps.zip", "w") as archive:
        archive.writestr("zipped.py", "ZIPPED = 1\n")
    files = {**FILES, "tests/test_hooked.py": MARK.format(name="hooked") + "import sibling\nimport zipped\n\n\n"
                                            "def test_hooked():\n    assert sibling and zipped.ZIPPED\n"}
    pythonpath = f"{outside / 'site'}:{outside / 'deps.zip'}"
    root = an_unrelated_change_chooses_nothing(tmp_path, run, files, pythonpath=pythonpath)
    # They are found indeed: the test passes when it runs.
    result, marks = run(root, pythonpath=pythonpath)
    assert "hooked" in marks and result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["serial", "workers"])
def test_a_package_of_the_repository_an_import_hook_provides_is_the_projects_own(tmp_path, run, workers):
    # What `pip install -e` of a flat layout leaves in a monorepo: a finder that maps the name to
    # the package's directory inside the repository, which is on no directory of sys.path.
    outside = tmp_path / "outside"
    write_project(outside, {"site/sitecustomize.py": EDITABLE_FINDER.format(
        where=str(tmp_path / "repo" / "libs" / "sibling"))})
    files = {**FILES, "libs/sibling/pyproject.toml": '[project]\nname = "sibling"\nversion = "0.1"\n',
             "libs/sibling/sibling/__init__.py": "from sibling.core import double\n",
             "libs/sibling/sibling/core.py": "def double(x):\n    return 2 * x\n",
             "tests/test_sibling.py": MARK.format(name="sibling") + "from sibling import double\n\n\n"
                                      "def test_two():\n    assert double(2) == 4\n\n\n"
                                      "def test_zero():\n    assert double(0) == 0\n"}
    pythonpath = str(outside / "site")
    root = an_unrelated_change_chooses_nothing(tmp_path, run, files, pythonpath=pythonpath)
    change(root, "libs/sibling/sibling/core.py", "\n\ndef double(x):\n    return 2 * x + 1\n")
    result, marks = run(root, "--affected", *workers, pythonpath=pythonpath, serial=not workers)
    assert (result.returncode, marks) == (1, {"sibling"}), result.stdout + result.stderr
    assert "2 failed" in result.stdout, result.stdout


def test_a_module_only_type_checkers_import_need_not_be_found(tmp_path, run):
    # `_typeshed` exists for type checkers alone; imported under `if TYPE_CHECKING:` it never runs,
    # so the tests that reach it are chosen by what they do import, not by every change.
    files = {**FILES, "alpha/typed.py": "from __future__ import annotations\n\nimport typing\n"
                                        "from typing import TYPE_CHECKING\n\nfrom alpha.core import VALUE\n\n"
                                        "if TYPE_CHECKING:\n    from _typeshed import StrPath\n"
                                        "if typing.TYPE_CHECKING:\n    import _typeshed\nelse:\n    import json\n\n\n"
                                        "def value(path: StrPath) -> int:\n    return VALUE\n",
             "tests/test_typed.py": MARK.format(name="typed") + "from alpha.typed import value\n\n\n"
                                    "def test_typed():\n    assert value('x') == 1\n"}
    root = an_unrelated_change_chooses_nothing(tmp_path, run, files)
    change(root, "alpha/core.py", "VALUE = 2\n")
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (1, {"core", "typed"}), result.stdout + result.stderr


def test_an_optional_dependency_that_is_not_installed_reaches_no_change(tmp_path, run):
    files = {**FILES, "alpha/compat.py": "try:\n    import fastjson_not_installed as fast\nexcept ImportError:\n"
                                         "    fast = None\n",
             "tests/test_compat.py": MARK.format(name="compat") + "from alpha.compat import fast\n\n\n"
                                     "def test_compat():\n    assert fast is None\n"}
    an_unrelated_change_chooses_nothing(tmp_path, run, files)


def test_packages_installed_into_an_ignored_directory_of_the_repository_reach_no_change(tmp_path, run):
    files = {**FILES, ".gitignore": ".quorvel_cache\nlib/\n",
             # What `pip install --target lib` leaves: the package, and the installer's record.
             "lib/vendored-1.0.dist-info/METADATA": "Name: vendored\nVersion: 1.0\n",
             "lib/vendored/__init__.py": "import importlib\n\n\ndef load(name):\n"
                                         "    return importlib.import_module(name)\n",
             "tests/test_vendored.py": MARK.format(name="vendored") + "import vendored\n\n\n"
                                       "def test_vendored():\n    assert vendored.load('json')\n"}
    an_unrelated_change_chooses_nothing(tmp_path, run, files, pythonpath=str(tmp_path / "repo" / "lib"))


def test_an_optional_import_found_on_a_directory_a_conftest_adds_is_followed(tmp_path, run):
    # The conftest puts lib/ on sys.path as it runs: nothing finds userlib as the selection is
    # made, yet a changed file named as the module may be it. `from shared import names` may
    # take the submodule shared/names.py.
    files = {**FILES, "lib/userlib.py": "VALUE = 1\n", "lib/shared/__init__.py": "", "lib/shared/names.py": "N = 1\n",
             "tests/lib/conftest.py": "import sys\nfrom pathlib import Path\n\n"
                                      "sys.path.insert(0, str(Path(__file__).parents[2] / 'lib'))\n",
             "tests/lib/test_opt.py": MARK.format(name="opt") + "try:\n    import userlib\nexcept ImportError:\n"
                                      "    userlib = None\n\n\ndef test_opt():\n    assert userlib.VALUE == 1\n",
             "tests/lib/test_from.py": MARK.format(name="from") + "try:\n    from shared import names\n"
                                       "except ImportError:\n    names = None\n\n\n"
                                       "def test_from():\n    assert names.N == 1\n"}
    root = make_repo(tmp_path / "repo", files)
    change(root, "lib/userlib.py", "VALUE = 2\n")
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, marks) == (1, {"opt"}), result.stdout + result.stderr
    assert (f"{root.resolve() / 'tests/lib/test_opt.py'} \u2014 via: optional module userlib found on no path may be "
            "lib/userlib.py (tests/lib/test_opt.py)\n") in result.stderr
    git(root, "checkout", "-q", "--", "lib/userlib.py")
    change(root, "lib/shared/names.py", "N = 2\n")
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (1, {"from"}), result.stdout + result.stderr


def test_a_tracked_vendored_directory_on_sys_path_is_the_projects_own(tmp_path, run):
    # Committed with its installer's records, vendor/ is the project's: its modules are followed,
    # and a change to one of them reaches the tests that import it.
    files = {**FILES, "vendor/vendored-1.0.dist-info/METADATA": "Name: vendored\nVersion: 1.0\n",
             "vendor/vendored.py": "from alpha.core import VALUE\n",
             "tests/test_vendored.py": MARK.format(name="vendored") + "import vendored\n\n\n"
                                       "def test_vendored():\n    assert vendored.VALUE == 1\n"}
    root = make_repo(tmp_path / "repo", files)
    change(root, "alpha/core.py", "VALUE = 2\n")
    result, marks = run(root, "--affected", pythonpath=str(root / "vendor"))
    assert (result.returncode, marks) == (1, {"core", "vendored"}), result.stdout + result.stderr
    git(root, "checkout", "-q", "--", "alpha/core.py")
    change(root, "vendor/vendored.py", "VALUE = 2\n")
    result, marks = run(root, "--affected", pythonpath=str(root / "vendor"))
    assert (result.returncode, marks) == (1, {"vendored"}), result.stdout + result.stderr


def test_a_changed_submodule_selects_the_test_files_inside_it(tmp_path, run):
    lib = tmp_path / "lib"
    lib.mkdir()
    git(lib, "init", "-q")
    (lib / "tests").mkdir()
    (lib / "tests" / "test_vendored.py").write_text(MARK.format(name="vendored") + "\ndef test_v():\n    pass\n")
    commit(lib)
    root = make_repo(tmp_path / "repo")
    git(root, "-c", "protocol.file.allow=always", "submodule", "add", "-q", str(lib), "vendor/lib")
    commit(root)
    git(root, "branch", "-f", "start")

    # Only the submodule's directory is in the superproject's diff, not the file that changed in it.
    change(root, "vendor/lib/tests/test_vendored.py", "\ndef test_w():\n    assert False, 'changed'\n")
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, marks) == (1, {"vendored"}), result.stderr
    assert "  Submodules: 1 (vendor/lib)\n" in result.stderr
    assert f"  \u2713 {root.resolve() / 'vendor/lib/tests/test_vendored.py'}\n" in result.stderr

    # A new commit recorded for the submodule is a change too.
    git(root / "vendor/lib", "checkout", "-q", "--", ".")
    change(root, "vendor/lib/tests/test_vendored.py", "\n# moved on\n")
    commit(root / "vendor/lib")
    commit(root)
    result, marks = run(root, "--affected", "-v")
    assert (result.returncode, marks) == (0, {"vendored"}), result.stderr


@pytest.mark.parametrize("select", [["--affected=HEAD"], ["-E", "name(nothing)"]], ids=["affected", "expression"])
def test_a_run_that_selects_nothing_writes_empty_reports(tmp_path, run, select):
    root = make_repo(tmp_path / "repo")
    change(root, "tests/unit/test_plain.py", "\ndef test_fails():\n    assert False, 'fails'\n")
    commit(root)
    junit, ctrf = tmp_path / "junit.xml", tmp_path / "ctrf.json"
    reports = [f"--junit-xml={junit}", f"--json={ctrf}"]
    result, _ = run(root, *reports)
    assert result.returncode == 1 and 'failures="1"' in junit.read_text(), result.stderr
    # Nothing changed since HEAD: this run selects nothing, and its reports say so.
    result, _ = run(root, *select, *reports)
    assert result.returncode == 0, result.stderr
    assert '<testsuites tests="0" failures="0" errors="0"' in junit.read_text()
    summary = json.loads(ctrf.read_text())["results"]["summary"]
    assert (summary["tests"], summary["failed"]) == (0, 0)


def ours(stderr):
    """Standard error without the scheduling lines that -v adds later in the run."""
    return "".join(l for l in stderr.splitlines(keepends=True) if not l.startswith("scheduling: "))


SUMMARY = "affected: {} of 5 test files selected (direct: {}, conftest: {}, import: {}) [base: {}]\n"


def sorted_via(report):
    """The report with the module names of each import-stage line sorted: their order is not defined."""
    def fix(m):
        return m.group(1) + ", ".join(sorted(m.group(2).split(", ")))
    return re.sub(r"^(  \u2713 .* \u2014 via: )(.*)$", fix, report, flags=re.M)


def stage_report(root, summary, sources, conftests, direct, below, via, examined):
    """The whole -vv text: test files are named relative to `root`, `via` maps one to its modules."""
    def shown(rel):
        return str(root / rel)
    counts = (len(direct) + len(below) + len(via), len(direct), len(below), len(via))
    lines = [summary.format(*counts, "start"), "", "Stage 1: Git Diff (base: start)", "  Changed files: 1", "",
             "Stage 2: Classification", f"  conftest.py: {conftests}",
             f"  Python source: {len(sources)}" + (f" ({', '.join(sources)})" if sources else ""),
             "  Non-Python (ignored): 0", "", "Stage 3: Direct Matches"]
    lines += [f"  \u2713 {shown(f)} (file itself changed)" for f in direct] or ["  (none)"]
    lines += ["", "Stage 4: Conftest Impact"]
    lines += [f"  \u2713 {shown(f)}" for f in below] or ["  (no conftest files changed)"]
    lines += ["", "Stage 5: Import Graph"]
    if not examined:
        lines.append("  (no source files to analyze)")
    lines += [f"  \u2713 {shown(f)} \u2014 via: {', '.join(sorted(m))}" for f, m in via.items()]
    if examined > len(via):
        lines.append(f"  ... and {examined - len(via)} more not affected")
    lines += ["", f"Summary: {counts[0]} of 5 test files affected",
              f"  Direct: {counts[1]}, Conftest: {counts[2]}, Import: {counts[3]}"]
    return lines[0] + "".join(line + "\n" for line in lines[1:])


@pytest.mark.parametrize("rel, expected, sources, conftests, direct, below, via, examined", [
    ("alpha/core.py", {"core"}, ["alpha/core.py"], 0, [], [],
     {"tests/unit/test_core.py": {"alpha", "alpha.core"}}, 5),
    ("beta/sub/deep.py", {"beta"}, ["beta/sub/deep.py"], 0, [], [], {"tests/test_beta.py": {"beta"}}, 5),
    ("tests/test_beta.py", {"beta"}, ["tests/test_beta.py"], 0, ["tests/test_beta.py"], [], {}, 4),
    ("tests/unit/conftest.py", {"core", "plain"}, [], 1, [], ["tests/unit/test_core.py", "tests/unit/test_plain.py"],
     {}, 0),
], ids=["import", "import-in-function", "test-file", "conftest"])
def test_selection_at_each_verbosity(tmp_path, run, rel, expected, sources, conftests, direct, below, via, examined):
    root = make_repo(tmp_path / "repo")
    change(root, rel)
    report = stage_report(root.resolve(), SUMMARY, sources, conftests, direct, below, via, examined)
    summary = report.splitlines(keepends=True)[0]

    result, marks = run(root, "--affected")
    assert (result.returncode, result.stderr, marks) == (0, "", expected), result.stdout
    result, marks = run(root, "--affected", "-v")
    assert (result.returncode, ours(result.stderr), marks) == (0, summary, expected), result.stdout
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, sorted_via(ours(result.stderr)), marks) == (0, report, expected)


def test_a_module_that_appears_selects_the_tests_that_tried_to_import_it(tmp_path, run):
    files = {**FILES, "tests/test_optional.py": MARK.format(name="optional")
             + "try:\n    import optional_extra\nexcept ImportError:\n    optional_extra = None\n\n\n"
             "def test_optional():\n    assert optional_extra is None\n"}
    root = make_repo(tmp_path / "repo", files)
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (0, set()), result.stderr
    # Never added to git: no diff lists it, yet the test that looked for it now fails.
    (root / "optional_extra.py").write_text("")
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, marks) == (1, {"optional"}), result.stderr
    assert "  Untracked Python: 1 (optional_extra.py)\n" in result.stderr
    assert "test_optional.py \u2014 via: optional_extra\n" in result.stderr


@pytest.mark.parametrize("rel, chosen", [("tests/conftest.py", {"core", "plain", "beta", "rel", "srcpkg"}),
                                         ("tests/unit/__fixtures__.py", {"core", "plain"})])
def test_a_fixture_file_that_appears_selects_the_tests_below_it(tmp_path, run, rel, chosen):
    root = make_repo(tmp_path / "repo")
    # Never added to git: no diff lists it, yet every test below it now meets its fixture.
    (root / rel).write_text("import quorvel as qor\n\n\n@qor.fixture(autouse=True)\n"
                                            "def broken() -> None:\n    raise RuntimeError('new fixture')\n")
    result, marks = run(root, "--affected")
    assert (result.returncode, marks) == (1, chosen), result.stderr


def test_a_moved_module_selects_the_tests_that_import_its_old_name(tmp_path, run):
    root = make_repo(tmp_path / "repo")
    (root / "gamma").mkdir()
    git(root, "mv", "alpha/core.py", "gamma/core.py")
    result, marks = run(root, "--affected", "-v")
    # The test now fails to import, which is what the selection is there to show.
    assert (result.returncode, marks) == (3, {"core"}), result.stderr
    assert ours(result.stderr).startswith(SUMMARY.format(1, 0, 0, 1, "start"))


def test_changed_pyproject_runs_everything(tmp_path, run):
    root = make_repo(tmp_path / "repo")
    change(root, "pyproject.toml")
    change(root, "alpha/core.py")
    result, marks = run(root, "--affected", "-vv")
    assert (result.returncode, ours(result.stderr), marks) == (0, "", ALL), result.stdout


def test_bases_from_the_command_line_and_the_table(tmp_path, run):
    root = make_repo(tmp_path / "repo", table="")
    change(root, "alpha/core.py")
    commit(root)
    change(root, "README.md")
    commit(root)
    for base in ("HEAD~2", "start"):
        result, marks = run(root, f"--affected={base}", "-v")
        assert (result.returncode, ours(result.stderr), marks) == (0, SUMMARY.format(1, 0, 0, 1, base), {"core"})
    result, marks = run(root, "--affected=HEAD~1")
    assert (result.returncode, result.stderr, marks) == (0, "affected: 0 of 5 test files selected [base: HEAD~1]\n"
                                                         "  (1 files changed, 1 non-Python ignored)\n", set())
    # The table's base serves a bare --affected, and the command line's value wins over it.
    (root / "pyproject.toml").write_text('[tool.quorvel]\naffected_base = "HEAD~2"\n')
    commit(root)
    result, marks = run(root, "--affected", "-v")
    # pyproject.toml changed since HEAD~2: every test file runs.
    assert (result.returncode, marks) == (0, ALL)
    result, marks = run(root, "--affected=HEAD~1", "-v")
    assert (result.returncode, marks) == (0, ALL)
    result, marks = run(root, "--affected=HEAD", "-v")
    assert (result.returncode, result.stderr, marks) == (0, "affected: 0 of 5 test files selected [base: HEAD]\n"
                                                         "  (no files changed)\n", set())


def test_failures_of_git_run_everything_with_one_warning_line(tmp_path, run):
    outside = tmp_path / "plain"
    outside.mkdir()
    write_project(outside, FILES, TABLE)
    result, marks = run(outside, "--affected")
    assert (result.returncode, marks) == (0, ALL)
    assert result.stderr == "warning: --affected requires a git repository; running all tests\n"

    root = make_repo(tmp_path / "repo")
    (root / "main").mkdir()
    (root / "main" / "notes.txt").write_text("x\n")
    commit(root)
    written = tmp_path / "written.txt"
    for base in ("no-such-branch", "main", f"--output={written}"):
        result, marks = run(root, f"--affected={base}")
        assert (result.returncode, marks) == (0, ALL), result.stderr
        # git's own line end does not split the line, and no log prefix comes with it.
        assert result.stderr == (f"warning: --affected: git could not compare with '{base}' "
                                 f"(fatal: bad revision '{base}'); running all tests\n")
    assert not written.exists()

    result, marks = run(root, "--affected", path=str(tmp_path / "no-bin"))
    assert (result.returncode, marks) == (0, ALL)
    assert result.stderr == (f"warning: --affected: git command failed: failed to run `git rev-parse` in "
                             f"{root.resolve()}: No such file or directory; running all tests\n")


def test_unusual_names_and_a_project_below_the_top_level(tmp_path, run):
    top = tmp_path / "repo"
    files = dict(FILES)
    files["tests/test_\u00e9 x.py"] = MARK.format(name="accent") + "\ndef test_a():\n    pass\n"
    root = make_repo(top, files, project="proj")
    change(root, "tests/test_\u00e9 x.py")
    change(root, "alpha/core.py")
    result, marks = run(root, "--affected", "-v")
    # Module names come from the project's root as well as from the top level: proj/alpha/core.py
    # is alpha.core to the tests, as the root conftest puts the root on sys.path.
    assert (result.returncode, marks) == (0, {"accent", "core"}), result.stderr
    assert ours(result.stderr) == ("affected: 2 of 6 test files selected (direct: 1, conftest: 0, import: 1) "
                                   "[base: start]\n")


def test_a_repository_whose_directory_name_ends_in_a_space(tmp_path, run):
    root = make_repo(tmp_path / "repo ")
    change(root, "tests/test_beta.py")
    result, marks = run(root, "--affected", "-v")
    assert (result.returncode, marks) == (0, {"beta"}), result.stderr
    assert ours(result.stderr) == SUMMARY.format(1, 1, 0, 0, "start")


@pytest.mark.timing
@pytest.mark.parametrize("signo, code", [(signal.SIGINT, 2), (signal.SIGTERM, -signal.SIGTERM)],
                         ids=["ctrl-c", "sigterm"])
def test_a_signal_while_git_runs_ends_the_run_and_git(tmp_path, signo, code):
    root = make_repo(tmp_path / "repo")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pid_file = tmp_path / "git.pid"
    (bin_dir / "git").write_text(f"#!/bin/sh\necho $$ > {pid_file}\nexec sleep 60\n")
    (bin_dir / "git").chmod(0o755)
    env = dict(os.environ, MARKS=str(tmp_path), PATH=f"{bin_dir}:{os.environ['PATH']}")
    env.pop("QUORVEL_LOG", None)
    done = signal_when(lambda: pid_file.exists() and pid_file.read_text().strip(), "run", "--affected", cwd=root,
                       env=env, signo=signo, timeout=10)
    git_pid = int(pid_file.read_text())
    assert done.returncode == code, done.stderr
    assert not Path(f"/proc/{git_pid}").exists()
    assert not list(tmp_path.glob("core")), "no test ran"
