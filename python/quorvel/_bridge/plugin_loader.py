"""Loading the Python plugins named in ``[tool.quorvel] plugins``.

A plugin is an importable module. What it may offer, each optional:

- ``quorvel_reporter(settings)``: returns a reporter object with ``test_started(item=...)``,
  ``test_completed(item=..., outcome=..., duration_ms=...)`` and ``finish(collect_errors=...,
  interrupted=...)``;
- ``quorvel_async_backends``: a mapping from backend name to a factory of backend objects;
- ``quorvel_activate(settings, cli_values)``: called once the final settings are known;
- ``quorvel_autouse``: names of its fixtures that every test uses;
- a ``__fixtures__.py`` beside its ``__init__.py``: fixtures visible to every test.
"""

from __future__ import annotations

import importlib
import json
import os

from . import _os_exit

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Sequence


class PluginRegistry:
    """The loaded plugin modules and what they offer."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.modules: list[Any] = []
        self.settings: dict[str, Any] = {}
        self.async_backends: dict[str, Any] = {}
        self._reporters: list[Any] | None = None
        # The plugin that made each of `reporters`, in the same order.
        self.reporter_owners: list[str] = []

    def add(self, name: str, module: Any, settings: Any) -> None:
        self.names.append(name)
        self.modules.append(module)
        self.settings[name] = settings
        self.async_backends.update(getattr(module, "quorvel_async_backends", None) or {})

    @property
    def reporters(self) -> list[Any]:
        """The plugins' reporters, made on first use from their final settings: only the process
        that reports (the host) runs the factories, never a worker."""
        if self._reporters is None:
            reporters = []
            owners = []
            for name, module in zip(self.names, self.modules):
                factory = getattr(module, "quorvel_reporter", None)
                if callable(factory):
                    reporters.append(factory(self.settings[name]))
                    owners.append(name)
            self._reporters = reporters
            self.reporter_owners = owners
        return self._reporters


class PluginFixtureHome:
    """Where one plugin's fixtures live."""

    __slots__ = ("plugin_module", "anchor_dir", "namespace", "autouse")

    def __init__(self, plugin_module: str, anchor_dir: str, namespace: str, autouse: list[str]) -> None:
        self.plugin_module = plugin_module
        self.anchor_dir = anchor_dir
        self.namespace = namespace
        self.autouse = autouse


def _settings_for(settings: Any, name: str) -> dict[str, Any]:
    value = settings.get(name) if isinstance(settings, dict) else None
    return value if isinstance(value, dict) else {}


def import_plugin(name: str) -> Any:
    """The plugin module ``name``, imported; an import error propagates. The process that imports
    a plugin runs the project's code, and the run's own imports plugins before any other of it,
    to read their options: from here on a process forked from it is told apart, and one that the
    plugin's body forked ends once the import is done in it."""
    _os_exit.watch_forks()
    return _os_exit.ended_if_forked(importlib.import_module, name)


def load_plugins(names: Sequence[str], settings: Any) -> PluginRegistry:
    """Import every plugin module, in order; an import error propagates."""
    if isinstance(names, str):
        raise TypeError("plugin names must be a list, not a str")
    registry = PluginRegistry()
    for name in names:
        registry.add(name, import_plugin(name), _settings_for(settings, name))
    return registry


def activate_deferred_plugins(registry: PluginRegistry, settings_json: str, cli_values_json: str) -> PluginRegistry:
    """Hand every plugin its final settings (command-line values merged in)."""
    settings = json.loads(settings_json or "{}")
    cli_values = json.loads(cli_values_json or "{}")
    for name, module in zip(registry.names, registry.modules):
        registry.settings[name] = _settings_for(settings, name)
        activate = getattr(module, "quorvel_activate", None)
        if callable(activate):
            activate(registry.settings[name], _settings_for(cli_values, name))
    return registry


def plugin_fixture_homes(*, activated_modules: Sequence[str], plugin_settings: Any) -> list[PluginFixtureHome]:
    """The fixture home of every plugin package that has a ``__fixtures__.py``."""
    homes = []
    for name in activated_modules:
        module = importlib.import_module(name)
        file = getattr(module, "__file__", None)
        if not file or os.path.basename(file) != "__init__.py":
            continue
        anchor = os.path.dirname(os.path.abspath(file))
        if not os.path.isfile(os.path.join(anchor, "__fixtures__.py")):
            continue
        conf = _settings_for(plugin_settings, name)
        namespace = conf.get("namespace")
        if not isinstance(namespace, str):
            namespace = name
        homes.append(PluginFixtureHome(name, anchor, namespace,
                                       [str(n) for n in getattr(module, "quorvel_autouse", ())]))
    return homes
