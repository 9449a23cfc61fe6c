"""tools/check_markers.py against one-file trees: a lint marker passes only with what it silences
and why."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "check_markers.py"


def check(root: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(TOOL), "--root", str(root)], capture_output=True, text=True)


@pytest.mark.parametrize(("name", "source", "refused"), [
    # Python: codes and a reason.
    ("a.py", "try:\n    pass\nexcept Exception:  # noqa: BLE001 - any error is the test's\n    pass\n", None),
    ("a.py", "import os  # noqa: F401, E402 - loaded for its side effect\n", None),
    ("a.py", "import os  # noqa\n", "a.py:1: `# noqa` names no code"),
    ("a.py", "import os  # noqa: F401\n", "a.py:1: `# noqa: F401` gives no reason"),
    ("a.py", "import os  # NOQA:F401 -\n", "a.py:1: `# NOQA:F401 -` gives no reason"),
    # Inside a string it is sample text, not a marker; in a file that does not parse, it counts.
    ("a.py", 'SAMPLE = "import os  # noqa"\n', None),
    ("a.py", "def broken(:\n    import os  # noqa\n", "a.py:2: `# noqa` names no code"),
    # C++: a check name, and the reason after it or above the statement.
    ("a.cpp", "int f() { return 1; }  // NOLINT(bugprone-x): the reason\n", None),
    ("a.cpp", "// Why it is fine.\nint f() { return 1; }  // NOLINT(bugprone-x)\n", None),
    ("a.cpp", "// Why it is fine.\ndouble x =\n    1 / 2;  // NOLINT(bugprone-x)\n", None),
    ("a.cpp", "// Why.\n// NOLINTBEGIN(bugprone-x)\nint f();\n// NOLINTEND(bugprone-x)\n", None),
    ("a.cpp", "int f() { return 1; }  // NOLINT\n", "a.cpp:1: `// NOLINT` names no check"),
    ("a.cpp", "int f() { return 1; }  // NOLINT: the reason\n", "a.cpp:1: `// NOLINT` names no check"),
    ("a.cpp", "int g();\n// NOLINTNEXTLINE(bugprone-x)\nint f();\n",
     "a.cpp:2: `// NOLINTNEXTLINE(bugprone-x)` gives no reason"),
    ("a.h", "// NOLINTEND\n", "a.h:1: `// NOLINTEND` names no check"),
])
def test_a_marker_passes_only_with_its_code_and_reason(tmp_path: Path, name: str, source: str,
                                                        refused: str | None) -> None:
    (tmp_path / name).write_text(source, encoding="utf-8")
    result = check(tmp_path)
    if refused is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 1
        assert refused in result.stderr


def test_the_repository_has_no_bare_marker() -> None:
    result = check(TOOL.parent.parent)
    assert result.returncode == 0, result.stderr
