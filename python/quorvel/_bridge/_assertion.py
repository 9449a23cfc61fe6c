"""What rewritten asserts call, and how a failure is described.

A rewritten assert calls the extension's check object, which the loader's ``bind`` puts among
the constants of the module's code: the assert reaches it by no name, so the globals and builtins
a test runs with (a function rebuilt over a dict of its own, builtins emptied for a while) change
nothing. A failed check raises the built-in ``AssertionError`` itself, with the assert's message
when it has one, and carries the operands where ``operands`` finds them: ``(left, right, op,
has_msg)``, with ``_quorvel_no_rhs`` and "" for the right side and operator of an assert of a
plain value.
"""

from __future__ import annotations

import reprlib

from ._stdlib import load

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from types import CodeType
    from typing import Any

_REPR_LIMIT = 20000
_MISSING = "<missing>"


class _NoRhs:
    """Marks an assert of a single value: there is no right-hand side."""

    _instance = None

    def __new__(cls) -> "_NoRhs":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "<no right-hand side>"


_quorvel_no_rhs = _NoRhs()


# The check object rewritten asserts call, made by the extension module on first use.
_check: Any = None


def _the_check() -> Any:
    """The check (None without the extension module, as when the package runs from its sources:
    nothing is rewritten then)."""
    global _check
    if _check is None:
        try:
            from quorvel._quorvel import assert_check
        except ImportError:
            return None
        _check = assert_check(_quorvel_no_rhs)
        # Code that holds the check pickles by value (as closures do through cloudpickle) to a
        # process that makes its own.
        load("copyreg").pickle(type(_check), _reduce_check)
    return _check


def _reduce_check(check: Any) -> tuple:
    return _the_check, ()


def bind(code: CodeType) -> CodeType:
    """The code of a module whose asserts were rewritten, ready to run: the check in place of
    its marker. Done on every load, the cached code included, which keeps the marker. A
    ValueError, the code left as it was, when the module holds the marker as a string of its own."""
    check = _the_check()
    return code if check is None else check.bind(code)


def operands(exc: BaseException) -> tuple[Any, Any, str, bool] | None:
    """(left, right, op, has_msg) of an error a rewritten assert raised, else None."""
    check = _the_check()
    return None if check is None else check.operands(exc)


def safe_repr(value: Any) -> str:
    """``repr`` that never raises and stays bounded."""
    try:
        text = repr(value)
    except Exception as e:  # noqa: BLE001 - a broken __repr__ must not hide the failure
        return f"<{type(value).__qualname__} repr failed: {type(e).__qualname__}>"
    if len(text) > _REPR_LIMIT:
        text = text[:_REPR_LIMIT] + "..."
    return text


_SHORT = reprlib.Repr()
_SHORT.maxstring = 80
_SHORT.maxother = 80
# Types whose repr the shortener keeps as it is while it stays within 40 characters.
_PLAIN_SCALARS = (int, float, bool, type(None))


def short_repr(value: Any) -> str:
    """A one-line repr for parameter values and local variables."""
    # Every parameter value passes here; the common short scalars and strings skip the shortener.
    kind = type(value)
    if kind in _PLAIN_SCALARS or (kind is str and len(value) <= 80):
        text = repr(value)
        if len(text) <= 40:
            return text
    try:
        return _SHORT.repr(value)
    except Exception:  # noqa: BLE001 - a broken __repr__ still leaves the type's name
        return f"<{type(value).__qualname__}>"


def comparison(exc: BaseException) -> tuple[str, str, str, list[tuple[str, str, str]]]:
    """(left, right, op, field differences) of a failed assert; empty texts for a plain one."""
    found = operands(exc)
    if found is None:
        return "", "", "", []
    left_value, right_value, op, _ = found
    left = safe_repr(left_value)
    if right_value is _quorvel_no_rhs:
        return left, "", "", []
    right = safe_repr(right_value)
    diffs = field_diffs(left_value, right_value) if op == "==" else []
    return left, right, op, diffs


def field_diffs(left: Any, right: Any) -> list[tuple[str, str, str]]:
    """Differing fields of two dataclass instances of one class. Only values with named fields
    get them: a dict's difference is its pretty form's diff, which names every key already."""
    # Read as dataclasses.fields reads them, without importing dataclasses: a passing run never
    # needs it, and after a test that narrowed sys.path or removed it from sys.modules the
    # import would fail or give a module whose field marker is not the one the class holds.
    fields = getattr(type(left), "__dataclass_fields__", None)
    if type(fields) is dict and not isinstance(left, type) and type(left) is type(right):
        out = []
        for f in fields.values():
            if repr(getattr(f, "_field_type", None)) != "_FIELD":
                continue  # a ClassVar or InitVar pseudo-field
            a, b = getattr(left, f.name, _MISSING), getattr(right, f.name, _MISSING)
            if not _equal(a, b):
                out.append((f.name, safe_repr(a), safe_repr(b)))
        return out
    return []


def _equal(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except Exception:  # noqa: BLE001 - an uncomparable field counts as different
        return False


def failure_message(exc: BaseException) -> str:
    """``AssertionError`` followed by the assert's message, when it has one, then what
    ``exc_display`` adds below it."""
    found = operands(exc)
    if found is not None and not found[3]:
        return "AssertionError" + _below(exc, 0)
    return exc_display(exc)


def exc_display(exc: BaseException) -> str:
    """The exception's type name, then ": " and its text when the text is not empty; below it,
    one per line, its notes and, for an exception group, each member described the same way,
    indented: what Python's own display shows of it, without the tracebacks."""
    return _head(exc) + _below(exc, 0)


def exc_text(exc: BaseException) -> str:
    """As ``exc_display``, with the type's own name also for a subclass of AssertionError:
    the form of an error that is not a test's failed assert (a fixture's, a teardown's)."""
    return _head(exc, own_name=True) + _below(exc, 0)


# As Python's display of a group: members past these are counted, not shown.
_GROUP_WIDTH = 15
_GROUP_DEPTH = 10


def _head(exc: BaseException, own_name: bool = False) -> str:
    text = _text(exc, "exception", str)
    if getattr(type(exc), "text_alone", False):  # its text names what happened
        return text
    name = type(exc).__qualname__
    if not own_name and isinstance(exc, AssertionError):
        name = "AssertionError"
    return f"{name}: {text}" if text else name


def _text(value: Any, what: str, func: Any) -> str:
    try:
        return func(value)
    except Exception:  # noqa: BLE001 - a broken __str__ still leaves the rest of the failure
        return f"<{what} {func.__name__}() failed>"


def _below(exc: BaseException, depth: int) -> str:
    """The lines under an exception's first line, each after a line break: its notes, then a
    group's members."""
    # Most failures have neither: two attribute reads.
    if getattr(exc, "__notes__", None) is None and not isinstance(exc, BaseExceptionGroup):
        return ""
    return "".join("\n" + line for line in _below_lines(exc, depth))


def _lines(exc: BaseException, depth: int) -> list[str]:
    indent = "   " * depth
    if depth >= _GROUP_DEPTH and isinstance(exc, BaseExceptionGroup):
        return [f"{indent}... (max_group_depth is {_GROUP_DEPTH})"]
    return [indent + line for line in _head(exc).split("\n")] + _below_lines(exc, depth)


def _below_lines(exc: BaseException, depth: int) -> list[str]:
    indent = "   " * depth
    lines = []
    notes = getattr(exc, "__notes__", None)
    if isinstance(notes, (list, tuple)):
        for note in notes:
            lines += [indent + line for line in _text(note, "note", str).split("\n")]
    elif notes is not None:
        lines.append(indent + _text(notes, "__notes__", repr))
    if isinstance(exc, BaseExceptionGroup):
        members = exc.exceptions
        for member in members[:_GROUP_WIDTH]:
            lines += _lines(member, depth + 1)
        if len(members) > _GROUP_WIDTH:
            more = len(members) - _GROUP_WIDTH
            lines.append(f"{indent}   and {more} more exception{'s' if more > 1 else ''}")
    return lines
