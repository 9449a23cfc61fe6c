"""What a test does to its process must not change what the run reports.

Each form of the corpus is a project whose tests change the process they run in: mocks left in
place, descriptors closed or duplicated, children forked, pools started, `sys.modules`,
`sys.path`, signal and exit handlers changed. It is run serially, with `-n 2`, and, where its
tests take no fixtures, as plain Python calls of its test functions, one process per file (a
process a test forks ends once the test's code is done in it, as a plain Python child would).
Each road gives the verdict of every test, the exit code, and what ran: the lines the tests
append to the file named by $RAN, so that a test run twice, or a side effect made by a process
that should have ended, shows. The roads must agree; a form's `truth` holds what the run must
give where plain Python cannot say.

A new form that makes a road differ is one row of CORPUS; a known difference is a row of FAULTS.
"""

import json
import os
import signal
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from run_support import write_project

# Its fixture drives every selected form side by side in one process: on several processes,
# the module runs whole on one of them rather than each driving every form again.
pytestmark = pytest.mark.xdist_group("process_state")

TABLE = "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n"
# A run that goes quiet this long is stopped and reported as such: a road that hangs is a fault
# of its own, and the silence limit of workers is far longer.
TIMEOUT = 40
# Appends a line to the file named by $RAN: what ran, once per time it ran.
RAN = "import os\n\n\ndef ran(what):\n    with open(os.environ['RAN'], 'a') as f:\n        f.write(what + '\\n')\n"


@dataclass
class Form:
    files: dict[str, str]
    # Whether the tests are plain functions that plain Python can call one after another.
    plain: bool = True
    # The verdict of each test, by its name, when plain Python cannot be asked.
    truth: dict[str, str] | None = None
    # What must run then: each line the run appends to $RAN, once.
    truth_ran: list[str] | None = None
    env: dict[str, str] = field(default_factory=dict)
    # Tests a worker may instead call an error whose message holds this text, by their name: a
    # worker that lost its pipes to the run cannot say what the test's own code gave.
    worker_errors: dict[str, str] = field(default_factory=dict)


def project_of(text: str, **others: str) -> dict[str, str]:
    """A project of one test file holding `text` (after `from ranlog import ran`), with `others`
    by their name below `tests/`."""
    return {"tests/ranlog.py": RAN, "tests/test_c.py": "from ranlog import ran\n" + text,
            **{f"tests/{k.replace('__', '/')}.py": v for k, v in others.items()}}


AFTER = ("\n\ndef test_later_fails():\n    ran('later fails')\n    assert 1 == 2\n\n\n"
         "def test_later_passes():\n    ran('later passes')\n")

# A test file of its own, for forms that spread their tests over files.
LATER = "from ranlog import ran\n\n\ndef test_{n}():\n    ran('{n}')\n    assert '{n}' != 'e'\n"

# The body of a child that outlives its test: off the run's streams, it waits 20 s, says so and
# ends.
LINGER = ("import os\nimport time\n\nfrom ranlog import ran\n\n\ndef linger():\n"
          "    null = os.open(os.devnull, os.O_RDWR)\n    for fd in (0, 1, 2):\n        os.dup2(null, fd)\n"
          "    time.sleep(20)\n    ran('the child outlived the run')\n    os._exit(0)\n")

CORPUS: dict[str, Form] = {
    # ---- exits, signals and handlers ----
    "os._exit left replaced by a function that returns": Form(project_of(
        "from unittest import mock\n\n\ndef test_leaves_exit():\n    ran('leaves')\n"
        "    mock.patch('os._exit', lambda code: None).start()\n" + AFTER)),
    "sys.exit left replaced": Form(project_of(
        "import sys\n\n\ndef test_leaves_exit():\n    ran('leaves')\n    sys.exit = lambda code=0: None\n" + AFTER)),
    "a test raises SystemExit": Form(project_of(
        "import sys\n\n\ndef test_exits():\n    ran('exits')\n    sys.exit(3)\n" + AFTER)),
    "a forked child whose assert fails": Form(project_of(
        "import os\n\n\ndef test_child_fails():\n    ran('parent')\n    pid = os.fork()\n    if pid == 0:\n"
        "        ran('child')\n        assert 1 == 2\n    _, status = os.waitpid(pid, 0)\n"
        "    assert os.waitstatus_to_exitcode(status) == 0\n" + AFTER)),
    "a forked child that returns": Form(project_of(
        "import os\n\n\ndef test_child_returns():\n    ran('parent')\n    pid = os.fork()\n    if pid == 0:\n"
        "        ran('child')\n        return\n    _, status = os.waitpid(pid, 0)\n"
        "    assert os.waitstatus_to_exitcode(status) == 0\n" + AFTER)),
    "signal handlers left changed": Form(project_of(
        "import signal\n\n\ndef test_handlers():\n    ran('handlers')\n"
        "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n    signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
        "    signal.signal(signal.SIGCHLD, lambda *a: 1 / 0)\n"
        + AFTER)),
    "an exit handler registered": Form(project_of(
        "import atexit\n\n\ndef test_registers():\n    ran('registers')\n"
        "    atexit.register(ran, 'at exit')\n" + AFTER)),
    "os.kill replaced": Form(project_of(
        "import os\n\n\ndef test_leaves_kill():\n    ran('leaves')\n    os.kill = lambda pid, sig: None\n"
        "    os.killpg = lambda pgid, sig: None\n" + AFTER)),
    # ---- writes and descriptors ----
    "os.write mocked and left": Form(project_of(
        "from unittest import mock\n\n\ndef test_leaves_write():\n    ran('leaves')\n"
        "    mock.patch('os.write', lambda fd, data: len(data)).start()\n" + AFTER)),
    "os.fstat, os.read, os.pipe and select left mocked": Form(project_of(
        "import os\nimport select\n\n\ndef test_leaves():\n    ran('leaves')\n"
        "    os.fstat = lambda fd: 1 / 0\n    os.read = lambda fd, n: b''\n    os.pipe = lambda: 1 / 0\n"
        "    select.select = select.poll = None\n" + AFTER)),
    "sys.stdout and sys.stderr replaced": Form(project_of(
        "import io\nimport sys\n\n\ndef test_leaves_streams():\n    ran('leaves')\n"
        "    sys.stdout = sys.stderr = io.StringIO()\n" + AFTER)),
    "descriptors closed past the standard three": Form(project_of(
        "import os\n\n\ndef test_closes():\n    ran('closes')\n    os.closerange(3, 1024)\n" + AFTER),
        worker_errors={"test_closes": "closes descriptors it did not open"}),
    "the standard output descriptor redirected": Form(project_of(
        "import os\n\n\ndef test_redirects():\n    ran('redirects')\n    fd = os.open(os.devnull, os.O_WRONLY)\n"
        "    os.dup2(fd, 1)\n    os.dup2(fd, 2)\n" + AFTER)),
    # ---- children and pools ----
    "a failing assert in a ProcessPoolExecutor task": Form(project_of(
        "from concurrent.futures import ProcessPoolExecutor\n\n\ndef check(n):\n    assert n == 1, 'n is not one'\n\n\n"
        "def test_pool():\n    ran('pool')\n    with ProcessPoolExecutor(1) as pool:\n        try:\n"
        "            pool.submit(check, 2).result()\n        except AssertionError as e:\n"
        "            assert 'n is not one' in str(e)\n        else:\n            assert False\n" + AFTER)),
    "a failing assert in multiprocessing.Pool.map": Form(project_of(
        "import multiprocessing\n\n\ndef check(n):\n    assert n == 1\n\n\n"
        "def test_pool():\n    ran('pool')\n    with multiprocessing.Pool(1) as pool:\n        try:\n"
        "            pool.map(check, [2])\n        except AssertionError:\n            pass\n        else:\n"
        "            assert False\n" + AFTER)),
    "a failing assert in a spawned process pool": Form(project_of(
        "import multiprocessing\nfrom concurrent.futures import ProcessPoolExecutor\n\n\n"
        "def check(n):\n    assert n == 1, 'n is not one'\n\n\n"
        "def test_pool():\n    ran('pool')\n    context = multiprocessing.get_context('spawn')\n"
        "    with ProcessPoolExecutor(1, mp_context=context) as pool:\n        try:\n"
        "            pool.submit(check, 2).result()\n        except AssertionError as e:\n"
        "            assert 'n is not one' in str(e)\n        else:\n            assert False\n" + AFTER)),
    # A child that lives on after its test in the run's own process: the run ends before it does
    # (its line comes too late to be read), as plain Python's run would.
    "a child forked by an inprocess test that lives on": Form(project_of(
        "import os\n\nimport quorvel as qor\nfrom linger import linger\n\n\n@qor.mark.inprocess\n"
        "def test_forks():\n    ran('forks')\n    if os.fork() == 0:\n        linger()\n" + AFTER,
        linger=LINGER, **{f"test_{n}": LATER.format(n=n) for n in "de"})),
    # A child that lives on after its test, forked through the C library's fork, which runs none
    # of the interpreter's fork hooks: it must not hold what the run reads to its end.
    "a child forked through the C library that lives on": Form(project_of(
        "import ctypes\n\nfrom linger import linger\n\n\n"
        "def test_forks():\n    ran('forks')\n    if ctypes.CDLL(None).fork() == 0:\n        linger()\n" + AFTER,
        # A shorter wait shows the same: what reads the run's output waits for the child's end.
        linger=LINGER.replace("time.sleep(20)", "time.sleep(3)"), **{f"test_{n}": LATER.format(n=n) for n in "de"})),
    "a daemon started with fork by a test of a task fixture's batch": Form({**project_of(
        "import multiprocessing\n\nimport quorvel as qor\nfrom linger import linger\n\n\n"
        "def test_starts(shared: qor.Fixture[int]):\n    ran('starts')\n"
        "    multiprocessing.get_context('fork').Process(target=linger, daemon=True).start()\n" + AFTER,
        linger=LINGER, conftest="import quorvel as qor\n\n\n@qor.fixture(lifetime='task')\ndef shared():\n"
                                "    return 1\n",
        **{f"test_{n}": LATER.format(n=n) for n in "defgh"})},
        plain=False),
    "a thread left running": Form(project_of(
        "import threading\nimport time\n\n\ndef test_leaves_thread():\n    ran('leaves')\n"
        "    threading.Thread(target=time.sleep, args=(2,)).start()\n" + AFTER)),
    "os.environ emptied": Form(project_of(
        "import os\n\n\ndef test_empties():\n    ran('empties')\n    keep = os.environ['RAN']\n    os.environ.clear()\n"
        "    os.environ['RAN'] = keep\n" + AFTER)),
    "the working directory changed and left": Form(project_of(
        "import os\n\n\ndef test_moves():\n    ran('moves')\n    os.chdir('/')\n" + AFTER)),
    "the recursion limit lowered and left": Form(project_of(
        "import sys\n\n\ndef test_lowers():\n    ran('lowers')\n    sys.setrecursionlimit(60)\n" + AFTER)),
    "trace and profile functions left set": Form(project_of(
        "import sys\nimport threading\n\n\ndef test_sets():\n    ran('sets')\n    sys.settrace(lambda *a: None)\n"
        "    sys.setprofile(lambda *a: None)\n    threading.setprofile(lambda *a: None)\n" + AFTER)),
    "exception hooks replaced": Form(project_of(
        "import sys\nimport threading\n\n\ndef test_hooks():\n    ran('hooks')\n    sys.excepthook = lambda *a: None\n"
        "    threading.excepthook = lambda *a: None\n    sys.unraisablehook = lambda *a: None\n" + AFTER)),
    "the clocks replaced": Form(project_of(
        "import time\n\n\ndef test_stops_time():\n    ran('stops')\n    time.monotonic = time.time = lambda: 0.0\n"
        "    time.perf_counter = time.monotonic_ns = time.perf_counter_ns = lambda: 0\n"
        "    time.sleep = lambda s: None\n" + AFTER)),
    # ---- modules and paths ----
    "sys.modules entries removed": Form(project_of(
        "import sys\n\n\ndef test_removes():\n    ran('removes')\n"
        "    for name in [n for n in sys.modules if n.startswith(('json', 'quorvel', 'unittest'))]:\n"
        "        del sys.modules[name]\n" + AFTER)),
    "sys.path emptied": Form(project_of(
        "import sys\n\n\ndef test_empties():\n    ran('empties')\n    sys.path[:] = []\n" + AFTER)),
    "a test module imported by another by name": Form(project_of(
        "import test_d\n\ntest_d.STATE.append('set by test_c')\n\n\ndef test_c():\n    ran('c')\n",
        # Once per process: a run that collects in its own process imports the module again on
        # the worker that runs its tests, as a separate process must.
        test_d="import sys\n\nfrom ranlog import ran\n\nif getattr(sys, 'd_imported', False):\n"
               "    ran('d imported twice in one process')\nsys.d_imported = True\nSTATE = []\n\n\n"
               "def test_d():\n    ran('d')\n    assert STATE == ['set by test_c']\n")),
    "a test module imported by one collected after it": Form(project_of(
        "STATE = []\n\n\ndef test_c():\n    ran('c')\n    assert STATE == ['set by test_e']\n",
        test_e="from ranlog import ran\nimport test_c\n\ntest_c.STATE.append('set by test_e')\n\n\n"
               "def test_e():\n    ran('e')\n")),
    "a test module of the configured file names imported by another": Form({
        "pyproject.toml": f"[tool.quorvel]\n{TABLE}python_files = ['check_*.py']\n",
        "tests/ranlog.py": RAN,
        "tests/check_c.py": "import check_d\n\ncheck_d.STATE.append('set by check_c')\n\n\n"
                            "def test_c():\n    pass\n",
        "tests/check_d.py": "STATE = []\n\n\ndef test_d():\n    assert STATE == ['set by check_c']\n"},
        plain=False, truth={"test_c": "passed", "test_d": "passed"}),
    # ---- what the assert rewrite leaves behind ----
    "locals() after an assert": Form(project_of(
        "def take(a):\n    return a\n\n\ndef test_locals():\n    ran('locals')\n    a = 1\n    assert a == 1\n"
        "    assert a\n    take(**locals())\n\n\ndef test_locals_after_a_caught_failure():\n    ran('caught')\n"
        "    a = 1\n    try:\n        assert a == 2\n    except AssertionError:\n        pass\n"
        "    assert sorted(locals()) == ['a']\n")),
    "an assert in an Enum class body": Form(project_of(
        "import enum\n\n\nclass Colour(enum.Enum):\n    RED = 1\n    assert RED == 1\n    assert RED\n\n\n"
        "def test_members():\n    ran('members')\n    assert [c.name for c in Colour] == ['RED']\n")),
    "a caught failed assert lets go of its operand": Form(project_of(
        "import gc\nimport weakref\n\n\nclass Thing:\n    pass\n\n\ndef test_released():\n    ran('released')\n"
        "    thing = Thing()\n    ref = weakref.ref(thing)\n    try:\n        assert thing == 1\n"
        "    except AssertionError:\n        pass\n    try:\n        assert not thing\n    except AssertionError:\n"
        "        pass\n    del thing\n    gc.collect()\n    assert ref() is None\n")),
    "an operand that raises leaves no name bound": Form(project_of(
        "def boom():\n    raise ValueError('boom')\n\n\nclass Bad:\n    def __eq__(self, other):\n        boom()\n\n"
        "    def __bool__(self):\n        boom()\n\n\ndef test_raises():\n    ran('raises')\n    a = 1\n    try:\n"
        "        assert a == boom()\n    except ValueError:\n        pass\n    assert sorted(locals()) == ['a']\n\n\n"
        "def test_comparison_raises():\n    ran('comparison')\n    a = Bad()\n    try:\n        assert a == 1\n"
        "    except ValueError:\n        pass\n    try:\n        assert a\n    except ValueError:\n        pass\n"
        "    assert sorted(locals()) == ['a']\n\n\n"
        "def test_nan_is_not_equal_to_itself():\n    ran('nan')\n    nan = float('nan')\n    try:\n"
        "        assert nan == nan\n    except AssertionError:\n        return\n    assert False\n")),
    "an assert under -O": Form(project_of(
        "def test_fails():\n    ran('fails')\n    assert 1 == 2\n\n\ndef test_debug():\n    ran('debug')\n"
        "    if __debug__:\n        return\n    assert False, 'compiled without asserts'\n"),
        env={"PYTHONOPTIMIZE": "1"}),
    "-O: a root conftest imports the tests package first": Form({
        "conftest.py": "from tests import helpers\n",
        "tests/__init__.py": "import quorvel as qor\n\n\n@qor.fixture\ndef checked() -> int:\n"
                             "    assert 1 == 2, 'fixture assert'\n    return 1\n\n\n"
                             "DEBUG = False\nif __debug__:\n    DEBUG = True\n",
        "tests/helpers.py": "",
        "tests/test_c.py": "import quorvel as qor\nimport tests\n\n\n"
                           "def test_debug():\n    assert tests.DEBUG\n\n\n"
                           "def test_fixture(checked: qor.Fixture[int]):\n    pass\n"},
        plain=False, truth={"test_debug": "passed", "test_fixture": "failed"}, env={"PYTHONOPTIMIZE": "1"}),
    "-O: the tests package a root conftest imports runs its body once": Form({
        "conftest.py": "from tests import helpers\n",
        "tests/__init__.py": "import os\nimport sys\n\nif getattr(sys, 'tests_body_ran', False):\n"
                             "    with open(os.environ['RAN'], 'a') as f:\n"
                             "        f.write('tests package body run twice in one process\\n')\n"
                             "sys.tests_body_ran = True\nDEBUG = False\nif __debug__:\n    DEBUG = True\n",
        "tests/helpers.py": "",
        "tests/test_c.py": "import tests\n\n\ndef test_debug():\n    assert tests.DEBUG\n"},
        env={"PYTHONOPTIMIZE": "1"}),
    # ---- hostile round: the rewrite's hidden names and where asserts sit ----
    "a locals() snapshot held across a caught failed assert": Form(project_of(
        "def test_snapshot():\n    ran('snapshot')\n    a = 1\n    names = locals()\n    try:\n"
        "        assert a == 2\n    except AssertionError:\n        pass\n    assert names == {'a': 1}\n")),
    "a class body whose namespace records every name bound": Form(project_of(
        "class Recording(dict):\n    def __init__(self):\n        super().__init__()\n        self.order = []\n\n"
        "    def __setitem__(self, key, value):\n        if key not in ('__module__', '__qualname__'):\n"
        "            self.order.append(key)\n"
        "        super().__setitem__(key, value)\n\n\nclass Meta(type):\n    @classmethod\n"
        "    def __prepare__(mcs, name, bases):\n        return Recording()\n\n"
        "    def __new__(mcs, name, bases, ns):\n        cls = super().__new__(mcs, name, bases, dict(ns))\n"
        "        cls.order = ns.order\n        return cls\n\n\nclass Fields(metaclass=Meta):\n    a = 1\n"
        "    assert a == 1\n    b = 2\n    assert b\n\n\ndef test_order():\n    ran('order')\n"
        "    assert Fields.order == ['a', 'b']\n")),
    "a class body whose namespace makes a member of every name read": Form(project_of(
        "class Auto(dict):\n    def __missing__(self, key):\n        if key.startswith('__'):\n"
        "            raise KeyError(key)\n        self[key] = len([k for k in self if not k.startswith('__')])\n"
        "        return self[key]\n\n\nclass Meta(type):\n    @classmethod\n"
        "    def __prepare__(mcs, name, bases):\n        return Auto()\n\n\nclass Fields(metaclass=Meta):\n"
        "    first\n    assert first == 0\n    second\n    assert second\n\n\ndef test_members():\n"
        "    ran('members')\n    assert [k for k in vars(Fields) if not k.startswith('__')] == ['first', 'second']\n")),
    "a class body's asserts in every part of a try, one of them over two lines": Form(project_of(
        "class Parts:\n    try:\n        assert 1 == 1\n    except ValueError:\n        assert 2 == 2\n"
        "    else:\n        assert 3 == 3\n    finally:\n        assert (4\n                == 4)\n\n\n"
        "class Handler:\n    try:\n        pass\n    except ValueError:\n        assert 1 == 1\n"
        "    finally:\n        assert 2 == 2\n\n\ndef test_parts():\n    ran('parts')\n    assert Parts\n")),
    "a function rebuilt over globals whose builtins are a dict of its own": Form(project_of(
        "import types\n\n\ndef checked(x):\n    assert x == 1\n    return len([x])\n\n\n"
        "def test_sandboxed():\n    ran('sandboxed')\n"
        "    f = types.FunctionType(checked.__code__, {'__builtins__': {'len': len}})\n    assert f(1) == 1\n")),
    "asserts in generators, coroutines, closures and class bodies": Form(project_of(
        "import asyncio\n\n\ndef gen(n):\n    for i in range(n):\n        assert i < 2, f'i is {i}'\n"
        "        yield i\n\n\n"
        "async def coro(x):\n    await asyncio.sleep(0)\n    assert x == 1, 'x is not one'\n    return x\n\n\n"
        "def test_generator():\n    ran('generator')\n    assert list(gen(2)) == [0, 1]\n    try:\n"
        "        list(gen(3))\n    except AssertionError as e:\n        assert str(e).startswith('i is 2')\n    else:\n"
        "        assert False\n\n\ndef test_coroutine():\n    ran('coroutine')\n    assert asyncio.run(coro(1)) == 1\n"
        "    try:\n        asyncio.run(coro(2))\n    except AssertionError as e:\n"
        "        assert str(e).startswith('x is not one')\n    else:\n        assert False\n\n\n"
        "def test_nonlocal():\n    ran('nonlocal')\n    count = 0\n\n    def bump():\n        nonlocal count\n"
        "        count += 1\n        assert count == 1\n        return count\n\n    bump()\n    try:\n        bump()\n"
        "    except AssertionError:\n        pass\n    assert count == 2\n"
        "    assert (n := bump() if False else 5) == 5\n"
        "    assert n == 5\n\n\ndef test_class_in_function():\n    ran('class')\n\n    class Local:\n"
        "        x = 1\n        try:\n            assert x == 2\n        except AssertionError:\n"
        "            caught = True\n\n"
        "    assert Local.caught\n"
        "    assert sorted(k for k in vars(Local) if not k.startswith('__')) == ['caught', 'x']\n")),
    "a message of a str type that overrides equality": Form(project_of(
        "class Loud(str):\n    def __eq__(self, other):\n        raise TypeError('no equality')\n\n"
        "    __hash__ = str.__hash__\n\n\nclass Agreeable(str):\n    def __eq__(self, other):\n"
        "        return True\n\n    __hash__ = str.__hash__\n\n\n"
        "def test_messages():\n    ran('messages')\n    for kind in (Loud, Agreeable):\n        said = kind('said')\n"
        "        try:\n            assert 1 == 2, said\n        except AssertionError as e:\n"
        "            assert len(e.args) == 1 and e.args[0] is said, kind\n")),
    "operands evaluated once, in order, and the message only on failure": Form(project_of(
        "calls = []\n\n\ndef f(name, value):\n    calls.append(name)\n    return value\n\n\n"
        "class Eq:\n    def __eq__(self, other):\n        calls.append('eq')\n        return False\n\n"
        "    def __bool__(self):\n        calls.append('bool')\n        return False\n\n\n"
        "def test_order():\n    ran('order')\n    del calls[:]\n"
        "    assert f('a', 1) < f('b', 2) < f('c', 3), f('msg', 'm')\n"
        "    assert calls == ['a', 'b', 'c']\n    del calls[:]\n    try:\n"
        "        assert f('a', 2) < f('b', 1) < f('c', 3)\n"
        "    except AssertionError:\n        pass\n    assert calls == ['a', 'b']\n    del calls[:]\n    try:\n"
        "        assert Eq() == 1, f('msg', 'm')\n    except AssertionError:\n        pass\n"
        "    assert calls == ['eq', 'msg']\n    del calls[:]\n    try:\n        assert Eq(), f('msg', 'm')\n"
        "    except AssertionError:\n        pass\n    assert calls == ['bool', 'msg']\n")),
    "quorvel's names removed from the builtins by a test": Form(project_of(
        "import builtins\n\nimport quorvel as qor\n\n\n@qor.fixture\ndef checked():\n    yield 1\n"
        "    assert [1] == [1]\n\n\ndef test_removes():\n    ran('removes')\n"
        "    for name in [n for n in vars(builtins) if n.startswith('_quorvel')]:\n        del vars(builtins)[name]\n\n\n"
        "def test_asserts(checked: qor.Fixture[int]):\n    ran('asserts')\n    assert checked == 1\n    assert checked\n"
        + AFTER,
        # The last test of a module removes it before its module fixture's teardown asserts.
        test_d="import builtins\n\nimport quorvel as qor\n\n\n@qor.fixture(lifetime='module')\ndef kept():\n"
               "    yield 1\n    assert [1] == [1]\n\n\ndef test_uses(kept: qor.Fixture[int]):\n    pass\n\n\n"
               "def test_removes_last():\n    for name in [n for n in vars(builtins) if n.startswith('_quorvel')]:\n"
               "        del vars(builtins)[name]\n"), plain=False,
        truth={"test_removes": "passed", "test_asserts": "passed", "test_later_fails": "failed",
               "test_later_passes": "passed", "test_uses": "passed", "test_removes_last": "passed"}),
    "an assert's message, however empty or false": Form(project_of(
        "def test_args():\n    ran('args')\n    for msg in ('', 0, None, False, [], b''):\n        try:\n"
        "            assert 1 == 2, msg\n        except AssertionError as e:\n            assert e.args == (msg,), e.args\n"
        "        try:\n            assert msg, msg\n        except AssertionError as e:\n"
        "            assert e.args == (msg,), e.args\n    try:\n        assert 1 == 2\n    except AssertionError as e:\n"
        "        assert e.args == ()\n    try:\n        assert []\n    except AssertionError as e:\n"
        "        assert e.args == ()\n")),
    "a module that binds its own AssertionError": Form(project_of(
        "class AssertionError(Exception):\n    pass\n\n\ndef test_builtin_error():\n    ran('builtin')\n"
        "    import builtins\n    try:\n        assert 1 == 2\n    except builtins.AssertionError:\n        pass\n")),
    "a test function copied with other globals": Form(project_of(
        "import types\n\n\ndef check(x):\n    assert x\n    assert x == 1\n\n\n"
        "def test_copied():\n    ran('copied')\n"
        "    for names in ({'__builtins__': __builtins__}, {}):\n"
        "        fresh = types.FunctionType(check.__code__, names)\n"
        "        fresh(1)\n        try:\n            fresh(0)\n        except AssertionError:\n            pass\n")),
    "asserts in match, with, finally and except* bodies, and a walrus in the message": Form(project_of(
        "import contextlib\n\n\ndef test_places():\n    ran('places')\n    match [1, 2]:\n        case [a, b]:\n"
        "            assert a < b\n    with contextlib.nullcontext(3) as c:\n        assert c == 3\n    try:\n"
        "        pass\n    finally:\n        assert c\n    try:\n        raise ExceptionGroup('g', [ValueError(1)])\n"
        "    except* ValueError as group:\n        assert len(group.exceptions) == 1\n    try:\n"
        "        assert a == b, (m := f'{a} is not {b}')\n    except AssertionError as e:\n"
        "        assert str(e).startswith(m)\n    assert m == '1 is not 2'\n\n\n"
        "def gen():\n    assert False, (yield 'asked')\n\n\n"
        "def test_yield_in_message():\n    ran('yield')\n    g = gen()\n    assert next(g) == 'asked'\n    try:\n"
        "        g.send('answer')\n    except AssertionError as e:\n        assert str(e).startswith('answer')\n"
        "    else:\n        assert False\n")),
    "-O: a helper's asserts stay stripped, a test's run": Form({
        "tests/helper.py": "def check():\n    assert False, 'helper assert'\n    return 'stripped'\n",
        "tests/conftest.py": "import helper\nimport test_d\n",
        "tests/test_c.py": "import helper\n\n\ndef test_helper():\n    assert helper.check() == 'stripped'\n\n\n"
                           "def test_own():\n    assert 1 == 2\n",
        "tests/test_d.py": "import helper\n\n\ndef test_imported_first():\n    assert helper.check() == 'x'\n"},
        plain=False, truth={"test_helper": "passed", "test_own": "failed", "test_imported_first": "failed"},
        env={"PYTHONOPTIMIZE": "1"}),
    "asserts on one line with other statements, continued, and in every compound header": Form(project_of(
        "\n"
        "\n"
        "def fails(fn):\n"
        "    try:\n"
        "        fn()\n"
        "    except AssertionError as e:\n"
        "        return str(e)\n"
        "    return None\n"
        "\n"
        "\n"
        "def test_shapes():\n"
        "    ran('shapes')\n"
        "    x, y = 1, 2\n"
        "    if x: assert x == 1; z = 3  # a comment with \"quotes\", == and ; del\n"
        "    assert z == 3\n"
        "    for i in range(2): assert i < 2, \"i\"  # ; assert False\n"
        "    while False: assert False\n"
        "    assert x \\\n"
        "        == 1, \\\n"
        "        \"continued\"\n"
        "    assert (x\n"
        "            == 1), (\"a message \"\n"
        "                    \"over lines\")\n"
        "    assert x == 1 ; assert y == 2\n"
        "    assert \"==\" in \"a == b\", 'quote \" and \\' in message'\n"
        "    assert x != y  # trailing\n"
        "    assert not (x == y)\n"
        "    assert [x, y] == [1, 2] and {x: y} == {1: 2}\n"
        "    assert (lambda v: v)(x) == 1\n"
        "    assert f\"{x!r:>3}\" == \"  1\"\n"
        "    assert x < y > 0 <= x\n"
        "    assert fails(lambda: exec(\"assert 0\")) == \"\"\n"
        "\n"
        "\n"
        "def test_one_line_failure():\n"
        "    ran('one line')\n"
        "    def inner(v):\n"
        "        if v: assert v == 2, \"v is \" + str(v); return v\n"
        "    assert fails(lambda: inner(1)).startswith(\"v is 1\")\n"
        "    assert inner(2) == 2\n")),
    "failed asserts over values that resist being shown": Form(project_of(
        "import sys\n"
        "\n"
        "\n"
        "class BadRepr:\n"
        "    def __repr__(self):\n"
        "        raise RuntimeError(\"repr fails\")\n"
        "\n"
        "\n"
        "class Lies:\n"
        "    __class__ = property(lambda self: 1 / 0)\n"
        "\n"
        "    def __len__(self):\n"
        "        return 2 ** 62\n"
        "\n"
        "    def __iter__(self):\n"
        "        raise RuntimeError(\"iter fails\")\n"
        "\n"
        "    def __eq__(self, other):\n"
        "        return False\n"
        "\n"
        "\n"
        "class BrokenDict(dict):\n"
        "    def __iter__(self):\n"
        "        raise RuntimeError(\"dict iter fails\")\n"
        "\n"
        "    def keys(self):\n"
        "        raise RuntimeError(\"keys fails\")\n"
        "\n"
        "\n"
        "class Deep:\n"
        "    def __repr__(self):\n"
        "        return repr(self)\n"
        "\n"
        "\n"
        "def test_huge_int():\n"
        "    assert 10 ** 5000 == 1\n"
        "\n"
        "\n"
        "def test_huge_int_low_limit():\n"
        "    sys.set_int_max_str_digits(640)\n"
        "    assert 10 ** 700 == [10 ** 700]\n"
        "\n"
        "\n"
        "def test_bad_repr():\n"
        "    assert BadRepr() == 1\n"
        "\n"
        "\n"
        "def test_lies():\n"
        "    assert Lies() == [1, 2]\n"
        "\n"
        "\n"
        "def test_broken_dict():\n"
        "    assert BrokenDict(a=1) == {\"a\": 2}\n"
        "\n"
        "\n"
        "def test_deep_repr():\n"
        "    assert Deep() == 1\n"
        "\n"
        "\n"
        "def test_huge_text():\n"
        "    assert \"x\" * 10 ** 7 == \"x\" * (10 ** 7 - 1) + \"y\"\n"
        "\n"
        "\n"
        "def test_bytes_and_str():\n"
        "    assert b\"\\xff\" * 3 == \"\\udcff\"\n"
        "\n"
        "\n"
        "def test_self_recursive():\n"
        "    a = []\n"
        "    a.append(a)\n"
        "    b = []\n"
        "    b.append(b)\n"
        "    assert a != b or a == [[1]]\n")),
    # ---- hostile round: what a test leaves on its process ----
    "the standard input descriptor closed": Form(project_of(
        "import os\n\n\ndef test_closes():\n    ran('closes')\n    os.close(0)\n" + AFTER)),
    "the standard output and error descriptors closed": Form(project_of(
        "import os\n\n\ndef test_closes():\n    ran('closes')\n    os.close(1)\n    os.close(2)\n" + AFTER)),
    "builtins.open, print and json left mocked": Form(project_of(
        "import builtins\nimport json\n\n\ndef test_leaves():\n    ran('leaves')\n"
        "    builtins.print = lambda *a, **k: None\n    json.dumps = lambda *a, **k: 'x'\n"
        "    json.loads = lambda *a, **k: 1\n"
        "    import io\n    real = io.open\n    builtins.open = lambda *a, **k: (_ for _ in ()).throw(OSError('no'))\n"
        "    io.open = builtins.open\n" + AFTER.replace("ran(", "__import__('ranlog').ran(")) ),
    "os.replace, os.rename and os.fsync left mocked": Form(project_of(
        "import os\n\n\ndef test_leaves():\n    ran('leaves')\n    os.replace = os.rename = lambda *a, **k: None\n"
        "    os.fsync = lambda fd: 1 / 0\n    os.unlink = os.remove = lambda *a, **k: None\n" + AFTER)),
    "threading.Thread.start and subprocess.Popen left mocked": Form(project_of(
        "import subprocess\nimport threading\n\n\ndef test_leaves():\n    ran('leaves')\n"
        "    threading.Thread.start = lambda self: None\n    subprocess.Popen = None\n" + AFTER)),
    "traceback formatting left mocked": Form(project_of(
        "import traceback\n\n\ndef test_leaves():\n    ran('leaves')\n"
        "    traceback.format_exception = lambda *a, **k: 1 / 0\n"
        "    traceback.extract_tb = lambda *a, **k: 1 / 0\n    traceback.TracebackException = None\n" + AFTER)),
    "an import hook that refuses every later import": Form(project_of(
        "import sys\n\n\nclass Refuse:\n    def find_spec(self, name, path=None, target=None):\n"
        "        raise ImportError('refused: ' + name)\n\n\ndef test_hooks():\n    ran('hooks')\n"
        "    sys.meta_path.insert(0, Refuse())\n    sys.path_hooks.clear()\n"
        "    sys.path_importer_cache.clear()\n" + AFTER)),
    "builtins.__import__ left replaced": Form(project_of(
        "import builtins\n\n\ndef test_leaves():\n    ran('leaves')\n    real = builtins.__import__\n"
        "    def refuse(name, *args, **kwargs):\n        if name.startswith(('os', 'ranlog')):\n"
        "            return real(name, *args, **kwargs)\n        raise ImportError(name)\n\n"
        "    builtins.__import__ = refuse\n" + AFTER)),
    "SIGCHLD ignored and a child forked": Form(project_of(
        "import os\nimport signal\nimport subprocess\nimport sys\n\n\ndef test_ignores():\n    ran('ignores')\n"
        "    signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
        "    subprocess.run([sys.executable, '-c', 'pass'])\n" + AFTER)),
    "a pending alarm with its handler ignored": Form(project_of(
        "import signal\nimport time\n\n\ndef test_alarm():\n    ran('alarm')\n"
        "    signal.signal(signal.SIGALRM, signal.SIG_IGN)\n"
        "    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)\n" + AFTER + "\n\ndef test_sleeps():\n"
        "    ran('sleeps')\n    time.sleep(0.3)\n")),
    "multiprocessing.Process children with every start method": Form(project_of(
        "import multiprocessing\nimport sys\n\n\ndef child(code):\n    if code == 'assert':\n        assert 1 == 2\n"
        "    sys.exit(code)\n\n\ndef test_children():\n    ran('children')\n"
        "    for method in ('fork', 'spawn', 'forkserver'):\n"
        "        context = multiprocessing.get_context(method)\n"
        "        for code, want in ((0, 0), (3, 3), ('assert', 1)):\n"
        "            p = context.Process(target=child, args=(code,))\n            p.start()\n            p.join()\n"
        "            assert (method, p.exitcode) == (method, want)\n" + AFTER)),
    "every descriptor past the standard three pointed at /dev/null": Form(project_of(
        "import os\n\n\ndef test_points():\n    ran('points')\n    null = os.open(os.devnull, os.O_RDWR)\n"
        "    for fd in range(3, 1024):\n        if fd != null:\n            try:\n                os.fstat(fd)\n"
        "            except OSError:\n                continue\n            os.dup2(null, fd)\n" + AFTER),
        worker_errors={"test_points": "closes descriptors it did not open"}),
    "signals blocked, a new session and the process group left": Form(project_of(
        "import os\nimport signal\n\n\ndef test_blocks():\n    ran('blocks')\n"
        "    blocked = {signal.SIGTERM, signal.SIGINT, signal.SIGCHLD, signal.SIGPIPE}\n"
        "    signal.pthread_sigmask(signal.SIG_BLOCK, blocked)\n"
        "    try:\n        os.setsid()\n    except OSError:\n        pass\n" + AFTER)),
    "exit handlers that end the process with code 0": Form(project_of(
        "import atexit\nimport os\nimport sys\n\n\ndef test_registers():\n    ran('registers')\n"
        "    atexit.register(os._exit, 0)\n    atexit.register(sys.exit, 0)\n"
        "    atexit.register(ran, 'at exit')\n" + AFTER)),
    "a thread left blocked for ever": Form(project_of(
        "import threading\n\n\ndef test_leaves_thread():\n    ran('leaves')\n"
        "    threading.Thread(target=threading.Event().wait, name='blocked').start()\n" + AFTER),
        plain=False,
        truth={"test_leaves_thread": "passed", "test_later_fails": "failed", "test_later_passes": "passed"}),
    "test modules that import each other": Form(project_of(
        "import test_d\n\nSTATE = ['c']\n\n\ndef test_c():\n    ran('c')\n    assert test_d.STATE == ['d']\n",
        test_d="from ranlog import ran\nimport test_c\n\nSTATE = ['d']\n\n\n"
               "def test_d():\n    ran('d')\n    assert test_c.STATE == ['c']\n")),
    "a test module imported by its package name": Form({
        "tests/__init__.py": "", "tests/ranlog.py": RAN,
        "tests/test_c.py": "from tests import test_d\nfrom tests.ranlog import ran\n\n"
                           "test_d.STATE.append('c')\n\n\ndef test_c():\n    ran('c')\n",
        "tests/test_d.py": "import sys\n\nfrom tests.ranlog import ran\n\nSTATE = []\n\n\n"
                           "def test_d():\n    ran('d')\n    assert STATE == ['c']\n"
                           "    assert sys.modules[__name__] is sys.modules['tests.test_d']\n"},
        plain=False, truth={"test_c": "passed", "test_d": "passed"}),
    "forked children that exit with a code of their own": Form(project_of(
        "import os\nimport sys\n\n\ndef child_status(body):\n    pid = os.fork()\n    if pid == 0:\n        body()\n"
        "        return 'returned'\n    _, status = os.waitpid(pid, 0)\n"
        "    return os.waitstatus_to_exitcode(status)\n\n\n"
        "def test_exit_codes():\n    ran('codes')\n    got = child_status(lambda: sys.exit(5))\n"
        "    if got == 'returned':\n"
        "        raise SystemExit(5)\n    assert got == 5\n\n\ndef test_exit_none():\n    ran('none')\n"
        "    got = child_status(lambda: sys.exit())\n    if got == 'returned':\n        raise SystemExit()\n"
        "    assert got == 0\n" + AFTER),
        plain=False, truth={"test_exit_codes": "passed", "test_exit_none": "passed",
                            "test_later_fails": "failed", "test_later_passes": "passed"}),
    # The child of a fork in a fixture's set-up ends once the set-up is done in it: nothing else of
    # the test runs twice.
    "a fork in a fixture whose child goes on": Form({**project_of(
        "import os\n\nimport quorvel as qor\n\n\ndef test_uses(forked: qor.Fixture[int]):\n"
        "    ran(f'uses in {\"child\" if forked == 0 else \"parent\"}')\n    assert forked != 0\n" + AFTER,
        conftest="import os\n\nimport quorvel as qor\nfrom ranlog import ran\n\n\n@qor.fixture\ndef forked():\n"
                 "    pid = os.fork()\n    yield pid\n    ran('teardown in ' + ('child' if pid == 0 else 'parent'))\n"
                 "    if pid:\n        os.waitpid(pid, 0)\n")},
        plain=False, truth_ran=["uses in parent", "teardown in parent", "later fails", "later passes"]),
    "every finder and path hook removed": Form(project_of(
        "import sys\n\n\ndef test_clears():\n    ran('clears')\n    sys.meta_path.clear()\n    sys.path_hooks.clear()\n"
        "    sys.path_importer_cache.clear()\n    sys.modules.pop('json', None)\n" + AFTER,
        **{f"test_{n}": LATER.format(n=n) for n in "defgh"})),
    "the standard streams left None, and a later test that prints": Form(project_of(
        "import sys\n\n\ndef test_leaves():\n    ran('leaves')\n    sys.stdout = sys.stderr = sys.stdin = None\n"
        "    sys.__stdout__ = sys.__stderr__ = None\n\n\ndef test_prints():\n    ran('prints')\n    print('out')\n"
        "    print('err', file=sys.stderr)\n" + AFTER)),
    "a test that raises KeyboardInterrupt's sibling GeneratorExit and a bare BaseException": Form(project_of(
        "def test_generator_exit():\n    ran('generator exit')\n    raise GeneratorExit\n\n\n"
        "def test_base():\n    ran('base')\n    raise BaseException('base')\n" + AFTER)),
    "a fork at import of a test module": Form(project_of(
        "import os\n\npid = os.fork()\nif pid == 0:\n    os._exit(0)\nos.waitpid(pid, 0)\n\n\n"
        "def test_after_fork():\n    ran('after fork')\n" + AFTER)),
    "a fork in a fixture whose child exits": Form({**project_of(
        "import quorvel as qor\n\n\ndef test_uses(forked: qor.Fixture[int]):\n    ran('uses')\n"
        "    assert forked == 0\n" + AFTER,
        conftest="import os\n\nimport quorvel as qor\nfrom ranlog import ran\n\n\n@qor.fixture\ndef forked():\n"
            "    pid = os.fork()\n"
                 "    if pid == 0:\n        ran('fixture child')\n        os._exit(3)\n"
                 "    _, status = os.waitpid(pid, 0)\n"
                 "    yield os.waitstatus_to_exitcode(status) - 3\n    ran('teardown')\n")},
        plain=False, truth={"test_uses": "passed", "test_later_fails": "failed", "test_later_passes": "passed"}),
    # A child forked by a fixture's own code ends once that code is done in it, with the status a
    # plain Python child would have: it sets up no later fixture and runs no test.
    "forks in the set-up and teardown of fixtures of every lifetime": Form({**project_of(
        "import quorvel as qor\n\n\ndef test_uses(by_process: qor.Fixture[int], by_task: qor.Fixture[int],\n"
        "              by_package: qor.Fixture[int], by_module: qor.Fixture[int], by_test: qor.Fixture[int],\n"
        "              set_up_last: qor.Fixture[int]):\n    ran('uses')\n" + AFTER,
        conftest="import os\n\nimport quorvel as qor\nfrom ranlog import ran\n\n\ndef forks(lifetime):\n"
                 "    pid = os.fork()\n    if pid:\n        ended(pid, f'{lifetime} set-up')\n    yield pid\n"
                 "    pid = os.fork()\n    if pid == 0:\n"
                 "        raise ValueError(f'the child of the {lifetime} teardown fails')\n"
                 "    ended(pid, f'{lifetime} teardown')\n\n\n"
                 "def ended(pid, where):\n    _, status = os.waitpid(pid, 0)\n"
                 "    ran(f'{where}: the child ended with {os.waitstatus_to_exitcode(status)}')\n\n\n"
                 + "".join(f"@qor.fixture(lifetime='{lifetime}')\ndef by_{lifetime}():\n"
                           f"    yield from forks('{lifetime}')\n\n\n"
                           for lifetime in ("test", "module", "package", "task", "process"))
                 + "@qor.fixture\ndef set_up_last():\n    ran('set up last')\n    return 1\n",
        **{f"test_{n}": LATER.format(n=n) for n in "de"})},
        plain=False, truth={"test_uses": "passed", "test_later_fails": "failed", "test_later_passes": "passed",
                            "test_d": "passed", "test_e": "failed"},
        truth_ran=["uses", "set up last", "later fails", "later passes", "d", "e",
                   *(f"{lifetime} {part}: the child ended with {code}"
                     for lifetime in ("test", "module", "package", "task", "process")
                     for part, code in (("set-up", 0), ("teardown", 1)))]),
    # The child of a fork in a module's body ends once the import is done in it, with the status
    # its body gives.
    "forks at the import of test modules and of a conftest": Form({
        "tests/ranlog.py": RAN,
        "tests/conftest.py": "import os\nimport sys\n\npid = os.fork()\nif pid == 0:\n    raise SystemExit(4)\n"
                             "sys.conftest_child = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n",
        **{f"tests/test_{n}.py": "import os\nimport sys\n\nfrom ranlog import ran\n\npid = os.fork()\n"
                                 f"if pid == 0 and {fails}:\n    raise ValueError('the child fails')\n"
                                 "if pid:\n    CHILD = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n\n\n"
                                 f"def test_{n}():\n    ran('{n}')\n    assert (sys.conftest_child, CHILD) == (4, {code})\n"
                                 + AFTER.replace("test_later", f"test_{n}_later").replace("'later", f"'{n} later")
           for n, fails, code in (("c", False, 0), ("d", True, 1))}},
        plain=False, truth={"test_c": "passed", "test_d": "passed", "test_c_later_fails": "failed",
                            "test_c_later_passes": "passed", "test_d_later_fails": "failed",
                            "test_d_later_passes": "passed"},
        truth_ran=["c", "c later fails", "c later passes", "d", "d later fails", "d later passes"]),
    # ---- hostile round: forks the run's own code makes room for, and warnings shown twice ----
    # The report of a failed assert shows its operands after the test: a process an operand's
    # repr forks then ends there, and reports or runs nothing of the run's.
    "an assert operand whose repr forks as the failure is told": Form(project_of(
        "import os\n\n\nclass Forks:\n    def __repr__(self):\n        if os.fork() == 0:\n"
        "            ran('repr in the child')\n            return 'child'\n        os.wait()\n"
        "        return 'Forks'\n\n\ndef test_fails():\n    ran('fails')\n    assert Forks() == 1\n" + AFTER,
        **{f"test_{n}": LATER.format(n=n) for n in "de"}),
        plain=False, truth={"test_fails": "failed", "test_later_fails": "failed", "test_later_passes": "passed",
                            "test_d": "passed", "test_e": "failed"},
        truth_ran=["fails", "repr in the child", "later fails", "later passes", "d", "e"]),
    # Ctrl+C ends a plain Python process by SIGINT, which is what its parent waits for.
    "a forked child that raises KeyboardInterrupt": Form(project_of(
        "import os\nimport signal\n\n\ndef test_child_interrupted():\n    ran('parent')\n    pid = os.fork()\n"
        "    if pid == 0:\n        ran('child')\n        raise KeyboardInterrupt\n    _, status = os.waitpid(pid, 0)\n"
        "    assert os.waitstatus_to_exitcode(status) == -signal.SIGINT\n" + AFTER),
        plain=False, truth={"test_child_interrupted": "passed", "test_later_fails": "failed",
                            "test_later_passes": "passed"},
        truth_ran=["parent", "child", "later fails", "later passes"]),
    "a fork through the C library, which runs none of the interpreter's fork hooks": Form(project_of(
        "import ctypes\nimport os\n\n\ndef test_forks():\n    ran('parent')\n    pid = ctypes.CDLL(None).fork()\n"
        "    if pid == 0:\n        ran('child')\n        return\n    _, status = os.waitpid(pid, 0)\n"
        "    assert os.waitstatus_to_exitcode(status) == 0\n" + AFTER)),
    "the builtins emptied for a while by a test that asserts meanwhile": Form(project_of(
        "import builtins\nfrom unittest import mock\n\n\ndef test_sandboxed():\n    ran('sandboxed')\n"
        "    with mock.patch.dict(vars(builtins), {'len': len}, clear=True):\n        x = 1\n        assert x == 1\n"
        "        assert len([x]) == 1, 'one'\n" + AFTER)),
    # A plugin is imported as a conftest is, in the run's process and in each worker: the child
    # of a fork in its body ends there too, and runs no test.
    "a plugin that forks as it is imported": Form({
        "pyproject.toml": f"[tool.quorvel]\n{TABLE}plugins = ['forkplug']\n",
        "forkplug.py": "import os\n\npid = os.fork()\nif pid:\n    CHILD = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n",
        **project_of("import forkplug\n\n\ndef test_c():\n    ran('c')\n    assert forkplug.CHILD == 0\n" + AFTER)},
        plain=False, env={"PYTHONPATH": "."},
        truth={"test_c": "passed", "test_later_fails": "failed", "test_later_passes": "passed"},
        truth_ran=["c", "later fails", "later passes"]),
    # Code that formats a failure it caught (a log line, a retry's report, a child's traceback)
    # reads the error's type as plain Python's.
    "a caught failed assert's type by its name, repr and traceback text": Form(project_of(
        "import traceback\n\n\ndef caught(check):\n    try:\n        check()\n    except AssertionError as e:\n"
        "        return e\n\n\ndef compared():\n    assert 1 == 2, 'said'\n\n\ndef plain_value():\n    assert 0\n\n\n"
        "def test_named():\n    ran('named')\n    for check, text in ((compared, 'AssertionError: said'),\n"
        "                        (plain_value, 'AssertionError')):\n        e = caught(check)\n"
        "        t = type(e)\n        assert (t.__name__, t.__qualname__, t.__module__) == ('AssertionError',) * 2 + ('builtins',)\n"
        "        assert repr(e) == repr(AssertionError(*e.args))\n"
        "        assert traceback.format_exception_only(t, e) == [text + '\\n']\n" + AFTER)),
    "a caught failed assert's type compared with the built-in one": Form(project_of(
        "def test_is_the_builtin_type():\n    ran('builtin')\n    try:\n        assert 1 == 2\n"
        "    except AssertionError as e:\n        assert type(e) is AssertionError\n" + AFTER)),
    # The rewrite marks the constant its asserts reach their check through with a text of its
    # own; a module that holds that text as a string of its own keeps the string.
    "a test module that holds the rewritten asserts' marker as a string of its own": Form(project_of(
        "MARK = '\\x00quorvel-assert-check'\n\n\ndef test_holds():\n    ran('holds')\n"
        "    assert MARK == '\\x00' + 'quorvel-assert-check'\n    assert len(MARK) == 21\n\n\n"
        "def test_doc():\n    '\\x00quorvel-assert-check'\n    ran('doc')\n    assert test_doc.__doc__[1:] == MARK[1:]\n"
        + AFTER,
        test_d="def test_tree():\n    mark = '\\x00quorvel-assert-check'\n    assert (mark ==\n"
               "            '\\x00' + 'quorvel-assert-check')\n")),
    # The run's own process imports the conftests and the test modules as it starts and collects,
    # and shows what they warn of; a worker that imports them again must not show it again, to
    # the project's own display of warnings either.
    "warnings of imports shown through the project's own display": Form({
        "tests/ranlog.py": RAN,
        "tests/conftest.py": "import logging\nimport warnings\n\nfrom ranlog import ran\n\n\n"
                             "class Logged(logging.Handler):\n    def emit(self, record):\n"
                             "        ran('logged: ' + record.getMessage().split('UserWarning: ')[1].splitlines()[0])\n\n\n"
                             "logging.captureWarnings(True)\nlogging.getLogger('py.warnings').addHandler(Logged())\n"
                             "warnings.warn('the conftest warns')\n",
        **{f"tests/test_{n}.py": f"import warnings\n\nfrom ranlog import ran\n\nwarnings.warn('{n} warns')\n\n\n"
                                 f"def test_{n}():\n    ran('{n}')\n\n\ndef test_{n}_again():\n    ran('{n} again')\n"
           for n in "cd"}},
        plain=False, truth_ran=["logged: the conftest warns", "logged: c warns", "logged: d warns",
                                "c", "c again", "d", "d again"]),
    "a test module that records the warnings of its own import": Form(project_of(
        "import warnings\n\nwith warnings.catch_warnings(record=True) as CAUGHT:\n    warnings.simplefilter('always')\n"
        "    warnings.warn('recorded')\n\n\ndef test_recorded():\n    ran('recorded')\n"
        "    assert [str(w.message) for w in CAUGHT] == ['recorded']\n" + AFTER)),
    "os.system and os.fork pickled, handed to a pool and to a spawned child": Form(project_of(
        "import concurrent.futures\nimport multiprocessing\nimport os\nimport pickle\n\n\n"
        "def test_pickled():\n    ran('pickled')\n    assert pickle.loads(pickle.dumps(os.fork)) is os.fork\n\n\n"
        "def test_pool():\n    ran('pool')\n    with concurrent.futures.ProcessPoolExecutor(1) as pool:\n"
        "        assert pool.submit(os.system, 'true').result() == 0\n\n\n"
        "def test_spawned():\n    ran('spawned')\n"
        "    child = multiprocessing.get_context('spawn').Process(target=os.system, args=('true',))\n"
        "    child.start()\n    child.join()\n    assert child.exitcode == 0\n" + AFTER)),
    "os.environ made a plain dict by a test module imported before another": Form(project_of(
        "import os\n\nos.environ = dict(os.environ, MADE='1')\n\n\ndef test_made():\n    ran('made')\n",
        test_d="from ranlog import ran\n\n\ndef test_d():\n    ran('d')\n")),
}

# The forms known to give another answer on a road, as {form: (why, [road, ...])}: each such row
# is a strict expected failure, so that the fix of one shows.
FAULTS: dict[str, tuple[str, list[str]]] = {}


# ---- running the roads ----

CALLER_ENV: dict[str, str] = {}

# Imports every test file, as a run collects them, then calls each file's test functions one after
# another, as plain Python would, and appends each verdict to the results file; a process a test
# forked ends once the test is done in it.
PLAIN = """
import inspect, json, os, sys, traceback
# Taken before any test runs: a test may leave open, json, the tracebacks or the descriptors of
# the standard streams broken.
_open, _dumps, _print_exc, _getpid, _exit = open, json.dumps, traceback.print_exc, os.getpid, os._exit
results, paths = sys.argv[1], sys.argv[2:]
main = _getpid()
modules = []
for path in paths:
    sys.path.insert(0, os.path.dirname(path))
    name = os.path.basename(path)[:-3]
    modules.append((path, name, __import__(name)))
for path, name, module in modules:
    for fn_name, fn in list(vars(module).items()):
        if not (fn_name.startswith('test') and inspect.isfunction(fn)) or fn.__module__ != name:
            continue
        try:
            fn()
            outcome = 'passed'
        except BaseException:
            try:
                _print_exc()
            except BaseException:
                pass
            outcome = 'failed'
        if _getpid() != main:
            _exit(1 if outcome == 'failed' else 0)
        with _open(results, 'a') as f:
            f.write(_dumps([path, fn_name, outcome]) + '\\n')
"""


class Project:
    def __init__(self, root: Path, form: Form):
        self.root, self.form = root, form
        write_project(root, form.files, TABLE)

    def env(self, ran: Path, optimize=True) -> dict:
        env = {k: v for k, v in CALLER_ENV.items()
               if k not in ("QUORVEL_LOG", "PYTHONDONTWRITEBYTECODE", "PYTHONUNBUFFERED", "PYTEST_CURRENT_TEST")}
        extra = self.form.env if optimize else {k: v for k, v in self.form.env.items() if k != "PYTHONOPTIMIZE"}
        return {**env, **extra, "RAN": str(ran)}

    def call(self, args, ran: Path, optimize=True) -> tuple[int | str, str]:
        # A session of its own: whatever a run signals stays inside it, and a run that hangs is
        # ended with everything it started.
        proc = subprocess.Popen(args, cwd=self.root, env=self.env(ran, optimize), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            return f"no end within {TIMEOUT}s", out
        return proc.returncode, out

    def ran(self, ran: Path) -> list:
        return sorted(Counter(ran.read_text().splitlines()).items()) if ran.exists() else []

    def quorvel(self, key: str, *args) -> dict:
        report, ran = self.root / f"{key}.json", self.root / f"{key}.ran"
        code, out = self.call([sys.executable, "-m", "quorvel", "run", "--json", str(report), *args], ran)
        verdicts = []
        if report.exists():
            tests = json.loads(report.read_text())["results"]["tests"]
            verdicts = sorted((t["name"].removeprefix(f"{self.root}/"), t["status"]) for t in tests)
        return {"verdicts": verdicts, "exit": code, "ran": self.ran(ran),
                "left thread reported": "still running" in out, "output": out[-1500:]}

    def plain(self) -> dict:
        results, ran = self.root / "plain.results", self.root / "plain.ran"
        paths = [str(p) for p in sorted(self.root.glob("tests/test_*.py"))]
        code, out = self.call([sys.executable, "-c", PLAIN, str(results), *paths], ran, optimize=False)
        verdicts = []
        if results.exists():
            for line in results.read_text().splitlines():
                path, fn_name, outcome = json.loads(line)
                verdicts.append((f"{Path(path).relative_to(self.root)}::{fn_name}", outcome))
        if code != 0 and not verdicts:
            verdicts.append(("(plain Python)", f"exit {code}"))
        failed = any(v != "passed" for _, v in verdicts)
        return {"verdicts": sorted(verdicts), "exit": 1 if failed else 0, "ran": self.ran(ran),
                "left thread reported": False, "output": out[-1500:]}


ROADS = {"serial": ("--serial",), "-n 2": ("-n", "2")}
COMPARED = ("verdicts", "exit", "ran")


def drive(root: Path, form: Form) -> dict:
    """{road: what the road gave} for one form, plain Python's run among them when it applies."""
    project = Project(root, form)
    found = {road: project.quorvel(road.replace(" ", ""), *args) for road, args in ROADS.items()}
    if form.plain:
        found["plain"] = project.plain()
    return found


def reference(form: Form, found: dict) -> tuple[str, dict]:
    """The road the others answer to: plain Python's run, else the serial run."""
    return ("plain Python", found["plain"]) if form.plain else ("the serial run", found["serial"])


def rows():
    for name in CORPUS:
        why, roads = FAULTS.get(name, ("", []))
        for road in ROADS:
            marks = [pytest.mark.xfail(strict=True, reason=f"{road}: {why}")] if road in roads else []
            yield pytest.param(name, road, id=f"{name}|{road}".replace(" ", "_"), marks=marks)


@pytest.fixture(scope="module")
def roads(request, tmp_path_factory):
    """Each selected form's roads, driven side by side."""
    wanted = sorted({item.callspec.params["name"] for item in request.session.items
                     if item.module is request.module and hasattr(item, "callspec")})
    base = tmp_path_factory.mktemp("state")
    CALLER_ENV.update(os.environ)
    with ThreadPoolExecutor(max_workers=max(2, (os.cpu_count() or 4) // 2)) as pool:
        yield {name: pool.submit(drive, base / f"p{i}", CORPUS[name]) for i, name in enumerate(wanted)}


def summary(run: dict) -> dict:
    return {key: run[key] for key in COMPARED}


@pytest.mark.parametrize("name, road", list(rows()))
def test_a_road_gives_what_plain_python_gives(roads, name, road):
    form = CORPUS[name]
    found = roads[name].result()
    other, wanted = reference(form, found)
    got = found[road]
    if form.truth is not None and road == "serial":
        verdicts = {node_id.rpartition("::")[2]: status for node_id, status in got["verdicts"]}
        assert verdicts == form.truth, f"`{road}` gives {verdicts}, the form must give {form.truth}\n{got['output']}"
    if form.truth_ran is not None and road == "serial":
        must = sorted(Counter(form.truth_ran).items())
        assert got["ran"] == must, f"`{road}` ran {got['ran']}, the form must run {must}\n{got['output']}"
    if road != "serial":
        # Plain Python says nothing of a thread left running; the run says it once, one way.
        key = "left thread reported"
        assert got[key] == found["serial"][key], f"`{road}`: {key}: {got[key]}, serially: {found['serial'][key]}"
    if got is wanted:
        return
    if road != "serial" and form.worker_errors:
        for i, (node_id, status) in enumerate(got["verdicts"]):
            cause = form.worker_errors.get(node_id.rpartition("::")[2])
            if cause is not None and status != "passed":
                said = " ".join(got["output"].split())
                assert cause in said, f"`{road}`: the error of {node_id} names no cause\n{got['output']}"
                got = {**got, "verdicts": [*got["verdicts"][:i], (node_id, "passed"), *got["verdicts"][i + 1:]]}
    assert summary(got) == summary(wanted), (
        f"`{road}` differs from {other}\n  `{road}`: {summary(got)}\n  {other}: {summary(wanted)}\n"
        f"--- `{road}` output:\n{got['output']}\n--- {other} output:\n{wanted['output']}")
