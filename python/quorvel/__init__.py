"""quorvel: a fast test runner for Python projects.

Test authors write ``import quorvel as qor`` and use ``qor.mark``, ``qor.parametrize`` and
``qor.fixture``::

    import quorvel as qor

    @qor.fixture(lifetime="module")
    def db() -> Database:
        conn = Database.connect()
        yield conn
        conn.close()

    @qor.mark.parametrize("a, b", [(1, 2), (3, 4)])
    def test_add(a, b, db: qor.Fixture[Database]):
        assert a < b
"""

from __future__ import annotations

import builtins as _builtins
from itertools import repeat
from types import FunctionType, MethodType

# typing is left to type checkers: importing it costs every run's start-up more than its tests.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Annotated, Any, Callable, Iterable, Sequence, TypeVar

    T = TypeVar("T")

__version__ = "4.0.0"

__all__ = [
    "Fixture",
    "FixtureSpec",
    "LIFETIMES",
    "Mark",
    "SharedFixtureMutationError",
    "fixture",
    "mark",
    "parametrize",
]

LIFETIMES = ("test", "module", "package", "task", "process")
"""Fixture lifetimes, narrowest first."""

_MARKS_ATTR = "__quorvel_marks__"
_FIXTURE_ATTR = "__quorvel_fixture__"


class Mark:
    """One mark: a name with the arguments it was given.

    A mark decorates a test function or a test class (then every test method of the class carries
    it). Used bare (``@qor.mark.inprocess``) or called (``@qor.mark.skip(reason="...")``).
    """

    __slots__ = ("name", "args", "kwargs")

    def __init__(self, name: str, args: tuple = (), kwargs: dict | None = None) -> None:
        self.name = name
        self.args = tuple(args)
        self.kwargs = dict(kwargs or {})

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        # Applied to a function or class the mark decorates it; any other call adds arguments.
        if not kwargs and len(args) == 1 and _is_target(args[0]):
            return _apply_mark(args[0], self)
        return Mark(self.name, self.args + args, {**self.kwargs, **kwargs})

    def __repr__(self) -> str:
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"qor.mark.{self.name}({', '.join(parts)})"

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, Mark)
            and (self.name, self.args, self.kwargs) == (other.name, other.args, other.kwargs)
        )

    def __hash__(self) -> int:
        return hash(self.name)


def _is_target(obj: Any) -> bool:
    # A mark written above @staticmethod or @classmethod decorates the method it holds.
    return isinstance(obj, (type, FunctionType, MethodType, staticmethod, classmethod))


def _apply_mark(target: Any, m: Mark) -> Any:
    # Decorators apply bottom-up; prepending keeps the marks in source order.
    existing = list(target.__dict__.get(_MARKS_ATTR, ()))
    setattr(target, _MARKS_ATTR, [m] + existing)
    return target


def marks_of(obj: Any) -> list[Mark]:
    """The marks placed directly on a function or class, in source order."""
    return list(getattr(obj, "__dict__", {}).get(_MARKS_ATTR, ()))


class _MarkFactory:
    """``qor.mark.NAME`` gives the mark NAME, used bare or called with arguments.

    Built in: ``skip(reason=...)`` (do not run the test), ``xfail(reason=..., strict=False)`` (the
    test is expected to fail; a pass fails the run when strict), ``timeout(seconds)`` (the test's
    own time limit), ``inprocess`` (never run on a worker process) and ``parametrize``. Any other
    name is a custom mark, registered under ``markers`` in ``[tool.quorvel]``. A module applies
    marks to all its tests with ``qor_mark = qor.mark.slow`` or a list of marks.
    """

    def __getattr__(self, name: str) -> Mark:
        if name.startswith("_"):
            raise AttributeError(name)
        return Mark(name)

    def parametrize(self, argnames: str | Sequence[str], argvalues: Iterable[Any],
                    ids: Sequence[str] | Callable[[Any], str | None] | None = None) -> Mark:
        """Run the test once per case.

        ``argnames`` is ``"a, b"`` or a list of names; each case of ``argvalues`` is a tuple with one
        value per name (a bare value when there is one name). ``ids`` names the cases in node ids
        (``path::test_x[id]``); without it the ids are made from the values.
        """
        names = _split_names(argnames)
        if len(names) == 1:
            # One name, each value a case: no call per value, as there may be thousands, and no
            # Python-level loop either.
            values = list(argvalues)
            cases = tuple(map(Case, zip(values), map(isinstance, values, repeat(dict))))
        else:
            cases = tuple([_as_case(names, v) for v in argvalues])
        return Mark("parametrize", (tuple(names), cases), {"ids": ids})


def _split_names(argnames: str | Sequence[str]) -> list[str]:
    if isinstance(argnames, str):
        names = [n.strip() for n in argnames.split(",") if n.strip()]
    else:
        names = [str(n).strip() for n in argnames]
    if not names or not all(n.isidentifier() for n in names):
        raise ValueError(f"parametrize: bad argument names {argnames!r}")
    if len(set(names)) != len(names):
        raise ValueError(f"parametrize: argument names repeat in {argnames!r}")
    return names


class Case:
    """One case of a parametrisation: one value per argument name."""

    __slots__ = ("values", "from_dict")

    def __init__(self, values: tuple, from_dict: bool = False) -> None:
        self.values = values
        self.from_dict = from_dict

    def __repr__(self) -> str:
        return f"Case{self.values!r}"


def _as_case(names: list[str], value: Any) -> Case:
    if len(names) == 1:
        return Case((value,), isinstance(value, dict))
    if isinstance(value, dict):
        missing = [n for n in names if n not in value]
        if missing:
            raise ValueError(f"parametrize: case {value!r} lacks {', '.join(missing)}")
        return Case(tuple(value[n] for n in names), True)
    if not isinstance(value, (tuple, list)) or len(value) != len(names):
        raise ValueError(
            f"parametrize: case {value!r} does not give one value for each of {', '.join(names)}")
    return Case(tuple(value))


mark = _MarkFactory()
"""Marks: ``qor.mark.skip``, ``xfail``, ``timeout``, ``inprocess``, ``parametrize`` and custom ones."""


def parametrize(ids: Sequence[str] | None = None, **columns: Sequence[Any]) -> Mark:
    """Keyword form of parametrisation: ``qor.parametrize(a=[1, 3], b=[2, 4])``.

    The columns are zipped: the example runs the cases ``a=1, b=2`` and ``a=3, b=4``. All columns
    must have the same length.
    """
    if not columns:
        raise ValueError("qor.parametrize needs at least one keyword column")
    lists = {k: list(v) for k, v in columns.items()}
    lengths = {len(v) for v in lists.values()}
    if len(lengths) != 1:
        detail = ", ".join(f"{k}={len(v)}" for k, v in lists.items())
        raise ValueError(f"qor.parametrize: columns differ in length ({detail})")
    names = list(lists)
    rows = list(zip(*lists.values()))
    return Mark("parametrize", (tuple(names), tuple(Case(tuple(r)) for r in rows)), {"ids": ids})


class SharedFixtureMutationError(TypeError):
    """A test tried to change the value of a shared fixture.

    Shared fixtures are frozen to prevent cross-test mutation. Use `shared=False` for a mutable
    per-test copy.
    """


class FixtureSpec:
    """What ``@qor.fixture`` records on a fixture function."""

    __slots__ = ("name", "lifetime", "shared", "autouse")

    def __init__(self, name: str, lifetime: str, shared: bool, autouse: bool) -> None:
        self.name = name
        self.lifetime = lifetime
        self.shared = shared
        self.autouse = autouse

    def __repr__(self) -> str:
        return f"FixtureSpec({self.name!r}, lifetime={self.lifetime!r}, shared={self.shared})"


def fixture(func: Callable | None = None, *, lifetime: str = "test", shared: bool | None = None,
            autouse: bool = False) -> Any:
    """Declare a fixture: a plain, generator or ``async`` function whose result tests ask for.

    A test (or another fixture) asks for it with a parameter of the fixture's name annotated
    ``qor.Fixture[T]``. Code after ``yield`` in a generator fixture is its teardown, run also when the
    test failed.

    ``lifetime`` is how long one value lives: "test" (default; a new value for every test),
    "module", "package", "task" (one task group) or "process". A value that outlives one test is
    shared and handed out frozen; ``shared=False`` gives every test a deep copy it may change.
    ``autouse=True`` sets the fixture up for every test that can see it.
    """
    if lifetime not in LIFETIMES:
        raise ValueError(f"fixture lifetime must be one of {', '.join(LIFETIMES)}, got {lifetime!r}")
    if shared is True and lifetime == "test":
        raise ValueError('shared=True needs a lifetime longer than "test"')
    is_shared = lifetime != "test" if shared is None else bool(shared)

    def decorate(fn: Callable) -> Callable:
        # A classmethod is no callable, but one in a test class declares a fixture, never a test.
        if not callable(fn) and type(fn) is not classmethod:
            raise TypeError(f"@qor.fixture decorates a function, not {fn!r}")
        setattr(fn, _FIXTURE_ATTR, FixtureSpec(fn.__name__, lifetime, is_shared, autouse))
        return fn

    return decorate(func) if func is not None else decorate


def fixture_spec(obj: Any) -> FixtureSpec | None:
    """The ``@qor.fixture`` declaration placed on ``obj``, if any."""
    spec = getattr(obj, _FIXTURE_ATTR, None) if callable(obj) else None
    return spec if isinstance(spec, FixtureSpec) else None


class _FixtureRef:
    """The annotation ``qor.Fixture[T]``: the parameter is the fixture of the same name."""

    __slots__ = ("type",)

    def __init__(self, tp: Any) -> None:
        self.type = tp

    def __repr__(self) -> str:
        return f"qor.Fixture[{_type_text(self.type)}]"


def _type_text(tp: Any) -> str:
    if isinstance(tp, str):
        return tp
    if isinstance(tp, type):
        return tp.__qualname__
    return repr(tp).replace("typing.", "")


if TYPE_CHECKING:
    # To a type checker, a parameter annotated ``qor.Fixture[Database]`` holds a Database.
    Fixture = Annotated[T, _FixtureRef]
else:
    class Fixture:
        """Annotation for a parameter that receives a fixture: ``db: qor.Fixture[Database]``."""

        def __class_getitem__(cls, item: Any) -> _FixtureRef:
            # Every parameter that asks for a fixture makes one when its module is imported, mostly
            # for a few classes: one annotation serves each class (or type text) of a run.
            kind = type(item)
            if kind is type or kind is str:
                ref = _refs.get(item)
                if ref is None:
                    ref = _refs[item] = _FixtureRef(item)
                return ref
            return _FixtureRef(item)


_refs: dict[Any, _FixtureRef] = {}



_TEXT_BUILTINS = ("range", "list", "tuple", "set", "frozenset", "dict", "staticmethod", "classmethod")


def _namespace_snapshot() -> list[dict[str, Any]]:
    # What a test file's text names when it writes ``qor.mark.NAME`` or ``qor.parametrize``: the
    # package's public objects, the mark factory's own attributes and the classes behind them.
    public = {name: value for name, value in globals().items() if not name.startswith("_")}
    # The builtins a file's text may use as literal data (`list(range(3))`) or on test methods.
    held = {name: getattr(_builtins, name, None) for name in _TEXT_BUILTINS}
    return [public, dict(vars(mark)), dict(vars(_MarkFactory)), dict(vars(Mark)), held]


def _namespace_replaced() -> bool:
    """Whether code (a conftest, a plugin) replaced, wrapped or added anything in the public
    namespace since the package was imported: the marks and parametrisations a file's text shows
    are then not what its import gets, and only the import tells its tests."""
    # Read in place, without a snapshot: the run asks after each import that the module cache
    # could serve, a thousand times in a cold run of a thousand files.
    public, factory, factory_class, mark_class, held = _PRISTINE
    present = globals()
    for name, value in public.items():
        if present.get(name, _ABSENT) is not value:
            return True
    # A name the package gains is a submodule imported since, which no file's text reads as a
    # mark; one the mark factory or its classes gain is read instead of a mark.
    for before, now in ((factory, vars(mark)), (factory_class, vars(_MarkFactory)), (mark_class, vars(Mark))):
        if len(now) != len(before):
            return True
        for name, value in before.items():
            if now.get(name, _ABSENT) is not value:
                return True
    for name, value in held.items():
        if getattr(_builtins, name, None) is not value:
            return True
    return False


_ABSENT = object()
_PRISTINE = _namespace_snapshot()
