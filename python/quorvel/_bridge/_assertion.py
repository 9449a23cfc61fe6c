"""What rewritten asserts call when they fail, and how a failure is described.

A rewritten ``assert a == b, msg`` raises ``_QuorvelAssertionError(a, b, "==", msg)``; an assert of
a plain value raises ``_QuorvelAssertionError(value, _quorvel_no_rhs, "", msg)``. The message is the
empty text when the assert has none.
"""

from __future__ import annotations

import reprlib

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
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


class _QuorvelAssertionError(AssertionError):
    """A failed assert with its evaluated operands and operator."""

    def __init__(self, left: Any, right: Any, op: str, msg: Any = "") -> None:
        has_msg = not (isinstance(msg, str) and msg == "")
        super().__init__(*((msg,) if has_msg else ()))
        self.left = left
        self.right = right
        self.op = op
        self.has_msg = has_msg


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
    if not isinstance(exc, _QuorvelAssertionError):
        return "", "", "", []
    left = safe_repr(exc.left)
    if exc.right is _quorvel_no_rhs:
        return left, "", "", []
    right = safe_repr(exc.right)
    diffs = field_diffs(exc.left, exc.right) if exc.op == "==" else []
    return left, right, exc.op, diffs


def field_diffs(left: Any, right: Any) -> list[tuple[str, str, str]]:
    """Differing fields of two dataclass instances of one class, or differing keys of two dicts."""
    # The class check first: it spares a passing run the import of dataclasses.
    if (hasattr(type(left), "__dataclass_fields__") and not isinstance(left, type)
            and type(left) is type(right)):
        import dataclasses

        out = []
        for f in dataclasses.fields(left):
            a, b = getattr(left, f.name, _MISSING), getattr(right, f.name, _MISSING)
            if not _equal(a, b):
                out.append((f.name, safe_repr(a), safe_repr(b)))
        return out
    if isinstance(left, dict) and isinstance(right, dict):
        out = []
        keys = list(left) + [k for k in right if k not in left]
        for k in keys:
            a = safe_repr(left[k]) if k in left else _MISSING
            b = safe_repr(right[k]) if k in right else _MISSING
            if k not in left or k not in right or not _equal(left[k], right[k]):
                out.append((k if isinstance(k, str) else safe_repr(k), a, b))
        return out
    return []


def _equal(a: Any, b: Any) -> bool:
    try:
        return bool(a == b)
    except Exception:  # noqa: BLE001 - an uncomparable field counts as different
        return False


def failure_message(exc: BaseException) -> str:
    """``AssertionError`` followed by the assert's message, when it has one."""
    if isinstance(exc, _QuorvelAssertionError) and not exc.has_msg:
        return "AssertionError"
    return exc_display(exc)


def exc_display(exc: BaseException) -> str:
    """The exception's type name, then ": " and its text when the text is not empty."""
    try:
        text = str(exc)
    except Exception:  # noqa: BLE001 - a broken __str__ must not hide the failure
        text = "<exception str() failed>"
    name = type(exc).__qualname__
    if isinstance(exc, AssertionError):
        name = "AssertionError"
    return f"{name}: {text}" if text else name
