"""Running the examples of one docstring as a test (the core's ``<doctest>`` items)."""

from __future__ import annotations

import doctest
import linecache
import os
import warnings

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

from ._outcome import FrameFilter, Outcome, outside_places
from ._runners import TestTimeout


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


def find_object(module: Any, dotted: str) -> Any:
    """The module, class, function or method that a dotted doctest name (stem first) names."""
    # The stem is the file name without its last extension, and may itself hold dots
    # (unit.conv.py): cut it off whole rather than at the first dot.
    stem = os.path.basename(getattr(module, "__file__", None) or "").rpartition(".")[0]
    if stem and (dotted == stem or dotted.startswith(stem + ".")):
        rest = dotted[len(stem) + 1:]
    else:
        rest = dotted.partition(".")[2]
    obj = module
    for part in rest.split(".") if rest else ():
        obj = getattr(obj, _mangled(obj, part))
    return obj


def _mangled(owner: Any, name: str) -> str:
    """The attribute under which a class keeps ``name``: Python stores a private name written in
    a class body (``__secret``, no trailing underscores) as ``_Class__secret``."""
    if not isinstance(owner, type) or not name.startswith("__") or name.endswith("__"):
        return name
    prefix = owner.__name__.lstrip("_")
    return f"_{prefix}{name}" if prefix else name


def run_doctest(module: Any, dotted: str, filt: FrameFilter) -> Outcome:
    """Run the examples of the docstring of ``dotted`` in ``module``."""
    obj = find_object(module, dotted)
    finder = doctest.DocTestFinder(recurse=False)
    tests = [t for t in finder.find(obj, dotted, module=module, globs=dict(vars(module))) if t.examples]
    if not tests:
        # The file's definition has examples, but the module binds its name to another object
        # when imported (`f = functools.partial(f, 1)`): the standard library's finder runs
        # nothing there, and neither does the run. Nothing of the test failed.
        return Outcome("skipped", f"{dotted} is a {type(obj).__qualname__} once its module is imported, "
                                  "with no examples the standard library's finder runs")
    runner = _Runner()
    report: list[str] = []
    attempted = 0
    # Every warning an example raises is the doctest's, as a test's are: recorded, never printed.
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = runner.show_warning
        for test in tests:
            attempted += runner.run(test, out=report.append, clear_globs=True).attempted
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

