"""Standard-library modules that quorvel's own code imports only once a test needs them
(linecache for a failure's source lines, tempfile for ``tmp_path``, asyncio for an async test,
inspect for a wrapped function): their import costs every run's start, and most runs never need
them.

Imported plainly, they would fail after a test that narrowed ``sys.path`` (``sys.path = [here]``),
and every later test needing one would be an error for it. ``load`` imports such a module with
the path this process had before any test ran when the plain import fails.
"""

from __future__ import annotations

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from types import ModuleType

# Taken as the runner loads quorvel's modules, before its first test.
_START_PATH = list(sys.path)


def load(name: str) -> ModuleType:
    """The module ``name``, from ``sys.modules`` or imported (see the module's text)."""
    module = sys.modules.get(name)
    if module is not None:
        return module
    try:
        __import__(name)
    except Exception:  # noqa: BLE001 - whatever the test left in sys.path made it fail
        narrowed = sys.path
        kept = [p for p in narrowed if type(p) is str and p not in _START_PATH] if type(narrowed) is list else []
        sys.path = [*_START_PATH, *kept]
        try:
            __import__(name)
        finally:
            sys.path = narrowed
    return sys.modules[name]
