"""Finding the tests of an imported module and expanding their parametrisations."""

from __future__ import annotations

import itertools
import os
from types import FunctionType, MappingProxyType, MethodType, ModuleType

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable, Iterator, Sequence

from quorvel import _FIXTURE_ATTR, _MARKS_ATTR, Case, FixtureSpec, Mark, fixture_spec, marks_of

from ._assertion import short_repr
from ._registry import FixtureParam, FixtureRegistry, fixture_params
from . import _introspect as introspect
from ._introspect import CO_COROUTINE, CO_VARARGS, CO_VARKEYWORDS

_BROAD_TYPES = {"Any", "typing.Any", "object"}
# Compiled on first use, as only text parameter values need it (see _registry).
_SAFE_ID_PATTERN = r"[A-Za-z0-9_.+\-]{1,40}"
_safe_id: Any = None
# The parameters of every test that is not parametrised: read-only, so one serves them all.
_NO_PARAMS: Any = MappingProxyType({})
# The one case of a test that is not parametrised: no id, no parameters, no flags.
_NO_FLAGS: Any = MappingProxyType({})
_PLAIN_CASES: list = [(None, _NO_PARAMS, _NO_FLAGS)]
# Shared by every test without marks or fixtures: nothing changes them once a test is built.
_NO_MARKS: Any = ()
_NO_FIXTURES: Any = ()
_NO_NAMES: frozenset = frozenset()
# The flags of a case, by (from a dict, of a single-case parametrisation): read only by
# strict mode, and the same few for every case.
_FLAGS: Any = {(d, s): MappingProxyType({"dict": d, "single": s})
               for d in (False, True) for s in (False, True)}
# Values whose id is ``str(value)`` whatever they hold (see ``value_id``); exact types only.
_PLAIN_VALUE_TYPES = frozenset({type(None), bool, int, float})


class CollectionError(Exception):
    """A test module whose tests cannot be collected as written."""


class Violation:
    """A strict-mode finding: the node id it is about, its kind and a detail text."""

    __slots__ = ("node_id", "kind", "detail")

    def __init__(self, node_id: str, kind: str, detail: str = "") -> None:
        self.node_id = node_id
        self.kind = kind
        self.detail = detail

    def __repr__(self) -> str:
        return f"Violation({self.node_id!r}, {self.kind!r}, {self.detail!r})"


class TestCase:
    """One collected test: a function (or method) with one parametrisation case.

    ``marks`` are those that act on running it: its parametrize marks are left out, as the case
    already holds what they gave, so that a case without other marks runs as a plain test does.
    ``cls`` is the class a fresh instance of which the test is called on: None for a function,
    and for a static or class method, whose ``func`` is called as it is."""

    __test__ = False
    # One is kept for every test of a run.
    __slots__ = ("module_path", "module_file", "fn_name", "func", "cls", "param_id", "params", "marks",
                 "lineno", "fixtures", "fixture_names", "is_async", "fixref_deps", "bare_lines")

    def __init__(self, *, module_path: str, module_file: str, fn_name: str, func: Callable,
                 cls: type | None, param_id: str | None, params: dict[str, Any],
                 marks: list[Mark], lineno: int, fixtures: list[FixtureParam],
                 is_async: bool | None = None, fixture_names: list[str] | None = None) -> None:
        self.module_path = module_path
        self.module_file = module_file
        self.fn_name = fn_name
        self.func = func
        self.cls = cls
        self.param_id = param_id
        self.params = params
        self.marks = marks
        self.lineno = lineno
        self.fixtures = fixtures
        # The fixtures' names, as the executor asks for them (shared by a function's cases).
        self.fixture_names = [p.name for p in fixtures] if fixture_names is None else fixture_names
        self.is_async = introspect.iscoroutinefunction(func) if is_async is None else is_async
        # Filled by collection; a module imported only to run its tests never reads them.
        self.fixref_deps: Sequence[tuple[str, str]] = ()
        # Lines of the test's asserts without a message (see ``_loader.bare_assert_lines``).
        self.bare_lines: Sequence[int] = ()

    @property
    def node_id(self) -> str:
        # Made when asked: a run asks once per test, and a kept text per test costs memory.
        base = f"{self.module_path}::{self.fn_name}"
        return base if self.param_id is None else f"{base}[{self.param_id}]"

    @property
    def marker_names(self) -> list[str]:
        names: list[str] = []
        for m in self.marks:
            if m.name != "parametrize" and m.name not in names:
                names.append(m.name)
        return names

    def mark(self, name: str) -> Mark | None:
        """The innermost mark of that name (the one written closest to the function)."""
        found = None
        for m in self.marks:
            if m.name == name:
                found = m
        return found


class CollectedItem:
    """What the core reads of one collected test."""

    __slots__ = ("fn_name", "lineno", "markers", "param_id", "param_values", "is_async",
                 "fixture_deps", "fixref_deps", "arranged")

    def __init__(self, tc: TestCase) -> None:
        # One is made per test of a run that collects: whatever a test does not have is the one
        # shared empty tuple, as the core only reads these.
        self.fn_name = tc.fn_name
        self.lineno = tc.lineno
        # A parametrised case reports its (maybe empty) list, as it did when its parametrize
        # marks were among its marks.
        self.markers = tc.marker_names if tc.marks or tc.param_id is not None else ()
        self.param_id = tc.param_id
        params = tc.params
        self.param_values = [(k, short_repr(v)) for k, v in params.items()] if params else ()
        self.is_async = tc.is_async
        fixtures = tc.fixtures
        if not fixtures:
            self.fixture_deps: Sequence[tuple[str, str]] = ()
        elif fixtures is _last_deps[0]:
            # Tests of one signature share their fixture list: the pairs of the test before
            # serve the next one too (nothing changes them).
            self.fixture_deps = _last_deps[1]
        else:
            self.fixture_deps = _last_deps[1] = [(p.name, p.type_text) for p in fixtures]
            _last_deps[0] = fixtures
        self.fixref_deps = list(tc.fixref_deps) if tc.fixref_deps else ()
        self.arranged: Sequence[Any] = ()


# The fixture list of the last collected item made and the pairs made from it.
_last_deps: list[Any] = [None, ()]


def module_marks(module: ModuleType) -> tuple[list[Mark], list[str]]:
    """The marks of ``qor_mark``, and the repr of every value there that is not a mark."""
    value = module.__dict__.get("qor_mark")
    if value is None:
        return [], []
    items = list(value) if isinstance(value, (list, tuple)) else [value]
    good = [m for m in items if isinstance(m, Mark)]
    bad = [short_repr(m) for m in items if not isinstance(m, Mark)]
    return good, bad


def find_tests(module: ModuleType, abs_path: str) -> list[tuple[str, Callable, type | None]]:
    """(name, function, class) of every test defined in the module, in definition order."""
    return [(name, func, cls) for name, func, cls, _ in _candidates(module, abs_path)]


def _candidates(module: ModuleType, abs_path: str) -> Iterator[tuple[str, Callable, type | None, Any]]:
    # A generator: building a module's tests walks them once, with no list of them in between.
    # Each is (name, function, class, the staticmethod or classmethod object holding it or None).
    for name, obj in list(module.__dict__.items()):
        if type(obj) is FunctionType:
            # A function without a wrapper is defined here when its code says so: asked of
            # every test, so the general check is left for the rest (and the prefix is compared
            # as a slice, which costs half the method call).
            if name[:5] == "test_" and (
                    (obj.__code__.co_filename == abs_path and not hasattr(obj, "__wrapped__"))
                    or _defined_here(obj, abs_path) or "<locals>" in obj.__qualname__
                    or obj.__module__ == module.__name__) and fixture_spec(obj) is None:
                # The last two: made by a call (`test_two = make_test(2)` with a factory kept in
                # a helper module), or by `exec` in this module's namespace, not a test another
                # module defines and this one imports. A fixture is never a test, even one
                # named like a test (`test_user`, `test_db`).
                yield name, obj, None, None
        elif (name.startswith("Test") and introspect.isclass(obj)
              and getattr(obj, "__module__", None) == module.__name__):
            for attr, member, holder in class_tests(obj):
                yield f"{name}::{attr}", member, obj, holder


def class_tests(cls: type) -> list[tuple[str, Callable, Any]]:
    """(name, function, holder) of every test method of a test class, inherited ones included:
    those of its farthest base first, each class's in definition order. A name that a class
    nearer to ``cls`` defines again (as a test or as anything else) hides the farther definition.
    A static or class method is a test too: its function is the one it holds, and ``holder`` is
    the ``staticmethod`` or ``classmethod`` object (None for a plain method)."""
    seen: set[str] = set()
    per_class = []
    for klass in cls.__mro__:
        if klass is object:
            continue
        tests = []
        for attr, member in klass.__dict__.items():
            if attr in seen:
                continue
            seen.add(attr)
            if not attr.startswith("test_"):
                continue
            if _declares_fixture(member):
                continue
            if introspect.isfunction(member):
                tests.append((attr, member, None))
            elif type(member) in _HOLDERS and callable(member.__func__):
                tests.append((attr, member.__func__, member))
        per_class.append(tests)
    return [t for tests in reversed(per_class) for t in tests]


def class_marks(cls: type) -> list[Mark]:
    """The marks of a test class and of every class it inherits from, farthest base first: a
    subclass of a marked base is as marked as the base, and the marks of a nearer class come
    later, so that they win where one mark of a name is read (see ``TestCase.mark``)."""
    marks: list[Mark] = []
    for klass in reversed(cls.__mro__):
        marks += marks_of(klass)
    return marks


# The method kinds whose tests are called without an instance of their class.
_HOLDERS = (staticmethod, classmethod)


def _declares_fixture(member: Any) -> bool:
    """Whether a class attribute is a fixture: a fixture is never a test, whatever its name,
    also when a ``staticmethod`` or ``classmethod`` holds it (``@staticmethod @qor.fixture``) or
    is what ``@qor.fixture`` was put on (``@qor.fixture @classmethod``)."""
    if type(member) in _HOLDERS:
        return (isinstance(vars(member).get(_FIXTURE_ATTR), FixtureSpec)
                or fixture_spec(member.__func__) is not None)
    return fixture_spec(member) is not None


def _defined_here(func: Callable, abs_path: str) -> bool:
    code = getattr(introspect.unwrap(func), "__code__", None)
    return code is None or code.co_filename == abs_path or os.path.abspath(code.co_filename) == abs_path


def build_tests(module: ModuleType, module_path: str, abs_path: str, lines: dict[str, int],
                registry: FixtureRegistry, collect_violations: bool, *, for_run: bool = False,
                bare_lines: dict[str, list[int]] | None = None,
                groups: dict[str, CaseGroup] | None = None) -> tuple[list[TestCase], list[Violation]]:
    """The module's tests with parametrisations expanded, and its strict-mode findings.

    ``lines`` gives the ``def`` line of each test (see ``_loader.def_lines``). ``for_run`` builds
    only what running the tests needs: no fixtures reached through others (see ``fill_fixrefs``).
    ``bare_lines`` gives the lines of asserts without a message by outermost function name.
    ``groups``, when given, gets the cases of each parametrised function by its name."""
    bare = bare_lines or {}
    mod_marks, bad_marks = module_marks(module)
    tests: list[TestCase] = []
    violations: list[Violation] = []
    # Nothing registers fixtures while a module's tests are built, and its tests mostly ask for
    # the same ones: what they reach is followed once per list of names.
    reached: dict[tuple[str, ...], Sequence[tuple[str, str]]] = {}

    def fixrefs_of(fixture_names: list[str]) -> Sequence[tuple[str, str]]:
        if for_run:
            return ()
        key = tuple(fixture_names)
        known = reached.get(key)
        return known if known is not None else reached.setdefault(
            key, fixrefs_for(fixture_names, abs_path, registry))

    # What a test taking no fixtures reaches through automatic use: the same for all of a module.
    plain_fixrefs = fixrefs_of(_NO_FIXTURES)
    by_fixtures: dict[int, tuple[list[FixtureParam], list[str], Sequence[tuple[str, str]]]] = {}
    append = tests.append
    for fn_name, func, cls, holder in _candidates(module, abs_path):
        # Most tests are plain functions without marks: the fast road; a method, mark or wrapper takes the general one.
        if (cls is None and not mod_marks and not hasattr(func, _MARKS_ATTR)
                and not hasattr(func, "__wrapped__") and not hasattr(func, "__signature__")):
            tc = _plain_test(fn_name, func, module_path, abs_path, lines, bare, plain_fixrefs,
                             by_fixtures, fixrefs_of)
            append(tc)
            if collect_violations:
                violations.extend(_test_violations([(tc, _NO_FLAGS)], bad_marks, tc.fixtures))
            continue
        cases, table, wanted = _general_tests(fn_name, func, cls, holder, module_path, abs_path,
                                              lines, bare, mod_marks, fixrefs_of, collect_violations)
        tests += cases
        if groups is not None and table is not None:
            group = groups[fn_name] = _new_object(CaseGroup)
            group.cases = cases
            group.cursor = 0
            group.index = None
        if collect_violations:
            flags = table.flags if table is not None else None
            made = list(zip(cases, flags or itertools.repeat(_NO_FLAGS)))
            violations.extend(_test_violations(made, bad_marks, wanted))
    return tests, violations


def _plain_test(fn_name: str, func: Callable, module_path: str, abs_path: str,
                lines: dict[str, int], bare: dict[str, list[int]],
                plain_fixrefs: Sequence[tuple[str, str]],
                by_fixtures: dict[int, tuple[list[FixtureParam], list[str], Sequence[tuple[str, str]]]],
                fixrefs_of: Callable[[list[str]], Sequence[tuple[str, str]]]) -> TestCase:
    """The one test of a plain function without marks, taking nothing or only fixtures: what
    ``_general_tests`` would make of it, without the steps that change nothing for it."""
    code = func.__code__
    tc = _new_object(TestCase)
    if not code.co_argcount and not code.co_kwonlyargcount:
        tc.fixtures = _NO_FIXTURES
        tc.fixture_names = _NO_FIXTURES
        tc.fixref_deps = plain_fixrefs
    else:
        wanted, plain = fixture_params(func)
        if plain:
            raise CollectionError(
                f"{module_path}::{fn_name}: parameter '{plain[0]}' is neither parametrized "
                "nor annotated qor.Fixture[...]")
        tc.fixtures = wanted
        # Tests of the same signature share their fixture list (see fixture_params), and the
        # names and what they reach with it.
        shared = by_fixtures.get(id(wanted))
        if shared is None or shared[0] is not wanted:
            fixture_names = [p.name for p in wanted] if wanted else []
            shared = by_fixtures[id(wanted)] = (wanted, fixture_names, fixrefs_of(fixture_names))
        tc.fixture_names = shared[1]
        tc.fixref_deps = shared[2]
    tc.module_path = module_path
    tc.module_file = abs_path
    tc.fn_name = fn_name
    tc.func = func
    tc.cls = None
    tc.param_id = None
    tc.params = _NO_PARAMS
    tc.marks = _NO_MARKS
    tc.lineno = lines.get(fn_name) or code.co_firstlineno
    tc.is_async = bool(code.co_flags & CO_COROUTINE)
    tc.bare_lines = bare.get(fn_name, ())
    return tc


def _general_tests(fn_name: str, func: Callable, cls: type | None, holder: Any, module_path: str,
                   abs_path: str, lines: dict[str, int], bare: dict[str, list[int]],
                   mod_marks: list[Mark], fixrefs_of: Callable[[list[str]], Sequence[tuple[str, str]]],
                   collect_violations: bool) -> tuple[list[TestCase], CaseTable | None, list[FixtureParam]]:
    """The cases of any test function or method, its parametrisation table (None when it has
    none) and the fixtures it asks for."""
    marks = mod_marks + (class_marks(cls) if cls is not None else []) + marks_of(func)
    if holder is not None:
        # Marks written above @staticmethod or @classmethod sit on the holder, before the
        # function's own in source order.
        held_marks = marks_of(holder)
        if held_marks:
            at = len(marks) - len(marks_of(func))
            marks = marks[:at] + held_marks + marks[at:]
    base_id = f"{module_path}::{fn_name}"
    if marks:
        _check_marks(base_id, marks)
    wanted, plain = fixture_params(func)
    if (cls is not None and type(holder) is not staticmethod and plain
            and plain[0] == next(iter(_param_names(func, ordered=True)), None)):
        plain = plain[1:]  # the instance, or the class of a class method
    table = _case_table(base_id, marks, collect_violations) if marks else None
    names = set(table.names) if table is not None else _NO_NAMES
    if names:
        taken = _param_names(func)
        unknown = [n for n in names if n not in taken]
        if unknown:
            raise CollectionError(f"{base_id}: parametrize names {', '.join(sorted(unknown))}, "
                                  "which the test does not take")
    # Each comprehension below is a call of its own: skipped when there is nothing to scan.
    missing = [n for n in plain if n not in names] if plain else None
    if missing:
        raise CollectionError(
            f"{base_id}: parameter '{missing[0]}' is neither parametrized nor annotated "
            "qor.Fixture[...]")
    fixtures = [p for p in wanted if p.name not in names] if names else wanted
    lineno = lines.get(fn_name) or _first_line(func)
    is_async = introspect.iscoroutinefunction(func)
    fixture_names = [p.name for p in fixtures] if fixtures else []
    fn_bare = bare.get(fn_name.rpartition("::")[2], ())
    if marks:
        run_marks = [m for m in marks if m.name != "parametrize"] or _NO_MARKS
    else:
        run_marks = _NO_MARKS
    # A static method is called as it is and a class method on the class: neither takes a
    # fresh instance, so the cases hold no class to make one of.
    owner = cls
    if holder is not None:
        owner = None
        if type(holder) is classmethod:
            func = MethodType(func, cls)
    # The cases of one function differ only in id and values: everything else is worked out
    # once above and shared, and each case is filled in here, not through a call.
    fixrefs = fixrefs_of(fixture_names)
    if table is None:
        cases: Any = _PLAIN_CASES
    else:
        cases = zip(table.ids, table.all_params(), table.flags or itertools.repeat(_NO_FLAGS))
    made: list[TestCase] = []
    for param_id, params, _ in cases:
        tc = _new_object(TestCase)
        tc.module_path = module_path
        tc.module_file = abs_path
        tc.fn_name = fn_name
        tc.func = func
        tc.cls = owner
        tc.param_id = param_id
        tc.params = params
        tc.marks = run_marks
        tc.lineno = lineno
        tc.fixtures = fixtures
        tc.fixture_names = fixture_names
        tc.is_async = is_async
        tc.fixref_deps = fixrefs
        tc.bare_lines = fn_bare
        made.append(tc)
    return made, table, wanted


_new_object = object.__new__


def fill_fixrefs(tests: list[TestCase], registry: FixtureRegistry) -> None:
    """Give tests built for a run the fixtures they reach through others, as collection would."""
    for tc in tests:
        tc.fixref_deps = _fixrefs(tc, registry)


def _param_names(func: Callable, ordered: bool = False) -> Any:
    names = _plain_function_names(func)
    if names is None:
        try:
            names = list(introspect.signature(func).parameters)
        except (TypeError, ValueError):
            names = []
    return names if ordered else set(names)


def _plain_function_names(func: Callable) -> list[str] | None:
    """Every parameter name of a plain function in signature order, read from its code (see
    ``_registry.fixture_params`` for why); None for anything else."""
    if type(func) is not FunctionType or hasattr(func, "__wrapped__") or hasattr(func, "__signature__"):
        return None
    code = func.__code__
    names = code.co_varnames
    positional, keyword_only = code.co_argcount, code.co_kwonlyargcount
    # The code lists *args and **kwargs after the keyword-only names; a signature puts *args before.
    star = positional + keyword_only
    ordered = list(names[:positional])
    if code.co_flags & CO_VARARGS:
        ordered.append(names[star])
        star += 1
    ordered += names[positional:positional + keyword_only]
    if code.co_flags & CO_VARKEYWORDS:
        ordered.append(names[star])
    return ordered


def _first_line(func: Callable) -> int:
    code = getattr(introspect.unwrap(func), "__code__", None)
    return code.co_firstlineno if code is not None else 0


def _check_marks(base_id: str, marks: list[Mark]) -> None:
    for m in marks:
        if m.name in ("skip", "xfail"):
            reason = mark_reason(m)
            if not isinstance(reason, str):
                raise CollectionError(f"{base_id}: qor.mark.{m.name} reason must be text, got {reason!r}")
            if m.name == "xfail" and not isinstance(m.kwargs.get("strict", False), bool):
                raise CollectionError(f"{base_id}: qor.mark.xfail strict must be True or False")
        elif m.name == "timeout":
            secs = timeout_seconds(m)
            if secs is None:
                raise CollectionError(f"{base_id}: qor.mark.timeout needs one positive number of "
                                      f"seconds, got {m!r}")


def mark_reason(m: Mark) -> Any:
    """The reason of a skip or xfail mark (keyword or first positional), "" when none."""
    if "reason" in m.kwargs:
        return m.kwargs["reason"]
    return m.args[0] if m.args else ""


def timeout_seconds(m: Mark) -> float | None:
    """The seconds of a timeout mark, or None when it does not give one valid number."""
    values = list(m.args) + ([m.kwargs["seconds"]] if "seconds" in m.kwargs else [])
    if len(values) != 1:
        return None
    v = values[0]
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not v > 0:
        return None
    return float(v)


class CaseTable:
    """What the parametrize marks of one function give: the id of each case (all different), the
    parameter names, and each case's values by name. ``flags`` (read
    only by strict mode) per case, when asked for."""

    __slots__ = ("ids", "names", "flags", "_one", "_keys", "_rows", "_made")
    ids: list[str]
    names: tuple[str, ...]
    flags: list[Any] | None
    _one: str | None
    _keys: Sequence[str]
    _rows: Sequence[Any]
    _made: list[dict[str, Any]] | None

    def all_params(self) -> list[dict[str, Any]]:
        one = self._one
        if one is not None:
            return [{one: v} for v in self._rows]
        if self._made is not None:
            return self._made
        keys = self._keys
        return [dict(zip(keys, c.values)) for c in self._rows]


def _case_table(base_id: str, marks: list[Mark], flags: bool) -> CaseTable | None:
    """The cases of the parametrize marks among ``marks`` (their cross product), or None when
    there is none. Without ``flags`` the table has none."""
    pmarks = [m for m in marks if m.name == "parametrize"]
    if not pmarks:
        return None
    table = _new_object(CaseTable)
    table._one = table._made = None
    table.flags = None
    if len(pmarks) == 1:
        # Most parametrised tests have one mark: its cases are the product as they stand. Each
        # step below is one pass over thousands of cases, so none of it is a call per case.
        m = pmarks[0]
        names, cases = m.args
        if not cases:
            raise CollectionError(f"{base_id}: parametrize({', '.join(names)}) has no cases")
        given = m.kwargs.get("ids")
        if len(names) == 1:
            name = table._one = names[0]
            values = table._rows = [c.values[0] for c in cases]
            raw = (_value_ids(values, name) if given is None
                   else case_ids(names, cases, given, base_id))
            table.names = (name,)
        else:
            table._rows = cases
            table._keys = names
            raw = case_ids(names, cases, given, base_id)
            # As the first case's values name them.
            table.names = tuple(dict(zip(names, cases[0].values)))
        table.ids = _unique_ids(raw)
        if flags:
            single = len(cases) == 1
            table.flags = [_FLAGS[bool(c.from_dict), single] for c in cases]
        return table
    columns = []
    for m in pmarks:
        names, cases = m.args
        if not cases:
            raise CollectionError(f"{base_id}: parametrize({', '.join(names)}) has no cases")
        ids = case_ids(names, cases, m.kwargs.get("ids"), base_id)
        single = len(cases) == 1
        columns.append([(cid, dict(zip(names, c.values)), bool(c.from_dict), single)
                        for cid, c in zip(ids, cases)])
    out_ids = []
    out_params = []
    out_flags = []
    for combo in itertools.product(*columns):
        params: dict[str, Any] = {}
        for _, by_name, _, _ in combo:
            params.update(by_name)
        out_ids.append("-".join([c[0] for c in combo]))
        out_params.append(params)
        out_flags.append(_FLAGS[any([c[2] for c in combo]), any([c[3] for c in combo])])
    table._made = out_params
    table.names = tuple(out_params[0])
    table.ids = _unique_ids(out_ids)
    if flags:
        table.flags = out_flags
    return table


def _unique_ids(ids: list[str]) -> list[str]:
    """The ids, each of those that repeat numbered by its turn ("a#1", "a#2"). The mark keeps
    the number apart from the id, so that the ids 1 and 10 of ``[1, 1, 10]`` are not confused,
    and a number that another case's id holds already is passed over: every id differs."""
    if len(set(ids)) == len(ids):
        return ids
    counts: dict[str, int] = {}
    for cid in ids:
        counts[cid] = counts.get(cid, 0) + 1
    taken = set(ids)
    turns: dict[str, int] = {}
    out = []
    for cid in ids:
        if counts[cid] > 1:
            n = turns.get(cid, 0)
            while True:
                n += 1
                numbered = f"{cid}#{n}"
                if numbered not in taken:
                    break
            turns[cid] = n
            taken.add(numbered)
            cid = numbered
        out.append(cid)
    return out


class CaseGroup:
    """The cases of one parametrised function, found by id as a run asks for them: the run asks
    in the order they were listed, so the case after the last one found is tried first, and a
    table of them all is made only when the run asks for another (no two cases share an id)."""

    __slots__ = ("cases", "cursor", "index")
    cases: list[TestCase]
    cursor: int
    index: dict[str | None, int] | None

    def find(self, param_id: str) -> TestCase | None:
        """The case with that id."""
        # Most runs ask for a function's cases in the order they were listed.
        i = self.cursor
        cases = self.cases
        if i < len(cases):
            tc = cases[i]
            if tc.param_id == param_id:
                self.cursor = i + 1
                return tc
        index = self.index
        if index is None:
            index = self.index = dict(zip([tc.param_id for tc in cases], range(len(cases))))
        at = index.get(param_id)
        if at is None:
            return None
        self.cursor = at + 1
        return cases[at]


def _value_ids(values: list[Any], name: str) -> list[str]:
    """The ids of the cases of one parameter without given ids. Numbers and None are their own
    text: most parametrisations are only those, made in one pass."""
    if _PLAIN_VALUE_TYPES.issuperset(map(type, values)):
        return list(map(str, values))
    plain = _PLAIN_VALUE_TYPES
    return [str(v) if type(v) in plain else value_id(v, name, i) for i, v in enumerate(values)]


def case_ids(names: Sequence[str], cases: Sequence[Case], ids: Any, base_id: str) -> list[str]:
    """The id of each case: given by ``ids`` (a list, or a function of each value), else made
    from the values."""
    if ids is not None and not callable(ids):
        ids = list(ids)
        if len(ids) != len(cases):
            raise CollectionError(f"{base_id}: {len(ids)} ids for {len(cases)} parametrize cases")
    if ids is None and len(names) == 1:
        return _value_ids([c.values[0] for c in cases], names[0])
    out = []
    for i, case in enumerate(cases):
        given = None
        if isinstance(ids, list):
            given = ids[i]
        elif callable(ids):
            parts = [ids(v) for v in case.values]
            if all(p is not None for p in parts):
                given = "-".join(str(p) for p in parts)
        out.append(representable_id(str(given)) if given is not None else
                   "-".join(value_id(v, n, i) for n, v in zip(names, case.values)))
    return out


def representable_id(text: str) -> str:
    """The id with every lone surrogate written as its backslash escape ("\\udce9"): ids made
    from ``os.listdir`` over a name that is not UTF-8 hold them, and a node id must be text that
    the core, the reports and the command line can carry."""
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def value_id(value: Any, name: str, index: int) -> str:
    """The id text of one parameter value: the value itself when it is short and plain."""
    if value is None or isinstance(value, (bool, int, float)):
        return str(value)
    if isinstance(value, str):
        global _safe_id
        if _safe_id is None:
            import re

            _safe_id = re.compile(_SAFE_ID_PATTERN)
        if _safe_id.fullmatch(value):
            return value
    return f"{name}{index}"


def _fixrefs(tc: TestCase, registry: FixtureRegistry) -> Sequence[tuple[str, str]]:
    """Fixtures the test reaches through other fixtures or automatic use: (name, reached from)."""
    return fixrefs_for(tc.fixture_names, tc.module_file, registry)


def fixrefs_for(fixture_names: Sequence[str], module_file: str,
                registry: FixtureRegistry) -> Sequence[tuple[str, str]]:
    """What ``_fixrefs`` gives a test of ``module_file`` that asks for ``fixture_names``."""
    autouse = registry.autouse_for(module_file)
    if not fixture_names and not autouse:
        return ()  # most tests: nothing to follow
    seen = set(fixture_names)
    out: list[tuple[str, str]] = []
    queue: list[tuple[str, str]] = [(name, "") for name in fixture_names]
    for a in autouse:
        if a.name not in seen:
            seen.add(a.name)
            out.append((a.name, "autouse"))
            queue.append((a.name, "autouse"))
    while queue:
        name, _ = queue.pop(0)
        d = registry.resolve(name, module_file)
        if d is None:
            continue
        for p in d.params:
            if p.name not in seen:
                seen.add(p.name)
                out.append((p.name, name))
                queue.append((p.name, name))
    return out


def _test_violations(made: list[tuple[TestCase, dict[str, bool]]], bad_marks: list[str],
                     wanted: list[FixtureParam]) -> list[Violation]:
    out = []
    for tc, flags in made:
        for bad in bad_marks:
            out.append(Violation(tc.node_id, "invalid_module_mark", bad))
        for m in tc.marks:
            if m.name in ("skip", "xfail") and not mark_reason(m):
                out.append(Violation(tc.node_id, "missing_mark_reason", m.name))
        if flags.get("dict"):
            out.append(Violation(tc.node_id, "dict_parametrize"))
        if flags.get("single"):
            out.append(Violation(tc.node_id, "single_case_parametrize"))
        for p in wanted:
            if p.type_text in _BROAD_TYPES:
                out.append(Violation(tc.node_id, "broad_fixture_type", f"{p.name}: {p.type_text}"))
    return out


def fixture_violations(defs: list, in_test_module: bool) -> list[Violation]:
    """Findings about fixture declarations: annotations, and fixtures declared in test modules."""
    out = []
    for d in defs:
        where = f"{d.path}::{d.name}"
        if in_test_module:
            out.append(Violation(where, "registrar_in_test_module",
                                 f"fixture '{d.name}' belongs in conftest.py or __fixtures__.py"))
        if d.return_annotation is None:
            out.append(Violation(where, "missing_return_annotation", d.name))
        elif d.return_annotation in _BROAD_TYPES:
            out.append(Violation(where, "broad_fixture_type", f"{d.name} -> {d.return_annotation}"))
    return out
