"""Running one test: fixtures, time limit, warnings, temp directory, outcome."""

from __future__ import annotations

import sys
import warnings

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

from ._collect import TestCase, mark_reason, timeout_seconds
from ._outcome import FrameFilter, Outcome, from_exception
from ._runners import DebugContext, TestTimeout, call_test, check_result, time_limit
from ._scopes import FixtureError, TeardownError
from ._test_kind import DOCTEST_PREFIX
from ._test_meta import TestMeta

KEEP_TMP_MODES = ("cleanup", "failed", "always")


def run_test(meta: TestMeta, session: Any, time_limit_secs: int | None, keep_tmp: str, *,
             debug: DebugContext | None = None) -> Outcome:
    """Run the test ``meta`` names and return its outcome.

    ``time_limit_secs`` bounds the test (a ``qor.mark.timeout`` replaces it; the debugger lifts
    it). ``keep_tmp`` decides whether the test's temporary directory survives: "cleanup" never,
    "failed" when the test failed, "always". A KeyboardInterrupt is not an outcome: it ends the run.
    """
    # A test that swaps sys.stdout or sys.stderr and leaves its own (or None) in place must not
    # take the next tests' output, or the runner's own.
    streams = sys.stdout, sys.stderr
    try:
        debug = debug or DebugContext()
        if keep_tmp not in KEEP_TMP_MODES:
            raise ValueError(f"keep_tmp must be one of {', '.join(KEEP_TMP_MODES)}, "
                             f"got {keep_tmp!r}")
        if meta.fn_name.startswith(DOCTEST_PREFIX):
            return _doctest(meta, session, time_limit_secs, debug, _frame_filter(session, debug))
        try:
            tc = session.find_test(meta.module_path, meta.fn_name, meta.kind.param_id)
        except Exception as e:  # noqa: BLE001 - an import error is this test's error
            return from_exception(e, _frame_filter(session, debug),
                                  message=f"could not collect {meta.module_path}: "
                                  f"{type(e).__qualname__}: {e}")
        if tc is None:
            return Outcome("error",
                           f"test {meta.node_id} not found: its module no longer defines it")
        if not tc.marks:  # most tests: no skip, no xfail, no timeout of their own
            limit = None if debug.mode is not None or not time_limit_secs else float(time_limit_secs)
            return _run(tc, meta.node_id, session, limit, keep_tmp, debug)
        skip = tc.mark("skip")
        if skip is not None:
            return Outcome("skipped", mark_reason(skip))
        outcome = _run(tc, meta.node_id, session, _limit(tc, time_limit_secs, debug), keep_tmp, debug)
        xfail = tc.mark("xfail")
        if xfail is not None:
            if outcome.status in ("failed", "error"):
                return Outcome("xfailed", mark_reason(xfail) or outcome.message)
            if outcome.status in ("passed", "warned"):
                return Outcome("xpassed", strict=bool(xfail.kwargs.get("strict", False)))
        return outcome
    finally:
        sys.stdout, sys.stderr = streams


def _frame_filter(session: Any, debug: DebugContext) -> FrameFilter:
    # Made only for an outcome that shows frames or file names: most tests pass without one.
    return FrameFilter(session.rootdir, debug.show_locals, debug.show_internals)


def _doctest(meta: TestMeta, session: Any, limit: int | None, debug: DebugContext,
             filt: FrameFilter) -> Outcome:
    # The doctest machinery is imported only by runs that have doctest items.
    from ._doctests import run_doctest

    try:
        # The module is first imported here, not at collection: a script that waits at import
        # is held to the doctest's time limit too.
        with time_limit(None if debug.mode else limit):
            try:
                module = session.load_plain(meta.module_path)
            except (Exception, SystemExit) as e:  # noqa: BLE001 - a script exiting at import fails its doctests
                return from_exception(e, filt, message=f"could not import {meta.module_path}: "
                                      f"{type(e).__qualname__}: {e}")
            return run_doctest(module, meta.fn_name[len(DOCTEST_PREFIX):], filt)
    except TestTimeout:
        return Outcome("timeout", f"test exceeded its time limit of {limit:g}s")
    except KeyboardInterrupt:
        raise
    except Exception as e:  # noqa: BLE001
        return from_exception(e, filt)


def _limit(tc: TestCase, configured: int | None, debug: DebugContext) -> float | None:
    if debug.mode is not None:
        return None  # a debugger session must not be cut short
    m = tc.mark("timeout")
    if m is not None:
        return timeout_seconds(m)
    return float(configured) if configured else None


def _run(tc: TestCase, node_id: str, session: Any, limit: float | None, keep_tmp: str,
         debug: DebugContext) -> Outcome:
    runtime = session.runtime
    names = tc.fixture_names
    # Most tests ask for no fixture and get none automatically: nothing to set up or tear down.
    scope = (runtime.begin_test(tc.module_file, node_id)
             if names or runtime.registry.autouse_for(tc.module_file) else None)
    error: BaseException | None = None
    timed_out = False
    interrupted: BaseException | None = None
    # Every warning of the test is recorded, as catch_warnings(record=True) with an "always"
    # filter would, at a fraction of its cost: this runs around every test. Written out here,
    # not in helpers, for the same reason.
    w = warnings
    saved = w.filters, w.showwarning, w._showwarnmsg_impl  # type: ignore[attr-defined]
    # A copy, so that filters a test adds go away with it. "always" is seldom there already.
    filters = saved[0]
    w.filters = ([_ALWAYS, *filters] if _ALWAYS not in filters
                 else [_ALWAYS] + [f for f in filters if f != _ALWAYS])
    w._filters_mutated()  # type: ignore[attr-defined]
    caught: list[warnings.WarningMessage] = []
    w._showwarnmsg_impl = caught.append  # type: ignore[attr-defined]
    w.showwarning = w._showwarning_orig  # type: ignore[attr-defined]
    try:
        kwargs = scope.setup(names) if scope is not None else {}
        if tc.params:
            kwargs.update(tc.params)
        if limit:
            with time_limit(limit):
                call_test(tc.func, tc.cls, kwargs, session.async_backend, debug, is_async=tc.is_async)
        elif tc.cls is None and not tc.is_async and debug.mode is None:
            # Most tests: a plain function, called without the questions call_test asks.
            result = tc.func(**kwargs)
            if result is not None:
                check_result(result)
        else:
            call_test(tc.func, tc.cls, kwargs, session.async_backend, debug, is_async=tc.is_async)
    except TestTimeout:
        timed_out = True
    except KeyboardInterrupt as e:
        interrupted = e
    except BaseException as e:  # noqa: BLE001 - SystemExit in a test is that test's error
        error = e
        debug.post_mortem(getattr(e, "cause", None) or e)
    finally:
        w.filters, w.showwarning, w._showwarnmsg_impl = saved  # type: ignore[attr-defined]
        w._filters_mutated()  # type: ignore[attr-defined]
    if scope is None:
        if interrupted is not None:
            raise interrupted
        teardown_failures: list[tuple[str, BaseException]] = []
    else:
        teardown_failures = scope.teardown()
        if interrupted is not None:
            scope.finish_tmp("cleanup", False)
            raise interrupted

    if timed_out:
        outcome = Outcome("timeout", f"test exceeded its time limit of {limit:g}s")
    elif error is not None:
        outcome = _error_outcome(error, tc, _frame_filter(session, debug))
    elif teardown_failures:
        name, exc = teardown_failures[0]
        outcome = from_exception(exc, _frame_filter(session, debug),
                                 message=_teardown_text(teardown_failures))
    elif caught:
        outcome = Outcome("warned", _warning_text(caught, _frame_filter(session, debug)),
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


_passed = Outcome.passed

# The filter "always" puts first, so that every warning of a test is recorded, repeats included.
_ALWAYS = ("always", None, Warning, None, 0)


def _error_outcome(error: BaseException, tc: TestCase, filt: FrameFilter) -> Outcome:
    fallback = (tc.module_file, tc.lineno)
    if isinstance(error, FixtureError):
        return from_exception(error, filt, message=str(error), fallback=fallback)
    return from_exception(error, filt, fallback=fallback)


def _teardown_text(failures: list[tuple[str, BaseException]]) -> str:
    return str(TeardownError(failures))


def _warning_text(caught: list[warnings.WarningMessage], filt: FrameFilter) -> str:
    first = caught[0]
    text = f"{first.category.__name__}: {first.message} ({filt.display_path(first.filename)}:{first.lineno})"
    if len(caught) > 1:
        text += f" and {len(caught) - 1} more warning{'s' if len(caught) > 2 else ''}"
    return text
