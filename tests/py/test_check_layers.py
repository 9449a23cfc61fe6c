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
| 0 | `a` | 1 base | the base |
| 0 | `a/sub` | 1 base | a part of the base |
"""
FEATURES = """\
| feature | core | Python half |
|---|---|---|
| one | `b/b.cpp` | `quorvel/m.py` |
"""


def make_tree(root: Path, layers: str = LAYERS, features: str = FEATURES) -> None:
    files = {
        "src/a/a.h": "#pragma once\n",
        "src/a/sub/x.h": '#pragma once\n#include "a/a.h"\n',
        "src/b/b.cpp": '#include "a/sub/x.h"\n',
        "python/quorvel/m.py": "",
        "docs/dev/architecture.md": f"# Map\n\n<!-- layers:begin -->\n{layers}<!-- layers:end -->\n\n"
                                    f"<!-- features:begin -->\n{features}<!-- features:end -->\n",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def check(root: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(TOOL), "--root", str(root)], capture_output=True, text=True)


def test_a_tree_as_its_page_describes_it_passes(tmp_path: Path) -> None:
    make_tree(tmp_path)
    result = check(tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize(("change", "expected"), [
    (lambda r: (r / "src/c").mkdir(), "src/c: not in the layer table"),
    (lambda r: (r / "src/a/sub/deeper").mkdir(), "src/a/sub/deeper: not in the layer table"),
    (lambda r: make_tree(r, LAYERS + "| 0 | `gone` | 1 base | nothing |\n"), "gone is not a folder of src/"),
    (lambda r: make_tree(r, LAYERS + "| 0 | `a` | 1 base | again |\n"), "a is listed twice"),
    (lambda r: make_tree(r, LAYERS.replace("| 0 | `a/sub`", "| 1 | `a/sub`")),
     "a/sub is in layer 1, its top folder a in layer 0"),
    (lambda r: make_tree(r, LAYERS.replace("| 1 base | a part of the base", "| | a part of the base")),
     "a/sub lacks its subsystem or what it holds"),
    (lambda r: make_tree(r, LAYERS.replace("| 0 | `a/sub` | 1 base |", "| 0 | `a/sub` |")),
     "is not | layer | `folder` | subsystem | what it holds |"),
    (lambda r: (r / "src/a/a.h").write_text('#include "b/b.h"\n'), "a (layer 0) includes b (layer 1), a higher layer"),
    (lambda r: make_tree(r, LAYERS.replace("| 1 | `b`", "| 0 | `b`")) or (r / "src/a/a.h").write_text(
        '#include "b/b.h"\n'), "include cycle between a, b"),
    (lambda r: make_tree(r, features=FEATURES.replace("b/b.cpp", "b/gone.cpp")), "b/gone.cpp is not a file of src/"),
    (lambda r: make_tree(r, features=FEATURES.replace("quorvel/m.py", "quorvel/gone.py")),
     "quorvel/gone.py is not a file of python/"),
])
def test_each_way_the_tree_and_the_page_part_fails_with_its_reason(tmp_path: Path, change, expected: str) -> None:
    make_tree(tmp_path)
    change(tmp_path)
    result = check(tmp_path)
    assert result.returncode == 1
    assert expected in result.stderr
