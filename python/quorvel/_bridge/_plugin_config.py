"""Reading a plugin's configuration class into command-line option declarations.

A plugin declares ``quorvel_cli_extension`` with a ``prefix`` and a ``config_type``: a dataclass
whose fields carry their source in ``metadata["source"]``: ``Conf()`` (configuration file only),
``Cli(help=..., short=...)`` (command line) or ``Both(help=..., short=..., env=...)`` (command
line, environment and file). A field without a source is ``Conf()``. A source is known by its
class's name: a class of a plugin's own named ``Cli`` is read as ``Cli`` is.
"""

from __future__ import annotations

import dataclasses
import typing
from typing import Any


class Conf:
    """Set in ``[tool.quorvel]`` only."""

    def __init__(self) -> None:
        self.help = ""
        self.short = None


class Cli:
    """Also an option on the command line."""

    def __init__(self, help: str = "", short: str | None = None) -> None:  # noqa: A002 - the keyword plugins write
        self.help = help
        self.short = short


class Both(Cli):
    """An option that an environment variable may also set."""

    def __init__(self, help: str = "", short: str | None = None, env: str | None = None) -> None:  # noqa: A002 - the keyword plugins write
        super().__init__(help, short)
        self.env = env


class CliExtension:
    """What a plugin module names ``quorvel_cli_extension``: its option prefix and its
    configuration dataclass."""

    __slots__ = ("prefix", "config_type")

    def __init__(self, prefix: str, config_type: type) -> None:
        self.prefix = prefix
        self.config_type = config_type


def option(source: Any, **field_args: Any) -> Any:
    """A dataclass field with its source: ``level: int = option(Cli(help="..."), default=1)``."""
    return dataclasses.field(metadata={"source": source}, **field_args)


class ConfigField:
    """One field of a plugin's configuration class."""

    __slots__ = ("name", "source", "python_type")

    def __init__(self, name: str, source: Any, python_type: type) -> None:
        self.name = name
        self.source = source
        self.python_type = python_type


class DeclarationError(TypeError):
    """A plugin's ``quorvel_cli_extension`` that cannot be read; the message says what is wrong."""


def _kind(value: Any) -> str:
    if value is None:
        return "None"
    if isinstance(value, type):
        return f"the class {value.__qualname__}"
    return f"a value of type {type(value).__qualname__}"


def read_extension(extension: Any) -> tuple[str, list[ConfigField]]:
    """The prefix and the fields of a plugin's ``quorvel_cli_extension``: any object with a
    ``prefix`` and a ``config_type`` will do, as a ``CliExtension`` has them."""
    for attribute in ("prefix", "config_type"):
        if not hasattr(extension, attribute):
            raise DeclarationError(f"quorvel_cli_extension, {_kind(extension)}, has no attribute {attribute}")
    prefix = extension.prefix
    if not isinstance(prefix, str):
        raise DeclarationError(f"quorvel_cli_extension.prefix must be a str, got {_kind(prefix)}")
    return prefix, introspect_config(extension.config_type)


def introspect_config(config_type: Any) -> list[ConfigField]:
    """The fields of a dataclass configuration class, in declaration order."""
    if not (isinstance(config_type, type) and dataclasses.is_dataclass(config_type)):
        raise DeclarationError(f"config_type must be a dataclass, got {_kind(config_type)}")
    try:
        hints = typing.get_type_hints(config_type)
    except Exception as e:  # any failure here is the declaration's
        raise DeclarationError(f"the field types of config_type {config_type.__qualname__} cannot be read: "
                               f"{type(e).__name__}: {e}") from e
    out = []
    for f in dataclasses.fields(config_type):
        tp = hints.get(f.name, str)
        origin = typing.get_origin(tp)
        if origin is typing.Union:
            args = [a for a in typing.get_args(tp) if a is not type(None)]
            tp = args[0] if len(args) == 1 else str
        if not isinstance(tp, type):
            tp = typing.get_origin(tp) or str
        if not isinstance(tp, type):  # an origin that is no class, such as Literal
            tp = str
        out.append(ConfigField(f.name, _source_of(f), tp))
    return out


def _source_of(f: dataclasses.Field) -> Any:
    source = f.metadata.get("source", None) if f.metadata else None
    if source is None:
        return Conf()
    # A source is known by its class's name, not by its class: a plugin may bring a class of its
    # own (a subclass, or one that merely shares a name). "Conf" is read no further, and only
    # "Both" has its environment variable read.
    kind = type(source).__name__
    if kind == "Conf":
        return source
    for attr in ("help", "short", "env") if kind == "Both" else ("help", "short"):
        try:
            value = getattr(source, attr)
        except AttributeError:
            raise DeclarationError(f"field '{f.name}': its source, {_kind(source)}, has no attribute "
                                   f"{attr}") from None
        except Exception as e:  # a property that raises: the declaration's failure
            raise DeclarationError(f"field '{f.name}': the {attr} of its source cannot be read: "
                                   f"{type(e).__name__}: {e}") from e
        if not isinstance(value, str) and not (attr != "help" and value is None):
            raise DeclarationError(f"field '{f.name}': {attr} must be a str, got {_kind(value)}")
    return source
