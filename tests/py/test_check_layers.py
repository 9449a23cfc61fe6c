"""tools/check_layers.py against a small tree: it passes the tree its page describes and names
each way the tree and the page can part."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"

LAYERS = """\
| layer | folder | subsystem | what it holds |
|---|---|---|---|
| 1 | `b` | 2 top | the top |
| 1 | `bridge` | 2 top | the seam to Python |
| 0 | `a` | 1 base | the base |
| 0 | `a/sub` | 1 base | a part of the base |
"""
FEATURES = """\
| feature | core | Python half |
|---|---|---|
| one | `b/b.cpp` | `quorvel/m.py` |
"""
MODULES = """\
| role | modules | what they do |
|---|---|---|
| workers | `worker.py`, `_wire.py` | the worker and its lines |
"""

SEAM = """\
| module | attribute(s) | Python file | called from |
|---|---|---|---|
| `quorvel.m` | `run` | `quorvel/m.py` | `b/b.cpp` |
| `quorvel.m.Session` | `registry`, `end` | `quorvel/m.py` | `b/b.cpp` |
"""
NAMES = """\
#pragma once
namespace quorvel::bridge::python_names {

namespace m {
inline constexpr const char* kModule = "quorvel.m";  // quorvel/m.py
inline constexpr const char* kRun = "run";
}  // namespace m

namespace session {
inline constexpr const char* kClass = "quorvel.m.Session";  // quorvel/m.py
inline constexpr const char* kRegistry = "registry";
inline constexpr const char* kEnd = "end";
}  // namespace session

}  // namespace quorvel::bridge::python_names
"""
CALLER = """\
#include "a/sub/x.h"
void f() { call(names::m::kModule, names::m::kRun, names::session::kRegistry, names::session::kEnd); }
"""
PYTHON = """\
def run():
    # Started with --flag N.
    pass


class Session:
    def __init__(self):
        self.registry = {}

    def end(self):
        pass
"""
GLOSSARY = """\
| term | what it means | in the code |
|---|---|---|
| session | the fixture session | `Session`, `m.run()`, `names::m::kRun`, `b/b.cpp`, `quorvel/m.py`, `--flag N`, `a b` |
| limit | the limit's record | `Limits::timeout_secs`, `Session.registry`, `Session.end()` |
"""
# A record of the C++ side, named in the glossary by its member.
A_H = """\
#pragma once
struct Limits {
  long timeout_secs;  // once called timeout
};
"""


# The texts of the tree that a case may change, by make_tree's keyword.
TEXTS = {"layers": LAYERS, "features": FEATURES, "seam": SEAM, "modules": MODULES, "glossary": GLOSSARY,
         "caller": CALLER, "names": NAMES, "python": PYTHON}


def make_tree(root: Path, layers: str = LAYERS, features: str = FEATURES, seam: str = SEAM,
              modules: str = MODULES, glossary: str = GLOSSARY, **texts: str) -> None:
    """The small tree; `texts` replaces a file's text, by the file's attribute name below."""
    files = {
        "src/a/a.h": A_H,
        "src/a/sub/x.h": '#pragma once\n#include "a/a.h"\n',
        "src/b/b.cpp": texts.get("caller", CALLER),
        "src/bridge/python_names.h": texts.get("names", NAMES),
        "python/quorvel/m.py": texts.get("python", PYTHON),
        "python/quorvel/_bridge/__init__.py": "",
        "python/quorvel/_bridge/worker.py": "",
        "python/quorvel/_bridge/_wire.py": "",
        "docs/dev/architecture.md": f"# Map\n\n<!-- layers:begin -->\n{layers}<!-- layers:end -->\n\n"
                                    f"<!-- features:begin -->\n{features}<!-- features:end -->\n\n"
                                    f"<!-- seam:begin -->\n{seam}<!-- seam:end -->\n\n"
                                    f"<!-- pymodules:begin -->\n{modules}<!-- pymodules:end -->\n\n"
                                    f"<!-- glossary:begin -->\n{glossary}<!-- glossary:end -->\n",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def replaced(part: str, old: str, new: str):
    """A change of the tree: `old` replaced by `new` in one of its texts (a `make_tree` keyword)."""
    return lambda root: make_tree(root, **{part: TEXTS[part].replace(old, new)})


def appended(part: str, text: str):
    """A change of the tree: `text` added at the end of one of its texts."""
    return lambda root: make_tree(root, **{part: TEXTS[part] + text})


def check(root: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(TOOL), "--root", str(root)], capture_output=True, text=True)


def test_a_tree_as_its_page_describes_it_passes(tmp_path: Path) -> None:
    make_tree(tmp_path)
    result = check(tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize(("change", "expected"), [
    (lambda r: (r / "src/c").mkdir(), "src/c: not in the layer table"),
    (lambda r: (r / "src/a/sub/deeper").mkdir(), "src/a/sub/deeper: not in the layer table"),
    (appended("layers", "| 0 | `gone` | 1 base | nothing |\n"), "gone is not a folder of src/"),
    (appended("layers", "| 0 | `a` | 1 base | again |\n"), "a is listed twice"),
    (replaced("layers", "| 0 | `a/sub`", "| 1 | `a/sub`"), "a/sub is in layer 1, its top folder a in layer 0"),
    (replaced("layers", "| 1 base | a part of the base", "| | a part of the base"),
     "a/sub lacks its subsystem or what it holds"),
    (replaced("layers", "| 0 | `a/sub` | 1 base |", "| 0 | `a/sub` |"),
     "is not | layer | `folder` | subsystem | what it holds |"),
    (lambda r: (r / "src/a/a.h").write_text('#include "b/b.h"\n'), "a (layer 0) includes b (layer 1), a higher layer"),
    (lambda r: make_tree(r, LAYERS.replace("| 1 | `b`", "| 0 | `b`")) or (r / "src/a/a.h").write_text(
        '#include "b/b.h"\n'), "include cycle between a, b"),
    (replaced("features", "b/b.cpp", "b/gone.cpp"), "b/gone.cpp is not a file of src/"),
    (replaced("features", "quorvel/m.py", "quorvel/gone.py"), "quorvel/gone.py is not a file of python/"),
    # The modules of quorvel._bridge by role: each listed once, each there.
    (lambda r: (r / "python/quorvel/_bridge/_new.py").write_text(""),
     "python/quorvel/_bridge/_new.py: not in the module table"),
    (replaced("modules", "`_wire.py`", "`_wire.py`, `worker.py`"), "module table: worker.py is listed twice"),
    (replaced("modules", "`_wire.py`", "`_wire.py`, `_gone.py`"),
     "module table: _gone.py is not a module of python/quorvel/_bridge/"),
    # The seam to Python: the header, the page's table, the callers and the Python file agree.
    (replaced("python", "def run", "def walk"), "m::kRun: quorvel/m.py defines no run"),
    (replaced("python", "self.registry = {}", "pass"), "session::kRegistry: quorvel/m.py defines no registry"),
    (replaced("python", "class Session", "class Other"), "quorvel/m.py has no class Session"),
    (replaced("names", '"quorvel.m"', '"quorvel.gone"'), "quorvel.gone is not a module of python/"),
    (replaced("names", "quorvel.m\";  // quorvel/m.py", "quorvel.m\";  // quorvel/n.py"),
     "quorvel.m lives in quorvel/m.py, not quorvel/n.py"),
    (replaced("names", 'kModule = "quorvel.m";  // quorvel/m.py', 'kModule = "quorvel.m";'),
     "m::kModule lacks the comment naming its Python file"),
    (replaced("caller", "names::m::kRun, ", ""), "m::kRun: no file of src/ uses it"),
    (appended("caller", 'const char* worker = "quorvel.m";\n'), "src/b/b.cpp:3: a Python module written out"),
    (appended("caller", 'void g() { session.attr("end")(); }\n'),
     "src/b/b.cpp:3: reaches end of quorvel.m.Session by a string"),
    (appended("caller", 'auto f = capi::get_attr(module, "run");\n'),
     "src/b/b.cpp:3: reaches run of quorvel.m by a string"),
    (replaced("seam", "`run`", "`run`, `stop`"), "seam table: quorvel.m lists run, stop; the header names run"),
    (replaced("seam", "`b/b.cpp` |\n| `quorvel.m.S", "`a/a.h` |\n| `quorvel.m.S"),
     "seam table: quorvel.m is called from b/b.cpp, not a/a.h"),
    (replaced("seam", "| `quorvel.m` | `run` | `quorvel/m.py` | `b/b.cpp` |\n", ""),
     "seam table: quorvel.m is missing"),
    (appended("seam", "| `quorvel.extra` | `x` | `quorvel/m.py` | `b/b.cpp` |\n"),
     "seam table: quorvel.extra is not in src/bridge/python_names.h"),
    # The glossary: its files, flags and code names are in the tree.
    (replaced("glossary", "`Session`", "`Sessions`"), "glossary: Sessions names nothing in src/ or python/"),
    (replaced("glossary", "`m.run()`", "`m.walk()`"), "glossary: m.walk() names nothing in src/ or python/"),
    (replaced("glossary", "`b/b.cpp`", "`b/gone.cpp`"), "glossary: b/gone.cpp is not a file of src/"),
    (replaced("glossary", "`quorvel/m.py`", "`quorvel/gone.py`"), "glossary: quorvel/gone.py is not a file of python/"),
    (replaced("glossary", "`--flag N`", "`--other N`"), "glossary: the flag --other is in no file of src/ or python/"),
    # A qualified name is checked whole: its last part being a word somewhere is not enough.
    (replaced("glossary", "`m.run()`", "`Session.run()`"), "glossary: Session.run() names nothing in src/ or python/"),
    (lambda r: (r / "src/a/a.h").write_text(A_H.replace("long timeout_secs;", "long timeout;")
                                            + "long timeout_secs;\n"),
     "glossary: Limits::timeout_secs names nothing in src/ or python/"),
])
def test_each_way_the_tree_and_the_page_part_fails_with_its_reason(tmp_path: Path, change, expected: str) -> None:
    make_tree(tmp_path)
    change(tmp_path)
    result = check(tmp_path)
    assert result.returncode == 1
    assert expected in result.stderr


def test_the_repository_keeps_its_map_and_the_python_api_in_bridge_and_lib() -> None:
    result = check(TOOL.parents[1])
    assert (result.returncode, result.stderr) == (0, "")


PYTHON_LAYERS = """\
| layer | folder | subsystem | what it holds |
|---|---|---|---|
| 14 | `lib` | 3 entry | entry points |
| 13 | `inspect` | 7 inspector | the inspector |
| 11 | `assert_rewriter` | 4 analysis | assert rewriting |
| 6 | `bridge` | 5 bridge | calls into Python |
| 3 | `types` | 1 records | shared records |
"""


def test_the_python_api_is_refused_outside_bridge_and_lib_however_it_is_reached(tmp_path: Path) -> None:
    files = {
        "bridge/py.h": "#pragma once\n#include <pybind11/pybind11.h>\n",
        "bridge/py_object.h": "#pragma once\n#include <string>\n",
        "bridge/session.h": '#pragma once\n#include "bridge/py_object.h"\n#include "bridge/py.h"\n',
        "bridge/session.cpp": '#include "bridge/session.h"\n#include <Python.h>\n',
        "lib/module.cpp": '#include <Python.h>\n#include "bridge/py.h"\n',
        # Through two headers: one of this folder, then one of the bridge.
        "assert_rewriter/hook.h": '#pragma once\n#include "types/record.h"\n#include "assert_rewriter/inner.h"\n',
        "assert_rewriter/inner.h": '#pragma once\n#include "bridge/session.h"\n',
        "inspect/load.cpp": "#include <vector>\n#include <pybind11/stl.h>\n",
        "inspect/fine.cpp": '#include "bridge/py_object.h"\n#include "types/record.h"\n',
        "types/record.h": "#pragma once\n",
        "bridge/python_names.h": "#pragma once\n",
    }
    for name, text in files.items():
        (tmp_path / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / name).write_text(text)
    (tmp_path / "docs" / "dev").mkdir(parents=True)
    (tmp_path / "docs" / "dev" / "architecture.md").write_text(
        f"<!-- layers:begin -->\n{PYTHON_LAYERS}<!-- layers:end -->\n\n"
        "<!-- features:begin -->\n<!-- features:end -->\n<!-- seam:begin -->\n<!-- seam:end -->\n"
        "<!-- pymodules:begin -->\n<!-- pymodules:end -->\n<!-- glossary:begin -->\n<!-- glossary:end -->\n")
    result = check(tmp_path)
    assert result.returncode == 1
    only = "only src/bridge, src/lib call Python"
    assert result.stderr.splitlines() == [
        "src/assert_rewriter/hook.h:3: includes assert_rewriter/inner.h, which brings the Python API "
        f"(bridge/session.h -> bridge/py.h -> <pybind11/pybind11.h>); {only}",
        "src/assert_rewriter/inner.h:2: includes bridge/session.h, which brings the Python API "
        f"(bridge/py.h -> <pybind11/pybind11.h>); {only}",
        f"src/inspect/load.cpp: includes <pybind11/stl.h>; {only}",
        "check_layers: 3 problem(s); the folders are mapped in docs/dev/architecture.md",
    ]
