"""Fixture values at run time: creation, sharing, freezing and teardown by lifetime.

A value of lifetime "test" lives for one test; the longer lifetimes are cached under a scope key
and torn down when the scope ends (``end_module``, ``end_package``, ``end_task``,
``end_process``). Teardown always runs newest first, so a fixture is torn down before the
fixtures it was built from.
"""

from __future__ import annotations

import copy
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable

from quorvel import SharedFixtureMutationError

from ._assertion import exc_text
from ._clocks import REAL
from ._os_exit import ended_if_forked, leave_forked
from ._os_exit import forked as _forked
from ._runners import Deadline, TestTimeout
from ._stdlib import load
from ._registry import (BUILTIN_TMP, KIND_ASYNCGEN, KIND_COROUTINE, KIND_GENERATOR, KIND_PLAIN,
                        FixtureDef, FixtureRegistry, is_within)


class FixtureError(Exception):
    """A fixture could not be provided; ``cause`` is the exception its own code raised, if any."""

    def __init__(self, name: str, message: str, cause: BaseException | None = None) -> None:
        super().__init__(message)
        self.name = name
        self.cause = cause


def raised_by(exc: BaseException) -> BaseException:
    """The exception whose traceback tells where ``exc`` happened: for a fixture that could not
    be provided, what its own code raised. Only our own wrapper is unwrapped: a project's
    exception may well have a ``cause`` of its own, and it is the error to show."""
    if isinstance(exc, FixtureError) and exc.cause is not None:
        return exc.cause
    return exc


class TeardownError(Exception):
    """One or more fixture teardowns failed at a scope end."""

    def __init__(self, failures: list[tuple[str, BaseException]]) -> None:
        self.failures = failures
        super().__init__("; ".join(f"fixture '{n}' teardown failed: {exc_text(e)}" for n, e in failures))


# ---------------------------------------------------------------------------------------------
# Freezing shared values.

# The reporter adds the remedy (shared=False) under any message naming a shared fixture.
_MUTATION_HINT = "{kind}.{op}() would change the value of a shared fixture"


def _blocked(kind: str, op: str) -> Callable:
    def method(self: Any, *args: Any, **kwargs: Any) -> Any:
        raise SharedFixtureMutationError(_MUTATION_HINT.format(kind=kind, op=op))
    method.__name__ = op
    return method


class FrozenDict(dict):
    """A dict that refuses every change; copies of it are plain dicts."""

    def __copy__(self) -> dict:
        return dict(self)

    def __deepcopy__(self, memo: dict) -> dict:
        return {copy.deepcopy(k, memo): copy.deepcopy(v, memo) for k, v in self.items()}

    def __reduce__(self) -> Any:
        return (dict, (dict(self),))


for _op in ("__setitem__", "__delitem__", "__ior__", "clear", "pop", "popitem", "setdefault", "update"):
    setattr(FrozenDict, _op, _blocked("dict", _op))


class FrozenList(list):
    """A list that refuses every change; copies of it are plain lists."""

    def __copy__(self) -> list:
        return list(self)

    def __deepcopy__(self, memo: dict) -> list:
        return [copy.deepcopy(v, memo) for v in self]

    def __reduce__(self) -> Any:
        return (list, (list(self),))


for _op in ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append", "clear", "extend",
            "insert", "pop", "remove", "reverse", "sort"):
    setattr(FrozenList, _op, _blocked("list", _op))


class FrozenSet(set):
    """A set that refuses every change; copies of it are plain sets."""

    def __copy__(self) -> set:
        return set(self)

    def __deepcopy__(self, memo: dict) -> set:
        return {copy.deepcopy(v, memo) for v in self}

    def __reduce__(self) -> Any:
        return (set, (set(self),))


for _op in ("__iand__", "__ior__", "__isub__", "__ixor__", "add", "clear", "difference_update",
            "discard", "intersection_update", "pop", "remove", "symmetric_difference_update", "update"):
    setattr(FrozenSet, _op, _blocked("set", _op))


def freeze(value: Any, _memo: dict[int, Any] | None = None) -> Any:
    """A read-only view of a shared value: dicts, lists and sets (nested ones too) refuse changes,
    bytearrays become bytes. Other objects are handed out as they are."""
    memo = {} if _memo is None else _memo
    key = id(value)
    if key in memo:
        return memo[key]
    kind = type(value)
    if kind is dict:
        out: Any = FrozenDict()
        memo[key] = out
        dict.update(out, {k: freeze(v, memo) for k, v in value.items()})
        return out
    if kind is list:
        out = FrozenList()
        memo[key] = out
        list.extend(out, [freeze(v, memo) for v in value])
        return out
    if kind is set:
        out = FrozenSet()
        memo[key] = out
        set.update(out, value)
        return out
    if kind is tuple:
        out = tuple(freeze(v, memo) for v in value)
        memo[key] = out
        return out
    if kind is bytearray:
        return bytes(value)
    return value


# ---------------------------------------------------------------------------------------------
# Instances.

class _Instance:
    __slots__ = ("fdef", "key", "value", "frozen", "error", "finalizer", "has_frozen")

    def __init__(self, fdef: FixtureDef, key: Any) -> None:
        self.fdef = fdef
        self.key = key
        self.value: Any = None
        self.frozen: Any = None
        self.has_frozen = False
        self.error: BaseException | None = None
        self.finalizer: Callable[[], None] | None = None

    def shared_value(self) -> Any:
        if not self.has_frozen:
            self.frozen = freeze(self.value)
            self.has_frozen = True
        return self.frozen


class _Step:
    """One fixture of a setup plan: what ``request`` would resolve and check for it, worked out
    once. ``slot`` is its key in the runtime's cache, (fixture, scope key), None for a test's own
    value; ``steps`` are the fixtures it asks for, in the order of its parameters."""

    __slots__ = ("name", "fdef", "test_lifetime", "slot", "steps")
    name: str
    fdef: FixtureDef
    test_lifetime: bool
    # Read only where the step is not of a test's own lifetime: no check for None there.
    slot: Any
    steps: tuple[_Step, ...]


class _NoPlan(Exception):
    """A setup that the plan cannot take: the checks of ``request`` as it goes decide."""


# More fixtures than this in one test's setup (counting a shared one once per path to it) are
# set up request by request.
_PLAN_STEPS = 256

_new_object = object.__new__


class FixtureRuntime:
    """Live fixture values of one session."""

    def __init__(self, registry: FixtureRegistry, run_async: Callable[[Any], Any]) -> None:
        self.registry = registry
        # Runs a coroutine to completion on the session's async backend.
        self.run_async = run_async
        self._cache: dict[tuple[FixtureDef, Any], _Instance] = {}
        # Cached instances in setup order; scope ends tear them down from the end.
        self._order: list[_Instance] = []
        self.hits: dict[str, int] = {}
        self.misses: dict[str, int] = {}
        # name -> [setup ms, setups, teardown ms, teardowns]
        self.timings: dict[str, list[float]] = {}
        # Setup plans by (test file, names asked for), for the registry as it was at
        # generation ``_plans_made`` (see ``plan``).
        self._plans: dict[tuple[str, tuple[str, ...]], tuple[tuple[_Step, ...], tuple[_Step, ...]] | None] = {}
        self._plans_made = -1
        # Called before a scope end runs its first teardown: a worker tells the core, which
        # bounds the teardown from then on.
        self.before_teardown: Callable[[], None] | None = None
        # The fixture whose teardown runs now: a scope end places the warnings it raises.
        self.tearing_down: FixtureDef | None = None
        # Where a test that leaves the working directory in its temporary directory is taken
        # back to before that directory is removed (see TestScope.finish_tmp).
        try:
            self.start_dir: str | None = os.getcwd()
        except OSError:
            self.start_dir = None

    def plan(self, test_file: str, names: list[str]) -> tuple[tuple[_Step, ...], tuple[_Step, ...]] | None:
        """The steps that setting up ``names`` for a test in ``test_file`` takes: its automatically
        used fixtures, then the named ones, each with the fixtures it asks for, resolved and
        checked once for every test that asks for the same names. None when a name does not
        resolve or a check fails: ``request`` then finds the error where it always did."""
        generation = self.registry.generation
        if generation != self._plans_made:
            # A declaration can change what a name resolves to, or the automatic fixtures.
            self._plans.clear()
            self._plans_made = generation
        key = (test_file, tuple(names))
        try:
            return self._plans[key]
        except KeyError:
            pass
        plan = self._plans[key] = self._make_plan(test_file, names)
        return plan

    def _make_plan(self, test_file: str, names: list[str]) -> tuple[tuple[_Step, ...], tuple[_Step, ...]] | None:
        resolve = self.registry.resolve
        left = [_PLAN_STEPS]

        def step(fdef: FixtureDef, name: str, path: tuple[str, ...]) -> _Step:
            # What request() checks of a fixture's own requests, for every one it could make.
            if fdef.unannotated or name in path:
                raise _NoPlan
            left[0] -= 1
            if left[0] < 0:
                raise _NoPlan
            inner = (*path, name)
            steps = []
            for p in fdef.params:
                found = resolve(p.name, test_file)
                if found is None or found.rank < fdef.rank:
                    raise _NoPlan
                steps.append(step(found, p.name, inner))
            made = _new_object(_Step)
            made.name = name
            made.fdef = fdef
            made.test_lifetime = fdef.lifetime == "test"
            made.slot = None if made.test_lifetime else (fdef, self._scope_key(fdef, test_file))
            made.steps = tuple(steps)
            return made

        try:
            autouse = tuple([step(d, d.name, ()) for d in self.registry.autouse_for(test_file)])
            named = []
            for name in names:
                found = resolve(name, test_file)
                if found is None:
                    raise _NoPlan
                named.append(step(found, name, ()))
        except _NoPlan:
            return None
        except Exception:  # noqa: BLE001 - e.g. a lifetime without a rank: request() raises it
            return None
        return autouse, tuple(named)

    def begin_test(self, test_file: str, test_name: str) -> "TestScope":
        return TestScope(self, test_file, test_name)

    def _scope_key(self, fdef: FixtureDef, test_file: str) -> Any:
        if fdef.lifetime == "module":
            return test_file
        if fdef.lifetime == "package":
            return fdef.anchor or os.path.dirname(test_file)
        return None

    def cached(self, fdef: FixtureDef, test_file: str) -> _Instance | None:
        return self._cache.get((fdef, self._scope_key(fdef, test_file)))

    def remember(self, inst: _Instance) -> None:
        self._cache[(inst.fdef, inst.key)] = inst
        self._order.append(inst)

    def _time(self, name: str, slot: int, ms: float) -> None:
        row = self.timings.get(name)
        if row is None:
            row = self.timings[name] = [0.0, 0, 0.0, 0]
        row[slot] += ms
        row[slot + 1] += 1

    def finalize(self, instances: list[_Instance]) -> list[tuple[str, BaseException]]:
        """Tear the instances down, newest first; every teardown runs even when one fails."""
        failures = []
        interrupted: KeyboardInterrupt | None = None
        for inst in reversed(instances):
            if inst.finalizer is None:
                continue
            start = REAL.perf_counter()
            self.tearing_down = inst.fdef
            try:
                ended_if_forked(inst.finalizer)
            except KeyboardInterrupt as e:
                # Ctrl+C ends the run, once the other values have been torn down too.
                interrupted = interrupted or e
            except BaseException as e:  # noqa: BLE001 - a teardown failure (sys.exit too) is reported, not fatal
                failures.append((inst.fdef.name, e))
            finally:
                self.tearing_down = None
                self._time(inst.fdef.name, 2, (REAL.perf_counter() - start) * 1000.0)
        if interrupted is not None:
            raise interrupted
        return failures

    def end(self, select: Callable[[_Instance], bool]) -> None:
        """End the cached instances that ``select`` picks; raises TeardownError on failures."""
        chosen = [i for i in self._order if select(i)]
        if not chosen:
            return
        ids = {id(i) for i in chosen}
        self._order = [i for i in self._order if id(i) not in ids]
        for inst in chosen:
            self._cache.pop((inst.fdef, inst.key), None)
        if self.before_teardown is not None and any(i.finalizer is not None for i in chosen):
            self.before_teardown()
        failures = self.finalize(chosen)
        if failures:
            raise TeardownError(failures)

    def end_module(self, module_file: str) -> None:
        self.end(lambda i: i.fdef.lifetime == "module" and i.key == module_file)

    def end_package(self, package_dir: str) -> None:
        self.end(lambda i: i.fdef.lifetime == "package" and is_within(i.key, package_dir))

    def end_task(self) -> None:
        # A task group holds whole packages, so no package value outlives its task.
        self.end(lambda i: i.fdef.lifetime in ("package", "task"))

    def end_process(self) -> None:
        self.end(lambda i: True)


class TestScope:
    """Fixture values of one test: requests, the test-lifetime instances and the temp directory."""

    # One is made for every test.
    __slots__ = ("runtime", "test_file", "test_name", "_local", "_local_order", "_copies", "tmp_dir",
                 "shared_apart")

    def __init__(self, runtime: FixtureRuntime, test_file: str, test_name: str) -> None:
        self.runtime = runtime
        self.test_file = test_file
        self.test_name = test_name
        self._local: dict[FixtureDef, _Instance] = {}
        self._local_order: list[_Instance] = []
        self._copies: dict[int, Any] = {}
        self.tmp_dir: str | None = None
        # A time limit that the set-up of shared fixtures is left out of (see DerivedLimit).
        self.shared_apart: Deadline | None = None

    def setup(self, names: list[str]) -> dict[str, Any]:
        """Set up the automatically used fixtures, then the named ones; the named values."""
        values: dict[str, Any] = {}
        plan = self.runtime.plan(self.test_file, names)
        if plan is not None:
            # Every test of a module mostly asks for the same fixtures: what request() would find
            # and check for them was worked out once.
            autouse, named = plan
            for step in autouse:
                self._provide(step.fdef, None, (), None, step)
            for step in named:
                values[step.name] = self._give(step, None)
            return values
        for fdef in self.runtime.registry.autouse_for(self.test_file):
            self._provide(fdef, None, (), None)
        # Loops rather than comprehensions here and below: a comprehension is one more call.
        for name in names:
            values[name] = self.request(name)
        return values

    def _give(self, step: _Step, requester: FixtureDef | None) -> Any:
        """``request`` of a planned fixture: its value, for the test or for ``requester``."""
        fdef = step.fdef
        # A value made already is looked up here, as _provide would (it makes the others, and
        # raises the error of one that failed).
        if step.test_lifetime:
            inst = self._local.get(fdef)
            if inst is None or inst.error is not None:
                inst = self._provide(fdef, requester, (), None, step)
            return inst.value
        rt = self.runtime
        inst = rt._cache.get(step.slot)
        if inst is not None and inst.error is None:
            hits = rt.hits
            hits[fdef.name] = hits.get(fdef.name, 0) + 1
        else:
            inst = self._provide(fdef, requester, (), None, step)
        if fdef.shared:
            return inst.frozen if inst.has_frozen else inst.shared_value()
        return self._copy_for(inst, requester)

    def request(self, name: str, requester: FixtureDef | None = None,
                chain: tuple[str, ...] = ()) -> Any:
        """The value of fixture ``name`` for this test (or for ``requester``, a fixture being
        built); ``chain`` holds the names requested on the way here, to catch a cycle."""
        fdef = self.runtime.registry.resolve(name, self.test_file)
        if fdef is None:
            who = f"fixture '{requester.name}'" if requester else self.test_name
            raise FixtureError(name, f"fixture '{name}' not found (requested by {who})")
        if name in chain:
            raise FixtureError(name, "fixture cycle: " + " -> ".join((*chain, name)))
        if requester is not None and fdef.rank < requester.rank:
            raise FixtureError(name, (
                f"fixture '{requester.name}' (lifetime=\"{requester.lifetime}\") cannot use "
                f"'{name}' (lifetime=\"{fdef.lifetime}\"), which does not live as long"))
        inst = self._provide(fdef, requester, chain, name)
        # The common cases are delivered here rather than in a helper: this runs for every
        # fixture of every test.
        if fdef.lifetime == "test":
            return inst.value
        if fdef.shared:
            return inst.shared_value()
        return self._copy_for(inst, requester)

    def _copy_for(self, inst: _Instance, requester: FixtureDef | None) -> Any:
        # A longer-lived value that is not shared is handed out as a copy: a fixture of a longer
        # lifetime gets one of its own; the test and its test-lifetime fixtures share one.
        if requester is not None and requester.lifetime != "test":
            return _copy_of(inst)
        key = id(inst)
        copies = self._copies
        if key not in copies:
            copies[key] = _copy_of(inst)
        return copies[key]

    def _provide(self, fdef: FixtureDef, requester: FixtureDef | None, chain: tuple[str, ...],
                 name: str | None, step: _Step | None = None) -> _Instance:
        # The fixture's own requests go on with ``chain`` and ``name`` (when given) after it; the
        # tuple is made only when there are such requests. With a plan's ``step`` they are the
        # step's own.
        rt = self.runtime
        test_lifetime = fdef.lifetime == "test"
        key = None
        if test_lifetime:
            inst = self._local.get(fdef)
        else:
            key = rt._scope_key(fdef, self.test_file) if step is None else step.slot[1]
            inst = rt._cache.get((fdef, key))
            if inst is not None:
                hits = rt.hits
                hits[fdef.name] = hits.get(fdef.name, 0) + 1
        if inst is not None:
            if inst.error is not None:
                raise FixtureError(fdef.name, f"fixture '{fdef.name}' failed: {exc_text(inst.error)}",
                                   inst.error)
            return inst
        inst = _Instance(fdef, key)
        if not test_lifetime:
            misses = rt.misses
            misses[fdef.name] = misses.get(fdef.name, 0) + 1
        if fdef.unannotated:
            raise FixtureError(fdef.name, f"fixture '{fdef.name}': parameter '{fdef.unannotated[0]}' "
                                          "is not annotated qor.Fixture[...]")
        kwargs: dict[str, Any] = {}
        if step is not None:
            for s in step.steps:
                kwargs[s.name] = self._give(s, fdef)
        elif fdef.params:
            inner = chain if name is None else (*chain, name)
            for p in fdef.params:
                kwargs[p.name] = self.request(p.name, fdef, inner)
        apart = None if test_lifetime else self.shared_apart
        if apart is not None:
            apart.pause()
        start = REAL.perf_counter()
        try:
            # What ended_if_forked does, written out: every fixture's set-up passes here, and the
            # helper's call, which packs the arguments again, would double what a plain one costs.
            try:
                if fdef.kind == KIND_PLAIN:  # most fixtures: the value is what the function returns
                    inst.value = fdef.func(**kwargs)  # type: ignore[misc]
                else:
                    self._create(inst, kwargs)
            except BaseException as e:
                if _forked():
                    leave_forked(e)
                raise
            if _forked():
                leave_forked(None)
        except FixtureError:
            raise
        except (KeyboardInterrupt, SystemExit, TestTimeout):
            # A set-up that the time limit cut short is no failure of the fixture: the limit was
            # the test's, and the next test that needs a shared one builds it under its own.
            raise
        except BaseException as e:
            inst.error = e
            if not test_lifetime:
                # Later tests of the same scope see the same failure instead of a rebuild.
                rt.remember(inst)
            raise FixtureError(fdef.name, f"fixture '{fdef.name}' failed: {exc_text(e)}", e) from e
        finally:
            if apart is not None:
                apart.resume()
            if fdef.func is not None:
                # What _time does, written out: this runs for every value made.
                timings = rt.timings
                row = timings.get(fdef.name)
                if row is None:
                    row = timings[fdef.name] = [0.0, 0, 0.0, 0]
                row[0] += (REAL.perf_counter() - start) * 1000.0
                row[1] += 1
        if test_lifetime:
            self._local[fdef] = inst
            self._local_order.append(inst)
        else:
            rt.remember(inst)
        return inst

    def _create(self, inst: _Instance, kwargs: dict[str, Any]) -> None:
        fdef = inst.fdef
        func = fdef.func
        kind = fdef.kind
        if kind == KIND_PLAIN:
            inst.value = func(**kwargs)  # type: ignore[misc]
            return
        name = fdef.name
        if kind == KIND_GENERATOR:
            gen = func(**kwargs)  # type: ignore[misc]
            try:
                inst.value = next(gen)
            except StopIteration:
                raise FixtureError(name, f"fixture '{name}' did not yield a value") from None
            inst.finalizer = lambda: _close_gen(name, gen)
        elif kind == KIND_ASYNCGEN:
            agen = func(**kwargs)  # type: ignore[misc]
            try:
                inst.value = self.runtime.run_async(agen.__anext__())
            except StopAsyncIteration:
                raise FixtureError(name, f"fixture '{name}' did not yield a value") from None
            inst.finalizer = lambda: self.runtime.run_async(_close_agen(name, agen))
        elif kind == KIND_COROUTINE:
            inst.value = self.runtime.run_async(func(**kwargs))  # type: ignore[misc]
        else:
            assert func is None and name == BUILTIN_TMP
            inst.value = load("pathlib").Path(self.make_tmp_dir())

    def make_tmp_dir(self) -> str:
        if self.tmp_dir is None:
            # Loaded here, as the other file-system helpers below: only tests that ask for a
            # temporary directory need them, and they weigh on the start of every run.
            re, tempfile = load("re"), load("tempfile")
            # The test's own name, without the module path before "::": node ids carry the
            # absolute path, which would otherwise fill the whole name.
            name = self.test_name.partition("::")[2] or self.test_name
            safe = re.sub(r"[^A-Za-z0-9_.-]+", "_", name)[:40]
            self.tmp_dir = tempfile.mkdtemp(prefix=f"quorvel-{safe}-")
        return self.tmp_dir

    def teardown(self) -> list[tuple[str, BaseException]]:
        """Tear down this test's own fixture values, newest first."""
        if not (self._local_order or self._local or self._copies):
            return []  # most tests: nothing was set up
        order, self._local_order = self._local_order, []
        self._local.clear()
        self._copies.clear()
        for inst in order:
            if inst.finalizer is not None:
                return self.runtime.finalize(order)
        return []  # most values: nothing to tear down

    def finish_tmp(self, keep_tmp: str, failed: bool) -> str | None:
        """Remove or keep the temp directory by the keep mode; the path when it is kept."""
        if self.tmp_dir is None:
            return None
        if keep_tmp == "always" or (keep_tmp == "failed" and failed):
            return self.tmp_dir
        self._step_out_of(self.tmp_dir)
        load("shutil").rmtree(self.tmp_dir, ignore_errors=True)
        return None

    def _step_out_of(self, tmp_dir: str) -> None:
        """A test that moved into its temporary directory and stayed there would leave every later
        test of the process, and the exit handlers, in a removed directory: the process goes back
        to where the run started, and says which test left it there."""
        try:
            here = os.getcwd()
        except OSError:
            return  # removed already: where it was is not known
        inside = os.path.realpath(tmp_dir)
        if here != inside and not here.startswith(inside + os.sep):
            return
        start = self.runtime.start_dir
        if start is None:
            return
        try:
            os.chdir(start)
        except OSError:
            return
        err = sys.stderr or sys.__stderr__
        if err is not None:
            try:
                err.write(f"warning: {self.test_name} left the working directory in its temporary directory; "
                          f"back in {start}\n")
                err.flush()
            except (OSError, ValueError):
                pass


def _copy_of(inst: _Instance) -> Any:
    try:
        return copy.deepcopy(inst.value)
    except Exception as e:
        name = inst.fdef.name
        raise FixtureError(name, (f"fixture '{name}' is declared shared=False, but its value cannot "
                                  f"be copied for each test: {exc_text(e)}"), e) from e


def _close_gen(name: str, gen: Any) -> None:
    try:
        next(gen)
    except StopIteration:
        return
    gen.close()
    raise RuntimeError(f"fixture '{name}' yielded more than once")


async def _close_agen(name: str, agen: Any) -> None:
    try:
        await agen.__anext__()
    except StopAsyncIteration:
        return
    await agen.aclose()
    raise RuntimeError(f"fixture '{name}' yielded more than once")
