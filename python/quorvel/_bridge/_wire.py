"""The worker protocol's lines, on the worker's side: records written as one compact JSON line
each (a passed test's line without building its record, an overlong record cut until it fits
the core's line cap), and task lines read without the json package."""

from __future__ import annotations

import _json
import codecs
import errno
import os
import threading

from ._protocol import (
    FAILURE_LIMIT_TYPE,
    FIXTURE_TIMINGS_TYPE,
    INTERRUPTED_TYPE,
    LEFTOVERS_TYPE,
    MAX_LINE_BYTES,
    PROTOCOL_VERSION,
    SERVED_BROKEN_TYPE,
    SERVED_CHANGED_TYPE,
    SERVED_READ_TYPE,
    TEARDOWN_BEGUN_TYPE,
    TEARDOWN_ENDED_TYPE,
    TIME_LIMIT_TYPE,
)

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import IO, Any


# The functions every line goes out through, taken before any test runs: a test, or a module
# fixture, that patches os.write (to silence or record what code writes) must not reach the
# worker's results.
_write = os.write
_fstat = os.fstat
_make_encoder = _json.make_encoder


def _as_replacement(error: UnicodeError) -> tuple[bytes, int]:
    # A lone surrogate (what os.fsdecode makes of a file name that is not UTF-8) reads as U+FFFD,
    # as it does when the core reads the text of a serial run. The UTF-8 encoder takes a text
    # replacement only when it is ASCII, so the bytes are given.
    return b"\xef\xbf\xbd" * (error.end - error.start), error.end  # type: ignore[attr-defined]


codecs.register_error("quorvel.replace", _as_replacement)


class Channel:
    """The protocol stream: one compact JSON object per line, flushed at once."""

    def __init__(self, stream: IO[bytes]) -> None:
        self._out = stream
        self._lock = threading.Lock()
        # A stream on a descriptor gets each line with write(2) straight away: the buffered
        # file's write and flush are two calls and a copy for what is one system call. Nothing
        # is ever left in its buffer, so whoever flushes the stream later finds it empty.
        try:
            self._fd: int | None = stream.fileno()
        except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is an OSError
            self._fd = None
        # The pipe the descriptor names: a test that points it at another file (the null device,
        # as daemon-style code does with every descriptor) has cut it as surely as one that closed it.
        try:
            self._file = self._file_now()
        except OSError:
            self._fd = self._file = None

    def _file_now(self) -> tuple[int, int] | None:
        if self._fd is None:
            return None
        st = _fstat(self._fd)
        return st.st_dev, st.st_ino

    def send(self, record: dict[str, Any]) -> None:
        data = _encode(record)
        if len(data) > MAX_LINE_BYTES:
            data = _bounded(record)
        self.write_line(data)

    def write_line(self, data: bytes) -> None:
        """One finished line, newline included, written and flushed at once: a worker that
        dies later has lost no result it sent."""
        with self._lock:
            if self._fd is None:
                self._out.write(data)
                self._out.flush()
                return
            write, fd = _write, self._fd
            if self._file_now() != self._file:
                raise OSError(errno.EBADF, "the protocol pipe's descriptor names another file")
            sent = write(fd, data)
            while sent < len(data):  # a signal may end a write to a pipe part of the way
                sent += write(fd, memoryview(data)[sent:])

    def trace(self, level: str, module: str, message: str) -> None:
        self.send({"type": "trace", "level": level, "module": module, "message": message})

    def diagnostic(self, severity: str, context: str, message: str, file: str = "",
                   lineno: int = 0) -> None:
        self.send({"type": "diagnostic", "severity": severity, "context": context,
                   "message": message, "file": file, "lineno": lineno})

    # The control lines: what the worker tells the core about itself (see _protocol).

    def interrupted(self) -> None:
        self.send({"type": INTERRUPTED_TYPE})

    def failure_limit(self) -> None:
        self.send({"type": FAILURE_LIMIT_TYPE})

    def teardown_begun(self, scope: str) -> None:
        self.send({"type": TEARDOWN_BEGUN_TYPE, "scope": scope})

    def teardown_ended(self) -> None:
        self.send({"type": TEARDOWN_ENDED_TYPE})

    def time_limit(self, seconds: float) -> None:
        self.send({"type": TIME_LIMIT_TYPE, "seconds": seconds})

    def leftovers(self, threads: list[str], children: list[str]) -> None:
        self.send({"type": LEFTOVERS_TYPE, "threads": threads, "children": children})

    def fixture_timings(self, rows: list[list[Any]]) -> None:
        self.send({"type": FIXTURE_TIMINGS_TYPE, "fixtures": rows})

    def served_changed(self, module_path: str, items: list[dict[str, Any]], namespace_replaced: bool,
                       environ: list[str] | None = None) -> None:
        for line in served_changed_lines(module_path, items, namespace_replaced, environ):
            self.write_line(line)

    def served_broken(self, module_path: str, message: str, in_file: bool) -> None:
        self.send({"type": SERVED_BROKEN_TYPE, "module_path": module_path, "message": message,
                   "in_file": in_file})

    def served_read(self, module_path: str, environ: list[str]) -> None:
        self.send({"type": SERVED_READ_TYPE, "module_path": module_path, "environ": environ})


def _unencodable(value: Any) -> Any:
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _encode(record: dict[str, Any]) -> bytes:
    # The C encoder json.dumps itself runs, with its options (ensure_ascii=False, compact): the
    # json package imports re and enum, which a worker whose tests all pass never needs, and its
    # import could fail after a test has narrowed sys.path. A new one for each record, as
    # json.dumps makes: an encoder notes the containers it is inside of to refuse a cycle, and
    # a call that failed half-way would leave them noted for the next record.
    encoder = _make_encoder({}, _unencodable, _json_text, None, ":", ",", False, False, True)
    line = "".join(encoder(record, 0))
    return line.encode("utf-8", errors="quorvel.replace") + b"\n"


class OverlongItem(ValueError):
    """A test whose record alone makes a line longer than the core's line cap: `size` bytes."""

    def __init__(self, item: dict[str, Any], size: int) -> None:
        self.item, self.size = item, size
        super().__init__(f"a line of {size} bytes")


def served_changed_lines(module_path: str, items: list[dict[str, Any]], namespace_replaced: bool,
                         environ: list[str] | None = None) -> list[bytes]:
    """The served_changed announcement of a module's tests, in as many lines as the items need to
    fit the core's line cap, in order; each but the last says `more`. Never cut: cut, the items
    would no longer be the import's. `environ`: the variables read up to the import, which the
    module's entry records. Raises OverlongItem for a test no line can hold."""
    head = _encode({"type": SERVED_CHANGED_TYPE, "module_path": module_path})[:-2] + b',"items":['
    tail = b'],"namespace_replaced":' + (b"true" if namespace_replaced else b"false") + b',"more":'
    end = b"}\n" if environ is None else b"," + _encode({"environ": list(environ)})[1:]
    more, last = tail + b"true" + end, tail + b"false" + end
    room = MAX_LINE_BYTES - len(head) - len(last)
    lines: list[bytes] = []
    part: list[bytes] = []
    size = 0  # of the part's items and the commas between them
    for item in items:
        data = _encode(item)[:-1]
        if len(data) > room:
            raise OverlongItem(item, len(data) + len(head) + len(last))
        if part and size + 1 + len(data) > room:
            lines.append(head + b",".join(part) + more)
            part, size = [], 0
        size += len(data) + (1 if part else 0)
        part.append(data)
    lines.append(head + b",".join(part) + last)
    return lines


# A passed test's result line, written without building the record: most lines are these. The
# same text the encoder makes of Outcome.to_wire's record (json's own string escaping, a float's
# repr), so the core reads one line the same whichever way it was written.
_json_text = _json.encode_basestring
_float_text = float.__repr__
_int_text = int.__repr__
_PASSED_TAIL = f',"protocol_version":{PROTOCOL_VERSION},"no_message_lines":['
_FINITE = 1.7976931348623157e308


def passed_line(node_id: str, duration_ms: float, lines: Any) -> bytes | None:
    """The result line of a passed test with these lines of bare asserts; None when only the
    encoder can write it (a duration that is not a finite float, a line that is too long)."""
    if type(duration_ms) is not float or not -_FINITE <= duration_ms <= _FINITE:
        return None
    text = (f'{{"outcome":"passed","node_id":{_json_text(node_id)},"duration_ms":{_float_text(duration_ms)}'
            f'{_PASSED_TAIL}{",".join(map(_int_text, lines))}]}}\n')
    data = text.encode("utf-8", errors="quorvel.replace")
    return data if len(data) <= MAX_LINE_BYTES else None


class _TaskSyntax:
    """What json.loads decodes with, for the C scanner: task lines are read without the json
    package (see _encode)."""

    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


_scan_json = _json.make_scanner(_TaskSyntax)  # type: ignore[arg-type]  # the stub asks for a decoder; the scanner reads only these


def decode_task(text: str) -> Any:
    """json.loads of a stripped line: the same value, and for a line that is no JSON the same
    error (json.loads itself reports it)."""
    try:
        value, end = _scan_json(text, 0)
    except Exception:  # noqa: BLE001 - json.loads below raises what it raises
        end = -1
    if end != len(text):
        import json

        return json.loads(text)
    return value


TRUNCATED = " [truncated]"
# What names a record or a test is never cut: only texts the report shows are.
_UNCUT_KEYS = frozenset(("type", "outcome", "node_id", "severity", "context", "level", "module", "file"))


def _bounded(record: dict[str, Any]) -> bytes:
    """The record's line with its long texts (messages, operands, locals) cut, each with a
    visible marker, tighter and tighter until the line fits; long lists keep their ends."""
    text_cap, list_cap = 1 << 20, 1000
    while True:
        data = _encode(_cut(record, text_cap, list_cap))
        if len(data) <= MAX_LINE_BYTES or text_cap <= 64:
            return data
        text_cap, list_cap = text_cap // 4, max(8, list_cap // 4)


def _cut(value: Any, text_cap: int, list_cap: int) -> Any:
    if isinstance(value, str):
        return value if len(value) <= text_cap else value[:text_cap] + TRUNCATED
    if isinstance(value, dict):
        return {k: v if k in _UNCUT_KEYS else _cut(v, text_cap, list_cap) for k, v in value.items()}
    if isinstance(value, list):
        if len(value) > list_cap:
            half = list_cap // 2
            value = value[:half] + value[-half:]
        return [_cut(v, text_cap, list_cap) for v in value]
    return value

