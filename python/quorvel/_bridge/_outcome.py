"""Outcome objects: what the executor returns for one test, read by the core by attribute and
written by the worker as one result line."""

from __future__ import annotations

import os
import sys
from types import TracebackType

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Sequence

import quorvel

from ._assertion import comparison, exc_display, failure_message, short_repr
from ._protocol import FAILING_OUTCOMES, PROTOCOL_VERSION
from ._scopes import raised_by
from ._stdlib import load

_new_object = object.__new__

_PACKAGE_DIR = os.path.dirname(os.path.abspath(quorvel.__file__))


def _walk(tb: TracebackType | None) -> Any:
    # traceback.walk_tb, without the import of the traceback module for two lines.
    while tb is not None:
        yield tb.tb_frame, tb.tb_lineno
        tb = tb.tb_next


class Frame:
    """One traceback frame: file, line number, function name, source line and locals."""

    __slots__ = ("file", "lineno", "name", "line", "locals")

    def __init__(self, file: str, lineno: int, name: str, line: str,
                 locals: list[tuple[str, str]]) -> None:  # noqa: A002 - the wire name
        self.file = file
        self.lineno = lineno
        self.name = name
        self.line = line
        self.locals = locals

    def to_wire(self) -> dict[str, Any]:
        return {"file": self.file, "lineno": self.lineno, "name": self.name, "line": self.line,
                "locals": [list(p) for p in self.locals]}


class Outcome:
    """The result of one test. ``status`` decides which other attributes matter:
    "passed" (``no_message_lines``), "failed" (the location, frames and comparison), "error"
    (the location and frames), "skipped", "xfailed", "timeout" (``message``), "warned"
    (``message``, ``no_message_lines``), "xpassed" (``strict``)."""

    # Slots, not a dict per object: one is made for every test, and a dict sized for all these
    # attributes costs more to make and to free than the test that passed.
    __slots__ = ("status", "message", "file", "lineno", "source_line", "frames", "left", "right", "op",
                 "field_diffs", "no_message_lines", "strict")
    frames: Any
    field_diffs: Any
    no_message_lines: Any

    def __init__(self, status: str, message: str = "", *, file: str = "", lineno: int = 0,
                 source_line: str = "", frames: list[Frame] | None = None, left: str = "",
                 right: str = "", op: str = "", field_diffs: list[tuple[str, str, str]] | None = None,
                 no_message_lines: Sequence[int] | None = None, strict: bool = False) -> None:
        self.status = status
        self.message = message
        self.file = file
        self.lineno = lineno
        self.source_line = source_line
        self.frames = frames or []
        self.left = left
        self.right = right
        self.op = op
        self.field_diffs = field_diffs or []
        self.no_message_lines = no_message_lines or []
        self.strict = strict

    @classmethod
    def passed(cls, no_message_lines: Any) -> Outcome:
        """A passed outcome, made at a fraction of the keyword call's cost: most tests pass. Its
        empty sequences are tuples: nothing may change them."""
        o = _new_object(cls)
        o.status = "passed"
        o.no_message_lines = no_message_lines
        o.message = o.file = o.source_line = o.left = o.right = o.op = ""
        o.lineno = 0
        o.frames = o.field_diffs = ()
        o.strict = False
        return o

    def __repr__(self) -> str:
        return f"Outcome({self.status!r}, {self.message!r})"

    @property
    def failing(self) -> bool:
        return self.status in FAILING_OUTCOMES

    def to_wire(self, node_id: str, duration_ms: float) -> dict[str, Any]:
        """The result record of the worker protocol, keys in the protocol's field order."""
        rec: dict[str, Any] = {"outcome": self.status, "node_id": node_id,
                               "duration_ms": duration_ms, "protocol_version": PROTOCOL_VERSION}
        s = self.status
        if s == "passed":
            rec["no_message_lines"] = list(self.no_message_lines)
        elif s in ("failed", "error"):
            rec.update(message=self.message, file=self.file, lineno=self.lineno,
                       source_line=self.source_line, frames=[f.to_wire() for f in self.frames])
            if s == "failed":
                rec.update(left=self.left, right=self.right, op=self.op,
                           field_diffs=[list(d) for d in self.field_diffs])
        elif s == "warned":
            rec.update(message=self.message, no_message_lines=list(self.no_message_lines))
        elif s == "xpassed":
            rec["strict"] = self.strict
        else:
            rec["message"] = self.message
        return rec


class FrameFilter:
    """Which frames a failure shows, and how file names are written."""

    def __init__(self, rootdir: str, show_locals: bool, show_internals: bool) -> None:
        self.rootdir = rootdir
        self.show_locals = show_locals
        self.show_internals = show_internals

    def display_path(self, path: str) -> str:
        p = os.path.abspath(path)
        if self.rootdir and (p == self.rootdir or p.startswith(self.rootdir + os.sep)):
            return os.path.relpath(p, self.rootdir)
        return path

    def is_internal(self, path: str) -> bool:
        return os.path.abspath(path).startswith(_PACKAGE_DIR + os.sep)

    def frames(self, tb: TracebackType | None) -> list[tuple[Frame, bool]]:
        """Frames of a traceback, outermost first, with whether each lies in the project."""
        # Loaded by the first failure, from the path the run started with should a test have
        # narrowed it: linecache brings tokenize, re and enum, which a passing run never needs.
        linecache = load("linecache")
        out = []
        for frame, lineno in _walk(tb):
            path = frame.f_code.co_filename
            if self.is_internal(path) and not self.show_internals:
                continue
            line = linecache.getline(path, lineno).strip()
            local_vars = []
            if self.show_locals:
                local_vars = [(k, short_repr(v)) for k, v in frame.f_locals.items()
                              if not k.startswith("_quorvel_")]
            in_project = bool(self.rootdir) and os.path.abspath(path).startswith(self.rootdir + os.sep)
            out.append((Frame(self.display_path(path), lineno, frame.f_code.co_name, line,
                              local_vars), in_project))
        return out


def from_exception(exc: BaseException, filt: FrameFilter, *, message: str | None = None,
                   fallback: tuple[str, int] | None = None) -> Outcome:
    """A failed outcome for an assertion error, an error outcome for anything else."""
    tb = raised_by(exc).__traceback__
    pairs = filt.frames(tb)
    frames = [f for f, _ in pairs]
    located = [f for f, inside in pairs if inside] or frames
    if located:
        where = located[-1]
        file, lineno, source_line = where.file, where.lineno, where.line
    elif fallback is not None:
        linecache = load("linecache")
        file, lineno = filt.display_path(fallback[0]), fallback[1]
        source_line = linecache.getline(fallback[0], lineno).strip()
    else:
        file, lineno, source_line = "", 0, ""
    if isinstance(exc, AssertionError):
        left, right, op, diffs = comparison(exc)
        return Outcome("failed", message if message is not None else failure_message(exc),
                       file=file, lineno=lineno, source_line=source_line, frames=frames,
                       left=left, right=right, op=op, field_diffs=diffs)
    return Outcome("error", message if message is not None else exc_display(exc), file=file,
                   lineno=lineno, source_line=source_line, frames=frames)


def drives_coroutines(path: str) -> bool:
    """Whether ``path`` is a file of asyncio, whose event loop calls an async test's steps."""
    asyncio = sys.modules.get("asyncio")
    where = getattr(asyncio, "__file__", None)
    return where is not None and path.startswith(os.path.dirname(where) + os.sep)


def outside_places() -> set[tuple[str, int]]:
    """The (file, line) of every frame from the caller outward, called after a test from the code
    that called it: where the run stood while the test ran, from quorvel's own frames out to the
    interpreter's start (``runpy``, a console script). A warning whose stacklevel reaches one of
    them points past the test."""
    places = set()
    frame: Any = sys._getframe(1)
    while frame is not None:
        places.add((frame.f_code.co_filename, frame.f_lineno))
        frame = frame.f_back
    return places
