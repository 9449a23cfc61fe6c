"""Entries of fixtures, plugins and per-test fixture use for ``quorvel query`` and ``inspect``.

Every entry is a dict of text to text; lists are joined with "," and flags are "true"/"false".
"""

from __future__ import annotations

import inspect

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Sequence

from ._registry import FixtureDef, FixtureRegistry


def _flag(value: bool) -> str:
    return "true" if value else "false"


def description(func: Any) -> str:
    """First line of a function's docstring, or the empty text."""
    doc = inspect.getdoc(func) if func is not None else None
    return doc.strip().splitlines()[0] if doc else ""


def fixture_entry(d: FixtureDef) -> dict[str, str]:
    return {
        "name": d.name,
        # A plain path, as every reader of "source" opens it; the line has a key of its own.
        "source": d.path,
        "lineno": str(d.lineno) if d.lineno else "",
        "description": description(d.func),
        "shared": _flag(d.shared),
        "autouse": _flag(d.autouse),
        "async": _flag(d.is_async),
        "uses": ",".join(p.name for p in d.params),
        "type": "builtin" if d.origin == "builtin" else "fixture",
        "scope": d.lifetime,
        "origin": d.origin,
    }


def fixture_entries(registry: FixtureRegistry) -> list[dict[str, str]]:
    """One entry per fixture definition a test can get, in registration order."""
    return [fixture_entry(d) for d in registry.in_effect()]


def plugin_entries(plugin_registry: Any) -> list[dict[str, str]]:
    """One entry per loaded plugin, with what it offers as its protocols."""
    out = []
    for name, module in zip(getattr(plugin_registry, "names", ()), getattr(plugin_registry, "modules", ())):
        offers = []
        if callable(getattr(module, "quorvel_reporter", None)):
            offers.append("reporter")
        if getattr(module, "quorvel_async_backends", None):
            offers.append("async_backend")
        if callable(getattr(module, "quorvel_activate", None)):
            offers.append("activate")
        if getattr(module, "quorvel_cli_extension", None) is not None:
            offers.append("cli")
        out.append({"name": str(name), "protocol": ",".join(offers)})
    return out


def _import_error(exc: BaseException) -> str:
    """The exception as one line: its type and the first line of its message."""
    lines = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {lines[0]}" if lines else type(exc).__name__


def test_fixture_deps(files: Sequence[str], session: Any) -> list[dict[str, str]]:
    """For each test of the files: its node id, every fixture it uses (directly or not), and
    what a listing shows of it (source, line, async, its marks).

    A file that cannot be imported gives one record instead: its ``source`` and ``import_error``.
    """
    if isinstance(files, str):
        raise TypeError("files must be a list of paths, not a str")
    out = []
    for path in files:
        try:
            module = session.load_module(str(path))
        except (Exception, SystemExit) as exc:  # noqa: BLE001 - reported, the other files still count
            # A module that calls sys.exit at import is as broken as one that raises.
            out.append({"source": str(path), "import_error": _import_error(exc)})
            continue
        for tc in module.tests:
            names = [p.name for p in tc.fixtures] + [n for n, _ in tc.fixref_deps]
            out.append({
                "test_node_id": tc.node_id,
                "fixture_names": ",".join(names),
                "source": str(path),
                "lineno": str(tc.lineno) if tc.lineno else "",
                "async": _flag(tc.is_async),
                # What `run -E` reads: every mark the test carries, its module's and class's too.
                "mark": ",".join(tc.marker_names),
            })
    return out


test_fixture_deps.__test__ = False  # type: ignore[attr-defined]
