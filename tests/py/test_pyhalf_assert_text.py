"""The assert rewrite on source text against the rewrite through the syntax tree.

Each module of the corpus is loaded twice in one process, once through each road, and every test
function in it is called: the failures (type, message, operands, operator, the lines and source
text of the frames), the bare-assert lines, the ``def`` lines and the warnings of the compile must
be the same. The core hands the loader its text rewrite when it starts a session, so the probe
runs one small session first.
"""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

PROBE = r'''
import asyncio, inspect, json, linecache, os, sys, warnings
from quorvel import _quorvel
from quorvel._bridge import _loader
from quorvel._bridge._assertion import comparison, failure_message

with open(os.devnull, "w") as sink:
    saved = os.dup(1)
    os.dup2(sink.fileno(), 1)
    try:
        _quorvel.run(["run", "--serial", "-q"])
    finally:
        os.dup2(saved, 1)
text_road = _loader.rewrite_source
assert text_road is not None, "the session did not hand over the text rewrite"
sys.dont_write_bytecode = True

def outcome(fn):
    try:
        result = fn()
        if inspect.iscoroutine(result):
            asyncio.run(result)
    except BaseException as exc:
        frames = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename.startswith(sys.argv[1]):
                frames.append([code.co_name, tb.tb_lineno,
                               linecache.getline(code.co_filename, tb.tb_lineno).strip()])
            tb = tb.tb_next
        return [type(exc).__name__, str(exc), failure_message(exc), list(comparison(exc)), frames]
    return "passed"

def load(path, road):
    _loader.rewrite_source = road
    for name in [n for n in sys.modules if n == "corpus_mod" or n.startswith("_quorvel_mod_")]:
        del sys.modules[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        loaded = _loader.load_file(path, rewrite=True)
    module = loaded.module
    tests = {}
    for name in sorted(vars(module)):
        if name.startswith("test"):
            obj = getattr(module, name)
            if isinstance(obj, type):
                for meth in sorted(vars(obj)):
                    if meth.startswith("test"):
                        tests[name + "." + meth] = outcome(getattr(obj(), meth))
            else:
                tests[name] = outcome(obj)
    return {"tests": tests, "bare": loaded.bare_lines, "lines": loaded.lines,
            "warnings": [[w.category.__name__, str(w.message), w.lineno] for w in caught]}

path = os.path.join(sys.argv[1], "corpus_mod.py")
with open(path, "rb") as f:
    raw = f.read()
import importlib.util
found = text_road(importlib.util.decode_source(raw), True)
print(json.dumps({"tree": load(path, None), "text": load(path, text_road),
                  "text_road": found is not None and found[0] is not None}))
'''

# (name, module source, whether the text road takes the module)
CORPUS = [
    ("comparisons", """
        import quorvel
        X, XS, NONE = 1, [1, 2], None

        def test_eq(): assert_eq()
        def assert_eq():
            assert X + 1 == 3
        def test_ops():
            assert X != 1, "differs"
        def test_lt(): assert_lt()
        def assert_lt():
            assert X < 0
        def test_le():
            assert X <= 0
        def test_gt():
            assert X > 5
        def test_ge():
            assert X >= 5, f"x was {X}"
        def test_is():
            assert X is NONE
        def test_is_not():
            assert NONE is not None
        def test_in():
            assert 3 in XS
        def test_not_in():
            assert 1 not in XS
        def test_dict_diff():
            assert {"a": 1, "b": 2} == {"a": 1, "b": 3}
        def test_tight(): assert_tight()
        def assert_tight():
            assert(X==2)
        def test_no_space():
            assert X==2,"no space"
        def test_comment():
            assert X == 2  # a comment, with == and , in it
        def test_passes():
            assert X == 1
            assert XS
    """, True),
    ("shapes", """
        class Obj:
            items = [{"name": "a"}]
            def size(self):
                return len(self.items)
        OBJ = Obj()

        def test_call_attr_subscript():
            assert OBJ.items[0]["name"].upper() == "B", f"got {OBJ.items!r}"
        def test_chain():
            assert 1 < OBJ.size() < 1
        def test_boolean():
            assert OBJ.size() and not OBJ.items
        def test_boolean_message():
            assert OBJ.size() == 2 or OBJ.size() == 3, "neither"
        def test_negated():
            assert not OBJ.size() == 1
        def test_conditional():
            assert 0 if OBJ.items else 1
        def test_walrus():
            assert (n := OBJ.size()) > 5, n
        def test_fstring():
            assert f"{OBJ.size()}:{'x'}" == "2:x"
        def test_parenthesised():
            assert (OBJ.size() == 2)
        def test_double_parens():
            assert ((OBJ.size())) == ((2))
        def test_lambda_inside():
            assert (lambda v: v * 2)(OBJ.size()) == 3
        def test_comprehension():
            assert [i for i in range(3) if i > 0] == [1]
        def test_generator_all():
            assert all(i > 1 for i in range(3))
        def test_star():
            assert [*range(2)] * 2 == [0]
        def test_empty_message():
            assert OBJ.size() == 2, ""
        def test_value_message():
            assert [], 42
        def test_raising_operand():
            assert 1 / 0 == OBJ.size()
        def test_raising_message():
            assert OBJ.size() == 2, 1 / 0
        def test_raising_eq():
            class Bad:
                def __eq__(self, other):
                    raise KeyError("eq")
            assert Bad() == 1
        def test_broken_repr():
            class Ugly:
                def __repr__(self):
                    raise ValueError
            assert Ugly() == 1
    """, True),
    ("nesting", """
        import quorvel

        assert True
        STATE = []

        class TestGroup:
            assert 1 == 1
            def test_method(self):
                def inner():
                    assert len(STATE) == 1, "inner"
                inner()
            async def test_async(self):
                assert await self.value() == 2
            async def value(self):
                return 1

        @quorvel.mark.skip
        def test_decorated():
            for i in range(3):
                if i == 2:
                    while True:
                        try:
                            with open(__file__):
                                assert i == 3
                        finally:
                            pass
                elif i:
                    assert i
        def test_match():
            match STATE:
                case []:
                    assert STATE, "empty"
        def test_helper_class():
            class Local:
                def check(self):
                    assert 0
            Local().check()
        def test_generator_fn():
            def gen():
                x = yield
                assert x == 1
            g = gen()
            next(g)
            g.send(2)
        def test_redefined():
            pass
        def test_redefined():
            assert STATE is None
    """, True),
    ("text", textwrap.dedent("""
        # a docstring and strings that name the assert keyword
        '''assert 1 == 2'''
        S = "assert x"

        def test_non_ascii():
            naïve = "café"
            assert naïve + "é" == "cafée" + "ß"
        def test_unicode_message():
            assert "→" in "abc", "ünïcödé →"
        def test_bytes():
            assert b"\\x00" == b"\\x01"
    """) + 'def test_tabs():\n\tvalue = "\\t"\n\tif value:\n\t\tassert value == "  ", "tab"\n', True),
    ("multi-line", """
        X = 1
        def test_spanning():
            assert (
                X ==
                2
            ), "spans"
        def test_continuation():
            assert X \\
                == 3
        def test_single():
            assert X == 4
    """, False),
    ("shared line", """
        X = 1
        def test_after_statement():
            y = X; assert y == 2
        def test_one_line_if():
            if X: assert X == 2
        def test_followed():
            assert X == 3; z = 1
        def test_semicolon():
            assert X == 4;
    """, False),
    ("lambda test", """
        def test_lambda():
            assert lambda: 0
        def test_other():
            assert 1 == 2
    """, False),
    ("tuple warning", """
        def test_tuple():
            assert (0, "always true")
        def test_is_literal():
            x = 1000
            assert x is 1000
        def test_is_literal_shapes():
            x = 1000
            assert x is not -1, "m"
            assert (1, None) is not x
            assert x is not "a" "b"
            assert len("ab") is 2
            assert x is not f"{x}"
            assert x is not None
        def test_fails():
            assert (1, 2) == (2,)
    """, True),
]


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("assert_text")
    (root / "hook").mkdir()
    (root / "hook" / "test_hook.py").write_text("def test_one():\n    assert 1 == 1\n")
    return root


def run_probe(root, source: bytes) -> dict:
    (root / "corpus_mod.py").write_bytes(source)
    done = subprocess.run([sys.executable, "-c", PROBE, str(root)], cwd=root, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name,source,text_road", CORPUS, ids=[c[0] for c in CORPUS])
def test_text_road_matches_tree_road(probe_dir, name, source, text_road):
    found = run_probe(probe_dir, textwrap.dedent(source).lstrip("\n").encode())
    assert found["text_road"] == text_road
    tree, text = found["tree"], found["text"]
    differing = {k: (tree["tests"].get(k), text["tests"].get(k))
                 for k in tree["tests"].keys() | text["tests"].keys()
                 if tree["tests"].get(k) != text["tests"].get(k)}
    assert differing == {}
    assert text == tree
    # The corpus must fail somewhere, or it compares nothing.
    assert any(r != "passed" for r in found["tree"]["tests"].values())


@pytest.mark.parametrize("header", [
    b"# -*- coding: latin-1 -*-\n",
    b"#!/usr/bin/env python\n# vim: set fileencoding=latin-1 :\n",
])
def test_declared_encoding(probe_dir, header):
    body = "def test_latin():\n    s = 'd\u00e9j\u00e0'\n    assert s + '\u00e9' == 'x', s\n".encode("latin-1")
    found = run_probe(probe_dir, header + body)
    assert found["text_road"]
    assert found["text"] == found["tree"]
    assert found["tree"]["tests"]["test_latin"][1] == "d\u00e9j\u00e0"
