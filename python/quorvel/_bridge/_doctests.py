"""Running the examples of one docstring as a test (the core's ``<doctest>`` items)."""

from __future__ import annotations

import doctest
import functools
import inspect
import linecache
import os
import warnings

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

    from ._scopes import TestScope

from ._outcome import FrameFilter, Outcome, from_exception, outside_places
from ._runners import TestTimeout
from ._scopes import FixtureError, TeardownError


class _Runner(doctest.DocTestRunner):
    """Remembers the first failing example, to report expected against actual output."""

    def __init__(self) -> None:
        super().__init__(verbose=False)
        self.first: tuple[doctest.Example, str, str] | None = None
        # The example running now, and the warnings raised so far with the example that ran.
        self.current: tuple[doctest.DocTest, doctest.Example] | None = None
        self.warned: list[tuple[warnings.WarningMessage, tuple[doctest.DocTest, doctest.Example] | None]] = []

    def report_start(self, out: Any, test: doctest.DocTest, example: doctest.Example) -> None:
        self.current = (test, example)
        super().report_start(out, test, example)

    def show_warning(self, message: Any, category: Any, filename: str, lineno: int, file: Any = None,
                     line: Any = None) -> None:
        self.warned.append((warnings.WarningMessage(message, category, filename, lineno, file, line),
                            self.current))

    def report_failure(self, out: Any, test: doctest.DocTest, example: doctest.Example, got: str) -> None:
        if self.first is None:
            self.first = (example, got, "")
        super().report_failure(out, test, example, got)

    def report_unexpected_exception(self, out: Any, test: doctest.DocTest, example: doctest.Example,
                                    exc_info: Any) -> None:
        # doctest catches everything an example raises, the time limit's exception too: reported
        # as the example's error, the next example would then run with no limit left.
        if isinstance(exc_info[1], TestTimeout):
            raise exc_info[1]
        if self.first is None:
            self.first = (example, "", f"{exc_info[0].__qualname__}: {exc_info[1]}")
        super().report_unexpected_exception(out, test, example, exc_info)


_ABSENT = object()


def find_object(module: Any, dotted: str) -> tuple[Any, str | None]:
    """The module, class, function or method that a dotted doctest name (stem first) names, as
    the standard library's finder reaches it from the module; or, where the module or a class on
    the way holds something else under a name, what it holds with the reason it runs nothing."""
    # The stem is the file name without its last extension, and may itself hold dots
    # (unit.conv.py): cut it off whole rather than at the first dot.
    stem = os.path.basename(getattr(module, "__file__", None) or "").rpartition(".")[0]
    if stem and (dotted == stem or dotted.startswith(stem + ".")):
        rest = dotted[len(stem) + 1:]
    else:
        rest = dotted.partition(".")[2]
    obj, path = module, dotted[:len(dotted) - len(rest)].rstrip(".")
    for part in rest.split(".") if rest else ():
        owner, name, path = obj, _mangled(obj, part), f"{path}.{part}"
        # The file's definition may not be what the imported module holds: a block that ran
        # bound the name again (`from zlib import crc32` over a pure-Python fallback) or
        # deleted it. The finder looks only into what the module itself made.
        held = vars(owner).get(name, _ABSENT)
        if held is _ABSENT:
            return None, f"{path} is not defined once its module is imported"
        if not _finder_takes(module, owner, held):
            return None, (f"{path} is {_named(held)} once its module is imported, "
                          "with no examples the standard library's finder runs")
        obj = getattr(owner, name)
    return obj, None


def _finder_takes(module: Any, owner: Any, held: Any) -> bool:
    """Whether the standard library's finder, looking through ``owner`` (the module or one of
    its classes), looks into ``held``: a function or class that ``module`` itself made."""
    if isinstance(held, (staticmethod, classmethod)):
        held = held.__func__
    if isinstance(held, functools.cached_property):
        held = held.func  # it keeps no module of its own: its function tells where it was made
    if isinstance(held, property):
        return owner is not module  # a class's property; the finder cannot tell where it came from
    try:
        # A wrapper that keeps its function's docstring (functools.wraps) leads to the function.
        inner = inspect.unwrap(held)
    except ValueError:  # a cycle of __wrapped__
        inner = held
    # At the module's top level the finder looks at what a wrapper wraps, in a class at the wrapper.
    if not (inspect.isroutine(inner if owner is module else held) or inspect.isclass(held)):
        return False
    if inspect.isfunction(inner):
        # Compared by namespace, not by module name: the doctests' module may run beside an
        # installed copy that holds its name in sys.modules.
        return inner.__globals__ is vars(module)
    return getattr(held, "__module__", None) == module.__name__


def _named(held: Any) -> str:
    """What a module holds, as its maker names it (``zlib.crc32``), or else by its type."""
    module, qualname = getattr(held, "__module__", None), getattr(held, "__qualname__", None)
    if isinstance(module, str) and isinstance(qualname, str):
        return f"{module}.{qualname}"
    return f"a {type(held).__qualname__}"


def _mangled(owner: Any, name: str) -> str:
    """The attribute under which a class keeps ``name``: Python stores a private name written in
    a class body (``__secret``, no trailing underscores) as ``_Class__secret``."""
    if not isinstance(owner, type) or not name.startswith("__") or name.endswith("__"):
        return name
    prefix = owner.__name__.lstrip("_")
    return f"_{prefix}{name}" if prefix else name


def run_doctest(module: Any, dotted: str, filt: FrameFilter, scope: TestScope | None = None) -> Outcome:
    """Run the examples of the docstring of ``dotted`` in ``module``, with the automatically used
    fixtures of ``scope`` (when given) set up before them and torn down after them."""
    obj, not_taken = find_object(module, dotted)
    if not_taken is not None:
        # The file's definition has examples, but the module holds something else under its
        # name once imported: the standard library's finder runs nothing there, and neither does
        # the run. Nothing of the test failed.
        return Outcome("skipped", not_taken)
    finder = doctest.DocTestFinder(recurse=False)
    tests = [t for t in finder.find(obj, dotted, module=module, globs=dict(vars(module))) if t.examples]
    if not tests:
        # What the module holds is a function or class of its own, without examples (a block
        # that ran defined the name again).
        return Outcome("skipped", f"{dotted} has no examples once its module is imported")
    runner = _Runner()
    report: list[str] = []
    attempted = 0
    error: BaseException | None = None
    failures: list[tuple[str, BaseException]] = []
    # Every warning an example raises is the doctest's, as a test's are: recorded, never printed.
    # So are those of its fixtures: set up after the recording filter is in place, the filters
    # they add (`simplefilter("error")`) come before it and hold for the examples, and end with
    # the doctest.
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = runner.show_warning
        try:
            try:
                if scope is not None:
                    scope.setup([])
                for test in tests:
                    attempted += runner.run(test, out=report.append, clear_globs=True).attempted
            except (TestTimeout, KeyboardInterrupt):
                raise
            except BaseException as e:  # noqa: BLE001 - a fixture's failing set-up (sys.exit too) is the doctest's error
                error = e
        finally:
            if scope is not None:
                failures = scope.teardown()
    if error is not None:
        outcome = from_exception(error, filt, message=str(error) if isinstance(error, FixtureError) else None)
        if failures:
            outcome.message += "\n" + str(TeardownError(failures))
        return outcome
    outcome = _examples_outcome(runner, report, attempted, tests, filt)
    if failures:
        if not outcome.failing:
            return from_exception(failures[0][1], filt, message=str(TeardownError(failures)))
        outcome.message += "\n" + str(TeardownError(failures))
    return outcome


def _examples_outcome(runner: _Runner, report: list[str], attempted: int, tests: list[doctest.DocTest],
                      filt: FrameFilter) -> Outcome:
    if runner.first is None:
        if runner.warned and attempted:
            return Outcome("warned", _warning_text(runner.warned, filt, tests[0]))
        # Every example marked +SKIP: nothing was checked, so nothing passed.
        return Outcome("passed") if attempted else Outcome("skipped", "all examples are skipped")
    example, got, error = runner.first
    test = tests[0]
    file = test.filename or ""
    lineno = (test.lineno or 0) + example.lineno + 1
    source_line = linecache.getline(file, lineno).strip() if file else ""
    message = "".join(report).strip()
    if error:
        return Outcome("error", message or error, file=filt.display_path(file), lineno=lineno,
                       source_line=source_line)
    return Outcome("failed", message, file=filt.display_path(file), lineno=lineno,
                   source_line=source_line, left=got.rstrip("\n"), right=example.want.rstrip("\n"), op="==")


def _warning_text(warned: list[tuple[warnings.WarningMessage, tuple[doctest.DocTest, doctest.Example] | None]],
                  filt: FrameFilter, first_test: doctest.DocTest) -> str:
    """The first warning, at its place in the project, and how many more there were."""
    first, running = warned[0]
    file, line = first.filename, first.lineno
    if (not os.path.isfile(file) or filt.is_internal(file) or file == doctest.__file__
            or (file, line) in outside_places()):
        # Raised at an example's own line (the example's source has no file), or pointed past it
        # with a stacklevel (at doctest's runner, or further out): its place is the example, in
        # the docstring.
        test, example = running if running is not None else (first_test, None)
        file = test.filename or ""
        line = (test.lineno or 0) + (example.lineno if example is not None else 0) + 1
    text = f"{first.category.__name__}: {first.message} ({filt.display_path(file)}:{line})"
    if len(warned) > 1:
        text += f" and {len(warned) - 1} more warning{'s' if len(warned) > 2 else ''}"
    return text

