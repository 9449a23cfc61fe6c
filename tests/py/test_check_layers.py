"""tools/check_layers.py: the include direction between the folders of src/, and the Python API
kept to the folders that call Python."""

import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CHECK = REPO / "tools" / "check_layers.py"

TABLE = """\
<!-- layers:begin -->
| layer | name | folders |
|---|---|---|
| 14 | entry | `lib` |
| 13 | inspector | `inspect` |
| 11 | run steps | `assert_rewriter` |
| 6 | bridge | `bridge` |
| 3 | records | `types` |
<!-- layers:end -->
"""


def check(root):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True,
                          timeout=60)


def test_the_repository_keeps_its_layers_and_the_python_api_in_bridge_and_lib():
    result = check(REPO)
    assert (result.returncode, result.stderr) == (0, "")


def test_the_python_api_is_refused_outside_bridge_and_lib_however_it_is_reached(tmp_path):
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
    }
    for name, text in files.items():
        (tmp_path / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / name).write_text(text)
    (tmp_path / "docs" / "dev").mkdir(parents=True)
    (tmp_path / "docs" / "dev" / "architecture.md").write_text(TABLE)
    result = check(tmp_path)
    assert result.returncode == 1
    only = "only src/bridge, src/lib call Python"
    assert result.stderr.splitlines() == [
        "src/assert_rewriter/hook.h:3: includes assert_rewriter/inner.h, which brings the Python API "
        f"(bridge/session.h -> bridge/py.h -> <pybind11/pybind11.h>); {only}",
        "src/assert_rewriter/inner.h:2: includes bridge/session.h, which brings the Python API "
        f"(bridge/py.h -> <pybind11/pybind11.h>); {only}",
        f"src/inspect/load.cpp: includes <pybind11/stl.h>; {only}",
        "check_layers: 3 problem(s); the layers are described in docs/dev/architecture.md",
    ]
