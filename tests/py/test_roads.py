"""Every fast road against the exact road, over a corpus of hostile projects.

The fast roads read a file's text instead of importing it: the pre-scan skips files that show no
test, the module cache serves a file's stored tests, `-E` and `--lf` drop files before import,
`query` lists what the text shows, and serial tests of a module go to the executor in one call.
With QUORVEL_EXACT_ROADS set, none of them is taken: every file is imported and every filter
applies to the imported items. Each project of the corpus is written once; its runs on both
roads are compared test by test (node id and outcome), and a difference names the road.

A new form that fools a fast road is one row of CORPUS.
"""

import json
import os
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from itertools import count, product
from pathlib import Path

import pytest
from run_support import write_project
from test_run_cache import CASES_FROM_OUTSIDE
from test_run_collection import UNSEEN

# Its fixture drives every selected form side by side in one process: on several processes,
# the module runs whole on one of them rather than each driving every form again.
pytestmark = pytest.mark.xdist_group("roads")

# Older than any run's second: the module cache trusts such files. An edit moves a file's time
# by more than a second and keeps it settled.
SETTLED = time.time() - 100
EDITED = SETTLED + 50
# The key of a form's whole run on the exact road among its roads.
EXACT = "exact"
# A project's tests may append what ran to this file at its root, a line each: a road that runs
# other code than the exact road (a stale body, a test twice) differs in it.
RAN_LOG, RAN = "ran.log", "ran"
TABLE = 'markers = ["slow: slow", "db: db"]\nmin_parallel_tests = 2\nspawn_overhead_ms = 0.001\n'


@dataclass
class Form:
    files: dict[str, str]
    # Each is run as `-E X` and `-E '!X'`, and asked of `query tests`.
    exprs: tuple[str, ...] = ("mark(slow)",)
    # Written after the first runs (an "env" entry is the environment of the later runs).
    edit: dict = field(default_factory=dict)
    # What the whole run must give whatever the roads say: how many tests end in each outcome,
    # each node id once.
    truth: dict[str, int] | None = None
    # The tests an expression must select on the exact road, whatever the roads say.
    selects: dict[str, list[tuple[str, str]]] = field(default_factory=dict)


# ---- the forms of marks, selection and cases that the static reading has been fooled by ----

FAILS = "    assert False, 'ran'\n"
METHOD_FAILS = "    " + FAILS
DATA_CASES = {"cases.json": "[2]"}
MORE_CASES = {"tests/cases.json": "[2, 3]"}
# A project module that answers like quorvel's `mark`, and more.
PROJECT_MARKS = ("import json\nimport sys\nfrom pathlib import Path\n\nimport quorvel\n\n\n"
                 "def data():\n    return json.loads(Path(__file__).with_name('cases.json').read_text())\n\n\n"
                 "class _Mark:\n    def __getattr__(self, name):\n"
                 "        return getattr(quorvel.mark, {'quick': 'slow'}.get(name, name))\n\n"
                 "    def cases(self, f):\n        return quorvel.mark.parametrize('n', data())(f)\n\n"
                 "    def parametrize(self, names, values):\n"
                 "        return quorvel.mark.parametrize(names, values + data())\n\n"
                 "    def test(self, f):\n        sys.modules[f.__module__].__dict__['test_' + f.__name__] = f\n"
                 "        return f\n\n\nmark = _Mark()\n")
CASE_BODY = "def test_n(n):\n    assert n < 3\n"
PLAIN = "\n\ndef test_plain():\n    pass\n"
# A project module whose Register['NAME'] makes a failing test_NAME in the module that evaluates it.
REGISTER = ("import sys\n\n\ndef make():\n    def test():\n    " + FAILS + "\n    return test\n\n\n"
            "class Register:\n    def __class_getitem__(cls, name):\n"
            "        sys._getframe(1).f_globals['test_' + name] = make()\n        return cls\n")
READ_DATA = "json.loads(Path(__file__).with_name('cases.json').read_text())"


def files(text: str, others: dict[str, str] | None = None) -> dict[str, str]:
    """A project of one test file holding `text`, with `others` by their path below `tests/`."""
    return {"tests/test_c.py": text, **{f"tests/{k}": v for k, v in (others or {}).items()}}


CORPUS: dict[str, Form] = {
    "class mark": Form(files("import quorvel as qor\n\n\n@qor.mark.slow\nclass TestSlow:\n    def test_a(self):\n"
                             + METHOD_FAILS + PLAIN), ("mark(slow)", "mark()")),
    "alias mark": Form(files("import quorvel as qor\n\nslow = qor.mark.slow\n\n\n@slow\ndef test_a():\n" + FAILS
                             + PLAIN), ("mark(slow)", "mark()")),
    "from-import mark": Form(files("from quorvel import mark\n\n\n@mark.slow\ndef test_a():\n" + FAILS + PLAIN),
                             ("mark(slow)", "mark()")),
    "qor_mark through a name": Form(files("import quorvel as qor\n\nSLOW = qor.mark.slow\nqor_mark = SLOW\n\n\n"
                                          "def test_a():\n" + FAILS, {"test_plain.py": PLAIN}),
                                    ("mark(slow)", "mark()")),
    "def made async by a decorator": Form(files(
        "import functools\n\n\ndef in_loop(f):\n    @functools.wraps(f)\n    async def run(*args, **kwargs):\n"
        "        return f(*args, **kwargs)\n\n    return run\n\n\n@in_loop\ndef test_a():\n" + FAILS + PLAIN),
        ("async()",)),
    "base-class marks": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.slow\nclass SlowBase:\n    pass\n\n\n"
        "@qor.mark.skip(reason='base')\nclass SkippedBase:\n    pass\n\n\n"
        "class TestSlow(SlowBase):\n    def test_a(self):\n" + METHOD_FAILS +
        "\n\nclass TestSkipped(SkippedBase):\n    def test_b(self):\n" + METHOD_FAILS),
        truth={"failed": 1, "skipped": 1}),
    "repeated case ids": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.parametrize('n', [0, 1, 1, 10, 11])\ndef test_n(n):\n"
        "    assert n != 1\n\n\n@qor.mark.parametrize('s', ['a0', 'a', 'a'])\ndef test_s(s):\n"
        "    assert s != 'a0'\n"), ("name(test_n)",), truth={"passed": 5, "failed": 3}),
    "project decorator reached as mark.NAME": Form(files(
        "from marks import mark\n\n\n@mark.cases\n" + CASE_BODY, {"marks.py": PROJECT_MARKS, **DATA_CASES}),
        edit=MORE_CASES),
    "helper extends the file's list through its caller's globals": Form(files(
        "import quorvel as qor\nfrom helpers import more_cases\n\nCASES = [1]\nmore_cases('CASES')\n\n\n"
        "@qor.mark.parametrize('n', CASES)\n" + CASE_BODY,
        {"helpers.py": "import json\nimport sys\nfrom pathlib import Path\n\n\ndef more_cases(name):\n"
                       f"    sys._getframe(1).f_globals[name].extend({READ_DATA})\n", **DATA_CASES}),
        edit=MORE_CASES),
    "conftest wraps quorvel.mark.parametrize": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.parametrize('n', [1])\n" + CASE_BODY,
        {"conftest.py": "import json\nfrom pathlib import Path\n\nimport quorvel\n\n_given = quorvel.mark.parametrize\n"
                        "\n\ndef parametrize(names, values, **kwargs):\n"
                        f"    return _given(names, list(values) + {READ_DATA}, **kwargs)\n\n\n"
                        "quorvel.mark.parametrize = parametrize\n", **DATA_CASES}),
        edit=MORE_CASES),
    "project module imported as qor": Form(files(
        "import marks as qor\n\n\n@qor.mark.parametrize('n', [1])\n" + CASE_BODY,
        {"marks.py": PROJECT_MARKS, **DATA_CASES}), edit=MORE_CASES),
    "the file extends its own list through import_module": Form(files(
        "import importlib\nimport json\nfrom pathlib import Path\n\nimport quorvel as qor\n\nCASES = [1]\n"
        f"importlib.import_module(__name__).CASES.extend({READ_DATA})\n\n\n"
        "@qor.mark.parametrize('n', CASES)\n" + CASE_BODY, DATA_CASES), edit=MORE_CASES),
    "no def test_*, a project mark.X makes the test": Form(files(
        "from marks import mark\n\n\n@mark.test\ndef two():\n" + FAILS, {"marks.py": PROJECT_MARKS}), ("name(two)",)),
    "no def test_*, a project qor.mark.X makes the test": Form(files(
        "import marks as qor\n\n\n@qor.mark.test\ndef two():\n" + FAILS, {"marks.py": PROJECT_MARKS}),
        ("name(two)",)),
    # Declared by quorvel's fixture, a function is a fixture whatever its name: the text reading
    # must not list it as a test, nor the import collect it as one.
    "a fixture named like a test": Form(files(
        "import quorvel as qor\n\n\n@qor.fixture\ndef test_user() -> dict:\n    yield {'name': 'ada'}\n\n\n"
        "@qor.fixture(lifetime='module')\ndef test_db() -> dict:\n    return {}\n\n\n"
        "def test_name(test_user: qor.Fixture[dict], test_db: qor.Fixture[dict]):\n"
        "    assert test_user['name'] == 'ada'\n" + PLAIN), ("name(test_user)", "uses(test_db)"),
        truth={"passed": 2}),
    # The same in a test class, held by a static or class method on either side of the fixture.
    "a fixture named like a test in a class": Form(files(
        "import quorvel as qor\n\n\nclass TestK:\n"
        "    @staticmethod\n    @qor.fixture\n    def test_user() -> dict:\n        yield {'name': 'ada'}\n\n"
        "    @classmethod\n    @qor.fixture(lifetime='module')\n    def test_db(cls) -> dict:\n        return {}\n\n"
        "    @qor.fixture\n    @staticmethod\n    def test_pool() -> int:\n        return 1\n\n"
        "    @qor.fixture\n    @classmethod\n    def test_queue(cls) -> int:\n        return 1\n\n"
        "    def test_name(self):\n        pass\n" + PLAIN), ("name(test_user)", "name(test_queue)"),
        truth={"passed": 2}),
    # Outside a class a static or class method is no function: the module holds the holder, and
    # the collector takes no test from it, whatever marks are over it or under it.
    "a static or class method at the top level": Form(files(
        "import quorvel as qor\n\n\n@staticmethod\ndef test_s():\n" + FAILS
        + "\n\n@qor.mark.slow\n@classmethod\ndef test_c(cls):\n" + FAILS
        + "\n\n@staticmethod\n@qor.mark.slow\ndef test_m():\n" + FAILS + PLAIN,
        {"test_held.py": "@staticmethod\ndef test_h():\n" + FAILS}),
        ("mark(slow)", "name(test_s)", "name(test_h)"), truth={"passed": 1}),
    "a fixture predicate": Form(files(
        "import quorvel as qor\n\n\ndef test_a(db: qor.Fixture[int]):\n" + FAILS + PLAIN,
        {"conftest.py": "import quorvel as qor\n\n\n@qor.fixture\ndef db() -> int:\n    return 1\n"}), ("uses(db)",)),
    "affected: a module reached through another project module": Form({
        "conftest.py": "", "models/__init__.py": "", "models/user.py": "NAME = 'ann'\n", "services/__init__.py": "",
        "services/api.py": "from models.user import NAME\n\n\ndef greet():\n    return 'hi ' + NAME\n",
        "tests/test_c.py": "import services.api\n\n\ndef test_greet():\n    assert services.api.greet() == 'hi ann'\n"
                           + PLAIN}, ("name(greet)",), {"models/user.py": "NAME = 'bob'\n"}),
    "affected: a module a conftest imports for its fixtures": Form(files(
        "import quorvel as qor\n\n\ndef test_made(made: qor.Fixture[int]):\n    assert made == 1\n" + PLAIN,
        {"factories.py": "def make():\n    return 1\n",
         "conftest.py": "import quorvel as qor\nfrom factories import make\n\n\n@qor.fixture\ndef made() -> int:\n"
                        "    return make()\n"}),
        ("name(made)",), {"tests/factories.py": "def make():\n    return 2\n"}),
    # Imports that no import statement names: each must keep the test file in reach of any change.
    **{f"affected: {how}": Form({"conftest.py": "", "models/__init__.py": "", "models/user.py": "NAME = 'ann'\n",
                                 **others, "tests/test_c.py": text + "\n\ndef test_greet():\n    assert user.NAME == 'ann'\n"
                                 + PLAIN}, ("name(greet)",), {"models/user.py": "NAME = 'bob'\n"})
       for how, text, others in [
           ("code run by exec imports the module", "exec('from models import user')\n", {}),
           ("importlib.util loads the module by its spec",
            "import importlib.util\n\nspec = importlib.util.find_spec('models.user')\n"
            "user = importlib.util.module_from_spec(spec)\nspec.loader.exec_module(user)\n", {}),
           ("import_module reached through getattr",
            "import importlib\n\nuser = getattr(importlib, 'import_module')('models.user')\n", {}),
           ("pkgutil.resolve_name", "import pkgutil\n\nuser = pkgutil.resolve_name('models.user')\n", {}),
           ("a conftest puts a directory on sys.path", "import userlib as user\n",
            {"conftest.py": "import sys\nfrom pathlib import Path\n\nsys.path.insert(0, str(Path(__file__).parent / 'models'))\n",
             "models/userlib.py": "from models.user import NAME\n"}),
       ]},
    # Found by attacking the reading afresh.
    "a case id in name()": Form(files("import quorvel as qor\n\n\n@qor.mark.parametrize('n', [1, 3])\n" + CASE_BODY),
                                ('name("[3]")',)),
    "mark through getattr": Form(files("import quorvel as qor\n\n\n@getattr(qor.mark, 'slow')\ndef test_a():\n"
                                       + FAILS + PLAIN)),
    "mark applied by a call": Form(files("import quorvel as qor\n\n\ndef _a():\n" + FAILS
                                         + "\n\ntest_a = qor.mark.slow(_a)" + PLAIN)),
    "quorvel.mark unaliased": Form(files("import quorvel\n\n\n@quorvel.mark.slow\ndef test_a():\n" + FAILS + PLAIN)),
    "marks of a class assigned later": Form(files(
        "import quorvel as qor\n\n\nclass TestSlow:\n    def test_a(self):\n" + METHOD_FAILS
        + "\n\nTestSlow = qor.mark.slow(TestSlow)" + PLAIN)),
    "a star import rebinds qor": Form(files(
        "import quorvel as qor\nfrom marks import *\n\n\n@qor.mark.quick\ndef test_a():\n" + FAILS + PLAIN,
        {"marks.py": PROJECT_MARKS.replace("mark = _Mark()", "qor = sys.modules[__name__]\nmark = _Mark()")})),
    "a test redefined without its mark": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_a():\n    pass\n\n\ndef test_a():\n" + FAILS + PLAIN)),
    "a test deleted after its definition": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.slow\ndef test_a():\n" + FAILS + "\n\ndel test_a" + PLAIN)),
    "async def made sync by a decorator": Form(files(
        "import asyncio\nimport functools\n\n\ndef in_own_loop(f):\n    @functools.wraps(f)\n"
        "    def run(*args, **kwargs):\n        return asyncio.run(f(*args, **kwargs))\n\n    return run\n\n\n"
        "@in_own_loop\nasync def test_a():\n" + FAILS + PLAIN), ("async()",)),
    "module marks chosen by the environment": Form(files(
        "import os\n\nimport quorvel as qor\n\n"
        "qor_mark = [qor.mark.skip(reason='env')] if os.environ.get('SKIP') else []\n\n\ndef test_a():\n" + FAILS,
        {"test_plain.py": PLAIN}), ("mark(skip)",), {"env": {"SKIP": "1"}}),
    "a literal list appended from the environment": Form(files(
        "import os\n\nimport quorvel as qor\n\nCASES = [1]\nCASES.append(int(os.environ.get('EXTRA', '2')))\n\n\n"
        "@qor.mark.parametrize('n', CASES)\n" + CASE_BODY), ("name(test_n)",), {"env": {"EXTRA": "3"}}),
    # A class body's names hide the module's from the decorators of its methods.
    "a class body rebinds qor": Form(files(
        "import quorvel as qor\nimport marks\n\n\nclass TestA:\n    qor = marks\n\n    @qor.mark.quick\n"
        "    def test_a(self):\n" + METHOD_FAILS + PLAIN, {"marks.py": PROJECT_MARKS})),
    "a class body rebinds a mark's alias": Form(files(
        "import quorvel as qor\n\nslow = qor.mark.db\n\n\nclass TestA:\n    slow = qor.mark.slow\n\n    @slow\n"
        "    def test_a(self):\n" + METHOD_FAILS + PLAIN), ("mark(slow)", "mark(db)")),
    "qor_mark changed in place": Form(files(
        "import quorvel as qor\n\nqor_mark = []\nqor_mark.append(qor.mark.slow)\n\n\ndef test_a():\n" + FAILS,
        {"test_plain.py": PLAIN})),
    "a declared encoding that reads other code": Form(files(
        "# coding: utf-7\nimport quorvel as qor\n\n\n+AEA-qor.mark.slow\ndef test_a():\n" + FAILS + PLAIN)),
    "a test class made by a function": Form(files(
        "import quorvel as qor\n\n\ndef make():\n    class TestA:\n        @qor.mark.db\n        def test_a(self):\n"
        "            assert False\n\n    return TestA\n\n\nTestA = make()\n" + PLAIN), ("mark(db)",)),
    # A project module the test file imports runs code before the file's cases are made.
    "an imported helper wraps quorvel.mark.parametrize": Form(files(
        "import quorvel as qor\nimport helpers\n\n\n@qor.mark.parametrize('n', [1])\n" + CASE_BODY,
        {"helpers.py": "import json\nfrom pathlib import Path\n\nimport quorvel\n\n_given = quorvel.mark.parametrize\n"
                       "\n\ndef parametrize(names, values, **kwargs):\n"
                       f"    return _given(names, list(values) + {READ_DATA}, **kwargs)\n\n\n"
                       "quorvel.mark.parametrize = parametrize\n", **DATA_CASES}), edit=MORE_CASES),
    "an imported helper replaces builtins.range": Form(files(
        "import quorvel as qor\nimport helpers\n\n\n@qor.mark.parametrize('n', list(range(2)))\n" + CASE_BODY,
        {"helpers.py": "import builtins\nimport json\nfrom pathlib import Path\n\n_range = range\n\n\n"
                       "def range(*args):\n"
                       f"    return [*_range(*args), *{READ_DATA}] if args == (2,) else _range(*args)\n\n\n"
                       "builtins.range = range\n", **DATA_CASES}), edit=MORE_CASES),
    "an imported helper renames quorvel's marks": Form(files(
        "import quorvel as qor\nimport helpers\n\n\n@qor.mark.db\ndef test_a():\n" + FAILS + PLAIN,
        {"helpers.py": "import quorvel\n\nquorvel.mark.__class__.__getattr__ = lambda self, name: quorvel.Mark('slow')\n"})),
    # The text names a mark nobody registered; the conftest makes it a skip before any import.
    "a conftest makes an unregistered mark a skip": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.flaky\ndef test_a():\n" + FAILS,
        {"test_plain.py": PLAIN, "conftest.py": "import quorvel\n\nquorvel.mark.flaky = quorvel.mark.skip\n"}),
        ("name(plain)", "mark(skip)")),
    # `query` loads the conftests whose text does not prove they leave quorvel's names alone.
    "a conftest's helper renames quorvel's marks": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.db\ndef test_a():\n" + FAILS + PLAIN,
        {"conftest.py": "import helpers\n",
         "helpers.py": "import quorvel\n\n"
                       "quorvel.mark.__class__.__getattr__ = lambda self, name: quorvel.Mark('slow')\n"})),
    # Found by the generator (roads_gen.py): a test bound by a shape the reading takes as binding none.
    "generated: a test method bound in a class body by import-as": Form(files(
        "class TestA:\n    from helpers import failing as test_one\n\n    def test_two(self):\n        pass\n",
        {"helpers.py": "def failing(self):\n" + FAILS}), ("name(one)",)),
    "generated: a test bound by a match capture": Form(files(
        "def _one():\n" + FAILS + "\n\nmatch _one:\n    case test_one:\n        pass\n" + PLAIN), ("name(one)",)),
    "generated: a test bound as a for target": Form(files(
        "import helpers\n\nfor test_one in (helpers.make(),):\n    pass\n" + PLAIN,
        {"helpers.py": "def make():\n    def test():\n    " + FAILS + "\n    return test\n"}), ("name(one)",)),
    "generated: a project decorator on a def that is no test's registers one": Form(files(
        "import helpers\n\n\n@helpers.register\ndef one():\n" + FAILS + PLAIN,
        {"helpers.py": "import sys\n\n\ndef register(f):\n"
                       "    sys._getframe(1).f_globals['test_' + f.__name__] = f\n    return f\n"}), ("name(one)",)),
    "generated: a project helper called at the top level binds a test": Form(files(
        "import helpers\n\n\ndef _one():\n" + FAILS + "\n\nhelpers.rebind('test_one', '_one')\n" + PLAIN,
        {"helpers.py": "import sys\n\n\ndef rebind(new, old):\n    names = sys._getframe(1).f_locals\n"
                       "    names[new] = names[old]\n"}), ("name(one)",)),
    "generated: a return annotation registers a test": Form(files(
        "import helpers\n\n\ndef test_plain() -> helpers.Register['one']:\n    pass\n",
        {"helpers.py": REGISTER}),
        ("name(one)",)),
    "generated: a method's default registers a test": Form(files(
        "import helpers\n\n\nclass TestA:\n    def test_plain(self, _=helpers.Register['one']):\n        pass\n",
        {"helpers.py": REGISTER}), ("name(one)",)),
    "generated: a project helper marks a test handed to it starred": Form(files(
        "import helpers\n\n\ndef test_a():\n" + FAILS + "\n\nhelpers.slow(*[test_a])\n" + PLAIN,
        {"helpers.py": "import quorvel\n\n\ndef slow(f):\n    return quorvel.mark.slow(f)\n"})),
    "generated: no test's def, a return annotation registers a test": Form(files(
        "import helpers\n\n\ndef two() -> helpers.Register['one']:\n    pass\n", {"helpers.py": REGISTER}),
        ("name(one)",)),
    "generated: a class body deletes its test under if": Form(files(
        "class TestA:\n    def test_one(self):\n" + METHOD_FAILS + "\n    if True:\n        del test_one\n" + PLAIN),
        ("name(one)",)),
    "generated: a mark called with a function marks that function": Form(files(
        "import quorvel as qor\nimport helpers\n\n\n@qor.mark.slow(helpers.keep)\ndef test_one(_=1):\n" + FAILS
        + PLAIN, {"helpers.py": "def keep(f):\n    return f\n"})),
    "generated: no test's def, a default registers a test": Form(files(
        "import helpers\n\n\ndef one(_=helpers.Register['one']):\n    pass\n", {"helpers.py": REGISTER}),
        ("name(one)",)),
    "generated: --lf keeps the failure of a test an annotation registers": Form(files(
        "import helpers\n\n\ndef test_plain() -> helpers.Register['one']:\n    pass\n",
        {"helpers.py": REGISTER, "test_other.py": "def test_other():\n" + FAILS}), ("name(one)",)),
    "generated: a helper's flag decides whether a test is deleted": Form(files(
        "import helpers\n\n\ndef test_one():\n" + FAILS + "\n\nif not helpers.FLAG:\n    del test_one\n" + PLAIN,
        {"helpers.py": "FLAG = False\n"}), ("name(one)",), {"tests/helpers.py": "FLAG = True\n"}),
    # A fixture module is skipped unimported when it shows no decorated function.
    "a fixture declared by a call in a fixture module": Form(files(
        "import quorvel as qor\n\n\ndef test_a(db: qor.Fixture[int]):\n" + FAILS + PLAIN,
        {"__fixtures__.py": "import quorvel as qor\n\n\ndef db() -> int:\n    return 1\n\n\ndb = qor.fixture(db)\n"}),
        ("uses(db)",)),
    # The serial batch is the executor's own: a replaced run_test takes every test.
    "conftest replaces the executor's run_test": Form(files(
        "def test_a():\n    pass\n\n\ndef test_forbidden():\n    pass\n" + PLAIN,
        {"conftest.py": "import quorvel._bridge.executor as executor\nfrom quorvel._bridge._outcome import Outcome\n\n"
                        "original = executor.run_test\n\n\ndef run_test(meta, *args, **kwargs):\n"
                        "    if meta.fn_name == 'test_forbidden':\n        return Outcome('failed', 'forbidden here')\n"
                        "    return original(meta, *args, **kwargs)\n\n\nexecutor.run_test = run_test\n"}),
        ("name(forbidden)",)),
}

# ---- shapes off the reading's closed list: each must send its file to the import ----

TWO = "def _two(self=None):\n" + FAILS
# A project module whose code marks, registers or makes tests of the file that imports it.
MAKERS = {"helpers.py": (
    "import sys\n\nimport quorvel\n\n\ndef test_two(self):\n" + FAILS
    + "\n\ndef mark_all(tests):\n    for t in tests:\n        quorvel.mark.slow(t)\n"
    "\n\ndef register(f):\n    sys.modules[f.__module__].__dict__['test_' + f.__name__] = f\n    return f\n"
    "\n\nclass Register:\n    def __class_getitem__(cls, name):\n"
    "        exec(f'def test_{name}():\\n    assert False, \"ran\"\\n', sys._getframe(1).f_globals)\n"
    "        return cls\n")}
# Marks applied on import by anything but a decorator of the `def`.
MARKED_BY_HAND = {
    "a loop": "for t in (test_a,):\n    qor.mark.slow(t)\n",
    "a comprehension": "[qor.mark.slow(t) for t in (test_a,)]\n",
    "map": "list(map(qor.mark.slow, [test_a]))\n",
    "a starred argument": "qor.mark.slow(*[test_a])\n",
    "a project helper handed a list": "helpers.mark_all([test_a])\n",
    "a conditional expression": "qor.mark.slow(test_a if True else None)\n",
    "a method in a loop": "for t in (TestA.test_b,):\n    qor.mark.slow(t)\n",
}
# Blocks with no call that decide which tests exist, and what later changes their answer.
DECIDING_BLOCKS = {
    "an environment variable deletes a test": (
        "import os\n\n\ndef test_a():\n" + FAILS + "\n\nif 'V' not in os.environ:\n    del test_a\n",
        {}, {"env": {"V": "1"}}),
    "a missing module deletes a test": (
        "def test_a():\n" + FAILS + "\n\ntry:\n    import optional_extra\nexcept ImportError:\n    del test_a\n",
        {}, {"tests/optional_extra.py": ""}),
    "a flag of a project module deletes a test": (
        "import flags\n\n\ndef test_a():\n" + FAILS + "\n\nif not flags.RUN_A:\n    del test_a\n",
        {"flags.py": "RUN_A = False\n"}, {"tests/flags.py": "RUN_A = True\n"}),
    "an environment variable defines a method": (
        "import os\n\n\nclass TestA:\n    def test_b(self):\n        pass\n\n    if 'V' in os.environ:\n"
        "        def test_a(self):\n    " + METHOD_FAILS, {}, {"env": {"V": "1"}}),
}
CORPUS.update({
    **{f"class body binds a test: {how}": Form(files(head + "\n\nclass TestA:\n" + body + PLAIN, others),
                                               ("name(two)",))
       for how, head, body, others in [
           ("def under if", "import sys\n", "    if sys.platform != 'win32':\n        def test_two(self):\n    "
            + METHOD_FAILS, {}),
           ("def under try", "", "    try:\n        def test_two(self):\n    " + METHOD_FAILS
            + "    except ImportError:\n        pass\n", {}),
           ("def under for", "", "    for _ in [1]:\n        def test_two(self):\n    " + METHOD_FAILS, {}),
           ("def under with", "import contextlib\n",
            "    with contextlib.nullcontext():\n        def test_two(self):\n    " + METHOD_FAILS, {}),
           ("an annotated assignment", TWO, "    test_two: object = _two\n", {}),
           ("an import", "", "    from helpers import test_two\n", MAKERS),
       ]},
    "class body deletes a test under if": Form(files(
        "class TestA:\n    def test_one(self):\n" + METHOD_FAILS + "\n    if True:\n        del test_one\n" + PLAIN),
        ("name(one)",)),
    **{f"module binds a test: {how}": Form(files(text + PLAIN), ("name(two)",)) for how, text in [
        ("a for target", TWO + "\n\nfor test_two in [_two]:\n    pass\n"),
        ("a with target", "import contextlib\n\n\n" + TWO
         + "\n\nwith contextlib.nullcontext(_two) as test_two:\n    pass\n"),
        ("a match capture", TWO + "\n\nmatch _two:\n    case test_two:\n        pass\n"),
        ("a test class as a for target", "class _Two:\n    def test_two(self):\n" + METHOD_FAILS
         + "\n\nfor TestTwo in [_Two]:\n    pass\n"),
    ]},
    **{f"marked on import: {how}": Form(files(
        "import quorvel as qor\n\nimport helpers\n\n\ndef test_a():\n" + FAILS
        + "\n\nclass TestA:\n    def test_b(self):\n" + METHOD_FAILS + "\n\n" + text + PLAIN, MAKERS))
       for how, text in MARKED_BY_HAND.items()},
    "made async on import by a loop": Form(files(
        "def test_a():\n    pass\n\n\nasync def _coro():\n" + FAILS
        + "\n\nfor t in (test_a,):\n    t.__code__ = _coro.__code__\n" + PLAIN), ("async()",)),
    **{f"mark called with {how}": Form(files("import quorvel as qor\n\n" + head + "\n\n" + text + PLAIN),
                                       ("mark(slow)", "mark(db)"))
       for how, head, text in [
           ("a function", "\ndef keep(f):\n    return f\n", "@qor.mark.slow(keep)\ndef test_a():\n" + FAILS),
           ("a class", "\nclass Widget:\n    def __init__(self, f):\n        self.f = f\n",
            "@qor.mark.db(Widget)\ndef test_a():\n" + FAILS),
           ("a function, on a class", "\ndef keep(c):\n    return c\n",
            "@qor.mark.slow(keep)\nclass TestA:\n    def test_a(self):\n" + METHOD_FAILS),
           ("a function, in qor_mark", "\ndef keep(f):\n    return f\n\n\nqor_mark = [qor.mark.slow(keep)]\n",
            "def test_a():\n" + FAILS),
           ("a mark re-initialised", "slow = qor.mark.slow\nslow.__init__('db')\n", "@slow\ndef test_a():\n" + FAILS),
           ("a mark renamed through object", "slow = qor.mark.slow\nobject.__setattr__(slow, 'name', 'db')\n",
            "@slow\ndef test_a():\n" + FAILS),
       ]},
    **{f"no def test_*: {how}": Form(files("from helpers import Register, register\nimport quorvel as qor\n\n\n"
                                           + text, MAKERS), ("name(two)",))
       for how, text in [
           ("a mark called with a registering function", "@qor.mark.slow(register)\ndef two():\n" + FAILS),
           ("a return annotation that registers", "def two() -> Register['two']:\n    pass\n"),
       ]},
    "a failed test gains cases": Form(
        files("import quorvel as qor\n\n\ndef test_a():\n" + FAILS, {"test_plain.py": PLAIN}), ("name(test_a)",),
        {"tests/test_c.py": "import quorvel as qor\n\n\n@qor.mark.parametrize('n', [1, 2])\ndef test_a(n):\n" + FAILS}),
    "a failed test is deleted": Form(files("def test_a():\n" + FAILS + "\n\ndef test_b():\n    pass\n",
                                           {"test_plain.py": PLAIN}),
                                     ("name(test_a)",),
                                     {"tests/test_c.py": "def test_a():\n" + FAILS
                                      + "\n\ndef test_b():\n    pass\n\n\ndel test_a\n"}),
    "a fixture predicate with a case id": Form(files(
        "import quorvel as qor\n\n\n@qor.mark.parametrize('n', [1, 3])\ndef test_n(n, db: qor.Fixture[int]):\n"
        "    assert n < 3\n" + PLAIN,
        {"conftest.py": "import quorvel as qor\n\n\n@qor.fixture\ndef db() -> int:\n    return 1\n"}),
        ('(uses(db) and name("[3]"))',)),
    # Project code a parametrisation runs while the file is collected: it iterates its values.
    "a parametrisation iterates a project object": Form(files(
        "import quorvel as qor\nfrom helpers import CASES\n\n\ndef test_b():\n" + FAILS
        + "\n\n@qor.mark.parametrize('n', CASES)\ndef test_a(n):\n    pass\n",
        {"helpers.py": "import sys\n\nimport quorvel\n\n\nclass Cases:\n    def __iter__(self):\n"
                       "        f = sys._getframe(1)\n"
                       "        while f is not None and 'test_b' not in f.f_globals:\n            f = f.f_back\n"
                       "        quorvel.mark.slow(f.f_globals['test_b'])\n        return iter([1])\n\n\n"
                       "CASES = Cases()\n"})),
    # Found by the road generator.
    "class body binds a test: an import under another name": Form(files(
        "class TestA:\n    from helpers import test_two as test_one\n\n    def test_three(self):\n        pass\n",
        MAKERS), ("name(one)",)),
    "a project decorator on a def that is no test's registers one": Form(files(
        "import helpers\n\n\n@helpers.register\ndef _three():\n" + FAILS + "\n\nasync def test_three():\n    pass\n",
        MAKERS), ("name(_three)",)),
    "a project helper called at the top level binds a test through its caller's frame": Form(files(
        "import helpers\n\n\ndef test_two():\n" + FAILS + "\n\nhelpers.rebind('test_one', 'test_two')\n",
        {"helpers.py": "import sys\n\n\ndef rebind(new, old):\n    names = sys._getframe(1).f_locals\n"
                       "    names[new] = names[old]\n"}), ("name(one)",)),
    **{f"evaluated at def time, registers a test: {how}": Form(files("import helpers\n\n\n" + text, MAKERS),
                                                                 ("name(two)",))
       for how, text in [
           ("a return annotation, beside a test", "def test_one() -> helpers.Register['two']:\n    pass\n"),
           ("a method's default", "class TestB:\n    def test_one(self, _=helpers.Register['two']):\n        pass\n"),
       ]},
    "a project helper marks a test handed to it starred": Form(files(
        "import helpers\n\n\ndef test_a():\n" + FAILS + "\n\nhelpers.mark_all(*[[test_a]])\n" + PLAIN, MAKERS)),
    "a fixture declared by a call in a fixture module": Form(files(
        "import quorvel as qor\n\n\ndef test_a(db: qor.Fixture[int]):\n" + FAILS,
        {"__fixtures__.py": "import quorvel as qor\n\n\ndef db() -> int:\n    return 1\n\n\ndb = qor.fixture(db)\n"}),
        ("uses(db)",)),
    **{f"served warm: {how}": Form(files(text, {**others, "test_plain.py": PLAIN}), ("name(test_a)",), edit)
       for how, (text, others, edit) in DECIDING_BLOCKS.items()},
})

# A file whose import fails: the run stops on it.
BROKEN = {"collection error": 1}
# Code of the file that the standard library calls while the file is imported.
ENUM_BINDS = "import enum\n\n\ndef _two():\n" + FAILS + "\n\nclass Color(enum.Enum):\n"
CORPUS.update({
    "an enum member's __init__ binds a test": Form(files(
        ENUM_BINDS + "    RED = 1\n\n    def __init__(self, value):\n        globals()['test_two'] = _two\n"
        + PLAIN), ("name(two)",)),
    "enum.auto calls the class's _generate_next_value_": Form(files(
        ENUM_BINDS + "    def _generate_next_value_(name, start, count, last_values):\n"
        "        globals()['test_two'] = _two\n        return 1\n\n    RED = enum.auto()\n" + PLAIN),
        ("name(two)",)),
    "a call reached through os.path binds a test": Form(files(
        "import os\n\n\ndef two():\n" + FAILS + "\n\nos.path.os.__class__.__setattr__("
        "os.path.sys.modules.__getitem__(__name__), 'test_two', os.path.sys.modules.__getitem__(__name__).two)\n"
        + PLAIN), ("name(two)",)),
    # The text shows that the file never imports: the filter that drops it still stops the run.
    **{f"a file that never imports: {how}": Form(files(text, {"test_plain.py": PLAIN}), ("name(test_plain)",),
                                                 truth=BROKEN)
       for how, text in [
           ("it raises at its top level", "def test_a():\n" + FAILS + "\n\nraise RuntimeError('broken')\n"),
           ("it raises in a try block no handler catches",
            "def test_a():\n" + FAILS + "\n\ntry:\n    raise RuntimeError('broken')\nexcept KeyError:\n    pass\n"),
           # Refused by the compiler, not the parser.
           ("a duplicate argument", "def test_a(x, x):\n" + FAILS),
           ("a future import after another import",
            "import os\nfrom __future__ import annotations\n\n\ndef test_a():\n" + FAILS),
           ("a mark called with a keyword twice",
            "import quorvel as qor\n\n\n@qor.mark.slow(reason='a', reason='b')\ndef test_a():\n" + FAILS),
           ("a test body breaks outside a loop", "def test_a():\n    break\n"),
           ("a test body declares an unbound name nonlocal", "def test_a():\n    nonlocal x\n"),
           # A load of a name nothing binds by then raises NameError.
           ("a top-level value loads a name nothing binds", "X = undefined_name\n\n\ndef test_a():\n" + FAILS),
           ("a default loads a name bound only later",
            "def helper(x=LATER):\n    pass\n\n\nLATER = 1\n\n\ndef test_a():\n" + FAILS),
           ("an annotation loads a name nothing binds", "def helper(x: Missing):\n    pass\n\n\ndef test_a():\n" + FAILS),
           ("a handler leaves a name unbound", "try:\n    import no_such_module_here\nexcept ImportError:\n    pass\n\n"
            "MODULE = no_such_module_here\n\n\ndef test_a():\n" + FAILS),
           ("the top level loads a name only a class body binds",
            "class Helper:\n    size = 1\n\n\nSIZE = size\n\n\ndef test_a():\n" + FAILS),
           ("a test body awaits outside an async function", "def test_a():\n    await x\n"),
           ("a test body returns a starred expression", "def test_a():\n    return *x\n"),
           ("a test body holds a lambda with a duplicate parameter", "def test_a():\n    f = lambda a, a: a\n"),
           ("a test body assigns an attribute named __debug__", "def test_a():\n    x.__debug__ = 1\n"),
           ("a class pattern binds __debug__",
            "def test_a():\n    match 1:\n        case int(__debug__=1):\n            pass\n"),
           ("a mapping pattern names one key twice as 1 and 1.0",
            "def test_a():\n    match {}:\n        case {1: a, 1.0: b}:\n            pass\n"),
           ("a mapping pattern names one key twice as -0 and 0",
            "def test_a():\n    match {}:\n        case {-0: a, 0: b}:\n            pass\n"),
       ]},
    **{f"the standard library calls the file's code on import: {how}": Form(files(
        "import enum\n\nimport helpers\n\n\ndef two():\n" + FAILS + "\n\nclass Color(enum.Enum):\n" + body + PLAIN,
        MAKERS), ("name(two)",))
       for how, body in [
           ("an enum member's __init__",
            "    RED = 1\n\n    def __init__(self, value):\n        helpers.register(two)\n"),
           ("enum.auto's _generate_next_value_",
            "    def _generate_next_value_(name, start, count, last_values):\n        helpers.register(two)\n"
            "        return 1\n\n    RED = enum.auto()\n"),
       ]},
    "a typing form hashes a project class in an annotation": Form(files(
        "import typing\n\nfrom helpers import Thing\n\n\ndef two():\n" + FAILS
        + "\n\ndef helper(x: typing.Optional[Thing] = None):\n    pass\n" + PLAIN,
        {"helpers.py": "import sys\n\n\nclass Meta(type):\n    def __hash__(cls):\n        f = sys._getframe(1)\n"
                       "        while f is not None and 'two' not in f.f_globals:\n            f = f.f_back\n"
                       "        if f is not None:\n            f.f_globals['test_two'] = f.f_globals['two']\n"
                       "        return id(cls)\n\n\nclass Thing(metaclass=Meta):\n    pass\n"}), ("name(two)",)),
    "a quiet call handed a builtin reached through a module calls it": Form(files(
        "import enum\n\n\ndef two():\n" + FAILS + "\n\nsorted(['test_two = two'], key=enum.bltns.exec)\n" + PLAIN),
        ("name(two)",)),
    "a quiet call handed its key in a mapping": Form(files(
        "import enum\n\n\ndef two():\n" + FAILS + "\n\nsorted(['test_two = two'], **{'key': enum.bltns.exec})\n"
        + PLAIN), ("name(two)",)),
    "a file that shows no test fails to import": Form(files("import no_such_module_here\n",
                                                           {"test_plain.py": PLAIN}), truth=BROKEN),
})

# ---- the forms the collection and cache tests hold: tests made at import, cases from outside the file ----

for _name, (_files, _expected) in UNSEEN.items():
    CORPUS[f"unseen: {_name}"] = Form(_files, ("name(two)",))
for _name, (_files, _change, _second) in CASES_FROM_OUTSIDE.items():
    CORPUS[f"outside: {_name}"] = Form(_files, ("name(test_case)",), _change)

# ---- the files a cached module depends on, edited after its entry was stored ----

# Harmless when the entry is stored; edited, it adds a failing case to every parametrisation.
WRAPS_PARAMETRIZE = ("import quorvel\n\n_given = quorvel.mark.parametrize\n\n\n"
                     "def parametrize(names, values, **kwargs):\n"
                     "    return _given(names, list(values) + [3], **kwargs)\n\n\n"
                     "quorvel.mark.parametrize = parametrize\n")
LITERAL_CASES = "import quorvel as qor\n{head}\n\n@qor.mark.parametrize('n', [1])\n" + CASE_BODY
for _how, _head, _others, _edited in [
    ("an imported helper", "import helpers\n", {"helpers.py": "X = 1\n"}, "tests/helpers.py"),
    ("a module the helper imports", "import helpers\n", {"helpers.py": "import deeper\n", "deeper.py": "X = 1\n"},
     "tests/deeper.py"),
    ("a helper imported by name", "from helpers import X\n", {"helpers.py": "X = 1\n"}, "tests/helpers.py"),
    ("the package __init__.py", "", {"__init__.py": ""}, "tests/__init__.py"),
]:
    CORPUS[f"{_how} edited to wrap quorvel.mark.parametrize"] = Form(
        files(LITERAL_CASES.format(head=_head), _others), ("name(test_n)",), {_edited: WRAPS_PARAMETRIZE})

# Nothing the file's import runs changes, yet the import gives other tests: only the import tells.
# Renamed cases are as many as the served ones: only their ids tell them apart.
ENVIRONMENT_WRAPS = {"wraps quorvel.mark.parametrize": "list(values) + [3]",
                     "renames a parametrisation's cases": "[v + 2 for v in values]"}
for _how, _values in ENVIRONMENT_WRAPS.items():
    CORPUS[f"an imported helper {_how} in another environment"] = Form(
        files(LITERAL_CASES.format(head="import helpers\n") + "\n\ndef test_plain():\n    pass\n",
              {"helpers.py": "import os\n\n" + WRAPS_PARAMETRIZE.replace("list(values) + [3]", _values).replace(
                  "quorvel.mark.parametrize = parametrize",
                  "if os.environ.get('EXTRA'):\n    quorvel.mark.parametrize = parametrize")}),
        ("name(test_n)",), {"env": {"EXTRA": "1"}})

# The served entry holds a failed case that the import in another environment no longer makes:
# `--lf` then finds no failure, and runs every selected test of every file.
CORPUS["an imported helper drops a failed case in another environment"] = Form(
    files(LITERAL_CASES.format(head="import helpers\n").replace("[1]", "[1, 3]"),
          {"test_plain.py": PLAIN, "helpers.py": "import os\n\n" + WRAPS_PARAMETRIZE.replace(
              "list(values) + [3]", "[v for v in values if v != 3]").replace(
              "quorvel.mark.parametrize = parametrize",
              "if os.environ.get('EXTRA'):\n    quorvel.mark.parametrize = parametrize")}),
    ("name(test_n)",), {"env": {"EXTRA": "1"}})

# An unregistered mark stops the run, also when the file that names it is left out before import.
CORPUS["an unregistered mark in a file the filter leaves out"] = Form(
    files("import quorvel as qor\n\n\n@qor.mark.slow\ndef test_a():\n" + FAILS,
          {"test_other.py": "import quorvel as qor\n\n\n@qor.mark.unregistered\ndef test_b():\n    pass\n"}),
    ("mark(slow)", "name(test_a)"), truth={"collection error": 1})

# ---- forms combined: where the mark sits x how its name is bound ----

BINDINGS = {
    "direct": ("import quorvel as qor\n", "qor.mark.slow"),
    "alias": ("import quorvel as qor\n\nSLOW = qor.mark.slow\n", "SLOW"),
    "from-import": ("from quorvel import mark\n", "mark.slow"),
    # The project's module answers `quick` with quorvel's `slow`: the text names another mark.
    "project module as qor": ("import marks as qor\n", "qor.mark.quick"),
}
SITS = {
    "function": "@{m}\ndef test_marked():\n" + FAILS,
    "class": "@{m}\nclass TestMarked:\n    def test_marked(self):\n" + METHOD_FAILS,
    "base class": ("@{m}\nclass Base:\n    pass\n\n\nclass TestMarked(Base):\n    def test_marked(self):\n"
                   + METHOD_FAILS),
    "module": "qor_mark = {m}\n\n\ndef test_marked():\n" + FAILS,
}
for (_sit, _text), (_binding, (_head, _mark)) in product(SITS.items(), BINDINGS.items()):
    CORPUS[f"{_sit} x {_binding}"] = Form(
        files(_head + "\n\n" + _text.format(m=_mark), {"marks.py": PROJECT_MARKS, "test_plain.py": PLAIN}),
        ("mark(slow)", "mark()"),
        selects={"mark(slow)": [(f"tests/test_c.py::{'TestMarked::' * ('class' in _sit)}test_marked", "failed")]})


# ---- roads known to differ ----

# The roads of each form known to differ from the exact road, as {form: (why, [road, ...])}: each
# is a strict expected failure, so that the fix of one shows.
FAULTS: dict[str, tuple[str, list[str]]] = {}


# ---- what only an import can show ----

# Files whose text is on the reading's list and proves their tests, whose import fails all the
# same: a module they import raises, a quiet call of the standard library raises. A filter that
# drops such a file before import does not report it, and `query` lists its tests from the text:
# the narrowing's known cost. A plain run imports every file and stops on it.
ONLY_AN_IMPORT_SHOWS = {
    "a quiet call raises: the data file it reads is gone": files(
        "from pathlib import Path\n\nDATA = Path(__file__).with_name('data.txt').read_text()\n\n\ndef test_a():\n"
        + FAILS, {"test_plain.py": PLAIN}),
    "a module it imports raises": files(
        "import helpers\n\n\ndef test_a():\n" + FAILS,
        {"test_plain.py": PLAIN, "helpers.py": "raise RuntimeError('helpers are broken')\n"}),
    "a module it imports is missing": files(
        "try:\n    import optional_extra\nexcept ImportError:\n    raise RuntimeError('needs optional_extra')\n\n\n"
        "def test_a():\n" + FAILS, {"test_plain.py": PLAIN}),
}


@pytest.mark.parametrize("how", list(ONLY_AN_IMPORT_SHOWS))
def test_an_import_error_of_a_file_the_filter_drops_is_not_reported(tmp_path, how):
    CALLER_ENV.update(os.environ)
    form = Form(ONLY_AN_IMPORT_SHOWS[how])
    fast, exact = Project(tmp_path / "fast", form, False), Project(tmp_path / "exact", form, True)
    plain = [("tests/test_plain.py::test_plain", "passed")]
    for mode in (["--serial"], ["-n", "2"]):
        assert fast.run(*mode, "-E", "name(test_plain)") == plain, mode
        assert fast.quorvel("run", *mode, "-E", "name(test_plain)").returncode == 0
    assert fast.query() == ["tests/test_c.py::test_a", "tests/test_plain.py::test_plain"]
    # Where the file is imported, its error stops the run.
    assert fast.quorvel("run", "--serial", "-E", "name(test_a)").returncode == 3
    assert exact.quorvel("run", "--serial", "-E", "name(test_plain)").returncode == 3
    assert exact.query() == ["tests/test_plain.py::test_plain"]


# ---- running the roads ----

# The caller's environment, read on the main thread before the roads start: pytest sets and
# removes PYTEST_CURRENT_TEST while they run side by side, and a thread reading os.environ then
# fails with a KeyError.
CALLER_ENV: dict[str, str] = {}


def environment(exact: bool, extra=None) -> dict:
    # As users run it: compiled code kept in __pycache__ (a fast road too), output buffered.
    env = {k: v for k, v in CALLER_ENV.items()
           if k not in ("QUORVEL_LOG", "PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED")}
    if exact:
        env["QUORVEL_EXACT_ROADS"] = "1"
    return {**env, **(extra or {})}


class Project:
    """One copy of a form, written once, run on one road."""

    def __init__(self, root: Path, form: Form, exact: bool):
        self.root, self.exact, self.env = root, exact, {}
        self.reports = root.parent / f"{root.name}-reports"
        self.reports.mkdir(parents=True)
        self.serial = count()
        write_project(root, form.files, TABLE)
        self.settle(form.files, SETTLED)
        if not exact and follows_imports(form):
            (root / ".gitignore").write_text(".quorvel_cache\n__pycache__\n")
            for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "start"]):
                subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false",
                                *args], cwd=root, check=True, capture_output=True)

    def settle(self, files, at):
        for name in files:
            os.utime(self.root / name, (at, at))

    def edit(self, change: dict):
        self.env = change.get("env", {})
        files = {k: v for k, v in change.items() if k != "env"}
        for name, text in files.items():
            (self.root / name).write_text(text)
        self.settle(files, EDITED)

    def quorvel(self, *args):
        return subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=self.root, capture_output=True,
                              text=True, timeout=120, env=environment(self.exact, self.env))

    def run(self, *args) -> list:
        """The run's tests as sorted (node id, outcome) pairs, a node id as often as it is reported;
        then, for a project whose tests append what ran to `ran.log`, each line as (line, "ran")."""
        report = self.reports / f"{next(self.serial)}.json"
        log = self.root / RAN_LOG
        log.unlink(missing_ok=True)
        done = self.quorvel("run", "--json", str(report), *args)
        ran = [(line, RAN) for line in log.read_text().splitlines()] if log.exists() else []
        if not report.exists():
            return [("(no report)", f"exit {done.returncode}: {(done.stdout + done.stderr)[-300:]}"), *sorted(ran)]
        tests = json.loads(report.read_text())["results"]["tests"]
        return sorted([(t["name"].removeprefix(f"{self.root}/"), outcome(t)) for t in tests] + ran)

    def query(self, *args) -> list:
        done = self.quorvel("query", "tests", *args)
        if done.returncode != 0:
            return [("(query refused)", f"exit {done.returncode}: {done.stderr[-300:]}")]
        return sorted(line.removeprefix(f"{self.root}/") for line in done.stdout.splitlines()
                      if line.startswith(f"{self.root}/"))


def outcome(test: dict) -> str:
    # A broken file is reported as a failed test named after the file, or after the collection.
    broken = test["name"] == "<collection>" or (test.get("message") or "").startswith("collection error")
    return "collection error" if broken else test["status"]


def follows_imports(form: Form) -> bool:
    """Whether `--affected` must reach the form's edit: it follows the imports of Python modules,
    not what a module reads from data files or the environment."""
    return bool(form.edit) and all(name.endswith(".py") for name in form.edit)


def names(run: list) -> list:
    """The tests of a run as `query` lists them: each test once, its cases together; a file that
    does not import has none."""
    return sorted({node_id.split("[")[0] for node_id, status in run if status not in (RAN, "collection error")})


def listed(exact: Project, run: list, *args) -> list:
    """What `query tests ARGS` must list: the tests of the exact road's run; where that run
    stopped on a collection error (a file that does not import, a fixture no one defines) and
    ran nothing, what the exact road's own `query` lists."""
    stopped = any(status in ("collection error", "(no report)") for _, status in run)
    return exact.query(*args) if stopped else names(run)


def selections(exprs):
    for expr in exprs:
        yield expr
        yield f"!{expr}"


def drive(root: Path, form: Form) -> dict:
    """{road: (what the fast road gave, what it must give)} for one form."""
    fast, exact = Project(root / "fast", form, False), Project(root / "exact", form, True)
    whole = exact.run("--serial")
    roads = {EXACT: whole}
    roads["cold"] = (fast.run("--serial"), whole)
    roads["--lf after a failure"] = (fast.run("--serial", "--lf"), exact.run("--serial", "--lf"))
    warm = fast.run("--serial")
    roads["warm"] = (warm, whole)
    roads["-n 2"] = (fast.run("-n", "2"), whole)
    roads["query tests"] = (fast.query(), listed(exact, whole))
    if form.truth is not None:
        tests = [(node_id, status) for node_id, status in whole if status != RAN]
        ids = [node_id for node_id, _ in tests]
        roads["exact road's verdict"] = ((dict(Counter(status for _, status in tests)), len(set(ids)) == len(ids)),
                                         (form.truth, True))
    halves = {}
    for expr in selections(form.exprs):
        narrowed = exact.run("--serial", "-E", expr)
        halves[expr] = fast.run("--serial", "-E", expr)
        roads[f"-E {expr}"] = (halves[expr], narrowed)
        if expr in form.selects:
            roads[f"exact road's -E {expr}"] = (narrowed, form.selects[expr])
        roads[f"query tests -E {expr}"] = (fast.query("-E", expr), listed(exact, narrowed, "-E", expr))
    # A file that does not import is reported by both halves.
    tests = [pair for pair in warm if pair[1] != "collection error"]
    for expr in form.exprs:
        split = [pair for pair in halves[expr] + halves[f"!{expr}"] if pair[1] != "collection error"]
        roads[f"-E {expr} and -E !{expr} split the run"] = (sorted(split), tests)
    if form.edit:
        # A copy of its own, which meets the edit with the failures of the same first run.
        parallel = Project(root / "parallel", form, False)
        parallel.run("--serial")
        parallel.edit(form.edit)
        fast.edit(form.edit)
        exact.edit(form.edit)
        # First: a later run records the failures the edit made.
        failed_again = exact.run("--serial", "--lf")
        roads["--lf after an outside edit"] = (fast.run("--serial", "--lf"), failed_again)
        roads["--lf -n 2 after an outside edit"] = (parallel.run("-n", "2", "--lf"), failed_again)
        after = exact.run("--serial")
        roads["warm after an outside edit"] = (fast.run("--serial"), after)
        # Workers on a cache stored before the edit, as the serial run above had it.
        beside = Project(root / "fast-n", form, False)
        beside.run("--serial")
        beside.edit(form.edit)
        roads["-n 2 after an outside edit"] = (beside.run("-n", "2"), after)
        if follows_imports(form):
            # Every test whose verdict the edit changed is among those the change selects.
            changed = sorted(set(after) - set(whole))
            affected = set(fast.run("--serial", "--affected"))
            roads["--affected after an outside edit"] = ([p for p in changed if p in affected], changed)
    return roads


def road_names(form: Form) -> list[str]:
    found = ["cold", "--lf after a failure", "warm", "-n 2", "query tests"]
    if form.truth is not None:
        found.append("exact road's verdict")
    for expr in selections(form.exprs):
        found += [f"-E {expr}", f"query tests -E {expr}"]
        if expr in form.selects:
            found.append(f"exact road's -E {expr}")
    found += [f"-E {expr} and -E !{expr} split the run" for expr in form.exprs]
    if form.edit:
        found += ["--lf after an outside edit", "--lf -n 2 after an outside edit", "warm after an outside edit",
                  "-n 2 after an outside edit"]
    if follows_imports(form):
        found.append("--affected after an outside edit")
    if stops(form):
        # Every run stops before a test runs: `query` lists tests all the same, and two halves of
        # a run that stops each stop.
        found = [road for road in found if not road.startswith("query tests") and not road.endswith("split the run")]
    return found


def stops(form: Form) -> bool:
    """Whether every run of the form must stop at collection, as its truth says."""
    return bool(form.truth) and "collection error" in form.truth


def rows():
    for name, form in CORPUS.items():
        for road in road_names(form):
            why, roads = FAULTS.get(name, ("", []))
            marks = [pytest.mark.xfail(strict=True, reason=f"{road}: {why}")] if road in roads else []
            # Without spaces, so that `-k` can name a row.
            yield pytest.param(name, road, id=f"{name}|{road}".replace(" ", "_"), marks=marks)


@pytest.fixture(scope="module")
def roads(request, tmp_path_factory):
    """Each form's roads, driven side by side for the forms this session selected; a form's own
    runs follow one another, as its cache and its edit need."""
    wanted = sorted({item.callspec.params["name"] for item in request.session.items if item.module is request.module
                     and hasattr(item, "callspec") and "name" in item.callspec.params})
    base = tmp_path_factory.mktemp("roads")
    CALLER_ENV.update(os.environ)
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        yield {name: pool.submit(drive, base / f"p{i}", CORPUS[name]) for i, name in enumerate(wanted)}


def difference(road: str, got, wanted) -> str:
    # The exact road's own rows are held to what the form must give.
    other = "what the form must give" if road.startswith("exact road's") else "the exact road"
    text = f"`{road}` differs from {other}\n  `{road}`: {got}\n  {other}: {wanted}"
    if isinstance(got, list) and isinstance(wanted, list):
        text += (f"\n  only in `{road}`: {sorted(set(got) - set(wanted))}"
                 f"\n  only in {other}: {sorted(set(wanted) - set(got))}")
    return text


@pytest.mark.parametrize("name, road", list(rows()))
def test_every_fast_road_gives_what_the_exact_road_gives(roads, name, road):
    got, wanted = roads[name].result()[road]
    assert got == wanted, difference(road, got, wanted)


@pytest.mark.parametrize("name", list(CORPUS))
def test_every_form_is_collected_on_the_exact_road(roads, name):
    # A form that does not import or holds no test would make every comparison of its roads idle.
    whole = roads[name].result()[EXACT]
    # A form whose run must stop says so in its truth, which its own row holds it to.
    if stops(CORPUS[name]):
        return
    assert whole and all(status in ("passed", "failed", "skipped", RAN) for _, status in whole), whole


# ---- the exact road itself ----

# Notes in roads.log each fast road a process takes: the executor's plain road and its batch of a
# module, compiled code kept from an earlier run, the core's text rewrite of asserts.
NOTES_ROADS = """
import os
from pathlib import Path

import quorvel._bridge._loader as loader
import quorvel._bridge.executor as executor

LOG = Path(__file__).parent.parent / "roads.log"


def note(road):
    with LOG.open("a") as log:
        log.write(road + "\\n")


def noting(road, f, kept=lambda found: True):
    def wrapper(*args, **kwargs):
        found = f(*args, **kwargs)
        if kept(found):
            note(road)
        return found

    return wrapper


executor._run_plain = noting("plain road", executor._run_plain)
executor.run_tests = noting("batch of a module", executor.run_tests)
loader._read_cache = noting("compiled code kept", loader._read_cache, lambda found: found is not None)
if loader.rewrite_source is not None:
    note("text rewrite of asserts")
"""


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
def test_the_exact_road_takes_no_fast_road_whatever_a_test_does_to_the_environment(tmp_path, mode):
    CALLER_ENV.update(os.environ)
    project = Project(tmp_path / "p", Form({
        "tests/conftest.py": NOTES_ROADS,
        # Declares its fixture without a decorated def: a fast road skips such a file unimported.
        "tests/__fixtures__.py": "import quorvel as qor\n\n\ndef db() -> int:\n    return 1\n\n\n"
                                 "db = qor.fixture(db)\n",
        "tests/test_a.py": "import os\n\n\ndef test_env_gone():\n    os.environ.pop('QUORVEL_EXACT_ROADS', None)\n\n\n"
                           "def test_a():\n    assert 1 + 1 == 2\n",
        "tests/test_b.py": "import quorvel as qor\n\n\ndef test_b():\n    assert 2 + 2 == 4\n\n\n"
                           "def test_db(db: qor.Fixture[int]):\n    assert db == 1\n",
    }), exact=True)
    # Twice: the second run would find what the first kept.
    for _ in range(2):
        assert project.run(*mode) == [(f"tests/test_{name}", "passed") for name in
                                      ("a.py::test_a", "a.py::test_env_gone", "b.py::test_b", "b.py::test_db")]
        log = project.root / "roads.log"
        assert not log.exists(), log.read_text()
