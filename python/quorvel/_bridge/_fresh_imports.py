"""Forgetting the project modules that an earlier inspector load imported.

The inspector loads fixtures again on every refresh, in the same interpreter. A conftest file,
fixture module or helper it imported the last time would otherwise be found in ``sys.modules``
and reused as it was, so fixtures added, removed or renamed since would not show.
"""

from __future__ import annotations

import importlib
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

# Names of the project modules the loads so far imported.
_imported: set[str] = set()


def begin_load() -> frozenset[str]:
    """Drops the project modules that earlier loads imported, and returns the names of the modules
    there are now, for ``end_load``."""
    for name in _imported:
        sys.modules.pop(name, None)
    _imported.clear()
    # A directory read before may hold new files now.
    importlib.invalidate_caches()
    return frozenset(sys.modules)


def end_load(before: frozenset[str], rootdir: str) -> None:
    """Remembers the project modules this load imported."""
    root = os.path.realpath(rootdir)
    for name, module in list(sys.modules.items()):
        if name not in before and _is_project_source(name, module, root):
            _imported.add(name)


def _is_project_source(name: str, module: Any, root: str) -> bool:
    # Only Python source of the project itself: an installed library (even one inside the
    # project's own virtual environment) or an extension module cannot be imported twice safely.
    if name == "quorvel" or name.startswith("quorvel."):
        return False
    file = getattr(module, "__file__", None)
    if not isinstance(file, str) or not file.endswith(".py"):
        return False
    path = os.path.realpath(file)
    if os.path.commonpath([path, root]) != root:
        return False
    parts = path.split(os.sep)
    return "site-packages" not in parts and "dist-packages" not in parts
