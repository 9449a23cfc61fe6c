"""The installed package as the core and type checkers meet it: every module and name the core
reaches (src/bridge/python_names.h) is there, and type checkers read the test-author API."""

from __future__ import annotations

import importlib
import importlib.util
import subprocess
import sys
from pathlib import Path

import quorvel
from quorvel._bridge import conftest_loader

ROOT = Path(__file__).resolve().parents[2]


def seam_groups():
    spec = importlib.util.spec_from_file_location("check_layers", ROOT / "tools" / "check_layers.py")
    assert spec and spec.loader
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    groups, problems = tool.read_seam_header(ROOT / "src" / "bridge" / "python_names.h")
    assert problems == []
    return groups


def test_every_module_and_name_the_core_reaches_is_in_the_installed_package(tmp_path: Path) -> None:
    # The session object is made the way the core makes it; a module group is imported as the core
    # imports it. Names set at run time (the loader's rewrite hook) start out as None but exist.
    session, _, _ = conftest_loader.create_session([], rootdir=str(tmp_path))
    groups = seam_groups()
    assert len(groups) > 10
    missing = []
    for group in groups:
        if group.is_class:
            module_name, class_name = group.target.rsplit(".", 1)
            assert type(session).__module__ == module_name and type(session).__name__ == class_name
            holder = session
        else:
            holder = importlib.import_module(group.target)
        missing += [f"{group.target}.{name}" for name in group.names.values() if not hasattr(holder, name)]
    assert missing == []


def test_type_checkers_read_the_installed_test_author_api(tmp_path: Path) -> None:
    # The package under test is the installed one, not the source tree.
    installed = Path(quorvel.__file__).parent
    assert (installed / "py.typed").is_file()
    assert not installed.is_relative_to(ROOT / "python")
    author = tmp_path / "test_author.py"
    author.write_text(
        "import quorvel as qor\n"
        "\n"
        "\n"
        "@qor.fixture(lifetime=\"module\")\n"
        "def number() -> int:\n"
        "    return 1\n"
        "\n"
        "\n"
        "@qor.mark.parametrize(\"a\", [1, 2])\n"
        "def test_uses(a: int, number: qor.Fixture[int]) -> None:\n"
        "    reveal_type(number)\n"
        "    number.upper()\n")
    # Run from the scratch directory: the repository's mypy settings stay out of it.
    result = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), author.name],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.stdout.splitlines() == [
        'test_author.py:11: note: Revealed type is "int"',
        'test_author.py:12: error: "int" has no attribute "upper"  [attr-defined]',
        "Found 1 error in 1 file (checked 1 source file)",
    ], result.stdout + result.stderr
