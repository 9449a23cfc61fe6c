"""Importing project files by path: test modules (with rewritten asserts), conftest files and
fixture modules."""

from __future__ import annotations

import contextlib
import gc
import importlib
import importlib.machinery
import importlib.util
import marshal
import os
import sys
from types import CodeType, ModuleType

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    import ast
    from typing import Any

from quorvel import __version__

BUILD: str | None
try:
    from quorvel import _build

    BUILD = _build.BUILD
except ImportError:  # the package run from its sources, without a build: nothing is kept
    BUILD = None

from . import _roads
from ._assertion import bind
from ._os_exit import forked, leave_forked
from ._stdlib import load


class LoadedSource:
    """A module imported from a file, with what its source told us."""

    def __init__(self, module: ModuleType, lines: dict[str, int], bare_lines: dict[str, list[int]]) -> None:
        self.module = module
        # ``def`` line of each top-level function and method (see ``def_lines``).
        self.lines = lines
        # Outermost function name -> lines of its asserts without a message.
        self.bare_lines = bare_lines


def module_name_for(abs_path: str) -> tuple[str, str]:
    """Dotted module name and the directory to import it from (the top of its package chain)."""
    directory, base = os.path.split(abs_path)
    stem = base[:-3] if base.endswith(".py") else base
    parts = [] if stem == "__init__" else [stem]
    top = directory
    while os.path.isfile(os.path.join(top, "__init__.py")):
        parts.insert(0, os.path.basename(top))
        parent = os.path.dirname(top)
        if parent == top:
            break
        top = parent
    return ".".join(parts) or stem, top


def _dotted_parts(abs_path: str, top: str) -> bool:
    """Whether a directory of the package chain, or the file's stem, has a dot in its name."""
    # ``top`` is a directory above the file: the path below it needs no relpath (asked per module).
    prefix = top.rstrip(os.sep) + os.sep
    rel = abs_path[len(prefix):] if abs_path.startswith(prefix) else os.path.relpath(abs_path, top)
    stem = rel[:-3] if rel.endswith(".py") else rel
    return any("." in part for part in stem.split(os.sep))


def _private_name(abs_path: str, name: str) -> str:
    return "_quorvel_mod_" + load("hashlib").sha1(abs_path.encode()).hexdigest()[:12] + "_" + name.replace(".", "_")


def load_file(abs_path: str, *, rewrite: bool, checked: bool = True) -> LoadedSource:
    """Import the file at ``abs_path`` as a module, rewriting its asserts when asked.

    A ``checked`` module (a test module, a conftest, a fixture module) keeps every assert and
    ``if __debug__:`` block under ``python -O`` too: its asserts are the checks the run exists
    to make. Any other module is compiled at the interpreter's optimisation level."""
    code, lines, bare = _code_for(abs_path, rewrite, 0 if checked else sys.flags.optimize)
    name, top = module_name_for(abs_path)
    if top not in sys.path:
        sys.path.insert(0, top)
    if _dotted_parts(abs_path, top):
        # A dot inside a file or package directory name (unit.conv.py) cannot be part of a
        # dotted module name: the import system would look for a package ``unit``.
        name = _private_name(abs_path, name)
    existing = sys.modules.get(name)
    existing_file = getattr(existing, "__file__", None)
    if existing is not None:
        own = _compiled.get(abs_path)
        if own is not None and own[0] is existing and (own[1] or not rewrite):
            # Loaded already as asked: by this function, or by the finder when project code
            # imported the module by name first (`import test_a` in test_b.py, a conftest's
            # `from tests import x`). One module, whose body ran once.
            return LoadedSource(existing, lines, bare)
        if existing_file and os.path.abspath(existing_file) == abs_path and not rewrite:
            return LoadedSource(existing, lines, bare)
    # The key the module is kept under in sys.modules: its name, unless that is taken.
    key = name
    if existing is not None and (existing_file is None or os.path.abspath(existing_file) != abs_path):
        # Two files that would share one module name (same basename in two plain directories)
        # must not replace each other. A module of a package whose name an installed copy holds
        # (a src/ layout, also installed, its doctests read from src/) keeps its own name, and
        # with it its package: its relative imports resolve, as on a worker that imported it first.
        key = _private_name(abs_path, name)
        if checked or "." not in name:
            name = key
    if "." in name:
        parent = name.rpartition(".")[0]
        if not parent.startswith("_quorvel_mod_"):
            importlib.import_module(parent)
    is_pkg = os.path.basename(abs_path) == "__init__.py"
    spec = importlib.util.spec_from_file_location(
        name, abs_path, submodule_search_locations=[os.path.dirname(abs_path)] if is_pkg else None)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[key] = module
    try:
        exec(code, module.__dict__)
    except BaseException as e:
        if forked():
            leave_forked(e)
        sys.modules.pop(key, None)
        raise
    if forked():
        # The module's body forked, and this is the child: its code is done here, and the run's
        # own code after the import is the parent's alone.
        leave_forked(None)
    if checked:
        _compiled[abs_path] = (module, rewrite)
    if "." in name and key == name and not name.startswith("_quorvel_mod_"):
        parent_name, _, leaf = name.rpartition(".")
        parent_mod = sys.modules.get(parent_name)
        if parent_mod is not None:
            setattr(parent_mod, leaf, module)
    return LoadedSource(module, lines, bare)


# The checked modules this process compiled itself, by path, and whether their asserts were
# rewritten: a module of the same file that project code imported first through the import
# system was compiled at the interpreter's level, without the rewrite.
_compiled: dict[str, tuple[ModuleType, bool]] = {}


class _TestModuleFinder:
    """Finds the test modules that project code imports by name (`import test_a` in test_b.py,
    test_a.py beside it), below the run's root, and loads them as the run loads a test module:
    rewritten, at level 0, and once, so that the run's tests are those of the importer's module.

    Under ``python -O`` it also takes the conftest and fixture modules (``__fixtures__.py``, and a
    package ``__init__.py`` above test files) that project code imports before the run loads them
    (a root conftest's ``from tests import helpers``): compiled at level 0 from their first import,
    their asserts and ``if __debug__:`` blocks are there for every holder of the module."""

    def __init__(self, rootdir: str) -> None:
        self.prefix = os.path.join(os.path.abspath(rootdir), "")
        # An environment inside the project holds installed modules, not the project's tests.
        self.installed = tuple(os.path.join(p, "") for p in {sys.prefix, sys.base_prefix, sys.exec_prefix})
        self.is_test_file = _test_file_matcher(rootdir)

    def find_spec(self, name: str, path: Any = None, target: Any = None) -> Any:
        leaf = name.rpartition(".")[2]
        # The test file names the run collects; asked first, as every import passes here.
        test = self.is_test_file(leaf + ".py")
        # Under -O a package above test files can have any name: every import is looked at.
        if not (test or sys.flags.optimize):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        origin = getattr(spec, "origin", None)
        if (spec is None or not origin or not origin.endswith(".py")
                or not (found := os.path.abspath(origin)).startswith(self.prefix) or found.startswith(self.installed)):
            return None
        package = spec.submodule_search_locations is not None
        if test and not package:
            rewrite = True
        elif not sys.flags.optimize:
            return None
        elif package and _holds_tests(os.path.dirname(found), self.is_test_file):
            rewrite = False
        elif not package and os.path.basename(found) in ("conftest.py", "__fixtures__.py"):
            rewrite = False
        else:
            return None
        loader: Any = _TestModuleLoader(found, rewrite)  # a loader as the import system asks, without importlib.abc
        spec.loader = loader
        return spec


def _test_file_matcher(rootdir: str) -> Any:
    """Whether a file name is one the run collects as a test module: one of the configured
    ``python_files`` patterns, read by the core from the run's configuration."""
    try:
        import quorvel._quorvel as _quorvel

        patterns = _quorvel.python_files(rootdir)
    except (ImportError, AttributeError):  # the package run from its sources, without a build
        patterns = ["test_*.py", "*_test.py"]
    if not patterns or any("?" in p or "[" in p for p in patterns):
        fnmatch = load("fnmatch")
        return load("re").compile("|".join(f"(?:{fnmatch.translate(p)})" for p in patterns)).match
    # Patterns of text and stars alone (the defaults among them) are matched with the string's own
    # methods: importing re and compiling would cost every run's start more than all the matching.
    split = [p.split("*") for p in patterns]
    return lambda name: any(_star_match(parts, name) for parts in split)


def _star_match(parts: list[str], name: str) -> bool:
    """Whether ``name`` is the pattern ``"*".join(parts)`` (case-sensitive, as fnmatchcase)."""
    first, last = parts[0], parts[-1]
    if len(parts) == 1:
        return name == first
    if len(name) < len(first) + len(last) or not name.startswith(first) or not name.endswith(last):
        return False
    at, end = len(first), len(name) - len(last)
    for middle in parts[1:-1]:
        found = name.find(middle, at, end)
        if found < 0:
            return False
        at = found + len(middle)
    return True


def _holds_tests(directory: str, is_test_file: Any) -> bool:
    """Whether a test file, conftest or fixture module lies in ``directory`` or below it: its
    ``__init__.py`` is then a fixture module of those tests."""
    for _, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "__pycache__"]
        for f in files:
            if f.endswith(".py") and (is_test_file(f) or f in ("conftest.py", "__fixtures__.py")):
                return True
    return False


class _TestModuleLoader:
    def __init__(self, path: str, rewrite: bool) -> None:
        self.path = path
        self.rewrite = rewrite

    def create_module(self, spec: Any) -> None:
        return None

    def exec_module(self, module: ModuleType) -> None:
        code, _, _ = _code_for(self.path, self.rewrite, 0)
        _compiled[self.path] = (module, self.rewrite)
        try:
            exec(code, module.__dict__)
        except BaseException:
            _compiled.pop(self.path, None)
            raise


def find_test_modules(rootdir: str) -> None:
    """Puts the finder of test modules imported by name first among the import system's finders
    (once per process)."""
    if not any(isinstance(f, _TestModuleFinder) for f in sys.meta_path):
        sys.meta_path.insert(0, _TestModuleFinder(rootdir))


# Rewritten code differs from what the interpreter caches for the same source, so it is kept
# under a name of its own beside the interpreter's files, and tied to this release: a release
# may rewrite differently.
_CACHE_TAG = f"{sys.implementation.cache_tag}-quorvel-{__version__}"


def _cache_path(abs_path: str, rewrite: bool, optimize: int) -> str | None:
    # A prefix asks for bytecode outside the source tree, where we do not write.
    if sys.implementation.cache_tag is None or sys.pycache_prefix or BUILD is None:
        return None
    directory, base = os.path.split(abs_path)
    stem = base[:-3] if base.endswith(".py") else base
    kind = "" if rewrite else "-plain"
    # Code compiled without its asserts has a file of its own, as the interpreter's has, so that
    # runs at two levels do not take turns replacing one file.
    level = f".opt-{optimize}" if optimize else ""
    return os.path.join(directory, "__pycache__", f"{stem}.{_CACHE_TAG}{kind}{level}.pyc")


def _cache_key(abs_path: str, st: os.stat_result, optimize: int) -> tuple:
    # The change time too: `cp -p`, `tar` and `rsync -a` give new bytes the old modification
    # time, often at the same size, but any write sets the change time and nothing can set it back.
    # The build as well: a build of the same release may rewrite differently, and its code must
    # not run another's rewrite. And the level the code was compiled at, which decides whether
    # its asserts are there at all.
    return (BUILD, optimize, abs_path, st.st_mtime_ns, st.st_ctime_ns, st.st_size)


_PATH_MAX = 4096


def _open_any_length(path: str) -> int:
    """A read-only descriptor of the file. Past the limit on path length, as deep generated
    trees reach, the directories are opened a stretch at a time, each relative to the one before."""
    if len(os.fsencode(path)) < _PATH_MAX:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    *dirs, name = path.split(os.sep)
    dir_fd = os.open(os.sep if path.startswith(os.sep) else os.curdir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        stretch: list[str] = []
        for part in filter(None, dirs):
            if stretch and len(os.fsencode(os.sep.join(stretch))) + len(os.fsencode(part)) >= _PATH_MAX // 2:
                inner = os.open(os.sep.join(stretch), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=dir_fd)
                os.close(dir_fd)
                dir_fd, stretch = inner, []
            stretch.append(part)
        return os.open(os.sep.join([*stretch, name]), os.O_RDONLY | os.O_CLOEXEC, dir_fd=dir_fd)
    finally:
        os.close(dir_fd)


def _code_for(abs_path: str, rewrite: bool,
              optimize: int) -> tuple[CodeType, dict[str, int], dict[str, list[int]]]:
    """The module's code object compiled at the ``optimize`` level, ready to run, ``def`` lines
    and bare-assert lines, from the cache when it matches the source file's size and times, the
    build and the level."""
    code, lines, bare = _compiled_code(abs_path, rewrite, optimize)
    if not rewrite:
        return code, lines, bare
    # Rewritten asserts reach their check through a constant, set here rather than kept: the
    # cache holds what marshal can write.
    try:
        return bind(code), lines, bare
    except ValueError:
        # The module holds the marker of that constant as a string of its own, which would turn
        # into the check too: its asserts stay as written.
        return _compiled_code(abs_path, False, optimize)[0], lines, bare


def _compiled_code(abs_path: str, rewrite: bool,
                   optimize: int) -> tuple[CodeType, dict[str, int], dict[str, list[int]]]:
    # A file deeper than the limit on path length is read, and keeps no bytecode beside it; the
    # exact road keeps none at all.
    cache = (None if _roads.exact or len(os.fsencode(abs_path)) >= _PATH_MAX
             else _cache_path(abs_path, rewrite, optimize))
    if cache is not None:
        # A hit needs only the file's size and times, not its text.
        st = os.stat(abs_path)
        found = _read_cache(cache, _cache_key(abs_path, st, optimize))
        if found is not None:
            return found
    with open(_open_any_length(abs_path), "rb") as f:
        # Taken before reading: a file changed while it is read is stale on the next run.
        st = os.fstat(f.fileno())
        raw = f.read()
    key = _cache_key(abs_path, st, optimize)
    source = importlib.util.decode_source(raw)
    found = _compile_text(source, abs_path, rewrite, optimize)
    if found is not None:
        code, lines, bare = found
        complete = True
    else:
        # A tree holds no cycles and is freed as soon as it is compiled, yet its tens of
        # thousands of nodes would set off the collector again and again; no project code runs
        # in between.
        collecting = gc.isenabled()
        gc.disable()
        try:
            tree, bare, complete = _parse(source, abs_path, rewrite)
            code = compile(tree, abs_path, "exec", dont_inherit=True, optimize=optimize)
            lines = def_lines(tree)
        finally:
            if collecting:
                gc.enable()
    if cache is not None and complete and not sys.dont_write_bytecode:
        _write_cache(cache, key, (code, lines, bare))
    return code, lines, bare


# The core's rewrite of asserts on the source text, set by the core before it loads the first
# module: ``rewrite_source(source, rewrite)`` gives None when the module needs the tree rewrite,
# else (the text to compile or None for the source itself, bare-assert lines, ``def`` lines).
# A process the core did not set up (a worker) rewrites through the tree.
rewrite_source: Any = None


def _compile_text(source: str, path: str, rewrite: bool, optimize: int) -> tuple | None:
    """The module's code compiled from text, without a syntax tree, or None for the tree road."""
    fast = rewrite_source
    if fast is None:
        return None
    found = fast(source, rewrite)
    if found is None:
        return None
    text, bare, lines = found
    try:
        code = compile(source if text is None else text, path, "exec", dont_inherit=True, optimize=optimize)
    except SyntaxError:
        # The tree road raises the error as the interpreter reports it for the file as written.
        return None
    return code, lines, bare


def _read_cache(cache: str, key: tuple) -> tuple | None:
    try:
        with open(cache, "rb") as f:
            data = f.read()
    except OSError:
        return None
    magic = importlib.util.MAGIC_NUMBER
    if not data.startswith(magic):
        return None
    try:
        # A view: the code is read where it lies, without a copy of the file behind the magic.
        stored_key, code, lines, bare = marshal.loads(memoryview(data)[len(magic):])
    except (EOFError, ValueError, TypeError):
        return None
    if stored_key != key or not isinstance(code, CodeType):
        return None
    return code, lines, bare


def _write_cache(cache: str, key: tuple, value: tuple) -> None:
    data = importlib.util.MAGIC_NUMBER + marshal.dumps((key, *value))
    tmp = f"{cache}.{os.getpid()}.tmp"
    try:
        # A reader never sees half a file: the complete file is renamed into place.
        fd = _create(tmp, cache)
        try:
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
            finally:
                os.close(fd)
            os.replace(tmp, cache)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
    except OSError:
        # A read-only tree only costs the next run the rewrite.
        pass


def _create(tmp: str, cache: str) -> int:
    """A new file at ``tmp``, its directory made on the first write there."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    try:
        return os.open(tmp, flags, 0o666)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(cache), exist_ok=True)
    except FileExistsError:
        # Left by a killed process that had this one's id: no running process writes it.
        os.unlink(tmp)
    return os.open(tmp, flags, 0o666)


def _parse(source: str, path: str, rewrite: bool) -> tuple[Any, dict[str, list[int]], bool]:
    """The tree and the bare-assert lines, and whether the asserts were rewritten as asked (a
    tree whose rewrite fell back must not outlive this run)."""
    # Loaded here: a run whose modules all come from the cache never parses.
    ast = load("ast")

    # Without an assert there is nothing to rewrite, and the plain parse is cheaper.
    if rewrite and "assert" in source:
        try:
            import quorvel._quorvel as _quorvel

            tree, bare = _quorvel.rewrite_asserts(source, path)
            # Interned, as the function names of the compiled code are: the cache file then
            # stores each name once (see ``_write_cache``).
            return tree, {sys.intern(str(k)): [int(n) for n in v] for k, v in dict(bare).items()}, True
        except (NotImplementedError, ImportError, AttributeError):
            # Without the core's rewriter plain asserts still fail, just without operands.
            tree = ast.parse(source, filename=path)
            return tree, bare_assert_lines(tree), False
    tree = ast.parse(source, filename=path)
    return tree, bare_assert_lines(tree) if rewrite else {}, True


def bare_assert_lines(tree: ast.Module) -> dict[str, list[int]]:
    """Lines of the asserts without a message, keyed by their outermost function's name."""
    nodes = load("ast")

    found: dict[str, list[int]] = {}

    def visit(node: ast.AST, outer: str | None) -> None:
        for child in nodes.iter_child_nodes(node):
            if isinstance(child, (nodes.FunctionDef, nodes.AsyncFunctionDef)):
                visit(child, outer or child.name)
            elif isinstance(child, nodes.Assert):
                if child.msg is None and outer is not None:
                    found.setdefault(outer, []).append(child.lineno)
            elif isinstance(child, nodes.stmt):
                visit(child, outer)

    visit(tree, None)
    return {k: sorted(v) for k, v in found.items()}


def def_lines(tree: Any) -> dict[str, int]:
    """``def`` line of each top-level function and of each method of a top-level class
    (as ``Class::method``)."""
    ast = load("ast")

    lines: dict[str, int] = {}
    for node in getattr(tree, "body", ()):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            lines[node.name] = node.lineno
        elif isinstance(node, ast.ClassDef):
            for sub in node.body:
                if isinstance(sub, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    lines[f"{node.name}::{sub.name}"] = sub.lineno
    return lines
