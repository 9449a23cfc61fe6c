"""Fixture registry and lifetimes of the Python half, driven through a real session."""

import tempfile

import pytest

from quorvel._bridge._runners import DebugContext
from quorvel._bridge._test_kind import from_wire
from quorvel._bridge._test_meta import TestMeta
from quorvel._bridge.conftest_loader import create_session
from quorvel._bridge.executor import run_test
from quorvel._bridge.importer import collect_module, register_module_source_fixtures_for_module
from run_support import write_files

CONFTEST = '''
import quorvel as qor

EVENTS = []

def _life(name):
    EVENTS.append(f"+{name}")
    yield name
    EVENTS.append(f"-{name}")

@qor.fixture(lifetime="process")
def proc() -> str:
    yield from _life("proc")

@qor.fixture(lifetime="task")
def task(proc: qor.Fixture[str]) -> str:
    yield from _life("task")

@qor.fixture(lifetime="module")
def mod(task: qor.Fixture[str]) -> str:
    yield from _life("mod")

@qor.fixture
def per_test(mod: qor.Fixture[str]) -> str:
    yield from _life("test")
'''


def run(session, module: str, fn: str, param_id=None, *, limit=None, keep_tmp="cleanup"):
    meta = TestMeta(module, fn, f"{module}::{fn}", from_wire(param_id), frozenset())
    return run_test(meta, session, limit, keep_tmp, debug=DebugContext())


@pytest.fixture
def project(tmp_path):
    write_files(tmp_path, {
        "conftest.py": CONFTEST,
        "test_a.py": '''
            import quorvel as qor
            def test_one(per_test: qor.Fixture[str]): assert per_test == "test"
            def test_two(per_test: qor.Fixture[str]): raise ValueError("fails after setup")
        ''',
        "test_b.py": '''
            import quorvel as qor
            def test_three(mod: qor.Fixture[str]): pass
        ''',
    }, dedent=True)
    session, _, _ = create_session([str(tmp_path / "conftest.py")], rootdir=str(tmp_path))
    events = session.registry.resolve("proc", str(tmp_path / "test_a.py")).func.__globals__["EVENTS"]
    return tmp_path, session, events


def test_lifetimes_end_with_their_scope_newest_first(project):
    root, session, events = project
    a, b = str(root / "test_a.py"), str(root / "test_b.py")
    assert run(session, a, "test_one").status == "passed"
    assert events == ["+proc", "+task", "+mod", "+test", "-test"]
    assert run(session, a, "test_two").status == "error"
    # The yield teardown of a test fixture runs although the test failed; broad values are reused.
    assert events[5:] == ["+test", "-test"]
    session.end_module(a)
    assert events[7:] == ["-mod"]
    run(session, b, "test_three")
    session.end_module(b)
    assert events[8:] == ["+mod", "-mod"]
    session.end_task()
    assert events[10:] == ["-task"]
    session.end_process()
    assert events[11:] == ["-proc"]
    stats = session.get_cache_stats()
    counts = {e.name: (e.hits, e.misses) for e in stats.breakdown}
    assert counts == {"proc": (0, 1), "task": (1, 1), "mod": (1, 2)}
    assert (stats.total_hits, stats.total_misses) == (2, 4)
    timings = {t.name: t for t in session.get_fixture_timings()}
    assert timings["per_test"].setup_count == 2 and timings["per_test"].teardown_count == 2


def test_package_fixtures_end_at_their_package_or_task(tmp_path):
    write_files(tmp_path, {
        "pkg/__init__.py": "",
        "pkg/__fixtures__.py": '''
            import quorvel as qor
            SEEN = []
            @qor.fixture(lifetime="package")
            def db() -> int:
                SEEN.append("up")
                yield 1
                SEEN.append("down")
        ''',
        "pkg/test_x.py": '''
            import quorvel as qor
            def test_x(db: qor.Fixture[int]): assert db == 1
        ''',
    }, dedent=True)
    session, _, _ = create_session([], rootdir=str(tmp_path))
    register_module_source_fixtures_for_module(
        registry=session.registry, fixture_module_path=str(tmp_path / "pkg/__fixtures__.py"),
        anchor_package_path=str(tmp_path / "pkg"))
    assert session.registry.module_source_declarations(str(tmp_path / "pkg/__fixtures__.py")) == [
        ("db", "package", 5)]
    seen = session.registry.resolve("db", str(tmp_path / "pkg/test_x.py")).func.__globals__["SEEN"]
    for end in (lambda: session.end_package(str(tmp_path / "pkg")), session.end_task):
        assert run(session, str(tmp_path / "pkg/test_x.py"), "test_x").status == "passed"
        session.end_module(str(tmp_path / "pkg/test_x.py"))
        assert seen[-1] == "up"
        end()
        assert seen[-1] == "down"


def test_teardown_failures_are_reported_and_do_not_stop_other_teardowns(tmp_path):
    write_files(tmp_path, {
        "conftest.py": '''
            import quorvel as qor
            DONE = []
            @qor.fixture(lifetime="module")
            def first() -> int:
                yield 1
                DONE.append("first")
            @qor.fixture(lifetime="module")
            def broken(first: qor.Fixture[int]) -> int:
                yield 2
                raise OSError("disk gone")
            @qor.fixture
            def flaky_teardown() -> int:
                yield 3
                raise RuntimeError("cleanup failed")
        ''',
        "test_t.py": '''
            import quorvel as qor
            def test_uses(broken: qor.Fixture[int]): pass
            def test_passes_then_teardown_fails(flaky_teardown: qor.Fixture[int]): pass
        ''',
    }, dedent=True)
    session, _, _ = create_session([str(tmp_path / "conftest.py")], rootdir=str(tmp_path))
    path = str(tmp_path / "test_t.py")
    run(session, path, "test_uses")
    out = run(session, path, "test_passes_then_teardown_fails")
    assert (out.status, out.message) == (
        "error", "fixture 'flaky_teardown' teardown failed: RuntimeError: cleanup failed")
    with pytest.raises(Exception, match="fixture 'broken' teardown failed: OSError: disk gone"):
        session.end_module(path)
    done = session.registry.resolve("first", path).func.__globals__["DONE"]
    assert done == ["first"]


def test_resolution_sharing_and_lifetime_rules(tmp_path):
    write_files(tmp_path, {
        "conftest.py": '''
            import quorvel as qor
            @qor.fixture(lifetime="module")
            def config() -> dict:
                return {"tags": ["a"]}
            @qor.fixture(lifetime="module", shared=False)
            def scratch() -> dict:
                return {"tags": ["a"]}
            @qor.fixture(lifetime="module", shared=False)
            def uncopyable() -> object:
                import threading
                return threading.Lock()
            @qor.fixture
            def narrow() -> int:
                return 1
            @qor.fixture(lifetime="module")
            def wrong(narrow: qor.Fixture[int]) -> int:
                return narrow
            @qor.fixture
            def name() -> str:
                return "root"
        ''',
        "sub/conftest.py": '''
            import quorvel as qor
            @qor.fixture
            def name() -> str:
                return "sub"
        ''',
        "sub/test_r.py": '''
            import quorvel as qor
            def test_nearest(name: qor.Fixture[str]): assert name == "sub"
            def test_frozen(config: qor.Fixture[dict]): config["tags"].append("b")
            def test_copy(scratch: qor.Fixture[dict]):
                scratch["tags"].append("b")
                assert scratch["tags"] == ["a", "b"]
            def test_copy_again(scratch: qor.Fixture[dict]): assert scratch["tags"] == ["a"]
            def test_wrong(wrong: qor.Fixture[int]): pass
            def test_unknown(nope: qor.Fixture[int]): pass
            def test_uncopyable(uncopyable: qor.Fixture[object]): pass
        ''',
    }, dedent=True)
    session, _, _ = create_session(
        [str(tmp_path / "conftest.py"), str(tmp_path / "sub/conftest.py")], rootdir=str(tmp_path))
    path = str(tmp_path / "sub/test_r.py")
    results = {fn: run(session, path, fn) for fn in (
        "test_nearest", "test_frozen", "test_copy", "test_copy_again", "test_wrong", "test_unknown",
        "test_uncopyable")}
    assert {fn: o.status for fn, o in results.items()} == {
        "test_nearest": "passed", "test_frozen": "error", "test_copy": "passed",
        "test_copy_again": "passed", "test_wrong": "error", "test_unknown": "error",
        "test_uncopyable": "error"}
    assert results["test_frozen"].message == (
        "SharedFixtureMutationError: list.append() would change the value of a shared fixture")
    assert results["test_wrong"].message == (
        "fixture 'wrong' (lifetime=\"module\") cannot use 'narrow' (lifetime=\"test\"), "
        "which does not live as long")
    assert results["test_unknown"].message.startswith("fixture 'nope' not found")
    assert results["test_uncopyable"].message.startswith(
        "fixture 'uncopyable' is declared shared=False, but its value cannot be copied for each test: TypeError:")


def test_session_queries(tmp_path):
    write_files(tmp_path, {
        "conftest.py": '''
            import quorvel as qor
            @qor.fixture(lifetime="process")
            def engine() -> int: return 1
            @qor.fixture(lifetime="task")
            def pool(engine: qor.Fixture[int]) -> int: return 1
            @qor.fixture(lifetime="task")
            def conn(pool: qor.Fixture[int]) -> int: return 1
            @qor.fixture(lifetime="task")
            def cache() -> int: return 1
            @qor.fixture
            def unused(): return 1
        ''',
        "test_q.py": '''
            import quorvel as qor
            def test_q(conn: qor.Fixture[int], clinet: qor.Fixture[int]): pass
        ''',
        "test_own.py": '''
            import quorvel as qor
            @qor.fixture
            def mine() -> int: return 1
            def test_own(mine: qor.Fixture[int]): pass
        ''',
    }, dedent=True)
    session, violations, _ = create_session([str(tmp_path / "conftest.py")], rootdir=str(tmp_path))
    assert [(v.kind, v.detail) for v in violations] == [("missing_return_annotation", "unused")]
    items, _ = collect_module(str(tmp_path / "test_q.py"), session)
    item = items[0]
    assert item.fixture_deps == [("conn", "int"), ("clinet", "int")]
    assert item.fixref_deps == [("pool", "conn"), ("engine", "pool")]
    request = [{"node_id": "test_q.py::test_q",
                "fixture_names": [n for n, _ in item.fixture_deps],
                "fixref_names": [n for n, _ in item.fixref_deps],
                "fixture_deps": item.fixture_deps}]
    # test_own.py was never collected (its tests came from the timing cache): its own fixture
    # is still found.
    request.append({"node_id": "test_own.py::test_own", "fixture_names": ["mine"], "fixref_names": []})
    assert session.validate_fixture_names(request) == [("test_q.py::test_q", "clinet")]
    # The same names asked for by the next test count for its own module alone.
    same = [{"node_id": f"{m}::test_{t}", "fixture_names": ["mine"], "fixref_names": []}
            for m, t in [("test_own.py", "a"), ("test_own.py", "b"), ("test_q.py", "c"), ("test_q.py", "d")]]
    assert session.validate_fixture_names(same) == [("test_q.py::test_c", "mine"), ("test_q.py::test_d", "mine")]
    assert session.find_unused_fixtures([{"fixture_names": ["conn", "mine"]}]) == [
        (f"{tmp_path}/conftest.py::cache", "cache"), (f"{tmp_path}/conftest.py::unused", "unused")]
    assert session.process_lifetime_fixture_names() == ["engine"]
    assert session.shared_fixture_names() == ["pool", "conn", "cache"]
    assert session.shared_fixture_groups() == [["pool", "conn"], ["cache"]]
    assert "tmp_path" in session.registered_fixture_names()


def test_async_fixtures_share_one_loop_with_async_tests(tmp_path):
    write_files(tmp_path, {
        "conftest.py": '''
            import asyncio
            import quorvel as qor
            LOG = []
            @qor.fixture(lifetime="module")
            async def loop_bound() -> asyncio.AbstractEventLoop:
                LOG.append("up")
                yield asyncio.get_running_loop()
                LOG.append("down")
        ''',
        "test_async.py": '''
            import asyncio
            import quorvel as qor
            async def test_same_loop(loop_bound: qor.Fixture[asyncio.AbstractEventLoop]):
                assert asyncio.get_running_loop() is loop_bound
            def test_sync_user(loop_bound: qor.Fixture[asyncio.AbstractEventLoop]):
                assert not loop_bound.is_closed()
        ''',
    }, dedent=True)
    session, _, _ = create_session([str(tmp_path / "conftest.py")], rootdir=str(tmp_path))
    path = str(tmp_path / "test_async.py")
    assert [run(session, path, fn).status for fn in ("test_same_loop", "test_sync_user")] == ["passed"] * 2
    session.end_module(path)
    session.end_process()
    log = session.registry.resolve("loop_bound", path).func.__globals__["LOG"]
    assert log == ["up", "down"]


@pytest.mark.parametrize("change", [
    lambda v: v["d"].update(x=1),
    lambda v: v["d"].__setitem__("x", 1),
    lambda v: v["l"].append(1),
    lambda v: v["l"][0].pop("k"),
    lambda v: v["s"].add(1),
    lambda v: v["t"][0].clear(),
])
def test_frozen_values_refuse_changes_but_copies_do_not(change):
    import copy

    from quorvel import SharedFixtureMutationError
    from quorvel._bridge._scopes import freeze

    value = {"d": {}, "l": [{"k": 1}], "s": set(), "t": ([1],)}
    frozen = freeze(value)
    assert frozen == value
    with pytest.raises(SharedFixtureMutationError, match="would change the value of a shared fixture"):
        change(frozen)
    change(copy.deepcopy(frozen))



def test_kept_tmp_path_is_named_after_the_test_not_its_module_path(tmp_path, monkeypatch):
    # Node ids hold the module's absolute path; a deep one must not crowd out the test name.
    deep = tmp_path / ("d" * 30) / ("e" * 30)
    write_files(deep, {"test_t.py": """
        from pathlib import Path
        import quorvel as qor
        def test_names_its_tmp_dir(tmp_path: qor.Fixture[Path]): pass
    """}, dedent=True)
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    session, _, _ = create_session([], rootdir=str(tmp_path))
    assert run(session, str(deep / "test_t.py"), "test_names_its_tmp_dir", keep_tmp="always").status == "passed"
    assert [p.name.startswith("quorvel-test_names_its_tmp_dir-") for p in temp.iterdir()] == [True]


def test_declarations_made_after_a_lookup_change_what_later_tests_get(tmp_path):
    # A run asks what a name means for a file before that file's module (or a nearer conftest)
    # has declared its own: the validation of a warm run does, and so does every test run earlier.
    # A declaration made later must win from then on, for the files that see it and no others.
    write_files(tmp_path, {
        "conftest.py": '''
            import quorvel as qor
            SEEN = []
            @qor.fixture
            def name() -> str:
                return "root"
            @qor.fixture(autouse=True)
            def env(name: qor.Fixture[str]) -> None:
                SEEN.append(name)
            @qor.fixture
            def loop_a(loop_b: qor.Fixture[int]) -> int:
                return loop_b
            @qor.fixture
            def loop_b(loop_a: qor.Fixture[int]) -> int:
                return loop_a
        ''',
        "test_a.py": '''
            import quorvel as qor
            def test_plain(): pass
            def test_name(name: qor.Fixture[str]): assert name == "root"
            def test_cycle(loop_a: qor.Fixture[int]): pass
        ''',
        "test_b.py": '''
            import quorvel as qor
            @qor.fixture
            def name() -> str:
                return "own"
            @qor.fixture
            def only_b() -> int:
                return 1
            @qor.fixture
            def env() -> None:
                raise AssertionError("not automatic here: this module's env replaces it")
            def test_plain(): pass
            def test_name(name: qor.Fixture[str]): assert name == "own"
        ''',
        "sub/test_c.py": '''
            import quorvel as qor
            def test_name(name: qor.Fixture[str]): assert name == "sub"
        ''',
        "sub/conftest.py": '''
            import quorvel as qor
            @qor.fixture
            def name() -> str:
                return "sub"
        ''',
    }, dedent=True)
    session, _, _ = create_session([str(tmp_path / "conftest.py")], rootdir=str(tmp_path))
    a, b, c = (str(tmp_path / p) for p in ("test_a.py", "test_b.py", "sub/test_c.py"))
    # Before the modules and the nearer conftest are loaded, every file sees the root's fixtures.
    assert session.validate_fixture_names(
        [{"node_id": f"{p}::test_name", "fixture_names": ["name", "env"]} for p in (a, b, c)]) == []
    assert {p: session.registry.resolve("name", p).path for p in (a, b, c)} == {
        p: str(tmp_path / "conftest.py") for p in (a, b, c)}
    assert [session.fixture_refs(p, [[]]) for p in (a, b, c)] == [[[("env", "autouse"), ("name", "env")]]] * 3
    session.load_conftest(str(tmp_path / "sub/conftest.py"))
    seen = session.registry.resolve("env", a).func.__globals__["SEEN"]
    cases = [  # (module, test, status, what the automatic env saw so far)
        (a, "test_plain", "passed", ["root"]),
        (a, "test_name", "passed", ["root", "root"]),
        (b, "test_plain", "passed", ["root", "root"]),
        (b, "test_name", "passed", ["root", "root"]),
        (c, "test_name", "passed", ["root", "root", "sub"]),
        (a, "test_name", "passed", ["root", "root", "sub", "root"]),
    ]
    for module, fn, status, env_saw in cases:
        out = run(session, module, fn)
        assert (module, fn, out.status, out.message, seen) == (module, fn, status, "", env_saw)
    out = run(session, a, "test_cycle")
    assert (out.status, out.message) == ("error", "fixture cycle: loop_a -> loop_b -> loop_a")
    # The same names are complete for one module and not for another.
    assert session.validate_fixture_names(
        [{"node_id": f"{p}::test_x", "fixture_names": ["name", "only_b"]} for p in (b, a, b, a)]) == [
        (f"{a}::test_x", "only_b")] * 2


def test_a_setup_follows_declarations_made_after_its_first_run(tmp_path):
    # What a test's setup resolves is worked out once and reused: a declaration that changes
    # what a name means for the test's file must reach its next run.
    write_files(tmp_path, {
        "conftest.py": '''
            import quorvel as qor
            @qor.fixture
            def name() -> str:
                return "root"
        ''',
        "sub/conftest.py": '''
            import quorvel as qor
            @qor.fixture
            def name() -> str:
                return "sub"
        ''',
        "sub/test_c.py": '''
            import quorvel as qor
            def test_name(name: qor.Fixture[str]): assert name == "sub"
        ''',
    }, dedent=True)
    session, _, _ = create_session([str(tmp_path / "conftest.py")], rootdir=str(tmp_path))
    c = str(tmp_path / "sub/test_c.py")
    before = run(session, c, "test_name").status
    session.load_conftest(str(tmp_path / "sub/conftest.py"))
    assert (before, run(session, c, "test_name").status) == ("failed", "passed")
