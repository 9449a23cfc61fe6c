"""The fixture tree of ``quorvel query fixtures --tree``."""

from __future__ import annotations

from typing import Any


def tree_fixtures_from_registry(registry: Any, **options: Any) -> str:
    """Not available yet: the fixture tree arrives with the query command."""
    raise NotImplementedError("the fixture tree is not available in this build of quorvel yet")
