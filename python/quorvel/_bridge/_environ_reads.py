"""The environment variables the project's code reads while quorvel loads it.

A served module entry holds only while the variables its import may have depended on keep their
values. What a module's import makes can turn on what earlier loads in the process did (a helper
another test file imported first, a conftest that set a variable from another it read), so every
load of one process records into one mapping, and each test module counts everything read up to
its own import.
"""

from __future__ import annotations

import functools
import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

# The name a walk over the whole environment is recorded under, which no variable can have; the
# core's cache reads it so too (cache::kWholeEnvironment).
WHOLE_ENVIRONMENT = "="
# The variables a measured run sets in its own process, new in every run (cache::kRunOwnPrefix):
# no import depends on them, and an import that copies the environment reads them.
RUN_OWN_PREFIX = "QUORVEL_COV_"

# The calls by which code starts another process, which inherits every variable and may read any
# of them: in `os`, and the one `subprocess` forks through.
_SPAWNERS = ("system", "posix_spawn", "posix_spawnp", "fork", "forkpty")

# The watches entered, innermost last: a read counts for the innermost.
_entered: list[EnvironReads] = []
_stand_ins_installed = False


class EnvironReads:
    """Records into ``read`` the names of the variables of ``os.environ`` read while it is
    entered, set or not, in the order of their first reads. Only names: the core takes each one's
    value as the run was launched, which is what a later run can compare before any code runs.

    Every keyed read of the mapping (``[]``, ``get``, ``in``, ``os.getenv``, ``setdefault``, ``pop``)
    goes through the class's ``__getitem__``, which is watched for the time: whatever name a
    module bound the mapping to, and through ``os.environb`` (``os.getenvb``), the same variables
    by their bytes. A walk over the whole mapping (iterating it, copying it) reads every variable
    set, and learns that the others are unset: it is recorded under ``WHOLE_ENVIRONMENT``. A
    process started meanwhile inherits them all: every variable is read. Reads through the C
    library (``ctypes``) are not seen.
    """

    def __init__(self, read: dict[str, None]) -> None:
        self.read = read
        # The mapping, its bytes twin and its class's own methods, as entered.
        self._environ: Any = None
        self._environb: Any = None
        self._kind: Any = None
        self._getitem: Any = None
        self._iter: Any = None

    def __enter__(self) -> EnvironReads:
        self._environ = environ = os.environ
        self._environb = getattr(os, "environb", None)  # not on Windows
        kind = self._kind = type(environ)
        # Entered inside another watch: the mapping's own methods are the outer one's.
        outer = _entered[-1] if _entered and kind.__getitem__ is _getitem else None
        self._getitem = outer._getitem if outer is not None else kind.__getitem__
        self._iter = outer._iter if outer is not None else kind.__iter__
        if not _stand_ins_installed:
            _install_stand_ins()
        _entered.append(self)
        try:
            kind.__getitem__ = _getitem  # type: ignore[method-assign]
            kind.__iter__ = _iter  # type: ignore[method-assign]
        except TypeError:
            # A builtin mapping put in its place (a conftest's `os.environ = dict(os.environ)`):
            # its reads cannot be watched, so every variable counts as read.
            self.inherited()
        return self

    def __exit__(self, *exc: object) -> None:
        if _entered == [self] and self._kind.__getitem__ is _getitem:
            self._kind.__getitem__ = self._getitem
            self._kind.__iter__ = self._iter
        _entered.remove(self)

    def walk(self) -> None:
        self.read.setdefault(WHOLE_ENVIRONMENT)

    def inherited(self) -> None:
        self.walk()
        for name in list(self._iter(self._environ)):
            if not name.startswith(RUN_OWN_PREFIX):
                self.read.setdefault(name)


def _getitem(mapping: Any, key: Any) -> Any:
    try:
        watch = _entered[-1]
    except IndexError:  # another thread, as the last watch ended
        return type(mapping).__getitem__(mapping, key)
    if mapping is watch._environ and isinstance(key, str):
        name = key
    elif mapping is watch._environb and mapping is not None and isinstance(key, bytes):
        name = os.fsdecode(key)
    else:
        return watch._getitem(mapping, key)
    # A name holding "=" is never set: nothing to record.
    if "=" not in name and not name.startswith(RUN_OWN_PREFIX):
        watch.read.setdefault(name)
    return watch._getitem(mapping, key)


def _iter(mapping: Any) -> Any:
    try:
        watch = _entered[-1]
    except IndexError:  # another thread, as the last watch ended
        return type(mapping).__iter__(mapping)
    if mapping is watch._environ or mapping is watch._environb:
        watch.walk()
    return watch._iter(mapping)


def _install_stand_ins() -> None:
    """Puts a stand-in that tells the innermost watch in place of each call that starts a process,
    once in the process. They stay for the run (outside a watch they only call through): code
    that takes one while it is watched, as `subprocess` takes `fork_exec` when imported, keeps it."""
    global _stand_ins_installed
    _stand_ins_installed = True
    calls: list[tuple[Any, str]] = [(os, name) for name in _SPAWNERS]
    try:
        import _posixsubprocess  # what `subprocess` forks through; loaded by it in any case
        calls.append((_posixsubprocess, "fork_exec"))
    except ImportError:
        pass
    subprocess = sys.modules.get("subprocess")
    if subprocess is not None:
        calls.append((subprocess, "_fork_exec"))
    # One stand-in for each call, however many names hold it (`subprocess._fork_exec` is
    # `_posixsubprocess.fork_exec`).
    stand_ins: dict[int, Any] = {}
    for owner, name in calls:
        call = getattr(owner, name, None)
        if call is None or _is_stand_in(call):
            continue
        if id(call) not in stand_ins:
            stand_ins[id(call)] = _watched(call, owner.__name__)
        setattr(owner, name, stand_ins[id(call)])


def _is_stand_in(call: Any) -> bool:
    return getattr(call, "_quorvel_stand_in", False) is True


def _watched(call: Any, owner: str) -> Any:
    def start(*args: Any, **kwargs: Any) -> Any:
        if _entered:
            _entered[-1].inherited()
        return call(*args, **kwargs)

    # Named as the call it stands for, in the module that holds it: a test that pickles it (a
    # pool handed `os.system`, a child spawned with it as its target) pickles `os.system`, which
    # the process that loads it finds by that name.
    functools.update_wrapper(start, call)
    start.__module__ = owner
    start._quorvel_stand_in = True  # type: ignore[attr-defined]
    return start
