"""The fixture session: everything the Python half knows during one run, in one process.

The core creates it through ``conftest_loader.create_session``; a worker process creates its own
from the first task line. Both paths collect, run and tear down through the same object.
"""

from __future__ import annotations

import gc
import os
import warnings

import quorvel

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable, Iterable, Sequence

from ._async_backend import AsyncioBackend
from ._collect import (CaseGroup, CollectedItem, TestCase, Violation, build_tests, fill_fixrefs, fixrefs_for,
                       fixture_violations)
from ._environ_reads import EnvironReads
from ._flush import flush_printed
from ._loader import _test_file_matcher, load_file
from ._outcome import FrameFilter, drives_coroutines, outside_places
from ._registry import FixtureRegistry, resolve_path
from ._scopes import FixtureRuntime


class Diagnostic:
    """A warning or notice for the run summary."""

    __slots__ = ("severity", "context", "message", "file", "lineno")

    def __init__(self, severity: str, context: str, message: str, file: str = "",
                 lineno: int = 0) -> None:
        self.severity = severity
        self.context = context
        self.message = message
        self.file = file
        self.lineno = lineno

    def to_wire(self) -> dict[str, Any]:
        return {"type": "diagnostic", "severity": self.severity, "context": self.context,
                "message": self.message, "file": self.file, "lineno": self.lineno}


class CacheEntry:
    __slots__ = ("name", "hits", "misses")

    def __init__(self, name: str, hits: int, misses: int) -> None:
        self.name, self.hits, self.misses = name, hits, misses


class CacheStats:
    __slots__ = ("total_hits", "total_misses", "breakdown")

    def __init__(self, breakdown: list[CacheEntry]) -> None:
        self.breakdown = breakdown
        self.total_hits = sum(e.hits for e in breakdown)
        self.total_misses = sum(e.misses for e in breakdown)


class FixtureTiming:
    __slots__ = ("name", "total_setup_ms", "setup_count", "total_teardown_ms", "teardown_count")

    def __init__(self, name: str, row: list[float]) -> None:
        self.name = name
        self.total_setup_ms = float(row[0])
        self.setup_count = int(row[1])
        self.total_teardown_ms = float(row[2])
        self.teardown_count = int(row[3])


class LoadedModule:
    """A collected test module: its tests by (function name, parameter id)."""

    def __init__(self, tests: list[TestCase], violations: list[Violation], for_run: bool = False,
                 groups: dict[str, CaseGroup] | None = None) -> None:
        self.tests = tests
        self.violations = violations
        # Built only to run its tests: collection's extras are filled in when first asked for.
        self.for_run = for_run
        # The cases of each parametrised function, by its name; the plain tests by theirs.
        self.groups = groups if groups is not None else {}
        self.by_key = {t.fn_name: t for t in tests if t.param_id is None}


class EmptyPluginRegistry:
    """The plugin registry of a session without plugins."""

    def __init__(self) -> None:
        self.modules: list[Any] = []
        self.settings: dict[str, Any] = {}
        self.reporters: list[Any] = []
        self.async_backends: dict[str, Any] = {}


class Session:
    """Fixture registry, live fixture values, collected modules and diagnostics of one process."""

    def __init__(self, rootdir: str) -> None:
        self.rootdir = os.path.abspath(rootdir) if rootdir else os.getcwd()
        self.registry = FixtureRegistry(self.rootdir)
        self._registry = self.registry
        self._plugin_registry: Any = EmptyPluginRegistry()
        self.async_backend: Any = AsyncioBackend()
        self.diagnostics: list[Diagnostic] = []
        self.runtime = FixtureRuntime(self.registry, self._run_async)
        self._modules: dict[str, LoadedModule | BaseException] = {}
        # How many variables the project's code had read when each test module's first load ended.
        self._environ_read_at: dict[str, int] = {}
        # The module each path the core names resolved to: resolving costs a stat per test.
        self._by_given_path: dict[str, LoadedModule] = {}
        self._plugin_anchors: list[str] = []
        self._plain: dict[str, Any] = {}
        self._is_test_file: Any = None
        self._collector_paused = False
        self._freezes = False

    def _run_async(self, awaitable: Any) -> Any:
        return self.async_backend.run(awaitable)

    # --- collection ---------------------------------------------------------------------------

    def public_namespace_replaced(self) -> bool:
        """Whether the conftests and plugins loaded so far replaced or wrapped anything in
        quorvel's public namespace (see ``quorvel._namespace_replaced``)."""
        return quorvel._namespace_replaced()

    def load_conftest(self, path: str) -> list[Violation]:
        abs_path = resolve_path(path, self.rootdir)
        if self.registry.has_module(abs_path):
            return []
        # What it reads may decide what the test modules find (a variable it sets from another).
        with EnvironReads(self.registry.environ_read):
            loaded = load_file(abs_path, rewrite=False)
        defs = self.registry.register_namespace(
            loaded.module.__dict__, path=path, abs_path=abs_path,
            anchor=os.path.dirname(abs_path), origin="conftest", lines=loaded.lines)
        return fixture_violations(defs, in_test_module=False)

    def load_module(self, module_path: str, collect_violations: bool = False, *,
                    for_run: bool = False) -> LoadedModule:
        """Import and collect a test module once; later calls give the same result (or error).

        ``for_run`` (a module first imported when its tests run) builds only what running them
        needs."""
        abs_path = resolve_path(module_path, self.rootdir)
        found = self._modules.get(abs_path)
        if isinstance(found, BaseException):
            raise found
        if found is not None:
            if found.for_run and not for_run:
                fill_fixrefs(found.tests, self.registry)
                found.for_run = False
            return found
        # Importing and building tests make objects that live for the run and almost no cyclic
        # garbage; collector passes in between would walk them again and again for nothing.
        pause = for_run and gc.isenabled()
        # Every later pass would walk them too once they are old (a third of building a module's
        # tests): a session that moved collection's objects out of the collector's reach moves
        # these as well, after freeing the earlier tests' cyclic garbage so that none of it is
        # kept for ever.
        freeze = pause and self._freezes
        if freeze:
            gc.collect()
        if pause:
            gc.disable()
        try:
            # What the project's code reads of the environment as the module loads is what a
            # later run's module cache entry holds for it (``environ_read_before``).
            with EnvironReads(self.registry.environ_read):
                loaded = load_file(abs_path, rewrite=True)
            defs = self.registry.register_namespace(
                loaded.module.__dict__, path=module_path, abs_path=abs_path, anchor=None,
                module_only=abs_path, origin="test-module", lines=loaded.lines)
            groups: dict[str, CaseGroup] = {}
            tests, violations = build_tests(loaded.module, module_path, abs_path, loaded.lines,
                                            self.registry, collect_violations, for_run=for_run,
                                            bare_lines=loaded.bare_lines, groups=groups)
            if collect_violations:
                pending = self.registry.fixture_module_defs
                self.registry.fixture_module_defs = []
                violations = (fixture_violations(pending, in_test_module=False)
                              + fixture_violations(defs, in_test_module=True) + violations)
            module = LoadedModule(tests, violations, for_run=for_run, groups=groups)
            if freeze:
                gc.freeze()
        except Exception as e:
            # Remembered, so every test of a module that failed to import reports the same error.
            self._modules[abs_path] = e
            raise
        finally:
            if pause:
                gc.enable()
            self._environ_read_at[abs_path] = len(self.registry.environ_read)
        self._modules[abs_path] = module
        return module

    def environ_read_before(self, module_paths: list[str]) -> list[list[str] | None]:
        """The environment variables the project's code read in this process up to and including
        the first load of each test module (the conftests, fixture modules and test modules loaded
        before it may have decided what it finds), or None for a module this process never loaded.
        """
        names = list(self.registry.environ_read)
        out: list[list[str] | None] = []
        for path in module_paths:
            count = self._environ_read_at.get(resolve_path(path, self.rootdir))
            out.append(None if count is None else names[:count])
        return out

    def load_plain(self, module_path: str) -> Any:
        """Import a module as it is (no assert rewriting), once: the home of doctests."""
        abs_path = resolve_path(module_path, self.rootdir)
        module = self._plain.get(abs_path)
        if module is None:
            module = self._plain[abs_path] = load_file(abs_path, rewrite=False, checked=False).module
        return module

    def load_doctest_home(self, module_path: str) -> None:
        """Import the file of a doctest as collection would have, when the run collects it as a
        test module: that import registers the file's own fixtures, whose autouse ones its
        doctests get. A run that served the file's tests from the module cache, runs them on
        another process or selected none of them has not imported it so in this process."""
        if self._is_test_file is None:
            self._is_test_file = _test_file_matcher(self.rootdir)
        if self._is_test_file(os.path.basename(module_path)):
            self.load_for_run(module_path)

    def load_for_run(self, module_path: str) -> None:
        """Import a test module for running its tests before the first of them is timed, as
        collection would have imported it: the import is no test's own time. A failure is left
        for its tests to report (the error is remembered; a SystemExit is met again)."""
        if module_path in self._by_given_path:
            return
        try:
            self._by_given_path[module_path] = self.load_module(module_path, for_run=True)
        except KeyboardInterrupt:
            raise
        except BaseException:  # noqa: BLE001 - each test of the module reports it
            pass

    def find_test(self, module_path: str, fn_name: str, param_id: str | None) -> TestCase | None:
        module = self._by_given_path.get(module_path)
        if module is None:
            module = self._by_given_path[module_path] = self.load_module(module_path, for_run=True)
        if param_id is None:
            return module.by_key.get(fn_name)
        group = module.groups.get(fn_name)
        return None if group is None else group.find(param_id)

    def imports_as_served(self, module_path: str, fn_names: list[str], param_ids: list[str | None]) -> bool:
        """Import a test module for running its tests, and tell whether it holds exactly the tests
        the module cache served for it: as many, each found by function name and case id. An
        import error propagates, and is met again by every later load of the module."""
        module = self._by_given_path.get(module_path)
        if module is None:
            module = self._by_given_path[module_path] = self.load_module(module_path, for_run=True)
        if len(module.tests) != len(fn_names):
            return False
        # Looked up without find_test, whose cursor serves the run's own lookups in order.
        by_key, groups = module.by_key, module.groups
        cases: dict[str, set[str | None]] = {}
        for fn, case in zip(fn_names, param_ids):
            if case is None:
                if fn not in by_key:
                    return False
                continue
            known = cases.get(fn)
            if known is None:
                group = groups.get(fn)
                if group is None:
                    return False
                known = cases[fn] = {tc.param_id for tc in group.cases}
            if case not in known:
                return False
        return True

    def imported_items(self, module_path: str) -> list[dict[str, Any]]:
        """Every test an imported test module holds, in the module cache's stored form: what the
        core makes of a module it collects itself."""
        module = self.load_module(module_path)
        return [_stored(CollectedItem(tc)) for tc in module.tests]

    def pause_collector(self) -> None:
        """Keep the cyclic collector off while collection imports modules and builds tests: what
        it makes lives for the run, and the collector would walk it all again each time it grew
        by a quarter. ``freeze_collected`` turns it back on."""
        self._collector_paused = gc.isenabled()
        gc.disable()

    def freeze_collected(self) -> None:
        """Free collection's cyclic garbage in one pass, then move every object made so far
        (imported modules, collected tests, the registry) out of the collector's reach: they
        live for the whole run, and each full collection while tests run would walk them all."""
        # Everything made while the collector was off is in its youngest generation.
        gc.collect(0)
        gc.freeze()
        self._freezes = True
        if self._collector_paused:
            self._collector_paused = False
            gc.enable()

    # --- queries of the core ------------------------------------------------------------------

    def plugin_anchor_dirs(self) -> list[str]:
        return list(self._plugin_anchors)

    def record_plugin_anchor(self, directory: str) -> None:
        d = str(directory)
        if d not in self._plugin_anchors:
            self._plugin_anchors.append(d)

    def registered_fixture_names(self) -> list[str]:
        return self.registry.names()

    def process_lifetime_fixture_names(self) -> list[str]:
        return _unique(d.name for d in self.registry.declared() if d.lifetime == "process")

    def shared_fixture_names(self) -> list[str]:
        """Fixtures built once per task group: tests that use them run best together."""
        return _unique(d.name for d in self.registry.declared() if d.lifetime == "task")

    def shared_fixture_groups(self) -> list[list[str]]:
        """Task-lifetime fixtures, grouped where one is built from another."""
        names = self.shared_fixture_names()
        group_of = {n: i for i, n in enumerate(names)}
        parent = list(range(len(names)))

        def root(i: int) -> int:
            while parent[i] != i:
                parent[i] = parent[parent[i]]
                i = parent[i]
            return i

        for d in self.registry.declared():
            if d.name in group_of:
                for p in d.params:
                    if p.name in group_of:
                        a, b = root(group_of[d.name]), root(group_of[p.name])
                        parent[max(a, b)] = min(a, b)
        groups: dict[int, list[str]] = {}
        for n in names:
            groups.setdefault(root(group_of[n]), []).append(n)
        return list(groups.values())

    def fixture_refs(self, module_path: str, name_lists: Iterable[Sequence[str]]) -> list:
        """For each list of fixture names, the (name, reached from) pairs that collecting a test
        of ``module_path`` asking for them would record now. The core compares them with the
        pairs its cached tests were collected with: a fixture removed, renamed or made automatic
        since then shows as a difference, and the module is imported again."""
        module_file = resolve_path(module_path, self.rootdir)
        registry = self.registry
        return [list(fixrefs_for(list(names), module_file, registry)) for names in name_lists]

    def validate_fixture_names(self, items: Iterable[dict]) -> list[tuple[str, str]]:
        """(node id, name) for each fixture a test asks for that it cannot see."""
        unknown: list[tuple[str, str]] = []
        # Nothing runs during the check, so a module path resolves the same for all its tests.
        test_files: dict[str, str] = {}
        # (name, test file) pairs known to resolve: tests of a module mostly ask for the same
        # fixtures, and a name that resolves keeps resolving as modules register more.
        visible: set[tuple[str, str]] = set()
        # (module path, names asked for, names reached) found complete: most tests of a module
        # ask for the same fixtures, and need not be checked name by name again.
        complete: set[tuple[str, tuple[str, ...], tuple[str, ...]]] = set()
        resolve = self.registry.resolve
        # The last test found complete: its names, and its module path with the "::" that ends
        # it in a node id. Tests come module by module, so most match the one before them.
        last: tuple[Any, Any, str] = ((), (), "::")
        for item in items:
            wanted = item.get("fixture_names", ())
            reached = item.get("fixref_names", ())
            if not wanted and not reached:
                continue  # most tests ask for no fixture
            node_id = str(item["node_id"])
            if wanted == last[0] and reached == last[1] and node_id.startswith(last[2]):
                continue
            module_path = node_id.partition("::")[0]
            key = (module_path, tuple(wanted), tuple(reached))
            if key in complete:
                last = (wanted, reached, module_path + "::")
                continue
            test_file = test_files.get(module_path)
            if test_file is None:
                test_file = test_files[module_path] = resolve_path(module_path, self.rootdir)
            names = _unique(list(wanted) + list(reached))
            missing = []
            for n in names:
                if (n, test_file) in visible:
                    continue
                if resolve(n, test_file) is None:
                    missing.append(n)
                else:
                    visible.add((n, test_file))
            if missing and test_file not in self._modules:
                # Tests taken from the timing cache were not imported; a fixture the module
                # declares itself is only known once it is.
                try:
                    self.load_module(module_path)
                except Exception:  # noqa: BLE001 - the names stay unknown
                    pass
                missing = [n for n in missing if self.registry.resolve(n, test_file) is None]
            if not missing:
                complete.add(key)
                last = (wanted, reached, module_path + "::")
            unknown.extend((node_id, n) for n in missing)
        return unknown

    def find_unused_fixtures(self, items: Iterable[dict]) -> list[tuple[str, str]]:
        """(where, name) of every declared fixture no test uses, directly or through another."""
        used = set()
        for item in items:
            used.update(item.get("fixture_names", ()))
        by_name: dict[str, list] = {}
        for d in self.registry.defs:
            by_name.setdefault(d.name, []).append(d)
            if d.autouse:
                used.add(d.name)
        pending = list(used)
        while pending:
            for d in by_name.get(pending.pop(), ()):
                for p in d.params:
                    if p.name not in used:
                        used.add(p.name)
                        pending.append(p.name)
        return [(f"{d.path}::{d.name}", d.name) for d in self.registry.declared()
                if d.name not in used and d.origin != "plugin"]

    # --- scope ends ---------------------------------------------------------------------------

    def end_module(self, module_path: str) -> None:
        try:
            self._warnings_recorded(self.runtime.end_module, resolve_path(module_path, self.rootdir))
        finally:
            flush_printed()

    def end_package(self, package_path: str) -> None:
        try:
            self._warnings_recorded(self.runtime.end_package, resolve_path(package_path, self.rootdir))
        finally:
            flush_printed()

    def end_task(self) -> None:
        try:
            self._warnings_recorded(self.runtime.end_task)
        finally:
            flush_printed()

    def end_process(self) -> None:
        try:
            self._warnings_recorded(self.runtime.end_process)
        finally:
            close = getattr(self.async_backend, "close", None)
            if close is not None:
                close()
            flush_printed()

    def _warnings_recorded(self, end: Callable[..., None], *args: Any) -> None:
        """Runs a scope end; a warning its teardowns raise belongs to no one test: it becomes a
        warning of the run, for the summary, rather than a line printed on standard error."""
        rt = self.runtime
        caught: list[tuple[warnings.WarningMessage, Any]] = []
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            # Recorded as catch_warnings(record=True) records, each warning with the fixture
            # whose teardown raised it; both put back on leaving.
            warnings.showwarning = warnings._showwarning_orig  # type: ignore[attr-defined]
            warnings._showwarnmsg_impl = lambda w: caught.append((w, rt.tearing_down))  # type: ignore[attr-defined]
            try:
                end(*args)
            finally:
                beyond = outside_places()
                filt = FrameFilter(self.rootdir, False, False)
                for w, fdef in caught:
                    file, line = w.filename, w.lineno
                    if fdef is not None and (not os.path.isfile(file) or (file, line) in beyond
                                             or filt.is_internal(file) or drives_coroutines(file)):
                        # Issued with a stacklevel past the fixture (at what ran its teardown:
                        # quorvel's code, the event loop, or what started the run): its place
                        # is the fixture.
                        file, line = fdef.abs_path, fdef.lineno
                    place = file
                    if place.startswith(self.rootdir + os.sep):
                        place = os.path.relpath(place, self.rootdir)
                    self.add_diagnostic("warning", "fixture.teardown",
                                        f"{w.category.__name__}: {w.message} ({place}:{line})",
                                        file, line)

    # --- statistics ---------------------------------------------------------------------------

    def get_cache_stats(self) -> CacheStats:
        rt = self.runtime
        names = _unique(list(rt.misses) + list(rt.hits))
        return CacheStats([CacheEntry(n, rt.hits.get(n, 0), rt.misses.get(n, 0)) for n in names])

    def get_fixture_timings(self) -> list[FixtureTiming]:
        return [FixtureTiming(n, row) for n, row in self.runtime.timings.items()]

    def add_diagnostic(self, severity: str, context: str, message: str, file: str = "",
                       lineno: int = 0) -> None:
        self.diagnostics.append(Diagnostic(severity, context, message, file, lineno))


def _unique(names: Iterable[str]) -> list[str]:
    out: list[str] = []
    for n in names:
        if n not in out:
            out.append(n)
    return out


def _stored(item: CollectedItem) -> dict[str, Any]:
    return {"fn_name": item.fn_name, "lineno": item.lineno, "markers": list(item.markers),
            "param_id": item.param_id, "param_values": [list(p) for p in item.param_values],
            "is_async": bool(item.is_async), "fixture_deps": [list(p) for p in item.fixture_deps],
            "fixref_deps": [list(p) for p in item.fixref_deps], "arranged": []}
