"""The few function predicates a run asks about every test and fixture, without `inspect`.

Importing `inspect` pulls in `ast`, `dis`, `enum` and more, which costs a short suite more than
its collection. Plain functions, by far the common case, are answered from their code flags;
anything else (partials, bound methods, callables of other kinds) goes to `inspect` itself, so the
answers stay the same.
"""

from __future__ import annotations

from types import AsyncGeneratorType, CoroutineType, FunctionType, GeneratorType

from ._stdlib import load

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any, Callable

# Code flags, as the compiler sets them (the values `inspect` exports).
CO_VARARGS = 0x04
CO_VARKEYWORDS = 0x08
CO_GENERATOR = 0x20
CO_COROUTINE = 0x80
CO_ASYNC_GENERATOR = 0x200


def isfunction(obj: Any) -> bool:
    return isinstance(obj, FunctionType)


def isclass(obj: Any) -> bool:
    return isinstance(obj, type)


def iscoroutine(obj: Any) -> bool:
    return isinstance(obj, CoroutineType)


def isgenerator(obj: Any) -> bool:
    return isinstance(obj, GeneratorType)


def isasyncgen(obj: Any) -> bool:
    return isinstance(obj, AsyncGeneratorType)


def _has_flag(obj: Any, flag: int, name: str) -> bool:
    if type(obj) is FunctionType:
        return bool(obj.__code__.co_flags & flag)
    return getattr(load("inspect"), name)(obj)


def iscoroutinefunction(obj: Any) -> bool:
    return _has_flag(obj, CO_COROUTINE, "iscoroutinefunction")


def isgeneratorfunction(obj: Any) -> bool:
    return _has_flag(obj, CO_GENERATOR, "isgeneratorfunction")


def isasyncgenfunction(obj: Any) -> bool:
    return _has_flag(obj, CO_ASYNC_GENERATOR, "isasyncgenfunction")


def unwrap(func: Any) -> Any:
    """The object at the end of the ``__wrapped__`` chain (``func`` itself when there is none)."""
    if not hasattr(func, "__wrapped__"):
        return func
    return load("inspect").unwrap(func)


def signature(func: Callable) -> Any:
    return load("inspect").signature(func)
