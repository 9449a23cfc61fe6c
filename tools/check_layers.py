#!/usr/bin/env python3
"""Keeps the include direction between the folders of src/, and the map of them true.

docs/dev/architecture.md lists every folder of src/ (subfolders included) once, between the
layers markers, with its layer, subsystem and what it holds; this script reads the table from
there, so the page and the check cannot drift apart. It fails when a folder of src/ is missing
from the table or listed twice, when a listed folder does not exist, when a row lacks its
subsystem or its description, or when a subfolder's layer is not its top folder's.

Every `#include "x/..."` in a file of top folder y is an edge y -> x. The check fails when an
edge points to a higher layer than the one it starts from, or when the edges form a cycle (two
folders of one layer may include each other's headers only one way).

The page's table of where each feature lives (between the features markers) names files: every
path in it must exist, a C++ one under src/, a Python one (starting with quorvel/) under python/.

It also keeps the Python C API and pybind11 inside the folders that call Python: a file outside
them may not include `<pybind11/...>` or `<Python.h>`, nor a header that includes one of them,
directly or through other headers of src/ (bridge/py.h does; bridge/py_object.h is the
pybind11-free face of the bridge for everyone else).

The seam to Python has one source: src/bridge/python_names.h names every module of the Python
half the core reaches and every name it reaches in one, a namespace per module. The page's seam
table (between the seam markers) must list the same modules with the same names, the file each
lives in and the files of src/ that use its constants; every name must be defined in that file
(at module level, or on the class for a group with a kClass) and used in src/, and no
file of src/ but the header may write a module of the Python half out as a string, nor reach a
name of a module the core imports, or of the session, by a string (`.attr("end_task")`).

The page's glossary (between the glossary markers) names code in backticks: a path ending in .cpp,
.h or .py must be a file of src/ or python/, a flag (`--fork N`) must be written in one of their
files, and a name (`Pipeline`) must be a word of one of them. A qualified name
(`PhaseResult::stopped`, `_spare.fork()`, `qor.mark.timeout`) must be there whole: written so in
a file, or found part by part, each part a member of the one before it (of a C++ class, struct,
enum or namespace: a word inside its braces; of a Python module or class: a name it binds, `self.x`
included); once a part is a value rather than such a scope, the parts after it need only be words
of the scope that holds it. `qor` stands for the package `quorvel`, as tests import it. So a name
the glossary gives cannot come back under an old name unnoticed. Other backticked text is prose.

The page's table of the modules of quorvel._bridge by role (between the pymodules markers) names
each module there (`name.py`, in backticks) once: it fails when a module is missing, listed
twice, or not a file of python/quorvel/_bridge/.

Usage: tools/check_layers.py [--root DIR]   exit status 0 when all holds, 1 otherwise.
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from collections import defaultdict
from pathlib import Path

BEGIN = "<!-- layers:begin -->"
END = "<!-- layers:end -->"
FEATURES_BEGIN = "<!-- features:begin -->"
FEATURES_END = "<!-- features:end -->"
GLOSSARY_BEGIN = "<!-- glossary:begin -->"
GLOSSARY_END = "<!-- glossary:end -->"
# In the glossary: a code name, `a`, `a::b`, `a.b` or `a()`; a flag, `--name` or `-x`.
CODE_NAME = re.compile(r"[A-Za-z_]\w*(?:(?:::|\.)[A-Za-z_]\w*)*(?:\(\))?")
FLAG = re.compile(r"--?[A-Za-z][\w-]*")
MODULES_BEGIN = "<!-- pymodules:begin -->"
MODULES_END = "<!-- pymodules:end -->"
BRIDGE = Path("python") / "quorvel" / "_bridge"
MODULE_FILE = re.compile(r"`(\w+\.py)`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
# A path in the feature table: a file of src/ or python/, in backticks.
FEATURE_PATH = re.compile(r"`([A-Za-z_][\w/]*/[\w.]+\.(?:cpp|h|py))`")
# The folders of src/ that call into Python, and the includes that bring the interpreter's API.
PYTHON_FOLDERS = {"bridge", "lib"}
PYTHON_API = re.compile(r'^\s*#\s*include\s+<(pybind11/[^>]+|Python\.h)>')
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SEAM_BEGIN = "<!-- seam:begin -->"
SEAM_END = "<!-- seam:end -->"
SEAM_HEADER = Path("bridge") / "python_names.h"
# In the seam header: a group's namespace, and its constants.
SEAM_GROUP = re.compile(r"^namespace (\w+) \{")
SEAM_CONSTANT = re.compile(r'^inline constexpr const char\* (k\w+) = "([^"]+)";(?:\s*//\s*(\S+))?')
# A module of the Python half written out as a string in a file of src/.
PYTHON_MODULE_TEXT = re.compile(r'"quorvel\.[\w.]*"')
# A name read, set or called on a Python object by a string: `.attr("x")`, `interned_name("x")`,
# `PyObject_GetAttrString(o, "x")`, `capi::get_attr(o, "x")`, `call_method(o, "x", ...)`.
ATTRIBUTE_TEXT = re.compile(r'(?:\.attr|interned_name|GetAttrString|SetAttrString|get_attr|call_method|hasattr)'
                            r'\((?:[^,()"]+,\s*)?"(\w+)"')


def between(doc: Path, text: str, begin: str, end: str) -> str:
    if begin not in text or end not in text:
        raise SystemExit(f"{doc}: the markers {begin} and {end} are missing")
    return text.split(begin, 1)[1].split(end, 1)[0]


def read_layers(doc: Path) -> tuple[dict[str, int], list[str]]:
    """Folder (as "a" or "a/b") -> layer number, from the rows `| n | `folder` | subsystem | holds |`,
    and the problems of the rows themselves."""
    table = between(doc, doc.read_text(encoding="utf-8"), BEGIN, END)
    layers: dict[str, int] = {}
    problems: list[str] = []
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not cells[0].isdigit():
            continue
        folder = re.fullmatch(r"`([a-z0-9_]+(?:/[a-z0-9_]+)*)`", cells[1]) if len(cells) > 1 else None
        if len(cells) != 4 or not folder:
            problems.append(f"layer table: the row `{line.strip()}` is not "
                            "| layer | `folder` | subsystem | what it holds |")
            continue
        name = folder.group(1)
        if name in layers:
            problems.append(f"layer table: {name} is listed twice")
        if not cells[2] or not cells[3]:
            problems.append(f"layer table: {name} lacks its subsystem or what it holds")
        layers[name] = int(cells[0])
    if not layers:
        raise SystemExit(f"{doc}: the layer table has no rows")
    return layers, problems


def read_feature_paths(doc: Path) -> list[str]:
    return FEATURE_PATH.findall(between(doc, doc.read_text(encoding="utf-8"), FEATURES_BEGIN, FEATURES_END))


def module_table_problems(root: Path, doc: Path) -> list[str]:
    """Every module of quorvel._bridge in the page's table of them by role, once."""
    listed = MODULE_FILE.findall(between(doc, doc.read_text(encoding="utf-8"), MODULES_BEGIN, MODULES_END))
    present = {p.name for p in (root / BRIDGE).glob("*.py") if p.name != "__init__.py"}
    problems = [f"module table: {n} is listed twice" for n in sorted({n for n in listed if listed.count(n) > 1})]
    problems += [f"{BRIDGE.as_posix()}/{n}: not in the module table of docs/dev/architecture.md"
                 for n in sorted(present - set(listed))]
    problems += [f"module table: {n} is not a module of {BRIDGE.as_posix()}/" for n in sorted(set(listed) - present)]
    return problems


# A C++ scope that opens braces: `struct Name ... {`, `class Name final : Base {`,
# `enum class Name : int {`, `namespace a::b {`.
CPP_SCOPE = re.compile(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?|namespace)\s+(?:\[\[[^\]]*\]\]\s*)?"
                       r"([A-Za-z_][\w:]*)[^;{}()]*\{")
# Comments, and string and character literals, whose braces and words are not code.
CPP_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
# What tests write for the package.
PACKAGE_ALIASES = {"qor": "quorvel"}


class Scopes:
    """The scopes of the code by name, each with its members and the words of its text."""

    def __init__(self) -> None:
        self.members: dict[str, set[str]] = defaultdict(set)
        self.words: dict[str, set[str]] = defaultdict(set)

    def add(self, name: str, members: set[str], words: set[str]) -> None:
        self.members[name] |= members
        self.words[name] |= words

    def add_cpp(self, text: str) -> None:
        code = CPP_NOISE.sub(lambda m: " " * len(m.group(0)), text)
        for m in CPP_SCOPE.finditer(code):
            depth, end = 0, len(code)
            for i in range(m.end() - 1, len(code)):
                if code[i] == "{":
                    depth += 1
                elif code[i] == "}":
                    depth -= 1
                    if depth == 0:
                        end = i
                        break
            words = set(re.findall(r"[A-Za-z_]\w*", code[m.end():end]))
            for part in m.group(1).split("::"):
                self.add(part, words, words)

    def add_python(self, path: Path, text: str) -> None:
        try:
            tree = ast.parse(text)
        except SyntaxError:
            return
        words = set(re.findall(r"[A-Za-z_]\w*", text))
        module = path.parent.name if path.name == "__init__.py" else path.stem
        members = _bound(tree.body)
        if path.name == "__init__.py":
            # A package's modules and subpackages are its members too.
            members |= {p.stem for p in path.parent.glob("*.py")}
            members |= {p.name for p in path.parent.iterdir() if p.is_dir()}
        self.add(module, members, words)
        for node in ast.walk(tree):
            if isinstance(node, ast.ClassDef):
                bound = _bound(node.body)
                for inner in ast.walk(node):
                    if (isinstance(inner, ast.Attribute) and isinstance(inner.ctx, ast.Store)
                            and isinstance(inner.value, ast.Name) and inner.value.id in ("self", "cls")):
                        bound.add(inner.attr)
                self.add(node.name, bound, set(re.findall(r"[A-Za-z_]\w*", ast.get_source_segment(text, node) or "")))

    def resolves(self, parts: list[str]) -> bool:
        """Whether the qualified name is there part by part."""
        scope = PACKAGE_ALIASES.get(parts[0], parts[0])
        if scope not in self.members:
            return False
        for i, part in enumerate(parts[1:], 1):
            if part not in self.members[scope]:
                return False
            if part not in self.members:
                # A value, not a scope: what is reached through it is a word of the same scope.
                return all(rest in self.words[scope] for rest in parts[i + 1:])
            scope = part
        return True


def _bound(body: list[ast.stmt]) -> set[str]:
    """The names that a module's or class's own statements bind."""
    names: set[str] = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for target in targets:
                names.update(n.id for n in ast.walk(target) if isinstance(n, ast.Name))
        elif isinstance(node, (ast.If, ast.Try)):
            names |= _bound(node.body) | _bound(getattr(node, "orelse", []))
            for handler in getattr(node, "handlers", []):
                names |= _bound(handler.body)
    return names


def glossary_problems(root: Path, doc: Path) -> list[str]:
    """Every file, flag and name the glossary gives in backticks is in src/ or python/."""
    table = between(doc, doc.read_text(encoding="utf-8"), GLOSSARY_BEGIN, GLOSSARY_END)
    words: set[str] = set()
    flags: set[str] = set()
    texts: list[str] = []
    scopes = Scopes()
    for base in (root / "src", root / "python"):
        for path in base.rglob("*"):
            if path.suffix in SOURCE_SUFFIXES | {".py"} and path.is_file():
                text = path.read_text(encoding="utf-8", errors="replace")
                texts.append(text)
                words.update(re.findall(r"[A-Za-z_]\w*", text))
                flags.update(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", text))
                if path.suffix == ".py":
                    scopes.add_python(path, text)
                else:
                    scopes.add_cpp(text)
    problems = []
    for token in dict.fromkeys(re.findall(r"`([^`]+)`", table)):
        if token.endswith((".cpp", ".h", ".py")) and "/" in token:
            base = root / "python" if token.startswith("quorvel/") else root / "src"
            if not (base / token).is_file():
                problems.append(f"glossary: {token} is not a file of {base.name}/")
        elif flag := FLAG.match(token):
            if flag.group(0) not in flags:
                problems.append(f"glossary: the flag {flag.group(0)} is in no file of src/ or python/")
        elif CODE_NAME.fullmatch(token):
            name = token.removesuffix("()")
            parts = re.split(r"::|\.", name)
            if len(parts) == 1:
                found = name in words
            else:
                written = re.compile(r"(?<![\w.:])" + re.escape(name) + r"(?![\w])")
                found = any(written.search(text) for text in texts) or scopes.resolves(parts)
            if not found:
                problems.append(f"glossary: {token} names nothing in src/ or python/")
    return problems


def source_folders(src: Path) -> set[str]:
    """Every folder below src/, as "a" or "a/b"."""
    return {p.relative_to(src).as_posix() for p in src.rglob("*")
            if p.is_dir() and not any(part.startswith((".", "__")) for part in p.relative_to(src).parts)}


def read_edges(src: Path) -> dict[str, dict[str, list[str]]]:
    """Folder -> included folder -> the include lines, as "file:line"."""
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    edges: dict[str, dict[str, list[str]]] = defaultdict(lambda: defaultdict(list))
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        here = path.relative_to(src).parts[0]
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) in folders and m.group(1) != here:
                edges[here][m.group(1)].append(f"{path.relative_to(src.parent)}:{number}")
    return edges


def cycles(nodes: set[str], edges: dict[str, dict[str, list[str]]]) -> list[list[str]]:
    """The strongly connected components with more than one folder (Tarjan, iterative)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []
    counter = 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, {}))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def python_api_leaks(src: Path) -> list[str]:
    """Files outside PYTHON_FOLDERS that include the Python API, directly or through headers."""
    direct: dict[Path, str] = {}  # file -> what it includes of the API
    quoted: dict[Path, list[tuple[int, Path]]] = {}
    files = [p for p in sorted(src.rglob("*")) if p.suffix in SOURCE_SUFFIXES and p.is_file()]
    for path in files:
        includes = []
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            if m := PYTHON_API.match(line):
                direct.setdefault(path, f"<{m.group(1)}>")
            elif m := QUOTED.match(line):
                target = src / m.group(1)
                if target.is_file():
                    includes.append((number, target))
        quoted[path] = includes

    reaches: dict[Path, str | None] = {}

    def reached(path: Path, seen: frozenset[Path]) -> str | None:
        """How `path` reaches the API: "<pybind11/...>" or "a/b.h -> <...>"; None when it does not."""
        if path in reaches:
            return reaches[path]
        found = direct.get(path)
        if found is None:
            for _, target in quoted.get(path, []):
                if target in seen:
                    continue
                via = reached(target, seen | {target})
                if via is not None:
                    found = f"{target.relative_to(src)} -> {via}"
                    break
        reaches[path] = found
        return found

    problems = []
    for path in files:
        if path.relative_to(src).parts[0] in PYTHON_FOLDERS:
            continue
        if path in direct:
            problems.append(f"{path.relative_to(src.parent)}: includes {direct[path]}; only "
                            f"{', '.join(sorted(f'src/{f}' for f in PYTHON_FOLDERS))} call Python")
            continue
        for number, target in quoted[path]:
            via = reached(target, frozenset({path, target}))
            if via is not None:
                problems.append(f"{path.relative_to(src.parent)}:{number}: includes {target.relative_to(src)}, "
                                f"which brings the Python API ({via}); only "
                                f"{', '.join(sorted(f'src/{f}' for f in PYTHON_FOLDERS))} call Python")
                break
    return problems


class SeamGroup:
    """One namespace of the seam header: the module (or class) it names, with its file and names."""

    def __init__(self, namespace: str) -> None:
        self.namespace = namespace
        self.target = ""  # "quorvel.x.y" for a module, "quorvel.x.y.Class" for a class
        self.is_class = False
        self.file = ""  # as commented beside kModule or kClass, relative to python/
        self.names: dict[str, str] = {}  # constant -> the name it holds


def read_seam_header(header: Path) -> tuple[list[SeamGroup], list[str]]:
    groups: list[SeamGroup] = []
    problems: list[str] = []
    where = f"src/{SEAM_HEADER.as_posix()}"
    group: SeamGroup | None = None
    for number, line in enumerate(header.read_text(encoding="utf-8").splitlines(), 1):
        if (m := SEAM_GROUP.match(line)) and not line.startswith("namespace quorvel"):
            group = SeamGroup(m.group(1))
            groups.append(group)
        elif line.startswith("}  // namespace"):
            group = None
        elif m := SEAM_CONSTANT.match(line):
            constant, value, file = m.groups()
            if group is None:
                problems.append(f"{where}:{number}: {constant} is outside a module's namespace")
            elif constant in ("kModule", "kClass"):
                group.target, group.is_class, group.file = value, constant == "kClass", file or ""
                if not file:
                    problems.append(f"{where}:{number}: {group.namespace}::{constant} lacks the comment "
                                    "naming its Python file")
            else:
                group.names[constant] = value
        elif "constexpr" in line:
            problems.append(f"{where}:{number}: not `inline constexpr const char* kName = \"...\";`")
    for g in groups:
        if not g.target:
            problems.append(f"{where}: namespace {g.namespace} names no kModule or kClass")
    return groups, problems


def seam_file_of(target: str, is_class: bool, python: Path) -> str | None:
    """The file, relative to python/, that defines the module (or the class's module)."""
    module = target.rsplit(".", 1)[0] if is_class else target
    base = module.replace(".", "/")
    for candidate in (f"{base}.py", f"{base}/__init__.py"):
        if (python / candidate).is_file():
            return candidate
    return None


def defined_names(tree: ast.Module, class_name: str | None) -> set[str] | None:
    """Names bound at module level, or on a class (its body and `self.x = ...` in its methods);
    None when the class is missing."""
    def bound(body: list[ast.stmt]) -> set[str]:
        out: set[str] = set()
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                out.add(node.name)
            elif isinstance(node, ast.Assign):
                out.update(t.id for t in node.targets if isinstance(t, ast.Name))
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                out.add(node.target.id)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                out.update((a.asname or a.name).split(".")[0] for a in node.names)
        return out

    if class_name is None:
        return bound(tree.body)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == class_name:
            names = bound(node.body)
            for inner in ast.walk(node):
                targets = inner.targets if isinstance(inner, ast.Assign) else \
                    [inner.target] if isinstance(inner, ast.AnnAssign) else []
                names.update(t.attr for t in targets if isinstance(t, ast.Attribute)
                             and isinstance(t.value, ast.Name) and t.value.id == "self")
            return names
    return None


def read_seam_table(doc: Path) -> tuple[dict[str, tuple[set[str], str, set[str]]], list[str]]:
    """Module (or class) -> (its names, its file, the files that call it), from the rows
    `| `module` | `name`, ... | `file` | `caller`, ... |`."""
    table = between(doc, doc.read_text(encoding="utf-8"), SEAM_BEGIN, SEAM_END)
    rows: dict[str, tuple[set[str], str, set[str]]] = {}
    problems: list[str] = []
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not cells[0].startswith("`"):
            continue
        ticked = [re.findall(r"`([^`]+)`", c) for c in cells]
        if len(cells) != 4 or len(ticked[0]) != 1 or len(ticked[2]) != 1:
            problems.append(f"seam table: the row `{line.strip()}` is not "
                            "| `module` | `name`, ... | `file` | `caller`, ... |")
            continue
        if ticked[0][0] in rows:
            problems.append(f"seam table: {ticked[0][0]} is listed twice")
        rows[ticked[0][0]] = (set(ticked[1]), ticked[2][0], set(ticked[3]))
    return rows, problems


def seam_problems(root: Path) -> list[str]:
    src, python = root / "src", root / "python"
    header = src / SEAM_HEADER
    if not header.is_file():
        return [f"src/{SEAM_HEADER.as_posix()}: missing (the seam to Python is named there)"]
    groups, problems = read_seam_header(header)
    rows, row_problems = read_seam_table(root / "docs" / "dev" / "architecture.md")
    problems += row_problems

    # Who uses each constant: `<namespace>::<constant>`, whatever the namespace is reached through.
    callers: dict[str, set[str]] = {g.namespace: set() for g in groups}
    used: set[tuple[str, str]] = set()
    attribute_texts: list[tuple[str, str]] = []  # ("file:line", name)
    usage = re.compile(r"\b(" + "|".join(re.escape(g.namespace) for g in groups) + r")::(k\w+)\b") \
        if groups else None
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file() or path == header:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        relative = path.relative_to(src).as_posix()
        for number, line in enumerate(text.splitlines(), 1):
            code = line.split("//", 1)[0]
            if PYTHON_MODULE_TEXT.search(code):
                problems.append(f"src/{relative}:{number}: a Python module written out; name it in "
                                f"src/{SEAM_HEADER.as_posix()}")
            attribute_texts += [(f"src/{relative}:{number}", name) for name in ATTRIBUTE_TEXT.findall(code)]
        if usage:
            for namespace, constant in usage.findall(text):
                callers[namespace].add(relative)
                used.add((namespace, constant))

    parsed: dict[str, ast.Module] = {}
    reached: dict[str, str] = {}  # a name of a module the core imports, or of the session -> where
    for g in groups:
        label = f"src/{SEAM_HEADER.as_posix()}: {g.namespace}"
        file = seam_file_of(g.target, g.is_class, python)
        if file is None:
            problems.append(f"{label}: {g.target} is not a module of python/")
            continue
        if g.file != file:
            problems.append(f"{label}: {g.target} lives in {file}, not {g.file}")
        if file not in parsed:
            parsed[file] = ast.parse((python / file).read_text(encoding="utf-8"), file)
        defined = defined_names(parsed[file], g.target.rsplit(".", 1)[1] if g.is_class else None)
        if defined is None:
            problems.append(f"{label}: {file} has no class {g.target.rsplit('.', 1)[1]}")
            defined = set()
        for constant, name in g.names.items():
            if name not in defined:
                problems.append(f"{label}::{constant}: {file} defines no {name}")
        if g.is_class or (g.namespace, "kModule") in used:
            reached.update((name, g.target) for name in defined if not name.startswith("__"))
        # kModule or kClass may only anchor its group (the assertion names are put into test
        # modules by the loader, never imported by the core), but each name must have a user.
        for constant in g.names:
            if (g.namespace, constant) not in used:
                problems.append(f"{label}::{constant}: no file of src/ uses it")
        if not callers[g.namespace]:
            problems.append(f"{label}: no file of src/ uses it")
        row = rows.pop(g.target, None)
        if row is None:
            problems.append(f"seam table: {g.target} is missing (it is in src/{SEAM_HEADER.as_posix()})")
            continue
        names, doc_file, doc_callers = row
        if names != set(g.names.values()):
            problems.append(f"seam table: {g.target} lists {', '.join(sorted(names)) or 'no name'}; the header "
                            f"names {', '.join(sorted(g.names.values())) or 'none'}")
        if doc_file != g.file:
            problems.append(f"seam table: {g.target} lives in {g.file}, not {doc_file}")
        if doc_callers != callers[g.namespace]:
            problems.append(f"seam table: {g.target} is called from {', '.join(sorted(callers[g.namespace]))}, "
                            f"not {', '.join(sorted(doc_callers))}")
    problems += [f"seam table: {target} is not in src/{SEAM_HEADER.as_posix()}" for target in sorted(rows)]
    # A name of a module the core imports, or of the session, reached by a string of its own.
    problems += [f"{where}: reaches {name} of {reached[name]} by a string; name it in "
                 f"src/{SEAM_HEADER.as_posix()}" for where, name in attribute_texts if name in reached]
    return problems


def check(root: Path) -> list[str]:
    src = root / "src"
    doc = root / "docs" / "dev" / "architecture.md"
    listed, problems = read_layers(doc)
    edges = read_edges(src)
    tree = source_folders(src)
    problems += [f"src/{f}: not in the layer table of docs/dev/architecture.md" for f in sorted(tree - listed.keys())]
    problems += [f"layer table: {f} is not a folder of src/" for f in sorted(listed.keys() - tree)]
    for f in sorted(listed):
        top = f.split("/", 1)[0]
        if "/" in f and top in listed and listed[f] != listed[top]:
            problems.append(f"layer table: {f} is in layer {listed[f]}, its top folder {top} in layer {listed[top]}")
    layers = {f: n for f, n in listed.items() if "/" not in f}
    folders = {f for f in tree if "/" not in f}
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a in layers and b in layers and layers[b] > layers[a]:
                for where in edges[a][b]:
                    problems.append(f"{where}: {a} (layer {layers[a]}) includes {b} (layer {layers[b]}), "
                                    "a higher layer")
    for component in cycles(folders, edges):
        inside = set(component)
        lines = [f"  {a} -> {b}: {edges[a][b][0]}" for a in component for b in sorted(edges[a]) if b in inside]
        problems.append("include cycle between " + ", ".join(component) + ":\n" + "\n".join(lines))
    for path in read_feature_paths(doc):
        base = root / "python" if path.startswith("quorvel/") else src
        if not (base / path).is_file():
            problems.append(f"feature table: {path} is not a file of {base.name}/")
    problems += module_table_problems(root, doc)
    problems += glossary_problems(root, doc)
    problems += python_api_leaks(src)
    problems += seam_problems(root)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s); the folders are mapped in docs/dev/architecture.md",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
