"""The import stage of `--affected` against a plain Python script doing the same work.

Generates a git repository with 5,000 test files (about 20 MB, each importing a few modules at top
level and inside tests) and changes one module that no test imports, so every test file is read
and none is selected. Times, as whole processes, median of N:

- `quorvel run --affected`: file discovery, git rev-parse and git diff, the import stage, and the
  two-line report of an empty selection;
- a peer script: the same git diff, then `ast.parse` of every test file and the import names with
  their prefixes, matched against the changed module names.

With `--project`, the 50 packages the tests import exist as well (200 modules that import one another,
absolutely and relatively, in cycles) and each group of tests has a conftest importing a shared
module: quorvel then follows every import through them, while the change still reaches no test.

    python bench/affected_bench.py [--files 5000] [--repeat 5] [--keep DIR] [--project]

Target: quorvel at least 10x faster than the peer.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PEER = r'''
import ast, subprocess, sys
from pathlib import Path

top = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True, check=True).stdout.strip()
diff = subprocess.run(["git", "diff", "--name-only", "-z", "--end-of-options", "HEAD", "--"], cwd=top,
                      capture_output=True, check=True).stdout.decode()
changed = set()
for path in filter(None, diff.split("\0")):
    if path.endswith(".py") and not path.endswith("conftest.py"):
        parts = path[:-3].split("/")
        if parts[-1] == "__init__":
            parts.pop()
        changed.update(".".join(parts[:k]) for k in range(1, len(parts) + 1))

def prefixes(name):
    parts = name.split(".")
    return {".".join(parts[:k]) for k in range(1, len(parts) + 1)}

selected = 0
for path in sorted(Path("tests").rglob("test_*.py")):
    try:
        tree = ast.parse(path.read_bytes())
    except (SyntaxError, ValueError):
        continue
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                names |= prefixes(alias.name)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names |= prefixes(node.module)
    if names & changed:
        selected += 1
print(f"selected {selected}", file=sys.stderr)
'''


def test_module(i: int) -> str:
    out = [f"import os\nimport json\nfrom lib{i % 50}.helpers import value_{i % 7}\nimport lib{(i + 1) % 50}.core\n\n"]
    for t in range(12):
        out.append(f"def test_case_{t}():\n"
                   f"    \"\"\"Checks case {t} of module {i} against the helpers.\"\"\"\n"
                   f"    data = {{\"name\": \"case-{t}\", \"values\": [1, 2, 3, {t}], \"nested\": {{\"k\": {i}}}}}\n"
                   f"    if data[\"values\"][-1] > 5:\n"
                   f"        import lib{t}.extra\n"
                   f"    total = sum(data[\"values\"]) + len(json.dumps(data))\n"
                   f"    assert total > 0, \"positive total\"\n"
                   f"    assert os.sep, \"separator\"\n\n")
    return "".join(out)


def project_modules(root: Path) -> None:
    """The packages the test modules import, each reaching two others, and a shared factories module."""
    for k in range(50):
        pkg = root / f"lib{k}"
        pkg.mkdir()
        (pkg / "__init__.py").write_text(f"from .core import run\n")
        (pkg / "helpers.py").write_text("".join(f"value_{v} = {v}\n" for v in range(7)) + "from . import extra\n")
        (pkg / "core.py").write_text(f"import os\nfrom lib{(k + 1) % 50}.helpers import value_0\nfrom .helpers import *\n\n"
                                     f"def run():\n    from lib{(k + 7) % 50} import core\n    return core\n")
        (pkg / "extra.py").write_text("import json\nfrom .core import run\nimport factories\n")
    (root / "factories.py").write_text("import dataclasses\n\n@dataclasses.dataclass\nclass Row:\n    x: int = 0\n")


def generate(root: Path, files: int, project: bool) -> None:
    subprocess.run(["git", "init", "-q"], cwd=root, check=True)
    (root / "pyproject.toml").write_text("[tool.quorvel]\n")
    (root / ".gitignore").write_text(".quorvel_cache\n")
    (root / "unrelated").mkdir()
    (root / "unrelated" / "mod.py").write_text("X = 1\n")
    if project:
        project_modules(root)
    for i in range(files):
        d = root / "tests" / f"group{i // 100}"
        d.mkdir(parents=True, exist_ok=True)
        if project and i % 100 == 0:
            (d / "conftest.py").write_text("import factories\n")
        (d / f"test_m{i}.py").write_text(test_module(i))
    subprocess.run(["git", "add", "-A"], cwd=root, check=True)
    subprocess.run(["git", "-c", "user.name=b", "-c", "user.email=b@b", "-c", "commit.gpgsign=false", "commit", "-q",
                    "-m", "bench"], cwd=root, check=True)
    with open(root / "unrelated" / "mod.py", "a") as f:
        f.write("Y = 2\n")


def timed(command, cwd, env) -> tuple[float, str]:
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return elapsed, result.stderr.strip().splitlines()[0] if result.stderr.strip() else ""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path)
    parser.add_argument("--project", action="store_true", help="the imported packages exist in the project")
    args = parser.parse_args()

    root = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-affected-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        if not (root / ".git").exists():
            generate(root, args.files, args.project)
        size = sum(p.stat().st_size for p in (root / "tests").rglob("*.py"))
        modules = sum(1 for _ in root.glob("lib*/*.py"))
        print(f"{args.files} test files, {size / 1e6:.1f} MB, {modules} project modules; one change to a module no "
              f"test imports")
        env = dict(os.environ)
        env.pop("QUORVEL_LOG", None)
        quorvel = [sys.executable, "-m", "quorvel", "run", "--affected"]
        peer = [sys.executable, "-c", PEER]
        times = {"quorvel": [], "peer": []}
        shown = {}
        for _ in range(args.repeat):
            for name, command in (("quorvel", quorvel), ("peer", peer)):
                elapsed, line = timed(command, root, env)
                times[name].append(elapsed)
                shown[name] = line
        for name in times:
            print(f"{name:8} median {statistics.median(times[name]):.3f}s  ({shown[name]})")
        ratio = statistics.median(times["peer"]) / statistics.median(times["quorvel"])
        print(f"ratio peer/quorvel: {ratio:.1f}x (target at least 10x)")
    finally:
        if args.keep is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
