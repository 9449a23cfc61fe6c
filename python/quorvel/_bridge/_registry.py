"""Fixture definitions and where each one can be seen from.

One registry per session holds every fixture the run knows: the built-in ones, those of conftest
files, fixture modules (``__fixtures__.py``, package ``__init__.py``), plugins and test modules.
The in-process path and the worker both resolve fixtures here, so a name means the same fixture
wherever a test runs.
"""

from __future__ import annotations

import os
from types import FunctionType

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable, Iterable

from quorvel import LIFETIMES, _FixtureRef, _type_text, fixture_spec

from . import _introspect as introspect

# Matches ``Fixture[T]`` and ``qor.Fixture[T]`` in annotations kept as text
# (modules with ``from __future__ import annotations``). Compiled on first use: ``re`` and the
# ``enum`` it pulls in weigh on the start of runs that never see such an annotation.
_FIXTURE_TEXT_PATTERN = r"^\s*(?:[A-Za-z_]\w*\.)*Fixture\[(.*)\]\s*$"
_fixture_text: Any = None

# What a parameter without an annotation reads as.
_NO_ANNOTATION = object()

BUILTIN_TMP = "tmp_path"

# How a fixture's function gives its value (``FixtureDef.kind``): worked out once per declaration,
# as every creation of the value asks.
KIND_PLAIN = 0
KIND_GENERATOR = 1
KIND_COROUTINE = 2
KIND_ASYNCGEN = 3
KIND_BUILTIN = 4  # no function: the value comes from the runtime itself


class FixtureParam:
    """A parameter that asks for a fixture: its name (the fixture's) and its annotated type."""

    __slots__ = ("name", "type_text")

    def __init__(self, name: str, type_text: str) -> None:
        self.name = name
        self.type_text = type_text


class FixtureDef:
    """One declared fixture."""

    def __init__(self, name: str, func: Callable | None, lifetime: str, shared: bool,
                 autouse: bool, *, path: str, abs_path: str, lineno: int,
                 anchor: str | None, module_only: str | None, origin: str,
                 namespace: str = "") -> None:
        self.name = name
        self.func = func
        self.lifetime = lifetime
        self.shared = shared
        self.autouse = autouse
        self.path = path
        self.abs_path = abs_path
        self.lineno = lineno
        # Directory under which the fixture is visible; None means everywhere.
        self.anchor = anchor
        # Fixtures declared in a test module are visible in that module alone.
        self.module_only = module_only
        self.origin = origin
        self.namespace = namespace
        self.kind = KIND_BUILTIN if func is None else _kind_of(func)
        self.is_async = self.kind in (KIND_COROUTINE, KIND_ASYNCGEN)
        self.is_generator = self.kind in (KIND_GENERATOR, KIND_ASYNCGEN)
        # -1 for a lifetime outside LIFETIMES: ``rank`` then fails as it always did.
        self._rank = LIFETIMES.index(lifetime) if lifetime in LIFETIMES else -1
        self.params: list[FixtureParam] = []
        # Required parameters without a qor.Fixture annotation: nothing can be passed for them.
        self.unannotated: list[str] = []
        if func:
            self.params, self.unannotated = fixture_params(func)
        self.return_annotation = _return_text(func) if func else None

    @property
    def rank(self) -> int:
        return self._rank if self._rank >= 0 else LIFETIMES.index(self.lifetime)

    def visible_from(self, test_file: str) -> bool:
        if self.module_only is not None:
            return self.module_only == test_file
        return self.anchor is None or is_within(test_file, self.anchor)

    def specificity(self) -> tuple[int, int]:
        # A test module's own fixture beats every directory; deeper directories beat shallower.
        if self.module_only is not None:
            return (2, 0)
        if self.anchor is None:
            return (0, 0)
        return (1, len(self.anchor))

    def __repr__(self) -> str:
        return f"<fixture {self.name} lifetime={self.lifetime} at {self.path}:{self.lineno}>"


def _kind_of(func: Callable) -> int:
    # The order of the questions decides for a function that answers yes to more than one.
    if introspect.isasyncgenfunction(func):
        return KIND_ASYNCGEN
    if introspect.iscoroutinefunction(func):
        return KIND_COROUTINE
    if introspect.isgeneratorfunction(func):
        return KIND_GENERATOR
    return KIND_PLAIN


def is_within(path: str, directory: str) -> bool:
    """Whether ``path`` is ``directory`` or lies under it, by whole path components."""
    if path == directory:
        return True
    prefix = directory if directory.endswith(os.sep) else directory + os.sep
    return path.startswith(prefix)


def fixture_params(func: Callable) -> tuple[list[FixtureParam], list[str]]:
    """The parameters annotated ``qor.Fixture[T]``, and the names of the other required ones."""
    if type(func) is not FunctionType or hasattr(func, "__wrapped__") or hasattr(func, "__signature__"):
        return _params_of_signature(func)
    # Every test and fixture is looked at, and the general route costs more than calling most
    # tests: a plain function's parameters that can be passed by keyword are read straight from
    # its code, in one pass.
    code = func.__code__
    positional = code.co_argcount
    count = positional + code.co_kwonlyargcount
    if not count:
        return [], []  # most tests take nothing
    names = code.co_varnames
    annotations = func.__annotations__
    first_default = positional - len(func.__defaults__ or ())
    kw_defaults = func.__kwdefaults__ or _NO_DEFAULTS
    start = code.co_posonlyargcount
    # Tests mostly take the same fixtures as many others: the answer depends only on the names,
    # their annotations (the same object for a fixture of one class, see ``Fixture``) and
    # which of them have defaults, and is worked out once for each such signature. A missing
    # annotation reads as None here: neither asks for a fixture.
    taken = names[start:count]
    key: Any = (taken, tuple(map(annotations.get, taken)), positional, first_default, tuple(kw_defaults))
    try:
        found = _by_signature.get(key)
    except TypeError:  # an annotation that is no dict key
        found = key = None
    if found is not None:
        return found
    wanted: list[FixtureParam] = []
    plain: list[str] = []
    for i in range(start, count):
        name = names[i]
        annotation = annotations.get(name, _NO_ANNOTATION)
        type_text: str | None
        # ``qor.Fixture[SomeClass]`` is read here, the rest by fixture_annotation.
        if type(annotation) is _FixtureRef and type(annotation.type) is type:
            type_text = annotation.type.__qualname__
        else:
            type_text = fixture_annotation(annotation)
        if type_text is not None:
            param = _new_object(FixtureParam)
            param.name = name
            param.type_text = type_text
            wanted.append(param)
        elif not (i >= first_default if i < positional else name in kw_defaults):
            plain.append(name)
    if key is not None:
        _by_signature[key] = (wanted, plain)
    return wanted, plain


# fixture_params of plain functions by signature; the lists are shared, and nothing changes them.
_by_signature: dict[Any, tuple[list[FixtureParam], list[str]]] = {}


def _params_of_signature(func: Callable) -> tuple[list[FixtureParam], list[str]]:
    """``fixture_params`` of anything but a plain function (wrapped functions, methods, callables
    with a signature of their own), through ``inspect.signature``."""
    try:
        sig = introspect.signature(func)
    except (TypeError, ValueError):
        return [], []
    wanted: list[FixtureParam] = []
    plain: list[str] = []
    for p in sig.parameters.values():
        if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            continue
        type_text = fixture_annotation(p.annotation)
        if type_text is not None:
            wanted.append(FixtureParam(p.name, type_text))
        elif p.default is p.empty:
            plain.append(p.name)
    return wanted, plain


_new_object = object.__new__
_NO_DEFAULTS: dict[str, Any] = {}


def fixture_annotation(annotation: Any) -> str | None:
    """The type text of a ``qor.Fixture[T]`` annotation, or None for any other annotation."""
    if isinstance(annotation, _FixtureRef):
        return _type_text(annotation.type)
    if isinstance(annotation, str):
        global _fixture_text
        if _fixture_text is None:
            import re

            _fixture_text = re.compile(_FIXTURE_TEXT_PATTERN, re.S)
        m = _fixture_text.match(annotation)
        if m:
            return m.group(1).strip()
    return None


def _return_text(func: Callable) -> str | None:
    annotations = getattr(func, "__annotations__", None) or {}
    if "return" not in annotations:
        return None
    ann = annotations["return"]
    return ann if isinstance(ann, str) else _type_text(ann)


class FixtureRegistry:
    """Every fixture of the session, by name and by declaring module."""

    def __init__(self, rootdir: str) -> None:
        self.rootdir = rootdir
        self._by_name: dict[str, list[FixtureDef]] = {}
        # The same declarations split for resolve(): a test module's own fixture (by name and
        # module; the latest wins) beats every other, so only the others are searched by name.
        # A search through every module's own fixture of a name would grow with the suite.
        self._module_own: dict[tuple[str, str], FixtureDef] = {}
        self._by_name_outside: dict[str, list[FixtureDef]] = {}
        self._by_module: dict[str, list[FixtureDef]] = {}
        self.defs: list[FixtureDef] = []
        # Fixture modules are registered outside collection; their declarations wait here until
        # the next test module is collected with strict findings.
        self.fixture_module_defs: list[FixtureDef] = []
        # The names of the environment variables the project's code read as this process loaded
        # it (conftests, fixture modules, test modules), in the order of their first reads.
        self.environ_read: dict[str, None] = {}
        # The autouse ones among ``defs``: every test asks for them, and they are few.
        self._autouse: list[FixtureDef] = []
        # Names of the autouse fixtures: a declaration of one of them can change autouse_for.
        self._autouse_names: set[str] = set()
        # autouse_for by test file, asked for every test; cleared by a declaration that can
        # change it (an autouse one, or one that may override an autouse one).
        self._autouse_by_file: dict[str, tuple[FixtureDef, ...]] = {}
        # resolve() by name, then by test file: asked for every fixture of every test. A new
        # declaration can change only what its own name resolves to, so it clears that name (for
        # its own module alone when only that module sees it).
        self._resolved: dict[str, dict[str, FixtureDef | None]] = {}
        # Counts declarations: what was worked out from the registry holds while it is unchanged.
        self.generation = 0
        self._add(FixtureDef(BUILTIN_TMP, None, "test", False, False, path="<builtin>",
                             abs_path="<builtin>", lineno=0, anchor=None, module_only=None,
                             origin="builtin"))

    def _add(self, d: FixtureDef) -> None:
        self.generation += 1
        self.defs.append(d)
        if d.module_only is None:
            self._resolved.pop(d.name, None)
        else:  # seen from its own module alone
            self._resolved.get(d.name, {}).pop(d.module_only, None)
        if d.autouse or d.name in self._autouse_names:
            self._autouse_by_file.clear()
        if d.autouse:
            self._autouse.append(d)
            self._autouse_names.add(d.name)
        self._by_name.setdefault(d.name, []).append(d)
        if d.module_only is not None:
            self._module_own[(d.name, d.module_only)] = d
        else:
            self._by_name_outside.setdefault(d.name, []).append(d)
        self._by_module.setdefault(d.abs_path, []).append(d)

    def has_module(self, abs_path: str) -> bool:
        return abs_path in self._by_module

    def register_namespace(self, namespace: dict[str, Any], *, path: str, abs_path: str,
                           anchor: str | None, origin: str, module_only: str | None = None,
                           plugin_namespace: str = "", autouse_names: Iterable[str] = (),
                           lines: dict[str, int] | None = None) -> list[FixtureDef]:
        """Register the fixtures defined in one module's namespace; a module is registered once."""
        if abs_path in self._by_module:
            return self._by_module[abs_path]
        self._by_module[abs_path] = []
        forced = set(autouse_names)
        added: list[FixtureDef] = []
        seen: set[int] = set()
        for obj in list(namespace.values()):
            spec = fixture_spec(obj)
            if spec is None or id(obj) in seen or not _defined_in(obj, abs_path):
                continue
            seen.add(id(obj))
            name = spec.name
            lineno = (lines or {}).get(name) or _first_line(obj)
            d = FixtureDef(name, obj, spec.lifetime, spec.shared, spec.autouse or name in forced,
                           path=path, abs_path=abs_path, lineno=lineno, anchor=anchor,
                           module_only=module_only, origin=origin, namespace=plugin_namespace)
            self._add(d)
            added.append(d)
        return added

    def resolve(self, name: str, test_file: str) -> FixtureDef | None:
        """The fixture that ``name`` means for a test in ``test_file``: the nearest declaration."""
        by_file = self._resolved.get(name)
        if by_file is None:
            by_file = self._resolved[name] = {}
        else:
            try:
                return by_file[test_file]
            except KeyError:
                pass
        best = by_file[test_file] = self._resolve(name, test_file)
        return best

    def _resolve(self, name: str, test_file: str) -> FixtureDef | None:
        own = self._module_own.get((name, test_file))
        if own is not None:
            return own
        best = None
        for d in self._by_name_outside.get(name, ()):
            if d.visible_from(test_file) and (best is None or d.specificity() >= best.specificity()):
                best = d
        return best

    def autouse_for(self, test_file: str) -> tuple[FixtureDef, ...]:
        """The automatically used fixtures a test in ``test_file`` gets, broadest lifetime first."""
        found = self._autouse_by_file.get(test_file)
        if found is None:
            found = self._autouse_by_file[test_file] = tuple(self._autouse_for(test_file))
        return found

    def _autouse_for(self, test_file: str) -> list[FixtureDef]:
        chosen: dict[str, FixtureDef] = {}
        for d in self._autouse:
            if d.visible_from(test_file):
                winner = self.resolve(d.name, test_file)
                if winner is not None and winner.autouse:
                    chosen[d.name] = winner
        return sorted(chosen.values(), key=lambda d: -d.rank)

    def in_effect(self) -> list[FixtureDef]:
        """The definitions some test can get, in registration order: each but those that a later
        definition of the same name, seen from the same places, hides (the later one wins, as
        between two plugins that define one name)."""
        last: dict[tuple[str, str | None, str | None], FixtureDef] = {}
        for d in self.defs:
            last[(d.name, d.anchor, d.module_only)] = d
        kept = {id(d) for d in last.values()}
        return [d for d in self.defs if id(d) in kept]

    def names(self) -> list[str]:
        """Every registered fixture name, in registration order, once each."""
        return list(self._by_name)

    def module_source_declarations(self, module_path: str) -> list[tuple[str, str, int]]:
        """(name, lifetime, line) of every fixture registered from ``module_path``."""
        key = resolve_path(module_path, self.rootdir)
        return [(d.name, d.lifetime, d.lineno) for d in self._by_module.get(key, ())]

    def declared(self) -> list[FixtureDef]:
        """Fixtures a project declared (not the built-in ones), in registration order."""
        return [d for d in self.defs if d.origin != "builtin"]


def _defined_in(obj: Any, abs_path: str) -> bool:
    # A fixture imported into a module is the same fixture, not a second declaration.
    code = getattr(introspect.unwrap(obj), "__code__", None)
    if code is None:
        return True
    return code.co_filename == abs_path or os.path.abspath(code.co_filename) == abs_path


def _first_line(obj: Any) -> int:
    code = getattr(introspect.unwrap(obj), "__code__", None)
    return code.co_firstlineno if code is not None else 0


def resolve_path(path: str, rootdir: str) -> str:
    """An absolute, normalised path for a path the core gave: relative to the working directory
    when it exists there, else relative to the root directory."""
    if os.path.isabs(path):
        return os.path.normpath(path)
    here = os.path.abspath(path)
    if os.path.exists(here) or not rootdir:
        return here
    return os.path.normpath(os.path.join(rootdir, path))
