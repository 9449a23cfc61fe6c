"""Assertion rewriting as the Python half sees it: the tree it gets back and what it raises."""

import ast
import copy
import json
import pickle
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from quorvel import _quorvel
from quorvel._bridge import _assertion
from run_support import SERIAL_AND_WORKERS, quiet_env, quorvel, write_project


NO_RHS = object()
CHECK = _quorvel.assert_check(NO_RHS)
# The constant a rewritten assert calls its check on, as the tree prints it.
MARKER = repr("\0quorvel-assert-check")


def rewrite(source, filename="t.py"):
    return _quorvel.rewrite_asserts(textwrap.dedent(source), filename)


def run_rewritten(source, **names):
    """Compiles the rewritten tree, binds the check and runs it; returns None, or the failed
    check's operands, operator and message (when it has one). A plain assert's error propagates."""
    tree, _ = rewrite(source)
    code = CHECK.bind(compile(tree, "t.py", "exec"))
    try:
        exec(code, dict(names))
    except AssertionError as raised:
        found = CHECK.operands(raised)
        if found is None:
            raise
        # The built-in type itself, as plain Python raises: code that compares the type holds.
        assert type(raised) is AssertionError
        left, right, op, has_msg = found
        assert len(raised.args) == (1 if has_msg else 0)
        return (left, right, op, *raised.args)
    return None


def test_bare_lines_and_rewritten_forms():
    tree, lines = _quorvel.rewrite_asserts(
        "def test_a():\n    assert a == b\n    assert c\n    assert a < b < c\n    assert x, 'm'\n", "t.py"
    )
    assert lines == {"test_a": [2, 3, 4]}
    body = tree.body[0].body
    assert [type(s).__name__ for s in body] == ["Expr", "Expr", "Assert", "Expr"]
    assert ast.unparse(tree) == textwrap.dedent(
        """\
        def test_a():
            None is not MARKER.check(a, b, '==') <= None
            None is not MARKER.check(c) <= None
            assert a < b < c
            None is not MARKER.check(x) < 'm'"""
    ).replace("MARKER", MARKER)
    # Every made node sits on its assert's line.
    assert all(n.lineno == 2 for n in ast.walk(body[0]) if hasattr(n, "lineno"))


@pytest.mark.parametrize(
    "source, names, expected",
    [
        ("assert a == b\n", {"a": 1, "b": 2}, (1, 2, "==")),
        ("assert a == b, ''\n", {"a": 1, "b": 2}, (1, 2, "==", "")),
        ("x = 0\nassert (a\n        != b), f'{a}'\n", {"a": 1, "b": 1}, (1, 1, "!=", "1")),
        ("assert a is not None, 'set it'\n", {"a": None}, (None, None, "is not", "set it")),
        ("assert 3 in xs\n", {"xs": [1]}, (3, [1], "in")),
        ("assert 1 not in xs\n", {"xs": [1]}, (1, [1], "not in")),
        ("assert not x\n", {"x": 5}, (False, NO_RHS, "")),
        ("assert x, None\n", {"x": 0}, (0, NO_RHS, "", None)),
        ("assert (x, 'm')[0]\n", {"x": 0}, (0, NO_RHS, "")),
        ("assert a == b\n", {"a": 1, "b": 1}, None),
    ],
)
def test_failing_checks_raise_with_operands_operator_and_message(source, names, expected):
    assert run_rewritten(source, **names) == expected


def test_chains_and_boolean_operators_stay_plain_asserts():
    for source in ("def f():\n    assert a < b < c\n", "def f():\n    assert a and b\n"):
        tree, lines = _quorvel.rewrite_asserts(source, "t.py")
        assert type(tree.body[0].body[0]).__name__ == "Assert"
        assert lines == {"f": [2]}
    with pytest.raises(AssertionError):
        run_rewritten("assert a and b\n", a=1, b=0)


def test_operands_once_left_first_and_message_only_on_failure():
    calls = []

    def note(tag, value):
        calls.append(tag)
        return value

    assert run_rewritten("assert note('l', 1) == note('r', 1), note('m', 'x')\n", note=note) is None
    assert calls == ["l", "r"]
    calls.clear()
    assert run_rewritten("assert note('l', 1) == note('r', 2), note('m', 'x')\n", note=note) == (1, 2, "==", "x")
    assert calls == ["l", "r", "m"]


def test_asserts_in_every_statement_list_compile_and_run():
    source = """\
        assert top
        class C:
            assert klass
            def m(self):
                assert meth
        def outer():
            def inner():
                class Local:
                    assert local
                assert nested
            if a:
                pass
            elif b:
                assert in_elif
            else:
                assert in_else
            for _ in []:
                pass
            else:
                assert loop_else
            try:
                assert in_try
            except ValueError:
                assert in_handler
            else:
                assert try_else
            finally:
                assert in_finally
            match 1:
                case 1:
                    assert in_case
            with ctx:
                assert in_with
            while False:
                pass
            else:
                assert x; assert y
        assert tail
        """
    tree, lines = rewrite(source)
    assert not any(isinstance(n, ast.Assert) for n in ast.walk(tree))
    # Every node comes back with its whole span: a location pass has nothing left to fill.
    positioned = ast.dump(tree, include_attributes=True)
    assert ast.dump(ast.fix_missing_locations(tree), include_attributes=True) == positioned
    assert sorted(lines) == ["m", "outer"]
    assert lines["m"] == [5]
    assert lines["outer"] == [9, 10, 14, 16, 20, 22, 24, 26, 28, 31, 33, 37, 37]
    # Module-level and class-level checks compile and run, and leave no name bound once they passed.
    scope = {"top": 1, "klass": 2, "tail": 4}
    exec(CHECK.bind(compile(tree, "t.py", "exec")), scope)
    assert sorted(scope) == ["C", "__builtins__", "klass", "outer", "tail", "top"]
    assert [name for name in vars(scope["C"]) if not name.startswith("__")] == ["m"]
    scope["meth"] = 0
    with pytest.raises(AssertionError) as raised:
        scope["C"]().m()
    assert CHECK.operands(raised.value) == (0, NO_RHS, "", False)


def test_bound_code_checks_under_any_globals_and_keeps_its_own_constants():
    # The check is a constant of every code object that asserts, nested ones too: a function
    # rebuilt over globals whose builtins hold nothing still checks. A string of the module's own
    # stays what it is.
    tree, _ = rewrite("""\
        TEXT = "check"
        def outer(x):
            def inner():
                assert x == 1, TEXT
                return "check"
            return inner()
        """)
    scope = {}
    exec(CHECK.bind(compile(tree, "t.py", "exec")), scope)
    assert scope["TEXT"] == "check"
    rebuilt = types.FunctionType(scope["outer"].__code__, {"__builtins__": {}, "TEXT": "said"})
    assert rebuilt(1) == "check"
    with pytest.raises(AssertionError) as raised:
        rebuilt(2)
    assert type(raised.value) is AssertionError and raised.value.args == ("said",)
    assert CHECK.operands(raised.value) == (2, 1, "==", True)


def test_a_failed_asserts_error_pickles_and_copies_as_the_plain_one():
    # Its operands need not pickle: what comes back is the plain error with its message.
    tree, _ = rewrite("assert lock == 1, 'locked'\n")
    with pytest.raises(AssertionError) as raised:
        exec(CHECK.bind(compile(tree, "t.py", "exec")), {"lock": threading.Lock()})
    assert CHECK.operands(raised.value)[1:] == (1, "==", True)
    for copied in (pickle.loads(pickle.dumps(raised.value)), copy.deepcopy(raised.value)):
        assert type(copied) is AssertionError and copied.args == ("locked",)
        assert CHECK.operands(copied) is None
    # The check itself, held by the code of a function pickled by value, is the receiver's own.
    assert pickle.loads(pickle.dumps(_assertion._the_check())) is _assertion._the_check()


def test_a_class_body_reads_the_check_past_its_namespace():
    # A namespace that makes a member of every name read, as some enum helpers do: the check read
    # through it would be a member, and not callable.
    source = """\
        class Auto(dict):
            def __missing__(self, key):
                if key.startswith("__"):
                    raise KeyError(key)
                self[key] = len(self)
                return self[key]
        class Meta(type):
            @classmethod
            def __prepare__(mcs, name, bases):
                return Auto()
        class Fields(metaclass=Meta):
            if True:
                assert 1 == 1
            assert 2
            assert 3 == 4
        """
    assert run_rewritten(source) == (3, 4, "==")


@pytest.mark.parametrize("keyword", ["except", "except*"])
@pytest.mark.parametrize("orelse", ["", "else:\n        assert 2\n    "])
def test_a_class_body_checks_the_asserts_in_every_part_of_a_try(keyword, orelse):
    source = (f"class C:\n    try:\n        pass\n    {keyword} ValueError:\n        assert 1\n"
              f"    {orelse}finally:\n        assert 3 == 4\n")
    assert run_rewritten(source) == (3, 4, "==")


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_compilers_warnings_of_an_assert_show_once(tmp_path, mode):
    # An assert of a tuple can never fail, and `is` with a literal rarely means what it says: the
    # warning is all that tells the author, as plain Python gives it, at the comparison's line. A
    # multi-line assert sends the second module to the tree rewrite. With no bytecode kept, the
    # run's process that collects a module and the worker that runs its tests both compile and
    # import it: the user sees each warning once, as serially, an import's own warning too.
    tests = {"test_text.py": "def test_t():\n    x = 0\n    assert (x, 'never fails')\n"
                             "    assert x is not 1\n    assert -1 is not x, 'm'\n    assert x is not None\n",
             "test_tree.py": "def test_t():\n    x = 0\n    assert (x,\n            'never fails')\n"
                             "    assert (\n        x == 0)\n    assert (\n        x is not ())\n",
             "test_imports.py": "import warnings\n\nwarnings.warn('said at import')\n\n\ndef test_i():\n    pass\n"}
    root = write_project(tmp_path / "p", tests, "min_parallel_tests = 2\nspawn_overhead_ms = 0.001\n")
    done = quorvel("run", *mode, cwd=root, env={**quiet_env(), "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stdout + done.stderr
    said = done.stdout + done.stderr
    for warned in ("test_text.py:3: SyntaxWarning: assertion is always true",
                   "test_tree.py:3: SyntaxWarning: assertion is always true",
                   'test_text.py:4: SyntaxWarning: "is not" with a literal',
                   'test_text.py:5: SyntaxWarning: "is not" with a literal',
                   'test_tree.py:8: SyntaxWarning: "is not" with a literal',
                   "test_imports.py:3: UserWarning: said at import"):
        assert said.count(warned) == 1, said
    assert said.count("SyntaxWarning") == 5, said
    tree, _ = rewrite("assert (x, 'm')\nassert ()\n")
    assert [type(s).__name__ for s in tree.body] == ["Assert", "Expr"]


def test_except_star_handlers_are_rewritten():
    tree, lines = rewrite("def f():\n    try:\n        pass\n    except* ValueError:\n        assert e\n")
    assert lines == {"f": [5]}
    assert not any(isinstance(n, ast.Assert) for n in ast.walk(tree))
    compile(tree, "t.py", "exec")


def test_methods_and_repeated_names_share_one_sorted_entry():
    source = """\
        class A:
            def test_x(self):
                assert b
        class B:
            def test_x(self):
                assert a
        def test_x():
            assert c
        """
    _, lines = rewrite(source)
    assert lines == {"test_x": [3, 6, 8]}


@pytest.mark.parametrize("source", ["", "x = 1\n"])
def test_nothing_to_rewrite(source):
    tree, lines = _quorvel.rewrite_asserts(source, "t.py")
    assert isinstance(tree, ast.Module)
    assert ast.dump(tree) == ast.dump(ast.parse(source))
    assert lines == {}


def test_syntax_error_names_the_file():
    with pytest.raises(SyntaxError) as raised:
        _quorvel.rewrite_asserts("def f(:\n    pass\n", "tests/test_bad.py")
    assert raised.value.filename == "tests/test_bad.py"


# Each check holds an object the test then drops, and leaves no name bound, passed or failed;
# the last test's failure must still name its operands. `TREE` sends its module down the tree
# rewrite (an assert over two lines); the text rewrite takes the other.
RELEASED = '''
import enum
import weakref

REGISTRY = weakref.WeakSet()


class Colour(enum.Enum):
    RED = 1
    assert RED == 1
    assert RED


def test_a_class_body_gains_no_member():
    assert [c.name for c in Colour] == ["RED"]


def test_a_caught_failure_lets_go_of_its_operands():
    o = Obj()
    seen = weakref.ref(o)
    try:
        assert o == 2
    except AssertionError:
        pass
    try:
        assert not o
    except AssertionError:
        pass
    del o
    assert seen() is None


def test_a_failure_whose_message_raises_lets_go_of_its_operands():
    o = Obj()
    seen = weakref.ref(o)
    try:
        assert o == 2, 1 / 0
    except ZeroDivisionError:
        pass
    del o
    assert seen() is None


def test_locals_after_asserts_hold_the_test_names_alone():
    a = 1
    assert a == 1
    assert a
    try:
        assert a == 2
    except AssertionError:
        pass
    assert sorted(locals()) == ["a"]


class Obj:
    value = 1


def test_compare_then_del():
    o = Obj()
    assert o is not None
    seen = weakref.ref(o)
    del o
    assert seen() is None


def test_value_then_del():
    o = Obj()
    assert o
    seen = weakref.ref(o)
    del o
    assert seen() is None


def test_registry_forgets():
    o = Obj()
    REGISTRY.add(o)
    assert o in REGISTRY
    del o
    assert len(REGISTRY) == 0


def test_failure_names_the_operands():
    o = Obj()
    assert o.value == 2
'''
TREE = "\n\ndef test_tree_road():\n    assert (1 ==\n            1)\n"


def plain_python_verdicts(root, module):
    """{test name: "passed" or "failed"} with each test function called by plain Python."""
    script = (f"import {module} as m\nfor name in [n for n in vars(m) if n.startswith('test_')]:\n"
              "    try:\n        getattr(m, name)()\n    except AssertionError:\n"
              "        print(name, 'failed')\n    else:\n        print(name, 'passed')\n")
    done = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=60,
                          check=True)
    return dict(line.split() for line in done.stdout.splitlines())


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_operands_are_released_once_the_assert_is_done(tmp_path, mode):
    root = write_project(tmp_path, {"test_text.py": RELEASED, "test_tree.py": RELEASED + TREE})
    done = quorvel("run", *mode, "--json", "r.json", cwd=root)
    assert done.returncode == 1, done.stdout + done.stderr
    got = {t["name"].rsplit("/", 1)[-1]: t["status"] for t in json.loads((root / "r.json").read_text())["results"]["tests"]}
    for module in ("test_text", "test_tree"):
        expected = plain_python_verdicts(root, module)
        assert {k.split("::")[1]: v for k, v in got.items() if k.startswith(module + ".py")} == expected
    assert done.stdout.count("- left:  1") == 2, done.stdout
