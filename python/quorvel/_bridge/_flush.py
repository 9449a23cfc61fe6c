"""Keeping what project code prints in its place among the core's own output."""

from __future__ import annotations

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any


def flush_printed(out: Any = None, err: Any = None) -> None:
    """Empties the buffers of the streams project code printed to (``sys.stdout`` and
    ``sys.stderr`` unless given). Into a pipe or a file, as in CI, Python buffers what a test, a
    fixture or a module's import prints, while the core writes the progress and the summary
    straight to the descriptors: flushed when the core gets control back, that output keeps its
    place among them. With nothing buffered a flush makes no system call."""
    for stream in (sys.stdout if out is None else out, sys.stderr if err is None else err):
        try:
            stream.flush()
        except Exception:  # noqa: BLE001 - a stream the project closed, broke or deleted
            pass
