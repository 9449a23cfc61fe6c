"""Each strict sample project gives its one kind of finding through the Python half."""

from pathlib import Path

import pytest

from quorvel._bridge.conftest_loader import create_session
from quorvel._bridge.importer import collect_module, register_module_source_fixtures_for_module

PROJECTS = Path(__file__).parent / "projects"
KINDS = ["broad_fixture_type", "dict_parametrize", "invalid_module_mark", "missing_mark_reason",
         "missing_return_annotation", "registrar_in_test_module", "single_case_parametrize",
         "unused_fixture"]


def findings(root: Path) -> list[tuple[str, str, str]]:
    """Collect a project the way the core does in strict mode and list its findings."""
    conftests = [str(p) for p in sorted(root.glob("conftest.py"))]
    session, found, _ = create_session(conftests, rootdir=str(root))
    found = list(found)
    for fixtures in sorted(root.glob("__fixtures__.py")):
        register_module_source_fixtures_for_module(registry=session.registry,
                                                   fixture_module_path=str(fixtures),
                                                   anchor_package_path=str(root))
    used = []
    for test_file in sorted(root.glob("test_*.py")):
        items, violations = collect_module(str(test_file), session, collect_violations=True)
        found.extend(violations)
        used.extend({"fixture_names": [n for n, _ in i.fixture_deps]} for i in items)
    found.extend(type("V", (), {"node_id": a, "kind": "unused_fixture", "detail": b})
                 for a, b in session.find_unused_fixtures(used))
    return [(v.node_id.replace(str(root) + "/", ""), v.kind, v.detail) for v in found]


@pytest.mark.parametrize("kind", KINDS)
def test_project_triggers_only_its_kind(kind):
    found = findings(PROJECTS / f"strict_{kind}")
    assert found and {k for _, k, _ in found} == {kind}, found


def test_fixture_module_findings_come_with_the_next_collected_module():
    found = findings(PROJECTS / "strict_missing_return_annotation")
    assert found == [("__fixtures__.py::number", "missing_return_annotation", "number")]


def test_bare_assert_project_has_no_python_side_findings():
    # Asserts without a message are found statically by the core, not by the Python half.
    assert findings(PROJECTS / "strict_bare_assert") == []
