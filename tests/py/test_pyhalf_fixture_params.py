"""Which parameters of a test or fixture ask for fixtures, read from plain functions directly."""

import enum
import functools
import inspect
import typing

import pytest

import quorvel as qor
from quorvel._bridge import _collect, _registry


def by_signature(func):
    """The same answer through ``inspect.signature``: the reference for every kind of parameter."""
    wanted, plain = [], []
    for p in inspect.signature(func).parameters.values():
        if p.kind not in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            continue
        text = _registry.fixture_annotation(p.annotation)
        if text is not None:
            wanted.append((p.name, text))
        elif p.default is p.empty:
            plain.append(p.name)
    return wanted, plain


def decorated(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def f_mixed(po, /, a, b: qor.Fixture[int], c=1, *args, d: qor.Fixture[str], e=2, f, **kw): ...
def f_text(a: "qor.Fixture[list[int]]", b: "int" = 3): ...
async def f_async(db: qor.Fixture[dict], x): ...
def f_defaults_only(a: qor.Fixture[int] = 1, b=2): ...
def f_none(): ...


def f_stars(a, *rest, b, **options): ...


class Outer:
    class Inner: ...


# Classes of another metaclass, nested classes, generic aliases and text name their types alike.
def f_types(a: qor.Fixture[enum.Enum], b: qor.Fixture[Outer.Inner], c: qor.Fixture[list[int]],
            d: qor.Fixture["Outer"], e: qor.Fixture[typing.Optional[int]]): ...


# The same names with other annotations, defaults or kinds: the answer for one signature must
# not be taken for another.
def f_twin_fixture(x: qor.Fixture[int], y): ...
def f_twin_other_type(x: qor.Fixture[str], y): ...
def f_twin_default(x: qor.Fixture[int], y=1): ...
def f_twin_keyword(x: qor.Fixture[int], *, y): ...
def f_twin_keyword_default(x: qor.Fixture[int], *, y=1): ...
def f_twin_plain(x, y): ...
def f_twin_text(x: "qor.Fixture[int]", y): ...


FUNCTIONS = [f_mixed, f_text, f_async, f_defaults_only, f_none, f_stars, f_types, decorated(f_mixed),
             functools.partial(f_text, b=4), f_twin_fixture, f_twin_other_type, f_twin_default,
             f_twin_keyword, f_twin_keyword_default, f_twin_plain, f_twin_text]


@pytest.mark.parametrize("func", FUNCTIONS, ids=lambda f: getattr(f, "__name__", "partial"))
def test_same_parameters_as_the_signature(func):
    for _ in range(2):  # the second answer may be one kept from the first
        wanted, plain = _registry.fixture_params(func)
        assert ([(p.name, p.type_text) for p in wanted], plain) == by_signature(func)
    assert _collect._param_names(func, ordered=True) == list(inspect.signature(func).parameters)
