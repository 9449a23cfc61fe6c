"""Importing test modules for the core, and registering fixture modules."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Sequence

from ._collect import CollectedItem, CollectionError, Violation
from ._environ_reads import EnvironReads
from ._flush import flush_printed
from ._loader import load_file
from ._registry import FixtureRegistry, resolve_path

__all__ = [
    "CollectionError",
    "collect_module",
    "register_module_source_fixtures_for_module",
    "register_plugin_source_fixtures_for_module",
]


def collect_module(path: str, session: Any, *, collect_violations: bool = False
                   ) -> tuple[list[CollectedItem], list[Violation]]:
    """Import the test module at ``path`` and list its tests.

    Returns one record per test (parametrised cases apart) and, when ``collect_violations``, the
    strict-mode findings of the module. What the import read of the environment is the session's
    to tell (``environ_read_before``). An error while importing the module propagates as it was
    raised; a module whose tests are written wrongly raises ``CollectionError``.
    """
    try:
        module = session.load_module(path, collect_violations=bool(collect_violations))
    finally:
        flush_printed()
    items = [CollectedItem(tc) for tc in module.tests]
    return items, list(module.violations) if collect_violations else []


def register_module_source_fixtures_for_module(*, registry: FixtureRegistry, fixture_module_path: str,
                                               anchor_package_path: str) -> None:
    """Import a fixture module (``__fixtures__.py`` or a package ``__init__.py``) and make its
    fixtures visible to the tests under ``anchor_package_path``."""
    abs_path = resolve_path(fixture_module_path, registry.rootdir)
    if registry.has_module(abs_path):
        return
    anchor = resolve_path(anchor_package_path, registry.rootdir)
    # A helper it imports may decide by the environment what it does to quorvel's names.
    with EnvironReads(registry.environ_read):
        loaded = load_file(abs_path, rewrite=False)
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

