"""Entries of fixtures, plugins and per-test fixture use for ``quorvel query`` and ``inspect``."""

from __future__ import annotations

from typing import Any, Sequence


def fixture_entries(registry: Any) -> list[dict[str, str]]:
    """Not available yet: fixture entries arrive with the query command."""
    raise NotImplementedError("querying fixtures is not available in this build of quorvel yet")


def plugin_entries(plugin_registry: Any) -> list[dict[str, str]]:
    """Not available yet: plugin entries arrive with the query command."""
    raise NotImplementedError("querying plugins is not available in this build of quorvel yet")


def test_fixture_deps(files: Sequence[str], session: Any) -> list[dict[str, str]]:
    """Not available yet: per-test fixture use arrives with the query command."""
    raise NotImplementedError("querying fixture use is not available in this build of quorvel yet")
