"""Collection records, parametrisation ids, strict findings and outcome objects of the Python half."""

import os
import textwrap
from collections.abc import Sequence
from dataclasses import dataclass

import pytest

import quorvel as qor
from quorvel import _quorvel
from quorvel._bridge._assertion import _quorvel_no_rhs, comparison, exc_display, failure_message, short_repr
from quorvel._bridge._runners import DebugContext
from quorvel._bridge._test_kind import from_wire
from quorvel._bridge._test_meta import TestMeta
from quorvel._bridge.conftest_loader import create_session
from quorvel._bridge._outcome import Outcome
from quorvel._bridge.executor import run_test, run_tests
from quorvel._bridge.importer import CollectionError, collect_module


def collect(tmp_path, source, *, violations=False, name="test_m.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(source))
    session, _, _ = create_session([], rootdir=str(tmp_path))
    items, found = collect_module(str(path), session, collect_violations=violations)
    return session, str(path), items, found


def test_the_environment_read_up_to_an_import_is_reported_by_name(tmp_path, monkeypatch):
    monkeypatch.setenv("QV_SET", "caf\u00e9")
    monkeypatch.delenv("QV_UNSET", raising=False)
    monkeypatch.setenv("QV_CHANGED", "before")
    monkeypatch.setenv("QV_WHOLE", "x")
    monkeypatch.setenv("QV_BYTES", os.fsdecode(b"\xff-not-utf-8"))
    monkeypatch.setenv("QV_LATER", "y")
    (tmp_path / "helper_env.py").write_text("from os import environ\n\nFLAG = environ.get('QV_CHANGED')\n")
    (tmp_path / "test_m.py").write_text(
        "import os\n\nimport helper_env\n\nA = os.environ['QV_SET']\nB = os.getenv('QV_UNSET')\n"
        "C = 'QV_UNSET' in os.environ\nos.environ['QV_CHANGED'] = 'after'\nD = os.environ['QV_CHANGED']\n"
        "E = [k for k in os.environ if k == 'QV_WHOLE']\nF = os.environb[b'QV_BYTES']\n\n\ndef test_a():\n    pass\n")
    (tmp_path / "test_n.py").write_text("import os\n\nG = os.environ['QV_LATER']\n\n\ndef test_b():\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    session, _, _ = create_session([], rootdir=str(tmp_path))
    items, _ = collect_module(str(tmp_path / "test_m.py"), session)
    collect_module(str(tmp_path / "test_n.py"), session)
    first, second, never = session.environ_read_before(
        [str(tmp_path / "test_m.py"), str(tmp_path / "test_n.py"), str(tmp_path / "test_o.py")])
    # A helper's read counts (whatever name it gives the mapping), set or unset, each once, a read
    # of the bytes mapping counts, a walk over the whole mapping counts as one of every name, set
    # or not; a later import's reads count for it alone, and a module never loaded has none.
    assert sorted(first) == ["=", "QV_BYTES", "QV_CHANGED", "QV_SET", "QV_UNSET"]
    assert sorted(second) == sorted(first + ["QV_LATER"])
    assert never is None
    assert [i.fn_name for i in items] == ["test_a"]
    # Nothing stays watched after the import.
    assert vars(type(os.environ))["__getitem__"].__module__ == "os"


def _str_pairs(value, size):
    assert isinstance(value, Sequence) and not isinstance(value, str)
    for pair in value:
        assert isinstance(pair, tuple) and len(pair) == size and all(isinstance(x, str) for x in pair)


def read_item(item):
    """Read a collected record the way the core does: by attribute, with strict types."""
    assert isinstance(item.fn_name, str)
    assert isinstance(item.lineno, int) and item.lineno >= 0
    assert isinstance(item.markers, list) and all(isinstance(m, str) for m in item.markers)
    assert item.param_id is None or isinstance(item.param_id, str)
    _str_pairs(item.param_values, 2)
    assert isinstance(item.is_async, bool)
    _str_pairs(item.fixture_deps, 2)
    _str_pairs(item.fixref_deps, 2)
    assert all(isinstance(a, (type, str)) for a in item.arranged)
    return item


@pytest.mark.parametrize("decorators, expected", [
    ('@qor.mark.parametrize("a, b", [(1, 2), (3, 4)])', ["1-2", "3-4"]),
    ('@qor.mark.parametrize("a, b", [(1, 2), (3, 4)], ids=["one", "two"])', ["one", "two"]),
    ('@qor.parametrize(a=[1, 3], b=["x", "y z"])', ["1-x", "3-b1"]),
    ('@qor.mark.parametrize("a", [None, True, 2.5, object()])', ["None", "True", "2.5", "a3"]),
    ('@qor.mark.parametrize("a", ["same", "same"])', ["same#1", "same#2"]),
    # A numbered repeat never takes the id of another case, given or made.
    ('@qor.mark.parametrize("a", [0, 1, 1, 10, 11])', ["0", "1#1", "1#2", "10", "11"]),
    ('@qor.mark.parametrize("a", [1, 2, 3, 4, 5], ids=["a#2", "a", "a", "a#1", "a#1"])',
     ["a#2", "a#3", "a#4", "a#1#1", "a#1#2"]),
    ('@qor.mark.parametrize("a", [1, 2])\n@qor.mark.parametrize("b", ["p", "q"])',
     ["1-p", "1-q", "2-p", "2-q"]),
    ('@qor.mark.parametrize("a, b", [{"a": 1, "b": 2}])', ["1-2"]),
    # Numbers that repeat are numbered like text; an int subclass is written as it writes itself.
    ('class Sub(int):\n    def __str__(self): return "sub"\n'
     '@qor.mark.parametrize("a", [1, Sub(1), 1, -0.0, float("nan"), 10**20])',
     ["1#1", "sub", "1#2", "-0.0", "nan", "100000000000000000000"]),
    ('@qor.mark.parametrize("a", [1, 1])\n@qor.mark.parametrize("b", ["p"])', ["1-p#1", "1-p#2"]),
    ('@qor.mark.parametrize("a", [1, 2], ids=lambda v: None if v == 2 else f"v{v}")', ["v1", "2"]),
])
def test_parametrize_ids(tmp_path, decorators, expected):
    _, path, items, _ = collect(tmp_path, f"""
        import quorvel as qor
        {textwrap.indent(decorators, "        ").strip()}
        def test_p(a, b=None):
            pass
    """)
    assert [read_item(i).param_id for i in items] == expected
    assert all(i.fn_name == "test_p" for i in items)


@pytest.mark.parametrize("decorators", [
    '@qor.mark.parametrize("a", range(6))',
    # Repeats are numbered, and never as another case's id.
    '@qor.mark.parametrize("a", ["x", "x", "x0", "y"])',
    '@qor.mark.parametrize("a", [1, 1.0, True, None, (2, 3), "1"])',
    '@qor.mark.parametrize("a", [1, 2, 3], ids=["ü", "\\udce9", "日本"])',
    '@qor.mark.parametrize("a", [1, 2, 3], ids=lambda v: "same")',
    '@qor.mark.parametrize("a", [1, 2])\n@qor.mark.parametrize("b", [1, 1])',
    '@qor.parametrize(a=[1, 2], b=["p", "p"])',
])
def test_cases_are_found_by_the_ids_collection_lists(tmp_path, decorators):
    source = f"""
        import quorvel as qor
        {textwrap.indent(decorators, "        ").strip()}
        def test_p(a, b=None):
            pass

        def test_plain():
            pass
    """
    _, path, items, _ = collect(tmp_path, source)
    last = {i.param_id: i.param_values for i in items if i.fn_name == "test_p"}
    ids = [i.param_id for i in items if i.fn_name == "test_p"]
    assert len(set(ids)) == len(ids), ids
    # A run finds the tests without collecting first (their ids came from the timing cache),
    # in the order they were listed, backwards, and each one again (a retry).
    session, _, _ = create_session([], rootdir=str(tmp_path))
    for order in (ids, ids[::-1], [i for i in ids for _ in (0, 1)]):
        found = [session.find_test(path, "test_p", i) for i in order]
        assert [(tc.param_id, [(k, short_repr(v)) for k, v in tc.params.items()]) for tc in found] == \
            [(i, last[i]) for i in order]
    for fn, param_id in [("test_p", "nope"), ("test_p", None), ("test_plain", ids[0]), ("test_q", ids[0])]:
        assert session.find_test(path, fn, param_id) is None, (fn, param_id)
    assert session.find_test(path, "test_plain", None).fn_name == "test_plain"


def test_param_values_and_markers_reach_the_record(tmp_path):
    _, _, items, _ = collect(tmp_path, """
        import quorvel as qor
        qor_mark = [qor.mark.slow]

        @qor.mark.db
        class TestThing:
            @qor.mark.timeout(5)
            @qor.mark.parametrize("word", ["hi"])
            async def test_m(self, word, tmp_path: qor.Fixture["Path"]):
                pass

        def test_plain():
            pass
    """)
    method, plain = (read_item(i) for i in items)
    assert (method.fn_name, method.param_id, method.lineno) == ("TestThing::test_m", "hi", 9)
    assert method.markers == ["slow", "db", "timeout"]
    assert method.param_values == [("word", "'hi'")]
    assert method.fixture_deps == [("tmp_path", "Path")] and method.is_async
    assert (plain.fn_name, plain.param_id, plain.markers, plain.is_async) == ("test_plain", None, ["slow"], False)


@pytest.mark.parametrize("source, message", [
    ("def test_x(a): pass", "test_m.py::test_x: parameter 'a' is neither parametrized nor annotated qor.Fixture[...]"),
    ("@qor.mark.parametrize('z', [1])\ndef test_x(): pass", "test_m.py::test_x: parametrize names z, which the test does not take"),
    ("@qor.mark.parametrize('a', [])\ndef test_x(a): pass", "test_m.py::test_x: parametrize(a) has no cases"),
    ("@qor.mark.parametrize('a', [1], ids=['x', 'y'])\ndef test_x(a): pass", "test_m.py::test_x: 2 ids for 1 parametrize cases"),
    ("@qor.mark.timeout('soon')\ndef test_x(): pass", "test_m.py::test_x: qor.mark.timeout needs one positive number of seconds, got qor.mark.timeout('soon')"),
])
def test_badly_written_tests_are_collection_errors(tmp_path, source, message):
    path = tmp_path / "test_m.py"
    path.write_text("import quorvel as qor\n" + source + "\n")
    session, _, _ = create_session([], rootdir=str(tmp_path))
    with pytest.raises(CollectionError) as info:
        collect_module(str(path), session)
    assert type(info.value).__name__ == "CollectionError"
    assert str(info.value) == message.replace("test_m.py", str(path), 1)


def test_import_errors_propagate_unchanged(tmp_path):
    with pytest.raises(ModuleNotFoundError, match="no_such_module_xyz"):
        collect(tmp_path, "import no_such_module_xyz\n")


def test_keyword_parametrize_needs_equal_columns():
    with pytest.raises(ValueError, match=r"columns differ in length \(a=2, b=1\)"):
        qor.parametrize(a=[1, 2], b=[3])


def test_strict_findings(tmp_path):
    _, path, _, found = collect(tmp_path, """
        from typing import Any
        import quorvel as qor
        qor_mark = [qor.mark.slow, "oops"]

        @qor.fixture
        def local():
            return 1

        @qor.mark.skip
        @qor.mark.parametrize("cfg", [{"a": 1}])
        def test_a(cfg, thing: qor.Fixture[Any]):
            pass
    """, violations=True)
    assert [(v.node_id.replace(path, "M"), v.kind, v.detail) for v in found] == [
        ("M::local", "registrar_in_test_module", "fixture 'local' belongs in conftest.py or __fixtures__.py"),
        ("M::local", "missing_return_annotation", "local"),
        ("M::test_a[cfg0]", "invalid_module_mark", "'oops'"),
        ("M::test_a[cfg0]", "missing_mark_reason", "skip"),
        ("M::test_a[cfg0]", "dict_parametrize", ""),
        ("M::test_a[cfg0]", "single_case_parametrize", ""),
        ("M::test_a[cfg0]", "broad_fixture_type", "thing: Any"),
    ]


@pytest.mark.parametrize("decorators, expected", [
    # Across a product, a case is from a dict or of a single-case parametrisation when one of
    # the cases it combines is.
    ('@qor.mark.parametrize("a", [{"a": 1}, 2])\n@qor.mark.parametrize("b", [3, 4])',
     [("a0-3", "dict_parametrize"), ("a0-4", "dict_parametrize")]),
    ('@qor.mark.parametrize("a", [1, 2])\n@qor.mark.parametrize("b", [3])',
     [("1-3", "single_case_parametrize"), ("2-3", "single_case_parametrize")]),
    ('@qor.mark.parametrize("a", [1, 2])', []),
])
def test_strict_findings_of_parametrised_cases(tmp_path, decorators, expected):
    _, path, _, found = collect(tmp_path, f"""
        import quorvel as qor
        {textwrap.indent(decorators, "        ").strip()}
        def test_p(a, b=None):
            pass
    """, violations=True)
    assert [(v.node_id.split("[")[1].rstrip("]"), v.kind) for v in found] == expected


@dataclass
class Pt:
    x: int
    y: int


@pytest.mark.parametrize("left, right, op, expected", [
    (Pt(1, 2), Pt(1, 3), "==", ("Pt(x=1, y=2)", "Pt(x=1, y=3)", "==", [("y", "2", "3")])),
    ({"a": 1, "b": 2}, {"a": 1, "c": 3}, "==",
     ("{'a': 1, 'b': 2}", "{'a': 1, 'c': 3}", "==", [])),
    ({"a": 1}, {"a": 1}, "!=", ("{'a': 1}", "{'a': 1}", "!=", [])),
    (0, _quorvel_no_rhs, "", ("0", "", "", [])),
])
def test_assertion_error_describes_the_comparison(left, right, op, expected):
    exc = failed_check(left, right, op)
    assert comparison(exc) == expected
    # No message gives no args; any message, however empty, is the one arg, as in plain Python.
    assert type(exc) is AssertionError and exc.args == ()
    assert failed_check(1, 2, "==", "why").args == ("why",)
    assert failed_check(left, right, op, "").args == ("",)
    assert (failure_message(exc), failure_message(failed_check(left, right, op, ""))) == ("AssertionError",) * 2


CHECK = _quorvel.assert_check(_quorvel_no_rhs)


def failed_check(left, right, op, *msg):
    """The error a rewritten assert of these operands raises, with the message when given."""
    failed = CHECK.check(left) if right is _quorvel_no_rhs else CHECK.check(left, right, op)
    try:
        _ = failed < msg[0] if msg else failed <= None
    except AssertionError as e:
        return e
    raise RuntimeError("the check did not fail")


class _BadStr:
    def __str__(self):
        raise RuntimeError("no text")


def _noted(exc, *notes):
    for note in notes:
        exc.add_note(note) if isinstance(note, str) else exc.__notes__.append(note)
    return exc


def _noted_with(exc, notes):
    exc.__notes__ = notes
    return exc


def _nested(depth):
    exc = ValueError("core")
    for i in range(depth):
        exc = ExceptionGroup(f"level {i}", [exc])
    return exc


@pytest.mark.parametrize("exc, expected", [
    # A note that is not text is shown as its str, or as what its str failed to give.
    (_noted(ValueError("v"), "first", _BadStr()), "ValueError: v\nfirst\n<note str() failed>"),
    # Notes that are no list, as Python shows them: their repr.
    (_noted_with(ValueError("v"), "odd"), "ValueError: v\n'odd'"),
    # As Python shows a group: 15 members, then a count of the rest; 10 levels deep, then "...".
    (ExceptionGroup("many", [KeyError(i) for i in range(17)]),
     "ExceptionGroup: many (17 sub-exceptions)\n" + "".join(f"   KeyError: {i}\n" for i in range(15))
     + "   and 2 more exceptions"),
    (_nested(11), "\n".join([f"{'   ' * i}ExceptionGroup: level {10 - i} (1 sub-exception)"
                             for i in range(10)] + ["   " * 10 + "... (max_group_depth is 10)"])),
])
def test_a_failure_message_shows_notes_and_group_members_as_python_does(exc, expected):
    assert exc_display(exc) == expected


def read_outcome(o):
    """Read an outcome object the way the core does, by its status."""
    def lines(v):
        assert isinstance(v, Sequence) and not isinstance(v, str)
        assert all(isinstance(n, int) and n >= 0 for n in v)
        return list(v)

    def frames(v):
        assert isinstance(v, Sequence) and not isinstance(v, str)
        for f in v:
            assert isinstance(f.file, str) and isinstance(f.lineno, int) and f.lineno >= 0
            assert isinstance(f.name, str) and isinstance(f.line, str)
            _str_pairs(f.locals, 2)
        return len(v)

    s = o.status
    if s == "passed":
        return (s, lines(o.no_message_lines))
    if s == "failed":
        assert isinstance(o.lineno, int) and o.lineno >= 0
        _str_pairs(o.field_diffs, 3)
        return (s, o.message, o.file, o.source_line, o.left, o.right, o.op, frames(o.frames))
    if s in ("skipped", "xfailed", "timeout"):
        return (s, o.message)
    if s == "warned":
        return (s, o.message, lines(o.no_message_lines))
    if s == "xpassed":
        assert isinstance(o.strict, bool)
        return (s, o.strict)
    assert isinstance(o.file, str) and isinstance(o.source_line, str) and o.lineno >= 0
    return (s, o.message, o.file, o.source_line, frames(o.frames))


OUTCOME_MODULE = '''import time
import warnings
import quorvel as qor

def test_passed():
    assert True
    assert 1, "has a message"

def test_failed():
    assert 3 == 4, ""

def test_error():
    {}["missing"]

@qor.mark.skip(reason="later")
def test_skipped(): pass

def test_warned():
    warnings.warn("careful")

@qor.mark.xfail(reason="bug 7")
def test_xfailed(): assert False

@qor.mark.xfail(strict=True)
def test_xpassed(): pass

@qor.mark.timeout(0.2)
def test_timeout():
    time.sleep(3)

async def test_async_timeout():
    import asyncio
    await asyncio.sleep(3)

def test_yields():
    yield
    assert False
'''


@pytest.mark.parametrize("fn, limit, expected", [
    ("test_passed", None, ("passed", [6])),
    ("test_failed", None, ("failed", "AssertionError", "test_m.py", 'assert 3 == 4, ""',
                           "3", "4", "==", 1)),
    ("test_error", None, ("error", "KeyError: 'missing'", "test_m.py", '{}["missing"]', 1)),
    ("test_skipped", None, ("skipped", "later")),
    ("test_warned", None, ("warned", "UserWarning: careful (test_m.py:19)", [])),
    ("test_xfailed", None, ("xfailed", "bug 7")),
    ("test_xpassed", None, ("xpassed", True)),
    ("test_timeout", None, ("timeout", "test exceeded its time limit of 0.2s")),
    ("test_async_timeout", 1, ("timeout", "test exceeded its time limit of 1s")),
    ("test_yields", None, ("error", "TypeError: the test is a generator function; a test must not yield",
                           "test_m.py", "def test_yields():", 0)),
    ("test_gone", None, ("error", "test test_m.py::test_gone not found: its module no longer defines it", "", "", 0)),
])
def test_outcome_objects(tmp_path, fn, limit, expected):
    session, path, _, _ = collect(tmp_path, OUTCOME_MODULE)
    meta = TestMeta(path, fn, f"test_m.py::{fn}", from_wire(None), frozenset())
    assert read_outcome(run_test(meta, session, limit, "cleanup", debug=DebugContext())) == expected


PARAMETRISED_OUTCOME_MODULE = '''
import time
import quorvel as qor

@qor.mark.skip(reason="later")
@qor.mark.parametrize("a", [1, 2])
def test_skipped(a): pass

@qor.mark.parametrize("a", [1, 2])
@qor.mark.xfail(reason="bug 8")
def test_xfail(a): assert a == 1

@qor.mark.timeout(0.2)
@qor.mark.parametrize("a", [1])
def test_timeout(a): time.sleep(3)

@qor.mark.parametrize("a", [1, 2])
def test_plain(a): assert a == 1
'''


@pytest.mark.parametrize("fn, param_id, limit, expected", [
    # Marks written beside parametrize act on every case, whichever side they are on.
    ("test_skipped", "2", None, ("skipped", "later")),
    ("test_xfail", "1", None, ("xpassed", False)),
    ("test_xfail", "2", None, ("xfailed", "bug 8")),
    ("test_timeout", "1", 5, ("timeout", "test exceeded its time limit of 0.2s")),
    # A case with no other marks runs under the configured limit, as a plain test does.
    ("test_plain", "1", 1, ("passed",)),
    ("test_plain", "2", 1, ("failed",)),
    ("test_plain", "3", None, ("error", "test test_m.py::test_plain[3] not found: its module no longer defines it")),
])
def test_outcome_of_parametrised_cases(tmp_path, fn, param_id, limit, expected):
    session, path, _, _ = collect(tmp_path, PARAMETRISED_OUTCOME_MODULE)
    meta = TestMeta(path, fn, f"test_m.py::{fn}[{param_id}]", from_wire(param_id), frozenset())
    got = read_outcome(run_test(meta, session, limit, "cleanup", debug=DebugContext()))
    assert got[:len(expected)] == expected


def _batch(session, path, cases, limit, stop_after=None):
    """Outcomes of ``run_tests`` for (function name, parameter id) cases of one module, read as
    ``read_outcome`` reads them; ``completed`` answers False after ``stop_after`` of them."""
    got = []

    def completed(outcome):
        # A passed test may come as its lines with a bare assert alone.
        got.append(read_outcome(outcome if hasattr(outcome, "status") else Outcome.passed(outcome)))
        return stop_after is None or len(got) < stop_after

    node_ids = [f"test_m.py::{fn}" + ("" if pid is None else f"[{pid}]") for fn, pid in cases]
    param_ids = [pid for _, pid in cases] if any(pid is not None for _, pid in cases) else None
    run_tests(session, path, [fn for fn, _ in cases], param_ids, node_ids, limit, "cleanup", completed,
              debug=DebugContext())
    return got


@pytest.mark.parametrize("source, cases, limit", [
    (OUTCOME_MODULE, [(fn, None) for fn in ("test_passed", "test_failed", "test_error", "test_skipped",
                                            "test_warned", "test_xfailed", "test_xpassed", "test_timeout",
                                            "test_async_timeout", "test_yields", "test_gone")], 1),
    (OUTCOME_MODULE, [(fn, None) for fn in ("test_warned", "test_passed", "test_error", "test_passed",
                                            "test_yields", "test_gone", "test_failed")], None),
    (PARAMETRISED_OUTCOME_MODULE, [("test_skipped", "2"), ("test_xfail", "1"), ("test_xfail", "2"),
                                   ("test_timeout", "1"), ("test_plain", "1"), ("test_plain", "2"),
                                   ("test_plain", "3")], 1),
], ids=["limit", "no-limit", "parametrised"])
def test_a_batch_gives_each_test_the_outcome_it_gets_alone(tmp_path, source, cases, limit):
    alone, batch = tmp_path / "alone", tmp_path / "batch"
    alone.mkdir()
    batch.mkdir()
    session, path, _, _ = collect(alone, source)
    expected = []
    for fn, pid in cases:
        meta = TestMeta(path, fn, f"test_m.py::{fn}" + ("" if pid is None else f"[{pid}]"), from_wire(pid),
                        frozenset())
        expected.append(read_outcome(run_test(meta, session, limit, "cleanup", debug=DebugContext())))
    session, path, _, _ = collect(batch, source)
    assert _batch(session, path, cases, limit) == expected


def test_a_warnings_module_with_a_class_of_its_own_sees_every_store_of_a_plain_test(tmp_path, monkeypatch):
    import types
    import warnings

    stores = []

    class Watched(types.ModuleType):
        def __setattr__(self, name, value):
            stores.append(name)
            super().__setattr__(name, value)

    session, path, _, _ = collect(tmp_path, OUTCOME_MODULE)
    before = warnings.filters
    monkeypatch.setattr(warnings, "__class__", Watched)
    got = _batch(session, path, [("test_warned", None), ("test_passed", None)], None)
    monkeypatch.undo()
    assert got == [("warned", "UserWarning: careful (test_m.py:19)", []), ("passed", [6])]
    # Each test installs its own filters and recorder, and puts the run's back afterwards.
    assert stores.count("filters") == 4 and stores.count("_showwarnmsg_impl") == 4
    assert warnings.filters is before


def test_a_batch_stops_when_told_and_gives_each_test_its_own_debug_context(tmp_path):
    session, path, _, _ = collect(tmp_path, '''
        import sys
        RAN = []

        def _debug_context():
            frame = sys._getframe(1)
            while not hasattr(frame.f_locals.get("debug"), "show_locals"):
                frame = frame.f_back
            return frame.f_locals["debug"]

        def test_changes_its_context():
            RAN.append("changes")
            _debug_context().show_locals = True

        def test_second():
            RAN.append("second")
            assert _debug_context().show_locals is False, "a context of its own"

        KEPT = []

        def test_keeps_its_context():
            RAN.append("keeps")
            KEPT.append(_debug_context())

        def test_third():
            RAN.append("third")
            assert _debug_context() is not KEPT[0], "not the one a test before kept"

        def test_after():
            RAN.append("after")
    ''')
    ran = session.find_test(path, "test_after", None).func.__globals__["RAN"]
    cases = [("test_changes_its_context", None), ("test_second", None), ("test_keeps_its_context", None),
             ("test_third", None), ("test_after", None)]
    assert _batch(session, path, cases, None, stop_after=4) == [("passed", [])] * 4
    assert ran == ["changes", "second", "keeps", "third"]


def test_temp_directory_follows_keep_mode(tmp_path):
    session, path, _, _ = collect(tmp_path, '''
        import quorvel as qor
        SEEN = []
        def test_ok(tmp_path: qor.Fixture["Path"]):
            SEEN.append(tmp_path); (tmp_path / "f").write_text("x")
        def test_bad(tmp_path: qor.Fixture["Path"]):
            SEEN.append(tmp_path); assert False
    ''')
    seen = session.find_test(path, "test_ok", None).func.__globals__["SEEN"]
    for mode, fn, kept in [("cleanup", "test_bad", False), ("failed", "test_ok", False),
                           ("failed", "test_bad", True), ("always", "test_ok", True)]:
        meta = TestMeta(path, fn, fn, from_wire(None), frozenset())
        out = run_test(meta, session, None, mode, debug=DebugContext())
        assert seen[-1].exists() == kept, (mode, fn)
        assert ("temporary directory kept" in out.message) == (kept and fn == "test_bad")


class _FakeRewriter(__import__("ast").NodeTransformer):
    """Stands in for the core's rewriter: the same generated shape, in Python."""

    def visit_Assert(self, node):
        import ast

        msg = node.msg or ast.Constant("")
        test = node.test
        if isinstance(test, ast.Compare) and len(test.comparators) == 1:
            op = {ast.Eq: "==", ast.Lt: "<", ast.In: "in"}[type(test.ops[0])]
            args = [test.left, test.comparators[0], ast.Constant(op)]
        else:
            args = [test]
        marker = ast.Attribute(ast.Constant("\0quorvel-assert-check"), "check", ast.Load())
        check = ast.Call(marker, args, [])
        new = ast.Expr(ast.Compare(ast.Constant(None), [ast.IsNot(), ast.Lt()], [check, msg]))
        return ast.copy_location(new, node)


def fake_rewrite_asserts(source, filename):
    import ast

    from quorvel._bridge._loader import bare_assert_lines

    tree = ast.parse(source, filename)
    bare = bare_assert_lines(tree)
    tree = _FakeRewriter().visit(tree)
    ast.fix_missing_locations(tree)
    return tree, bare


@pytest.mark.parametrize("body, expected", [
    ("assert {'a': 1, 'b': 2} == {'a': 1, 'b': 3}",
     ("AssertionError", "{'a': 1, 'b': 2}", "{'a': 1, 'b': 3}", "==", [])),
    ("assert 5 < 3, 'order'", ("AssertionError: order", "5", "3", "<", [])),
    ("assert []", ("AssertionError", "[]", "", "", [])),
])
def test_rewritten_asserts_carry_their_operands(tmp_path, monkeypatch, body, expected):
    from quorvel import _quorvel

    monkeypatch.setattr(_quorvel, "rewrite_asserts", fake_rewrite_asserts)
    session, path, _, _ = collect(tmp_path, f"def test_r():\n    {body}\n")
    meta = TestMeta(path, "test_r", "test_m.py::test_r", from_wire(None), frozenset())
    out = run_test(meta, session, None, "cleanup", debug=DebugContext())
    assert (out.status, out.lineno) == ("failed", 2)
    assert (out.message, out.left, out.right, out.op, out.field_diffs) == expected


@pytest.mark.parametrize("mode, fn, calls", [
    ("post-mortem", "test_fails", ["post_mortem"]),
    ("post-mortem", "test_passes", []),
    ("always", "test_passes", ["runcall"]),
    (None, "test_fails", []),
])
def test_debugger_context(tmp_path, monkeypatch, mode, fn, calls):
    import pdb

    seen = []
    monkeypatch.setattr(pdb, "post_mortem", lambda tb: seen.append("post_mortem"))
    monkeypatch.setattr(pdb.Pdb, "runcall", lambda self, f, **kw: (seen.append("runcall"), f(**kw))[1])
    session, path, _, _ = collect(tmp_path, "def test_fails(): raise KeyError(1)\ndef test_passes(): pass\n")
    meta = TestMeta(path, fn, fn, from_wire(None), frozenset())
    run_test(meta, session, 1, "cleanup", debug=DebugContext(mode=mode))
    assert seen == calls


DOCTEST_MODULE = '''"""Helpers.

>>> 1 + 1
2
"""


def add(a, b):
    """
    >>> add(2, 2)
    5
    """
    return a + b


class Box:
    def open(self):
        """
        >>> Box().open()
        'open'
        >>> {}["missing"]
        """
        return "open"
'''


@pytest.mark.parametrize("name, expected", [
    ("utils", ("passed", "", "", "")),
    ("utils.add", ("failed", "4", "5", "==")),
    ("utils.Box.open", ("error", "", "", "")),
])
def test_doctests(tmp_path, name, expected):
    (tmp_path / "utils.py").write_text(DOCTEST_MODULE)
    session, _, _ = create_session([], rootdir=str(tmp_path))
    meta = TestMeta(str(tmp_path / "utils.py"), f"<doctest>{name}", f"utils.py::<doctest>{name}",
                    from_wire(None), frozenset(["doctest"]))
    out = run_test(meta, session, None, "cleanup", debug=DebugContext())
    assert (out.status, out.left, out.right, out.op) == expected
    if out.status == "failed":
        assert (out.file, out.lineno, out.source_line) == ("utils.py", 10, ">>> add(2, 2)")
    if out.status == "error":
        assert "KeyError: 'missing'" in out.message


@pytest.mark.parametrize("pattern", ["test_*.py", "*_test.py", "check_*_*.py", "a*a", "*", "test.py", "t*st*"])
def test_a_star_pattern_takes_the_file_names_fnmatch_takes(pattern):
    """Patterns of text and stars are matched without re: each name must go as fnmatchcase has it,
    where a prefix and a suffix overlap, a middle part repeats or the case differs."""
    import fnmatch

    from quorvel._bridge._loader import _star_match

    names = ["test_a.py", "a_test.py", "test_.py", "Test_a.py", "test_a.pyc", "check_a_b.py", "check_ab.py",
             "a", "aa", "aba", "", "test.py", "tst", "tstst", "test_a_test.py"]
    assert [n for n in names if _star_match(pattern.split("*"), n)] == \
        [n for n in names if fnmatch.fnmatchcase(n, pattern)]
