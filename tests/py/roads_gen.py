"""Test projects written from a grammar of Python shapes, for the differential check of the roads.

The corpus of `test_roads.py` holds the forms someone thought of; this writes forms nobody did.
From a seed it writes a small project: test files whose statements are drawn from the shapes that
bind, mark, wrap, register, rebind or delete a test (assignments of every kind, `for`, `with` and
`match` targets, walrus, import-as, `def` and `class`, `del`, `global` and `nonlocal`, in blocks
and class bodies, under decorators with arguments, in annotations and defaults), a helper module
whose functions do those things, a conftest or fixture module, and data the tests read. Every
test appends what ran to `ran.log` and most fail, so a test a road drops changes the verdict.

A project is a tree of statements, so that a difference can be shrunk: `shrink` drops files,
statements, decorators and clauses while some road still differs, and `render` gives the
smallest project found as a `Form` of `test_roads.py`, whose machinery drives it.
"""

import copy
import random
import shutil
import tempfile
from dataclasses import dataclass, field, replace
from pathlib import Path

from test_roads import EXACT, Form, drive
from test_roads import Project as Road

# ---- the tree of a project ----


@dataclass
class Node:
    """One statement: its lines (the header of a block), its decorators, the block's statements
    (None for a simple statement) and its further clauses (`else:`, `except ...:`, `finally:`)."""

    lines: list[str]
    body: list["Node"] | None = None
    decorators: list[str] = field(default_factory=list)
    clauses: list[tuple[str, list["Node"]]] = field(default_factory=list)


def simple(*lines: str) -> Node:
    return Node(list(lines))


def block(header: str, body: list[Node], *clauses: tuple[str, list[Node]], decorators=()) -> Node:
    return Node([header], body, list(decorators), list(clauses))


def render(nodes: list[Node], depth: int = 0) -> str:
    pad = "    " * depth
    out = []
    for node in nodes:
        text = "".join(f"{pad}@{d}\n" for d in node.decorators) + "".join(f"{pad}{line}\n" for line in node.lines)
        if node.body is not None:
            text += render(node.body, depth + 1) if node.body else f"{pad}    pass\n"
        for header, body in node.clauses:
            text += f"{pad}{header}\n" + (render(body, depth + 1) if body else f"{pad}    pass\n")
        # Blocks stand apart at the top level, as a reader expects.
        apart = node.body is not None or len(node.lines) > 2
        if depth == 0 and out and (apart or out[-1][1]):
            out.append(("\n", False))
        out.append((text, apart))
    return "".join(text for text, _ in out)


@dataclass
class Project:
    """A generated project: Python files as trees, data files as text, the expressions each road
    is narrowed by, and what changes after the first runs ("env", "flag", "cases" or None)."""

    seed: int
    modules: dict[str, list[Node]]
    data: dict[str, str]
    exprs: list[str]
    edit: str | None = None

    def files(self) -> dict[str, str]:
        return {**{path: render(nodes) for path, nodes in self.modules.items()}, **self.data}

    def form(self) -> Form:
        return Form(self.files(), tuple(self.exprs), self.changes())

    def changes(self) -> dict:
        if self.edit == "env":
            return {"env": {"V": "1"}}
        if self.edit == "cases" and "tests/cases.json" in self.data:
            return {"tests/cases.json": "[1, 2, 3]"}
        if self.edit == "flag" and HELPERS in self.modules:
            text = render(self.modules[HELPERS])
            if "FLAG = False\n" in text:
                return {HELPERS: text.replace("FLAG = False\n", "FLAG = True\n")}
        return {}

    def text(self) -> str:
        """The project as a reader takes it in: each file under its name, then the roads' settings."""
        parts = [f"# ---- {path}\n{text}" for path, text in self.files().items()]
        change = {"env": "V=1 in the environment", "cases": "tests/cases.json is [1, 2, 3]",
                  "flag": "FLAG = True in tests/helpers.py"}.get(self.edit, "-") if self.changes() else "-"
        parts.append(f"# ---- narrowed by: {', '.join(self.exprs) or '-'}; after the first runs: {change}")
        return "\n".join(parts) + "\n"

    def compiles(self) -> bool:
        try:
            for path, nodes in self.modules.items():
                compile(render(nodes), path, "exec")
        except (SyntaxError, ValueError):
            return False
        return True


# ---- the fixed files ----

HELPERS = "tests/helpers.py"
RANLOG = "tests/ranlog.py"
# Each test appends what ran (its body's name, then its arguments) to ran.log at the project's root.
RANLOG_TEXT = ("from pathlib import Path\n\nLOG = Path(__file__).resolve().parent.parent / 'ran.log'\n\n\n"
               "def ran(body, *args):\n    with LOG.open('a') as log:\n"
               "        log.write(' '.join([body, *map(repr, args)]) + '\\n')\n")


def helpers_module() -> list[Node]:
    """The project's helper module: functions that mark, wrap, register, rebind and delete tests, a
    stand-in for quorvel's `mark` that answers one mark with another, and data."""
    imports = ["import functools", "import json", "import sys", "from pathlib import Path", "", "import quorvel",
               "from ranlog import ran"]
    defs = [
        "def cases():\n    return json.loads(Path(__file__).with_name('cases.json').read_text())",
        "def keep(f):\n    return f",
        "def slow(f):\n    return quorvel.mark.slow(f)",
        "def marked(name):\n    return getattr(quorvel.mark, name)",
        "def wrap(f):\n    @functools.wraps(f)\n    def run(*args, **kwargs):\n        return f(*args, **kwargs)\n\n"
        "    return run",
        "def in_loop(f):\n    @functools.wraps(f)\n    async def run(*args, **kwargs):\n"
        "        return f(*args, **kwargs)\n\n    return run",
        "def register(f):\n    sys._getframe(1).f_globals['test_' + f.__name__.removeprefix('test_')] = f\n"
        "    return f",
        "def rebind(new, old):\n    names = sys._getframe(1).f_locals\n    names[new] = names[old]",
        "def delete(name):\n    sys._getframe(1).f_locals.pop(name, None)",
        "def mark_all(mark, fs):\n    for f in fs:\n        mark(f)",
        "def make_test(body):\n    def test():\n        ran(body)\n        assert False, 'ran'\n\n    return test",
        "class Register:\n    def __class_getitem__(cls, name):\n"
        "        sys._getframe(1).f_globals['test_' + name] = make_test('registered ' + name)\n        return cls",
        "def test_shared():\n    ran('shared')\n    assert False, 'ran'",
        "@quorvel.mark.db\nclass Base:\n    def test_base(self):\n        ran('base')\n        assert False, 'ran'",
        # Answers `slow` with quorvel's `db` and `db` with `slow`: the text names the other mark.
        "class _Mark:\n    def __getattr__(self, name):\n"
        "        return getattr(quorvel.mark, {'slow': 'db', 'db': 'slow'}.get(name, name))",
    ]
    data = ["FLAG = False", "CASES = [1, 2]", "mark = _Mark()", "Fixture = quorvel.Fixture"]
    return ([simple(line) for line in imports if line] + [simple(*d.split("\n")) for d in defs]
            + [simple(line) for line in data])


# ---- the grammar of test files ----

TESTS = ["test_one", "test_two", "test_three"]
PLAIN = ["one", "two", "_three"]
CLASSES = ["TestA", "TestB"]
CONDITIONS = ["True", "False", "sys.platform != 'win32'", "os.environ.get('V')", "'V' not in os.environ",
              "helpers.FLAG", "not helpers.FLAG"]
CASE_LISTS = ["[1, 2]", "[1, 2, 3]", "helpers.CASES", "helpers.cases()", "list(range(3))"]
EXPRS = {"mark(slow)": 4, "mark(db)": 2, "mark()": 1, "name(two)": 3, "name(one)": 1, "uses(db)": 1, "async()": 1,
         'name("[2]")': 1, "mark(skip)": 1}


def pick(rng: random.Random, weighted: dict):
    return rng.choices(list(weighted), list(weighted.values()))[0]


class Writer:
    """Writes one test file's statements. It keeps what is surely bound at the top level (and in
    the class body being written) so that most statements use names that exist: the file then
    mostly imports, and a road that differs differs on tests, not on an error."""

    def __init__(self, rng: random.Random, stem: str, fixtures: bool):
        self.rng, self.stem, self.fixtures = rng, stem, fixtures
        self.bodies = 0
        self.functions: list[str] = []  # surely bound at the top level to a function
        self.classes: dict[str, set[str]] = {}  # surely bound at the top level to a class: its test names
        self.marks = ["qor.mark"]  # what reaches quorvel's marks here
        self.aliases: list[str] = []  # names bound to a mark
        self.flags: set[str] = set()  # "cases", "base", "coro", "define", "outer", "qor_mark" once bound
        # Of `functions`, those that may be bound to a function other files share.
        self.shared: set[str] = set()
        # Whether the statement being written drew such a function into a value.
        self.drew_shared = False

    def bind(self, name: str, surely: bool) -> None:
        self.unbind(name)
        if surely:
            self.functions.append(name)
            if self.drew_shared:
                self.shared.add(name)

    def unbind(self, name: str) -> None:
        self.functions = [f for f in self.functions if f != name]
        self.shared.discard(name)
        self.classes.pop(name, None)

    def own_functions(self) -> list[str]:
        """The surely bound functions that are the file's own, which it may mark or change."""
        return [f for f in self.functions if f not in self.shared]

    # -- expressions --

    def body_name(self) -> str:
        self.bodies += 1
        return f"{self.stem}.{self.bodies}"

    def mark(self) -> str:
        name = pick(self.rng, {"slow": 5, "db": 3, "skip(reason='r')": 1, "xfail(reason='r')": 1})
        bare = name.split("(")[0]
        prefix = self.rng.choice(self.marks)
        shapes = {f"{prefix}.{name}": 8, f"{prefix}.{bare}('x')": 1, f"{prefix}.{bare}(helpers.keep)": 1,
                  f"getattr({prefix}, '{bare}')": 1, f"helpers.marked('{bare}')": 1, "helpers.slow": 1,
                  f"helpers.mark.{name}": 1}
        if bare == name and self.aliases:
            shapes[self.rng.choice(self.aliases)] = 3
        return pick(self.rng, shapes)

    def decorator(self, cases: list[bool]) -> str:
        kind = pick(self.rng, {"mark": 6, "parametrize": 2, "wrap": 1, "in_loop": 1, "register": 1})
        if kind == "parametrize":
            cases.append(True)
            lists = CASE_LISTS + ["CASES"] * ("cases" in self.flags)
            return f"{self.rng.choice(self.marks)}.parametrize('n', {self.rng.choice(lists)})"
        return self.mark() if kind == "mark" else f"helpers.{kind}"

    def function(self, shared: bool = True) -> str:
        """A surely bound function, or one the helpers give. A function every test file may import
        (`helpers.test_shared`) is not `shared` where it would be marked or changed: what one file
        does to it at import would reach another file's tests only where both are imported in one
        process, and serial runs and workers would differ on every road alike. A name bound to a
        value drawn from one is shared as well, and is no function of the file's own."""
        mine = self.functions if shared else self.own_functions()
        found = self.rng.choice(mine * 3 + ["helpers.test_shared"] * shared + ["helpers.make_test('made')"])
        if found == "helpers.test_shared" or found in self.shared:
            self.drew_shared = True
        return found

    def value(self, shared: bool = True) -> str:
        """What a test's name may be bound to."""
        f, own = self.function(shared), self.function(shared=False)
        return pick(self.rng, {f: 4, f"helpers.wrap({f})": 1, f"{self.mark()}({own})": 2,
                               f"helpers.make_test('{self.body_name()}')": 1, f"{f} if {self.condition()} else None": 1,
                               "lambda: ran('lambda')": 1})

    def condition(self) -> str:
        return self.rng.choice(CONDITIONS)

    # -- definitions --

    def test_def(self, name: str, method: bool = False) -> Node:
        cases: list[bool] = []
        decorators = [self.decorator(cases) for _ in range(self.rng.choice([0, 0, 1, 1, 1, 2, 3]))]
        args = ["self"] * method + ["n"] * bool(cases)
        if self.fixtures and self.rng.random() < 0.25:
            args.append("db: qor.Fixture[int]")
        if self.rng.random() < 0.08:
            args.append("_=" + self.rng.choice(["1", "helpers.keep(None)", "helpers.Register['four']"]))
        ret = pick(self.rng, {"": 12, " -> None": 1, " -> helpers.Register['five']": 1})
        kind = "async def" if self.rng.random() < 0.1 else "def"
        body = self.body_name()
        outcome = pick(self.rng, {"assert False, 'ran'": 6, "pass": 2, **({"assert n < 2, 'ran'": 2} if cases else {})})
        return Node([f"{kind} {name}({', '.join(args)}){ret}:"],
                    [simple(f"ran({body!r}{', n' if cases else ''})"), simple(outcome)], decorators)

    def class_def(self, surely: bool) -> Node:
        r = self.rng
        if r.random() < 0.15:
            name, bases = "Base", ""
            self.flags |= {"base"} if surely else set()
        else:
            name = r.choice(CLASSES)
            bases = pick(r, {"": 6, "(helpers.Base)": 1, **({"(Base)": 1} if "base" in self.flags else {})})
        decorators = [self.mark() for _ in range(r.choice([0, 0, 1]))]
        local: set[str] = set()
        body = [self.class_statement(local) for _ in range(r.randint(1, 4))]
        self.unbind(name)
        if surely:
            self.classes[name] = local
        return block(f"class {name}{bases}:", body, decorators=decorators)

    def class_statement(self, local: set[str], depth: int = 0) -> Node:
        """A statement of a class body; `local` holds the names surely bound in it so far."""
        r = self.rng
        name = r.choice(TESTS)
        kind = pick(r, {"method": 8, "assign": 1, "annotated": 1, "if": 2 if depth == 0 else 0,
                        "del": 1 if local else 0, "for": 1, "with": 1, "import": 1, "rebind qor": 1, "alias": 1,
                        "helper call": 1, "locals": 1})
        surely = depth == 0
        if kind == "method":
            node = self.test_def(name, method=True)
        elif kind == "assign":
            node = simple(f"{name} = staticmethod({self.function(shared=False)})")
        elif kind == "annotated":
            if r.random() < 0.3:
                return simple(f"{name}: object")
            node = simple(f"{name}: object = staticmethod({self.function(shared=False)})")
        elif kind == "if":
            inner = set(local)
            node = block(f"if {self.condition()}:",
                         [self.class_statement(inner, depth + 1) for _ in range(r.randint(1, 2))],
                         *([("else:", [self.class_statement(set(local), depth + 1)])] if r.random() < 0.3 else []))
            local.intersection_update(inner)
            return node
        elif kind == "del":
            gone = r.choice(sorted(local))
            local.discard(gone)
            return block(f"if {self.condition()}:", [simple(f"del {gone}")]) if surely else simple(f"del {gone}")
        elif kind == "for":
            node = block(f"for {name} in (staticmethod({self.function(shared=False)}),):", [])
        elif kind == "with":
            node = block(f"with contextlib.nullcontext(staticmethod({self.function(shared=False)})) as {name}:", [])
        elif kind == "import":
            local.discard(name)
            return simple(f"from helpers import test_shared as {name}")
        elif kind == "locals":
            node = simple(f"locals()['{name}'] = staticmethod({self.function(shared=False)})")
        elif kind == "rebind qor":
            return simple("qor = helpers")
        elif kind == "alias":
            return simple(f"SLOW = {self.rng.choice(self.marks)}.{r.choice(['slow', 'db'])}")
        else:
            calls = [f"helpers.delete('{name}')"] + [f"helpers.rebind('{name}', '{old}')" for old in sorted(local)]
            node = simple(r.choice(calls))
            if "delete" in node.lines[0]:
                local.discard(name)
                return node
        if surely:
            local.add(name)
        return node

    # -- module statements --

    def prelude(self) -> list[Node]:
        nodes = [simple(line) for line in ("import contextlib", "import os", "import sys", "import quorvel as qor",
                                           "import helpers", "from ranlog import ran")]
        extra = pick(self.rng, {"": 3, "from quorvel import mark": 1, "import quorvel": 1, "import helpers as hq": 1})
        if extra:
            nodes.append(simple(extra))
            self.marks.append({"from quorvel import mark": "mark", "import quorvel": "quorvel.mark",
                               "import helpers as hq": "hq.mark"}[extra])
        return nodes

    def statement(self, depth: int = 0) -> Node:
        r = self.rng
        flags = self.flags
        weights = {"test": 10, "plain def": 3, "class": 4, "bind": 4, "annotated": 1, "unpack": 1, "for target": 1,
                   "with target": 1, "match": 1, "walrus": 1, "import as": 1, "del": 1 if self.functions else 0,
                   "global": 1, "nonlocal": 1, "block": 3 if depth < 2 else 0, "helper call": 2, "mark call": 2,
                   "qor_mark": 2, "alias": 1, "cases": 1, "code": 1, "main": 1, "harmless": 1}
        kind = pick(r, weights)
        name = r.choice(TESTS)
        surely = depth == 0
        self.drew_shared = False
        if kind in ("test", "plain def"):
            name = name if kind == "test" else r.choice(PLAIN)
            node = self.test_def(name)
        elif kind == "class":
            if r.random() < 0.1:
                cls = r.choice(CLASSES)
                self.unbind(cls)
                return simple(f"{cls} = type('{cls}', (), {{'{name}': lambda self: ran('type')}})")
            return self.class_def(surely)
        elif kind == "bind":
            node = simple(pick(r, {f"{name} = {self.value()}": 8, f"globals()['{name}'] = {self.value()}": 1,
                                   f"setattr(sys.modules[__name__], '{name}', {self.value()})": 1,
                                   f"exec('def {name}():\\n    assert False')": 1}))
        elif kind == "annotated":
            if r.random() < 0.3:
                return simple(f"{name}: object")
            node = simple(f"{name}: object = {self.value()}")
        elif kind == "unpack":
            other = r.choice(TESTS)
            node = simple(f"{name}, *{other} = {self.function()}, {self.function()}")
            self.unbind(other)
        elif kind == "for target":
            if r.random() < 0.3:
                cls = r.choice(CLASSES)
                self.unbind(cls)
                return block(f"for {cls} in ({self.function()},):", [])
            node = block(f"for {name} in ({self.function()},):", [])
        elif kind == "with target":
            node = block(f"with contextlib.nullcontext({self.value()}) as {name}:", [])
        elif kind == "match":
            pattern = r.choice([name, f"[{name}]", f"({name} | {name})"])
            subject = f"[{self.function()}]" if pattern.startswith("[") else self.function()
            node = block(f"match {subject}:", [block(f"case {pattern}:", [])])
            if pattern.startswith("["):
                surely = False
        elif kind == "walrus":
            node = simple(r.choice([f"({name} := {self.value()})", f"[{name} := f for f in ({self.function()},)]"]))
        elif kind == "import as":
            line = r.choice([f"from helpers import test_shared as {name}", "from helpers import test_shared",
                             f"from helpers import make_test as {name}", "import helpers as qor",
                             "from helpers import Base"])
            if "Base" in line:
                flags.add("base")
            if "Base" in line or line.endswith("qor"):
                return simple(line)
            # Bound to a function other files share: never marked or changed here (see `function`).
            self.unbind(name if " as " in line else "test_shared")
            return simple(line)
        elif kind == "del":
            gone = r.choice(self.functions)
            self.unbind(gone)
            return block(f"if {self.condition()}:", [simple(f"del {gone}")]) if surely else simple(f"del {gone}")
        elif kind == "global":
            flags |= {"define"} if surely else set()
            self.unbind(name)
            last = self.test_def(name) if r.random() < 0.5 else simple(f"{name} = {self.value()}")
            return block("def define():", [simple(f"global {name}"), last])
        elif kind == "nonlocal":
            flags |= {"outer"} if surely else set()
            # What `outer()` returns is bound to a test's name later, in another statement.
            return block("def outer():", [simple(f"{name} = {self.function(shared=False)}"),
                                          block("def inner():", [simple(f"nonlocal {name}"),
                                                                 simple(f"{name} = {self.value(shared=False)}")]),
                                          simple("inner()"), simple(f"return {name}")])
        elif kind == "block":
            return self.compound(depth)
        elif kind == "helper call":
            f = self.function(shared=False)
            calls = [f"helpers.register({f})", f"helpers.delete('{name}')", f"helpers.mark_all({self.mark()}, [{f}])"]
            calls += [f"helpers.rebind('{name}', '{old}')" for old in self.own_functions()]
            calls += ["define()"] * ("define" in flags) + [f"{name} = outer()"] * ("outer" in flags)
            line = r.choice(calls)
            if "delete" in line or line == "define()":
                self.unbind(name)
            if not ("rebind" in line or "outer" in line):
                return simple(line)
            node = simple(line)
        elif kind == "mark call":
            f, m = self.function(shared=False), self.mark()
            shapes = [f"{m}({f})", f"list(map({m}, [{f}]))", f"map({m}, [{f}])", f"[{m}(t) for t in ({f},)]",
                      f"{m}(*[{f}])", f"{m}({f} if {self.condition()} else None)"]
            shapes += [f"{m}({cls}.{member})" for cls, members in self.classes.items() for member in sorted(members)]
            shapes += [f"for t in ({cls}.{member},):\n    {m}(t)" for cls, members in self.classes.items()
                       for member in sorted(members)]
            return simple(*r.choice(shapes).split("\n"))
        elif kind == "qor_mark":
            shapes = [f"qor_mark = {self.mark()}", f"qor_mark = [{self.mark()}, {self.mark()}]",
                      f"qor_mark = [{self.mark()}] if {self.condition()} else []"]
            line = r.choice(shapes + [f"qor_mark.append({self.mark()})", f"qor_mark += [{self.mark()}]"]
                            * ("qor_mark" in flags))
            if line.startswith("qor_mark = [") and surely:
                flags.add("qor_mark")
            return simple(line)
        elif kind == "alias":
            alias = r.choice(["SLOW", "DB"])
            if surely:
                self.aliases.append(alias)
            return simple(f"{alias} = {r.choice(self.marks)}.{r.choice(['slow', 'db'])}")
        elif kind == "cases":
            flags |= {"cases"} if surely else set()
            return Node(r.choice([["CASES = [1, 2]"], ["CASES = helpers.cases()"], ["CASES = [1]", "CASES.append(2)"],
                                  ["CASES = [1]", "CASES += helpers.CASES"]]))
        elif kind == "code":
            # Makes a def async: the code of a coroutine function put in its place.
            if not self.own_functions():
                return simple("X = 1")
            f = r.choice(self.own_functions())
            if "coro" in flags and r.random() < 0.5:
                return block(f"for t in ({f},):", [simple("t.__code__ = _coro.__code__")])
            flags |= {"coro"} if surely else set()
            return block("async def _coro():", [simple(f"ran({self.body_name()!r})"), simple("assert False, 'ran'")],
                         decorators=[f"lambda coro: setattr({f}, '__code__', coro.__code__) or coro"])
        elif kind == "main":
            return block("if __name__ == '__main__':", [self.statement(2)])
        else:
            return simple(r.choice(["HERE = os.path.dirname(__file__)", '"""A docstring."""', "X = 1",
                                    "NAMES = {'a': 1}"]))
        if surely:
            self.bind(name, True)
        else:
            self.unbind(name)
        return node

    def compound(self, depth: int) -> Node:
        r = self.rng

        def inner():
            return [self.statement(depth + 1) for _ in range(r.randint(1, 2))]

        kind = pick(r, {"if": 4, "try": 2, "for": 1, "while": 1, "with": 1, "match": 1})
        if kind == "if":
            return block(f"if {self.condition()}:", inner(), *([("else:", inner())] if r.random() < 0.4 else []))
        if kind == "try":
            return block("try:", [simple(r.choice(["import optional_extra", "import json", "pass"]))],
                         ("except ImportError:", inner()), *([("else:", inner())] if r.random() < 0.3 else []))
        if kind == "for":
            return block("for _ in range(1):", inner())
        if kind == "while":
            return block("while True:", inner() + [simple("break")])
        if kind == "with":
            return block("with contextlib.suppress(Exception):", inner())
        return block(f"match {self.condition()}:", [block("case True:", inner()), block("case _:", inner())])

    def module(self) -> list[Node]:
        nodes = self.prelude()
        for _ in range(self.rng.randint(2, 8)):
            nodes.append(self.statement())
        return nodes


def conftest(rng: random.Random, fixtures: bool) -> list[Node]:
    nodes = [simple("import quorvel as qor")]
    if fixtures:
        nodes.append(simple(*rng.choice([
            ["@qor.fixture", "def db() -> int:", "    return 1"],
            ["fixture = qor.fixture", "", "", "@fixture", "def db() -> int:", "    return 1"],
            ["@qor.fixture(lifetime='module')", "def db() -> int:", "    yield 1"],
            ["def db() -> int:", "    return 1", "", "", "db = qor.fixture(db)"]])))
    if rng.random() < 0.3:
        nodes += [simple("import helpers"), simple(rng.choice(["helpers.FLAG = True", "helpers.CASES.append(3)"]))]
    return nodes


def generate(seed: int) -> Project:
    """The project of a seed: always the same for the same seed, and valid Python."""
    for attempt in range(100):
        rng = random.Random(f"{seed}/{attempt}")
        fixtures = rng.random() < 0.3
        modules = {RANLOG: [simple(*RANLOG_TEXT.rstrip("\n").split("\n"))], HELPERS: helpers_module()}
        for i in range(rng.choice([1, 1, 2, 3])):
            modules[f"tests/test_g{i}.py"] = Writer(rng, f"g{i}", fixtures).module()
        if fixtures or rng.random() < 0.3:
            where = "tests/__fixtures__.py" if fixtures and rng.random() < 0.3 else "tests/conftest.py"
            modules[where] = conftest(rng, fixtures)
        exprs = list(dict.fromkeys(pick(rng, EXPRS) for _ in range(rng.choice([1, 1, 2]))))
        edit = pick(rng, {None: 6, "env": 2, "flag": 2, "cases": 1})
        project = Project(seed, modules, {"tests/cases.json": "[1, 2]"}, exprs, edit)
        if project.compiles():
            return project
    raise AssertionError(f"seed {seed} wrote no valid project in 100 attempts")


# ---- running and shrinking ----


def roads(project: Project, where: Path | None = None) -> dict:
    """The project's roads as `test_roads.drive` gives them, driven in a directory of its own."""
    root = Path(tempfile.mkdtemp(prefix=f"gen{project.seed}-", dir=where))
    try:
        return drive(root, project.form())
    finally:
        shutil.rmtree(root, ignore_errors=True)


def differing(found: dict) -> dict:
    """{road: (what the fast road gave, what it must give)} for each road of `found` that differs."""
    return {road: pair for road, pair in found.items() if road != EXACT and pair[0] != pair[1]}


def differences(project: Project, where: Path | None = None) -> dict:
    return differing(roads(project, where))


def broken(project: Project, where: Path | None = None) -> set:
    """What of the project does not import on the exact road (the collection errors' names)."""
    root = Path(tempfile.mkdtemp(prefix=f"gen{project.seed}-", dir=where))
    try:
        whole = Road(root / "exact", project.form(), True).run("--serial")
        return {name for name, outcome in whole if outcome in ("collection error", "(no report)")}
    finally:
        shutil.rmtree(root, ignore_errors=True)


BLOCKS = ("if ", "try:", "for ", "while ", "with ", "match ", "case ")


def _smaller(project: Project):
    """Every project one step smaller than `project`, the largest steps first."""
    for i in range(len(project.exprs)):
        yield replace(project, exprs=project.exprs[:i] + project.exprs[i + 1:])
    if project.edit:
        yield replace(project, edit=None)
    for path in project.modules:
        if path != RANLOG:
            yield replace(project, modules={k: v for k, v in project.modules.items() if k != path})
    for path in project.data:
        yield replace(project, data={k: v for k, v in project.data.items() if k != path})
    for path in project.modules:
        for step in _smaller_nodes(project.modules[path]):
            smaller = copy.copy(project)
            smaller.modules = {**project.modules, path: step}
            yield smaller


def _smaller_nodes(nodes: list[Node]):
    for i, node in enumerate(nodes):
        yield nodes[:i] + nodes[i + 1:]
        # A block's statements in its place; not a def's: a test's body run at import would log
        # to ran.log as no test does.
        if node.body and node.lines[0].startswith(BLOCKS):
            yield nodes[:i] + node.body + nodes[i + 1:]
        for j in range(len(node.decorators)):
            yield nodes[:i] + [replace(node, decorators=node.decorators[:j] + node.decorators[j + 1:])] + nodes[i + 1:]
        for j in range(len(node.clauses)):
            yield nodes[:i] + [replace(node, clauses=node.clauses[:j] + node.clauses[j + 1:])] + nodes[i + 1:]
        if node.body:
            for step in _smaller_nodes(node.body):
                yield nodes[:i] + [replace(node, body=step)] + nodes[i + 1:]
        for j, (header, body) in enumerate(node.clauses):
            for step in _smaller_nodes(body):
                clauses = list(node.clauses)
                clauses[j] = (header, step)
                yield nodes[:i] + [replace(node, clauses=clauses)] + nodes[i + 1:]


def shrink(project: Project, found: dict, where: Path | None = None, log=lambda text: None,
           differs=differences, breaks=broken) -> tuple[Project, dict]:
    """The smallest project reached by single steps on which a road that differed in `found`
    still differs, with its differences. A step after which a file fails to import on the exact
    road that imported before is not taken: a dropped definition must not turn the difference
    into another one."""
    roads = set(found)
    most = breaks(project, where)
    seen: set[str] = set()
    progress = True
    while progress:
        progress = False
        index = 0
        while True:
            steps = list(_smaller(project))
            if index >= len(steps):
                break
            step = steps[index]
            key = step.text()
            if key in seen or not step.compiles():
                index += 1
                continue
            seen.add(key)
            now = differs(step, where)
            if set(now) & roads and breaks(step, where) <= most:  # a subset
                project, found, progress = step, now, True
                log(f"  shrunk to {len(key)} characters")
            else:
                index += 1
    return project, found
