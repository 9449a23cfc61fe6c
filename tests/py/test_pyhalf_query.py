"""Fixture entries, per-test fixture use and the fixture tree for the query command."""

import textwrap

from quorvel._bridge.conftest_loader import create_session
from quorvel._bridge.fixture_lister import tree_fixtures_from_registry
from quorvel._bridge.query_bridge import fixture_entries, test_fixture_deps


def make_session(tmp_path):
    (tmp_path / "conftest.py").write_text(textwrap.dedent('''
        import quorvel as qor

        @qor.fixture(lifetime="process")
        def engine() -> int:
            """The database engine."""
            return 1

        @qor.fixture(autouse=True)
        async def conn(engine: qor.Fixture[int]) -> int:
            return engine
    '''))
    (tmp_path / "test_q.py").write_text(textwrap.dedent('''
        import quorvel as qor
        @qor.parametrize(n=[1, 2])
        def test_q(n, tmp_path: qor.Fixture["Path"]): pass
    '''))
    session, _, _ = create_session(["conftest.py"], rootdir=str(tmp_path))
    return session


def test_entries_and_fixture_use(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    session = make_session(tmp_path)
    entries = {e["name"]: e for e in fixture_entries(session._registry)}
    assert entries["engine"] == {
        "name": "engine", "source": "conftest.py", "lineno": "5", "description": "The database engine.",
        "shared": "true", "autouse": "false", "async": "false", "uses": "", "type": "fixture",
        "scope": "process", "origin": "conftest"}
    assert (entries["conn"]["async"], entries["conn"]["autouse"], entries["conn"]["uses"]) == ("true", "true", "engine")
    assert entries["tmp_path"]["type"] == "builtin"
    # Each case with what a listing shows of its test; a file that cannot be imported, once, with the error.
    case = {"fixture_names": "tmp_path,conn,engine", "source": "test_q.py", "lineno": "4", "async": "false", "mark": ""}
    deps = test_fixture_deps(["test_q.py", "missing.py"], session)
    assert deps[:2] == [{"test_node_id": "test_q.py::test_q[1]", **case}, {"test_node_id": "test_q.py::test_q[2]", **case}]
    assert len(deps) == 3 and deps[2]["source"] == "missing.py"
    assert deps[2]["import_error"].startswith("FileNotFoundError: ")


def test_fixture_tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    registry = make_session(tmp_path)._registry
    assert tree_fixtures_from_registry(registry, verbosity=1, pattern=None, use_color=False) == (
        "<builtin>\n"
        "└── tmp_path (test)\n"
        "conftest.py\n"
        "├── engine (process)\n"
        "│   The database engine.\n"
        "└── conn (test, autouse) <- engine")
    assert tree_fixtures_from_registry(registry, verbosity=0, pattern="e*", use_color=False) == (
        "conftest.py\n└── engine (process)")
    assert tree_fixtures_from_registry(registry, verbosity=0, pattern="zz", use_color=False) == (
        "no fixtures match 'zz'")
