"""The fixture tree of ``quorvel query fixtures --tree``."""

from __future__ import annotations

import fnmatch

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

from ._registry import FixtureRegistry
from .query_bridge import description

_BOLD_CYAN = "\x1b[1;36m"
_DIM = "\x1b[2m"
_RESET = "\x1b[0m"
# The tree is only ever read by a person: control characters in paths, names and docstrings are
# shown as U+FFFD, so that a file name cannot drive the terminal the tree is printed on.
_UNSAFE = {c: "\ufffd" for c in [*range(0x20), 0x7F, *range(0x80, 0xA0)] if c not in (0x09, 0x0A)}


def _safe(text: str) -> str:
    return text.translate(_UNSAFE)


def tree_fixtures_from_registry(registry: FixtureRegistry, *, verbosity: int = 0,
                                pattern: str | None = None, use_color: bool = False) -> str:
    """The fixtures grouped by the file that declares them, one branch per fixture.

    Each fixture shows its lifetime and the fixtures it uses; verbosity 1 adds the first line of
    its docstring, verbosity 2 also its line number. ``pattern`` (a glob) keeps matching names.
    """
    def paint(text: str, code: str) -> str:
        return f"{code}{_safe(text)}{_RESET}" if use_color else _safe(text)

    groups: dict[str, list[Any]] = {}
    for d in registry.in_effect():
        if pattern and not fnmatch.fnmatchcase(d.name, pattern):
            continue
        groups.setdefault(d.path, []).append(d)
    if not groups:
        return f"no fixtures match '{pattern}'" if pattern else "no fixtures"
    lines: list[str] = []
    for path, defs in groups.items():
        lines.append(_safe(path))
        for i, d in enumerate(defs):
            last = i == len(defs) - 1
            branch, stem = ("└── ", "    ") if last else ("├── ", "│   ")
            text = f"{branch}{paint(d.name, _BOLD_CYAN)} ({d.lifetime}"
            text += ", autouse)" if d.autouse else ")"
            if d.params:
                text += paint(" <- " + ", ".join(p.name for p in d.params), _DIM)
            if verbosity >= 2 and d.lineno:
                text += paint(f"  line {d.lineno}", _DIM)
            lines.append(text)
            if verbosity >= 1:
                doc = description(d.func)
                if doc:
                    lines.append(stem + paint(doc, _DIM))
    return "\n".join(lines)
