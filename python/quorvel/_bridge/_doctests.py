"""Running the examples of one docstring as a test (the core's ``<doctest>`` items)."""

from __future__ import annotations

import doctest
import linecache
import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

from ._outcome import FrameFilter, Outcome
from ._runners import TestTimeout


class _Runner(doctest.DocTestRunner):
    """Remembers the first failing example, to report expected against actual output."""

    def __init__(self) -> None:
        super().__init__(verbose=False)
        self.first: tuple[doctest.Example, str, str] | None = None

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
        return Outcome("error", f"{dotted} has no doctest examples")
    runner = _Runner()
    report: list[str] = []
    attempted = 0
    for test in tests:
        attempted += runner.run(test, out=report.append, clear_globs=True).attempted
    if runner.first is None:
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
