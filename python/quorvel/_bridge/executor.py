"""Running one test: fixtures, time limit, warnings, temp directory, outcome."""

from __future__ import annotations

import sys
import warnings
from types import ModuleType

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable, Sequence

from . import _roads
from ._assertion import exc_text
from ._collect import TestCase, mark_reason, timeout_seconds
from ._flush import flush_printed
from ._os_exit import forked as _forked
from ._os_exit import from_thread as _exit_from_thread
from ._os_exit import leave_forked, take_from_thread
from ._outcome import FrameFilter, Outcome, drives_coroutines, from_exception, outside_places
from ._runners import (DebugContext, Deadline, DerivedLimit, TestTimeout, call_test, check_result, returned_text,
                       time_limit)
from ._registry import resolve_path
from ._scopes import FixtureError, TeardownError, raised_by
from ._protocol import KEEP_TMP_MODES
from ._test_kind import DOCTEST_PREFIX
from ._test_meta import TestMeta

_new_object = object.__new__


def run_test(meta: TestMeta, session: Any, timeout_secs: int | None, keep_tmp: str, *,
             debug: DebugContext | None = None) -> Outcome:
    """Run the test ``meta`` names and return its outcome.

    ``timeout_secs`` bounds the test (a ``qor.mark.timeout`` replaces it; the debugger lifts
    it). ``keep_tmp`` decides whether the test's temporary directory survives: "cleanup" never,
    "failed" when the test failed, "always". A KeyboardInterrupt is not an outcome: it ends the run.
    """
    # A test that swaps sys.stdout or sys.stderr and leaves its own (or None) in place must not
    # take the next tests' output, or the runner's own.
    out, err = sys.stdout, sys.stderr
    try:
        debug = debug or DebugContext()
        _check_keep_tmp(keep_tmp)
        outcome = _execute(session, meta.module_path, meta.fn_name, meta.kind.param_id, meta.node_id,
                           timeout_secs, keep_tmp, debug)
        if _forked():
            leave_forked(None)  # the test's own code forked as its outcome was told: see run_tests
        return outcome
    finally:
        _put_back(out, err)


# The executor's own run_test. The core batches tests through run_tests only while the executor
# module's run_test is this function: a project that puts its own in place gets every test
# through it, as one call per test.
_OWN_RUN_TEST = run_test


def run_tests(session: Any, module_path: str, fn_names: Sequence[str],
              param_ids: Sequence[str | None] | None, node_ids: Sequence[str],
              timeout_secs: int | None, keep_tmp: str, completed: Callable[[Outcome], bool], *,
              debug: DebugContext | None = None) -> None:
    """Run tests of one module one after the other, each exactly as ``run_test`` runs it, and
    hand each outcome to ``completed`` as soon as it is known; stop when that answers False.

    The i-th test is ``fn_names[i]`` with parameter id ``param_ids[i]`` (all None when
    ``param_ids`` is None) and node id ``node_ids[i]``. One call for many tests spares each of
    them the objects and the calls that ``run_test`` costs; a KeyboardInterrupt ends the batch.
    A test that passed may be handed over as the sequence of its lines with a bare assert alone
    (a list or a tuple), which stands for ``Outcome.passed`` of it.

    The batch ends early, before a test, when the executor module or its ``run_test`` is no
    longer this one's: the core then runs that test through ``run_test``. The caller checks the
    same before the first test.
    """
    _check_keep_tmp(keep_tmp)
    # Each test gets a debug context of its own, as run_test would: one that a test reaches and
    # changes (a debugging helper might) must not reach the next one. The one the test before
    # had serves the next one when nothing holds it but this function and it is as made: no
    # test could tell it from a new one.
    mode, show_locals, show_internals = ((None, False, False) if debug is None
                                         else (debug.mode, debug.show_locals, debug.show_internals))
    new_debug, debug_type, refcount = _new_object, DebugContext, sys.getrefcount
    debug = None
    sys_ = sys
    modules = sys_.modules
    executor = modules.get(__name__)
    own = _OWN_RUN_TEST
    find_test = session.find_test
    # No function name holds the prefix anywhere: then none starts with it, and no test of the
    # batch needs the question asked on its own.
    doctests = DOCTEST_PREFIX in "".join(fn_names)
    # Whether a test without marks, fixtures or parameters may take the plain road.
    plain = not timeout_secs and mode is None and not _roads.exact
    outcome: Any
    for i, node_id in enumerate(node_ids):
        if (debug is None or refcount(debug) != 2 or type(debug) is not debug_type
                or debug.mode is not mode or debug.show_locals is not show_locals
                or debug.show_internals is not show_internals):
            debug = new_debug(debug_type)
            debug.mode, debug.show_locals, debug.show_internals = mode, show_locals, show_internals
        out, err = sys_.stdout, sys_.stderr
        try:
            fn_name = fn_names[i]
            if doctests and fn_name.startswith(DOCTEST_PREFIX):
                outcome = _doctest(module_path, fn_name, node_id, session, timeout_secs, keep_tmp,
                                   debug, _frame_filter(session, debug))
            else:
                try:
                    tc = find_test(module_path, fn_name, None if param_ids is None else param_ids[i])
                except Exception as e:  # noqa: BLE001 - an import error is this test's error
                    outcome = _not_collected(e, module_path, session, debug)
                else:
                    # The questions _execute and _run ask, in one place for the common case.
                    if (plain and tc is not None and not tc.marks and not tc.fixture_names
                            and tc.cls is None and not tc.is_async
                            and not session.runtime.registry.autouse_for(tc.module_file)):
                        found = _run_plain(tc, session, debug)
                        if found is None:
                            lines = tc.bare_lines
                            outcome = lines if type(lines) in _LINE_SEQUENCES else _passed(lines)
                        else:
                            outcome = found
                    else:
                        outcome = _execute_found(tc, session, node_id, timeout_secs, keep_tmp,
                                                 debug)
        finally:
            # Put back only when the test replaced them: storing into a module costs more than
            # most tests do.
            try:
                kept = sys_.stdout is out and sys_.stderr is err
            except AttributeError:  # deleted
                kept = False
            if not kept:
                sys_.stdout, sys_.stderr = out, err
            # What the test printed leaves Python's buffer before the core writes about it (see
            # flush_printed); written out here, as this runs after every test. Standard error is
            # line-buffered: only a line left open would wait, and the scope's end flushes it.
            try:
                out.flush()
            except Exception:  # noqa: BLE001 - a stream the test closed or broke: nothing to keep
                pass
        if _forked():
            # Telling the outcome calls the test's own code (an operand's repr or equality, a
            # warning's text) after the test: a process that code forked is done here, and must
            # not report the test again or run the tests after it.
            leave_forked(None)
        if not completed(outcome):
            return
        # A test, a fixture or a reporter put another executor, or another run_test, in place:
        # that one runs the tests left.
        if modules.get(__name__) is not executor:
            return
        try:
            if executor.run_test is not own:  # type: ignore[union-attr]  # None: AttributeError
                return
        except AttributeError:  # deleted: reading it fails for the next test on its own road
            return


def _put_back(out: Any, err: Any) -> None:
    try:
        kept = sys.stdout is out and sys.stderr is err
    except AttributeError:  # deleted
        kept = False
    if not kept:
        sys.stdout, sys.stderr = out, err
    flush_printed(out, err)



def _check_keep_tmp(keep_tmp: str) -> None:
    if keep_tmp not in KEEP_TMP_MODES:
        raise ValueError(f"keep_tmp must be one of {', '.join(KEEP_TMP_MODES)}, got {keep_tmp!r}")


def _execute(session: Any, module_path: str, fn_name: str, param_id: str | None, node_id: str,
             timeout_secs: int | None, keep_tmp: str, debug: DebugContext) -> Outcome:
    if fn_name.startswith(DOCTEST_PREFIX):
        return _doctest(module_path, fn_name, node_id, session, timeout_secs, keep_tmp, debug,
                        _frame_filter(session, debug))
    try:
        tc = session.find_test(module_path, fn_name, param_id)
    except Exception as e:  # noqa: BLE001 - an import error is this test's error
        return _not_collected(e, module_path, session, debug)
    return _execute_found(tc, session, node_id, timeout_secs, keep_tmp, debug)


def _not_collected(e: Exception, module_path: str, session: Any, debug: DebugContext) -> Outcome:
    return from_exception(e, _frame_filter(session, debug),
                          message=f"could not collect {module_path}: {type(e).__qualname__}: {e}")


def _execute_found(tc: TestCase | None, session: Any, node_id: str, timeout_secs: int | None,
                   keep_tmp: str, debug: DebugContext) -> Outcome:
    if tc is None:
        return Outcome("error", f"test {node_id} not found: its module no longer defines it")
    if not tc.marks:  # most tests: no skip, no xfail, no timeout of their own
        limit = None if debug.mode is not None or not timeout_secs else float(timeout_secs)
        return _run(tc, node_id, session, limit, keep_tmp, debug, type(timeout_secs) is DerivedLimit)
    skip = tc.mark("skip")
    if skip is not None:
        return Outcome("skipped", mark_reason(skip))
    own = tc.mark("timeout") is not None
    outcome = _run(tc, node_id, session, _limit(tc, timeout_secs, debug), keep_tmp, debug,
                   not own and type(timeout_secs) is DerivedLimit)
    xfail = tc.mark("xfail")
    if xfail is not None:
        if outcome.status in ("failed", "error"):
            return Outcome("xfailed", mark_reason(xfail) or outcome.message)
        if outcome.status in ("passed", "warned"):
            return Outcome("xpassed", strict=bool(xfail.kwargs.get("strict", False)))
    return outcome


def _frame_filter(session: Any, debug: DebugContext) -> FrameFilter:
    # Made only for an outcome that shows frames or file names: most tests pass without one.
    return FrameFilter(session.rootdir, debug.show_locals, debug.show_internals)


def _doctest(module_path: str, fn_name: str, node_id: str, session: Any, limit: int | None,
             keep_tmp: str, debug: DebugContext, filt: FrameFilter) -> Outcome:
    # The doctest machinery is imported only by runs that have doctest items.
    from ._doctests import run_doctest

    # A doctest gets the automatically used fixtures that a test in its file would get (a
    # conftest's warning filters, a clean environment), with their lifetimes: a module's value
    # lives until the core ends the doctest's module, as it does for a test module.
    runtime = session.runtime
    session.load_doctest_home(module_path)
    module_file = resolve_path(module_path, session.rootdir)
    scope = runtime.begin_test(module_file, node_id) if runtime.registry.autouse_for(module_file) else None
    outcome: Outcome | None = None
    try:
        # The module is first imported here, not at collection: a script that waits at import
        # is held to the doctest's time limit too.
        with time_limit(None if debug.mode else limit) as deadline:
            try:
                module = session.load_plain(module_path)
            except (Exception, SystemExit) as e:  # noqa: BLE001 - a script exiting at import fails its doctests
                outcome = from_exception(e, filt, message=f"could not import {module_path}: "
                                         f"{type(e).__qualname__}: {e}")
            else:
                outcome = run_doctest(module, fn_name[len(DOCTEST_PREFIX):], filt, scope)
            if _forked():
                leave_forked(None)  # an example forked: see _run
        # An example that swallowed the time-out, or blocked its alarm, still ran past the limit.
        if deadline is not None and deadline.expired:
            outcome = None
    except TestTimeout:
        outcome = None
    except KeyboardInterrupt:
        if scope is not None:
            scope.finish_tmp("cleanup", False)
        raise
    except Exception as e:  # noqa: BLE001 - whatever the test raises is its outcome
        outcome = from_exception(e, filt)
    if outcome is None:
        outcome = Outcome("timeout", f"test exceeded its time limit of {limit:g}s")
    kept = scope.finish_tmp(keep_tmp, outcome.failing) if scope is not None else None
    if kept is not None and outcome.failing:
        outcome.message += f"\ntemporary directory kept: {kept}"
    return outcome


def _limit(tc: TestCase, configured: int | None, debug: DebugContext) -> float | None:
    if debug.mode is not None:
        return None  # a debugger session must not be cut short
    m = tc.mark("timeout")
    if m is not None:
        return timeout_seconds(m)
    return float(configured) if configured else None


def _run(tc: TestCase, node_id: str, session: Any, limit: float | None, keep_tmp: str,
         debug: DebugContext, derived: bool = False) -> Outcome:
    runtime = session.runtime
    names = tc.fixture_names
    if (not names and not limit and tc.cls is None and not tc.is_async and debug.mode is None
            and not _roads.exact and not runtime.registry.autouse_for(tc.module_file)):
        outcome = _run_plain(tc, session, debug)
        return _passed(tc.bare_lines) if outcome is None else outcome
    # Most tests ask for no fixture and get none automatically: nothing to set up or tear down.
    scope = (runtime.begin_test(tc.module_file, node_id)
             if names or runtime.registry.autouse_for(tc.module_file) else None)
    error: BaseException | None = None
    timed_out = False
    cleanup_error: BaseException | None = None
    interrupted: BaseException | None = None
    result = None
    # Every warning of the test is recorded, as catch_warnings(record=True) with an "always"
    # filter would, at a fraction of its cost: this runs around every test. Written out here,
    # not in helpers, for the same reason.
    w = warnings
    filters, showwarning, showwarnmsg = w.filters, w.showwarning, w._showwarnmsg_impl  # type: ignore[attr-defined]
    # A copy, so that filters a test adds go away with it.
    w.filters = _with_always(filters)
    w._filters_mutated()  # type: ignore[attr-defined]
    caught: list[warnings.WarningMessage] = []
    w._showwarnmsg_impl = caught.append  # type: ignore[attr-defined]
    original = w._showwarning_orig  # type: ignore[attr-defined]
    if showwarning is not original:
        w.showwarning = original
    # The limit runs from the set-up of the fixtures (a shared one counts toward the test that
    # first needs it, unless the limit is derived) to the end of their teardown.
    deadline = Deadline(limit) if limit else None
    if derived and scope is not None:
        scope.shared_apart = deadline
    teardown_failures: list[tuple[str, BaseException]] = []
    try:
        try:
            try:
                if deadline is not None:
                    deadline.start()
                kwargs = scope.setup(names) if scope is not None else {}
                if tc.params:
                    kwargs.update(tc.params)
                if deadline is not None:
                    result = call_test(tc.func, tc.cls, kwargs, session.async_backend, debug,
                                       is_async=tc.is_async, limited=True)
                elif tc.cls is None and not tc.is_async and debug.mode is None:
                    result = tc.func(**kwargs)
                    if result is not None:
                        check_result(result)
                else:
                    result = call_test(tc.func, tc.cls, kwargs, session.async_backend, debug,
                                       is_async=tc.is_async)
            except TestTimeout as e:
                timed_out = True
                cleanup_error = e.cleanup_error
            except KeyboardInterrupt as e:
                interrupted = e
            except BaseException as e:  # noqa: BLE001 - SystemExit in a test is that test's error
                error = e
                debug.post_mortem(raised_by(e))
            if _forked():
                # The test forked, and this is the process it made: the test's code is done in
                # it, which ends here as its own script would, before any teardown of the test's.
                leave_forked(error or interrupted)
            if scope is not None:
                # The test's own fixtures are torn down while its warnings are still recorded:
                # a warning a teardown raises is the test's.
                teardown_failures = scope.teardown()
        finally:
            w.filters = filters
            w._showwarnmsg_impl = showwarnmsg  # type: ignore[attr-defined]
            if w.showwarning is not showwarning:
                w.showwarning = showwarning
            w._filters_mutated()  # type: ignore[attr-defined]
        if interrupted is not None:
            if scope is not None:
                scope.finish_tmp("cleanup", False)
            raise interrupted
    finally:
        if deadline is not None:
            deadline.stop()
    if deadline is not None and deadline.expired:
        # Past the limit is a time-out, whether TestTimeout ended the test, was swallowed
        # by it, or never came (the alarm blocked); a teardown it cut short is part of it.
        timed_out = True
        error = None
        teardown_failures = _past_the_limit(teardown_failures)
    if _exit_from_thread[0] is not None and not timed_out:
        error = take_from_thread(error)

    if timed_out:
        outcome = Outcome("timeout", f"test exceeded its time limit of {limit:g}s")
        if cleanup_error is not None:
            outcome.message += f"\nits cleanup after the time-out raised {exc_text(cleanup_error)}"
    elif error is not None:
        outcome = _error_outcome(error, tc, _frame_filter(session, debug))
    elif teardown_failures:
        name, exc = teardown_failures[0]
        outcome = from_exception(exc, _frame_filter(session, debug),
                                 message=_teardown_text(teardown_failures))
    elif caught or result is not None:
        outcome = Outcome("warned", _warned_text(result, caught, session, debug, tc),
                          no_message_lines=tc.bare_lines)
    else:
        if scope is not None and scope.tmp_dir is not None:
            scope.finish_tmp(keep_tmp, False)
        return _passed(tc.bare_lines)
    if (error is not None or timed_out) and teardown_failures:
        outcome.message += "\n" + _teardown_text(teardown_failures)
    kept = scope.finish_tmp(keep_tmp, outcome.failing) if scope is not None else None
    if kept is not None and outcome.failing:
        outcome.message += f"\ntemporary directory kept: {kept}"
    return outcome


def _run_plain(tc: TestCase, session: Any, debug: DebugContext) -> Outcome | None:
    """``_run`` for most tests: a plain function (or one case of it) that asks for no fixture,
    gets none automatically, has no time limit, and runs without the debugger. None when it
    passed: the caller makes that outcome, or does without one."""
    w = warnings
    # Storing into a module is storing into its namespace; the interpreter's general road there
    # costs more than most tests do. A module given a class of its own may watch its
    # attributes: that one is stored into as before.
    wd = _WARNINGS_NAMESPACE if type(w) is ModuleType else _Attributes(w)
    filters, showwarning, showwarnmsg = w.filters, w.showwarning, w._showwarnmsg_impl  # type: ignore[attr-defined]
    # _with_always, with its common case written out: this runs around every test.
    made = _made_from
    wd["filters"] = made[2][:] if filters is made[0] and filters == made[1] else _with_always(filters)
    w._filters_mutated()  # type: ignore[attr-defined]
    caught: list[warnings.WarningMessage] = []
    wd["_showwarnmsg_impl"] = caught.append
    original = w._showwarning_orig  # type: ignore[attr-defined]
    if showwarning is not original:
        w.showwarning = original
    error: BaseException | None = None
    result = None
    try:
        params = tc.params
        # A case's own dict is handed over as its keywords: the call makes its own of them.
        result = tc.func(**params) if params else tc.func()
        if result is not None:
            check_result(result)
    except BaseException as e:  # noqa: BLE001 - SystemExit in a test is that test's error
        error = e
    finally:
        wd["filters"] = filters
        wd["_showwarnmsg_impl"] = showwarnmsg
        if w.showwarning is not showwarning:
            w.showwarning = showwarning
        w._filters_mutated()  # type: ignore[attr-defined]
    if error is None and not caught and result is None and _exit_from_thread[0] is None:
        # Passed, and nothing of the test's is left to run here: whether this is a process the
        # test forked is asked by every caller once the outcome is made, and asking costs a
        # system call, which most tests would pay twice.
        return None
    if _forked():
        leave_forked(error)  # the process the test forked: see _run
    if _exit_from_thread[0] is not None:
        error = take_from_thread(error)
    if error is not None:
        if isinstance(error, KeyboardInterrupt):
            raise error
        if isinstance(error, TestTimeout):
            # Raised by the test itself: there is no limit to name, and formatting None fails
            # as it does in _run.
            limit = None
            return Outcome("timeout", f"test exceeded its time limit of {limit:g}s")
        debug.post_mortem(raised_by(error))
        return _error_outcome(error, tc, _frame_filter(session, debug))
    if caught or result is not None:
        return Outcome("warned", _warned_text(result, caught, session, debug, tc),
                       no_message_lines=tc.bare_lines)
    return None


_passed = Outcome.passed

_WARNINGS_NAMESPACE = warnings.__dict__


class _Attributes:
    """Item stores made attribute stores on ``target``."""

    __slots__ = ("target",)

    def __init__(self, target: Any) -> None:
        self.target = target

    def __setitem__(self, name: str, value: Any) -> None:
        setattr(self.target, name, value)


# What the core reads as the lines of a test that passed, in place of its outcome.
_LINE_SEQUENCES = (list, tuple)

# The filter "always" puts first, so that every warning of a test is recorded, repeats included.
_ALWAYS = ("always", None, Warning, None, 0)

# The filters a test runs with were last made from this list, when it held these entries.
_made_from: list = [None, None, None]


def _with_always(filters: Any) -> list:
    """A new list: ``filters`` behind "always" (moved to the front if it is there already)."""
    made = _made_from
    # The list is mostly the same from one test to the next: comparing it with the copy kept
    # compares its entries by identity, where looking for "always" compares every entry's text.
    if filters is made[0] and filters == made[1]:
        return made[2][:]
    result = ([_ALWAYS, *filters] if _ALWAYS not in filters
              else [_ALWAYS] + [f for f in filters if f != _ALWAYS])
    made[0], made[1], made[2] = filters, list(filters), result[:]
    return result


def _error_outcome(error: BaseException, tc: TestCase, filt: FrameFilter) -> Outcome:
    fallback = (tc.module_file, tc.lineno)
    if isinstance(error, FixtureError):
        return from_exception(error, filt, message=str(error), fallback=fallback)
    return from_exception(error, filt, fallback=fallback)


def _past_the_limit(failures: list[tuple[str, BaseException]]) -> list[tuple[str, BaseException]]:
    """The teardown failures of a test that timed out, less the time-outs themselves: an async
    teardown that the limit cancelled fails only with what its cleanup raised."""
    kept = []
    for name, exc in failures:
        if isinstance(exc, TestTimeout):
            if exc.cleanup_error is None:
                continue
            exc = exc.cleanup_error
        kept.append((name, exc))
    return kept


def _teardown_text(failures: list[tuple[str, BaseException]]) -> str:
    return str(TeardownError(failures))


def _warned_text(result: Any, caught: list[warnings.WarningMessage], session: Any,
                 debug: DebugContext, tc: TestCase) -> str:
    """A value the test returned, then the warnings it raised: one line each."""
    lines = [] if result is None else [returned_text(result)]
    if caught:
        lines.append(_warning_text(caught, _frame_filter(session, debug), tc))
    return "\n".join(lines)


def _warning_text(caught: list[warnings.WarningMessage], filt: FrameFilter, tc: TestCase) -> str:
    first = caught[0]
    file, line = first.filename, first.lineno
    if (filt.is_internal(file) or drives_coroutines(file) or file in _BEYOND_THE_STACK
            or (file, line) in outside_places()):
        # A warning issued one level up from the test (stacklevel=2) points at what called it:
        # quorvel's own code, or the event loop that runs an async test; one issued further up,
        # at what started the run (runpy, the console script), or beyond the stack, at no file
        # at all. Its place in the project is the test itself.
        file, line = _test_file(tc), tc.lineno
    text = f"{first.category.__name__}: {first.message} ({filt.display_path(file)}:{line})"
    if len(caught) > 1:
        text += f" and {len(caught) - 1} more warning{'s' if len(caught) > 2 else ''}"
    return text


# What Python names as the place of a warning whose stacklevel goes past the outermost frame.
_BEYOND_THE_STACK = ("sys", "<sys>")


def _test_file(tc: TestCase) -> str:
    """The file that holds the test's def: its module's, or, for a method a test class inherits
    from a base of another module, that module's (its line is the def's there)."""
    code = getattr(tc.func, "__code__", None)
    if code is not None and code.co_firstlineno == tc.lineno:
        return code.co_filename
    return tc.module_file
