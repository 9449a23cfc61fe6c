"""Which case of a test is meant: the parameter id carried by the core and the worker protocol."""

from __future__ import annotations

# Function names of doctest items begin with this; the rest is the dotted name of the docstring.
DOCTEST_PREFIX = "<doctest>"


class TestKind:
    """A plain test (``param_id`` None) or one parametrised case."""

    __slots__ = ("param_id",)
    __test__ = False

    def __init__(self, param_id: str | None) -> None:
        self.param_id = param_id

    def __repr__(self) -> str:
        return f"TestKind({self.param_id!r})"


def from_wire(param_id: str | None) -> TestKind:
    """The test kind for a parameter id as the core sends it (None for a plain test)."""
    if param_id is not None and not isinstance(param_id, str):
        raise TypeError(f"param_id must be a str or None, not {type(param_id).__name__}")
    # Made once per test: filled in directly, without the call of __init__.
    kind = _new_object(TestKind)
    kind.param_id = param_id
    return kind


_new_object = object.__new__
