"""Importing test modules for the core, and registering fixture modules."""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Sequence

from ._collect import CollectedItem, CollectionError, Violation
from ._flush import flush_printed
from ._loader import load_file
from ._registry import FixtureRegistry, is_within, resolve_path

__all__ = [
    "CollectionError",
    "collect_module",
    "register_module_source_fixtures_for_module",
    "register_plugin_source_fixtures_for_module",
]


# The name a walk over the whole environment is recorded under, which no variable can have; the
# core's cache reads it so too (cache::kWholeEnvironment).
WHOLE_ENVIRONMENT = "="
# The variables a measured run sets in its own process, new in every run (cache::kRunOwnPrefix):
# no import depends on them, and an import that copies the environment reads them.
RUN_OWN_PREFIX = "QUORVEL_COV_"


class _EnvironReads:
    """The variables of ``os.environ`` read while it is entered, each with the value (as the
    process holds it, in bytes) it had at its first read, or None when it was unset.

    Every keyed read of the mapping (``[]``, ``get``, ``in``, ``os.getenv``, ``setdefault``, ``pop``)
    goes through the class's ``__getitem__``, which is watched for the time: whatever name a
    module bound the mapping to, and through ``os.environb`` (``os.getenvb``), the same variables
    by their bytes. A walk over the whole mapping (iterating it, copying it) reads every variable
    set, and learns that the others are unset: it is recorded under ``WHOLE_ENVIRONMENT``, with
    the names it saw.
    """

    def __init__(self) -> None:
        self.read: dict[str, bytes | None] = {}

    def __enter__(self) -> _EnvironReads:
        environ = os.environ
        environb = getattr(os, "environb", None)  # not on Windows
        kind = type(environ)
        original = kind.__getitem__
        original_iter = kind.__iter__
        read = self.read

        def __getitem__(mapping: Any, key: Any) -> Any:
            if mapping is environ and isinstance(key, str):
                name = key
            elif mapping is environb and environb is not None and isinstance(key, bytes):
                name = os.fsdecode(key)
            else:
                return original(mapping, key)
            # A name holding "=" is never set: nothing to record.
            if name in read or "=" in name or name.startswith(RUN_OWN_PREFIX):
                return original(mapping, key)
            try:
                value = original(mapping, key)
            except KeyError:
                read[name] = None
                raise
            read[name] = os.fsencode(value) if isinstance(value, (str, bytes)) else None
            return value

        def __iter__(mapping: Any) -> Any:
            if (mapping is environ or mapping is environb) and WHOLE_ENVIRONMENT not in read:
                names = (os.fsencode(name) for name in original_iter(environ) if not name.startswith(RUN_OWN_PREFIX))
                read[WHOLE_ENVIRONMENT] = b"\0".join(sorted(names))
            return original_iter(mapping)

        self._kind, self._original, self._original_iter = kind, original, original_iter
        kind.__getitem__ = __getitem__  # type: ignore[method-assign]
        kind.__iter__ = __iter__  # type: ignore[method-assign]
        return self

    def __exit__(self, *exc: object) -> None:
        self._kind.__getitem__ = self._original  # type: ignore[method-assign]
        self._kind.__iter__ = self._original_iter  # type: ignore[method-assign]


def collect_module(path: str, session: Any, *, collect_violations: bool = False
                   ) -> tuple[list[CollectedItem], list[Violation], list[tuple[str, bytes | None]]]:
    """Import the test module at ``path`` and list its tests.

    Returns one record per test (parametrised cases apart), when ``collect_violations`` the
    strict-mode findings of the module, and the environment variables the import read, with those
    the fixture modules above it read (a later run serves the tests only while each holds the value
    it had). An error while importing the
    module propagates as it was raised; a module whose tests are written wrongly raises
    ``CollectionError``.
    """
    try:
        with _EnvironReads() as environ:
            module = session.load_module(path, collect_violations=bool(collect_violations))
    finally:
        flush_printed()
    items = [CollectedItem(tc) for tc in module.tests]
    # The fixture modules above the file were imported before it, whatever they read first.
    registry = session.registry
    abs_path = resolve_path(path, registry.rootdir)
    read: dict[str, bytes | None] = {}
    for anchor, fixture_read in registry.fixture_module_environ:
        if is_within(abs_path, anchor):
            for name, value in fixture_read.items():
                read.setdefault(name, value)
    for name, value in environ.read.items():
        read.setdefault(name, value)
    return items, list(module.violations) if collect_violations else [], list(read.items())


def register_module_source_fixtures_for_module(*, registry: FixtureRegistry, fixture_module_path: str,
                                               anchor_package_path: str) -> None:
    """Import a fixture module (``__fixtures__.py`` or a package ``__init__.py``) and make its
    fixtures visible to the tests under ``anchor_package_path``."""
    abs_path = resolve_path(fixture_module_path, registry.rootdir)
    if registry.has_module(abs_path):
        return
    anchor = resolve_path(anchor_package_path, registry.rootdir)
    # A helper it imports may decide by the environment what it does to quorvel's names.
    with _EnvironReads() as environ:
        loaded = load_file(abs_path, rewrite=False)
    registry.fixture_module_environ.append((anchor, environ.read))
    defs = registry.register_namespace(loaded.module.__dict__, path=fixture_module_path, abs_path=abs_path,
                                       anchor=anchor, origin="fixtures", lines=loaded.lines)
    registry.fixture_module_defs.extend(defs)


def register_plugin_source_fixtures_for_module(*, registry: FixtureRegistry, fixture_module_path: str,
                                               plugin_module: str, namespace: str,
                                               autouse_names: Sequence[str]) -> None:
    """Register the fixtures a plugin provides; they are visible to every test."""
    abs_path = resolve_path(fixture_module_path, registry.rootdir)
    if registry.has_module(abs_path):
        return
    loaded = load_file(abs_path, rewrite=False)
    registry.register_namespace(loaded.module.__dict__, path=fixture_module_path, abs_path=abs_path,
                                anchor=None, origin="plugin", plugin_namespace=namespace,
                                autouse_names=list(autouse_names), lines=loaded.lines)

