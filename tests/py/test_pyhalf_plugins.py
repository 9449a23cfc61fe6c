"""Plugins seen from the Python half: loading, fixture homes, reporters and async backends."""

import json
import sys
import textwrap

import pytest

from quorvel._bridge import plugin_loader
from quorvel._bridge._async_backend import resolve_backend
from quorvel._bridge._runners import DebugContext
from quorvel._bridge._test_kind import from_wire
from quorvel._bridge._test_meta import TestMeta
from quorvel._bridge.conftest_loader import create_session
from quorvel._bridge.executor import run_test
from quorvel._bridge.importer import register_plugin_source_fixtures_for_module


@pytest.fixture
def plugin(tmp_path, monkeypatch):
    pkg = tmp_path / "site" / "qorplug_demo"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text(textwrap.dedent('''
        ACTIVATED = []
        class Reporter:
            def __init__(self, settings): self.settings = settings
        def quorvel_reporter(settings): return Reporter(settings)
        class Loopless:
            def run(self, awaitable): raise RuntimeError("not this one")
        quorvel_async_backends = {"loopless": Loopless}
        quorvel_autouse = ["audit"]
        def quorvel_activate(settings, cli_values): ACTIVATED.append((settings, cli_values))
    '''))
    (pkg / "__fixtures__.py").write_text(textwrap.dedent('''
        import quorvel as qor
        CALLS = []
        @qor.fixture
        def audit() -> None:
            CALLS.append("audit")
        @qor.fixture(lifetime="process")
        def service() -> str:
            return "svc"
    '''))
    monkeypatch.syspath_prepend(str(tmp_path / "site"))
    yield pkg
    for name in [m for m in sys.modules if m.startswith("qorplug_demo")]:
        del sys.modules[name]


def test_plugin_fixtures_reporters_and_backends(tmp_path, plugin):
    settings = {"qorplug_demo": {"level": 2}}
    registry = plugin_loader.load_plugins(["qorplug_demo"], settings)
    registry = plugin_loader.activate_deferred_plugins(
        registry, json.dumps(settings), json.dumps({"qorplug_demo": {"fast": True}}))
    module = sys.modules["qorplug_demo"]
    assert module.ACTIVATED == [({"level": 2}, {"fast": True})]
    assert [r.settings for r in registry.reporters] == [{"level": 2}]

    homes = plugin_loader.plugin_fixture_homes(activated_modules=["qorplug_demo"], plugin_settings=settings)
    assert [(h.plugin_module, h.anchor_dir, h.namespace, h.autouse) for h in homes] == [
        ("qorplug_demo", str(plugin), "qorplug_demo", ["audit"])]

    (tmp_path / "test_p.py").write_text(
        "import quorvel as qor\ndef test_p(service: qor.Fixture[str]): assert service == 'svc'\n")
    session, _, _ = create_session([], rootdir=str(tmp_path))
    session._plugin_registry = registry
    register_plugin_source_fixtures_for_module(
        registry=session.registry, fixture_module_path=str(plugin / "__fixtures__.py"),
        plugin_module="qorplug_demo", namespace="qorplug_demo", autouse_names=homes[0].autouse)
    meta = TestMeta(str(tmp_path / "test_p.py"), "test_p", "test_p.py::test_p", from_wire(None), frozenset())
    assert run_test(meta, session, None, "cleanup", debug=DebugContext()).status == "passed"
    calls = session.registry.resolve("audit", str(tmp_path / "test_p.py")).func.__globals__["CALLS"]
    assert calls == ["audit"]
    assert session.find_unused_fixtures([{"fixture_names": []}]) == []

    assert type(resolve_backend("loopless", registry)).__name__ == "Loopless"
    assert resolve_backend("asyncio", session._plugin_registry).name == "asyncio"
    with pytest.raises(ValueError, match=r"unknown async backend 'trio' \(available: asyncio, loopless;"):
        resolve_backend("trio", registry)


def test_missing_plugin_fails_to_load():
    with pytest.raises(ModuleNotFoundError):
        plugin_loader.load_plugins(["qorplug_does_not_exist"], {})


def test_plugin_config_fields():
    from dataclasses import dataclass, field
    from pathlib import Path
    from typing import Optional

    from quorvel._bridge._plugin_config import Both, Cli, introspect_config

    @dataclass
    class Config:
        max_items: int = field(default=3, metadata={"source": Cli(help="how many", short="m")})
        fail_under: Optional[float] = field(default=None, metadata={"source": Both(help="floor", env="COV_MIN")})
        report_dir: Path = field(default=Path("."), metadata={"source": Cli(help="where")})
        secret: str = "x"

    rows = [(f.name, type(f.source).__name__, f.python_type.__name__, getattr(f.source, "short", None))
            for f in introspect_config(Config)]
    assert rows == [("max_items", "Cli", "int", "m"), ("fail_under", "Both", "float", None),
                    ("report_dir", "Cli", "Path", None), ("secret", "Conf", "str", None)]
    assert introspect_config(Config)[1].source.env == "COV_MIN"
    with pytest.raises(TypeError, match="must be a dataclass"):
        introspect_config(dict)
