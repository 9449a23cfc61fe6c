"""The identity of one test as the core hands it over for execution."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import AbstractSet

from ._test_kind import TestKind


class TestMeta:
    """Module path, function name (``Class::method`` for methods), node id, kind and markers."""

    __slots__ = ("module_path", "fn_name", "node_id", "kind", "markers")
    __test__ = False

    def __init__(self, module_path: str, fn_name: str, node_id: str, kind: TestKind,
                 markers: AbstractSet[str]) -> None:
        self.module_path = module_path
        self.fn_name = fn_name
        self.node_id = node_id
        self.kind = kind
        # The core hands over a frozenset already (most tests share one empty set).
        self.markers = markers if type(markers) is frozenset else frozenset(markers)

    def __repr__(self) -> str:
        return f"TestMeta({self.node_id!r})"
