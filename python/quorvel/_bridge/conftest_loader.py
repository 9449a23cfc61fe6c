"""Creating the fixture session from the project's conftest files."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Sequence

from . import _os_exit
from ._collect import Violation
from ._loader import find_test_modules
from ._session import Session


def create_session(conftest_paths: Sequence[str], *, rootdir: str) -> tuple[Session, list[Violation], list[str]]:
    """Import every conftest file, shallowest first, and register its fixtures.

    Returns the session, the strict-mode findings about the conftest fixtures, and the conftest
    paths that were given more than once (imported once).
    """
    if isinstance(conftest_paths, str):
        raise TypeError("conftest_paths must be a list of paths, not a str")
    # Tests of a serial run are called in this process: one that calls os._exit must not end
    # the run. Set up here, after the run has started its coverage, which may wrap os._exit.
    _os_exit.guard()
    find_test_modules(rootdir)
    # Tests run in this process (a serial run's, or a worker): a process one of them forks ends
    # once the test's code is done in it, rather than running the rest of the run.
    _os_exit.watch_forks()
    session = Session(rootdir)
    violations: list[Violation] = []
    seen: set[str] = set()
    repeated: list[str] = []
    for path in conftest_paths:
        if path in seen:
            repeated.append(path)
            continue
        seen.add(path)
        violations.extend(session.load_conftest(path))
    return session, violations, repeated


def attach(session: Any, conftest_paths: Sequence[str]) -> None:
    """Load conftest files that the session does not know yet (a worker's later task lines)."""
    for path in conftest_paths:
        session.load_conftest(path)
