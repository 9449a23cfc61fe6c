"""Doctest collection and the doctest coverage check, timed as whole processes (medians).

1. Collection: a copy of the interpreter's library (its `.py` files, without the `test` and
   `site-packages` trees and the directories discovery never enters) as one project with
   `python_files = []`, a `[tool.quorvel.doctest]` table and an expression that selects nothing,
   so the run does nothing but find the docstring examples. The peer is a plain Python script that
   parses the same files with `ast` and counts the docstrings holding a `>>>` prompt (module,
   top-level functions and classes, methods). Target: quorvel at least 10x faster.
2. Coverage check: a `src/` layout whose package re-exports 500 functions from private modules,
   so that every name is followed through the tree walk of module lookups, beside 200 directories
   of other files. Reported: the time of `quorvel run --strict=enforce` against the same run without
   strict mode, and the number of tree walks (counted under strace as the opens of a directory
   that only module lookups enter).

    python bench/doctest_bench.py [--repeat 5] [--keep DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

PRUNED = {".git", "__pycache__", ".venv", "venv", ".tox", "dist", "build", "node_modules", "test", "tests",
          "site-packages", "idle_test"}
REEXPORTS = 500
FILLER_DIRS = 200

PEER = r'''
import ast, os, sys

def prompts(node):
    doc = ast.get_docstring(node, clean=False) if node.body else None
    if not doc:
        return 0
    return sum(1 for line in doc.splitlines() if line.strip() == ">>>" or line.strip().startswith(">>> "))

places = 0
for top, dirs, files in os.walk(sys.argv[1]):
    dirs[:] = [d for d in dirs if d not in {PRUNED!r}]
    for name in files:
        if not name.endswith(".py"):
            continue
        try:
            with open(os.path.join(top, name), "rb") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, ValueError):
            continue
        places += prompts(tree) > 0
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                places += prompts(node) > 0
            if isinstance(node, ast.ClassDef):
                places += sum(prompts(m) > 0 for m in node.body
                              if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef)))
print(places)
'''.replace("{PRUNED!r}", repr(PRUNED))


def copy_library(dest: Path) -> tuple[int, int]:
    """The library's Python files below `dest`; their number and total size."""
    lib = Path(sysconfig.get_paths()["stdlib"])
    count = size = 0
    for top, dirs, files in os.walk(lib):
        dirs[:] = [d for d in dirs if d not in PRUNED]
        for name in files:
            if name.endswith(".py"):
                src = Path(top) / name
                target = dest / src.relative_to(lib)
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(src, target)
                count += 1
                size += src.stat().st_size
    (dest / "pyproject.toml").write_text("[tool.quorvel]\npython_files = []\n[tool.quorvel.doctest]\n")
    return count, size


def write_reexports(dest: Path) -> None:
    pkg = dest / "src" / "pkg"
    pkg.mkdir(parents=True)
    lines = [f"from pkg._impl_{i} import f_{i}\n" for i in range(REEXPORTS)]
    lines.append("__all__ = [" + ", ".join(f'"f_{i}"' for i in range(REEXPORTS)) + "]\n")
    (pkg / "__init__.py").write_text("".join(lines))
    for i in range(REEXPORTS):
        (pkg / f"_impl_{i}.py").write_text(
            f'def f_{i}():\n    """Return {i}.\n\n    Examples:\n        >>> f_{i}()\n        {i}\n    """\n'
            f"    return {i}\n")
    for d in range(FILLER_DIRS):
        filler = dest / "assets" / f"group_{d % 20}" / f"dir_{d}"
        filler.mkdir(parents=True)
        for f in range(5):
            (filler / f"data_{f}.txt").write_text("x\n")
    (dest / "pyproject.toml").write_text("[tool.quorvel]\ntestpaths = [\"src\"]\n[tool.quorvel.doctest]\n")


def median_of(repeat: int, command: list[str], cwd: Path) -> tuple[float, subprocess.CompletedProcess]:
    """The median wall time of `repeat` runs, and the last run."""
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def tree_walks(command: list[str], cwd: Path) -> int:
    """Opens of the `assets` directory: outside the test paths, only module lookups walk into it."""
    trace = cwd / "strace.out"
    subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", str(trace), *command], cwd=cwd,
                   capture_output=True, text=True)
    target = f'"{cwd / "assets"}"'
    opens = sum(1 for line in trace.read_text().splitlines() if target in line and "O_DIRECTORY" in line)
    trace.unlink()
    return opens


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    work = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-doctest-bench-"))
    quorvel = [sys.executable, "-m", "quorvel", "run"]
    nothing = ["-E", "mark(selects_nothing)"]
    try:
        lib = work / "library"
        count, size = copy_library(lib)
        ours, run = median_of(args.repeat, [*quorvel, *nothing], lib)
        peer, peer_run = median_of(args.repeat, [sys.executable, "-c", PEER, str(lib)], lib)
        print(f"collection: {count} files, {size / 1e6:.1f} MB, {peer_run.stdout.strip()} docstrings with examples")
        print(f"  quorvel run (exit {run.returncode}): {ours * 1000:.0f} ms")
        print(f"  python ast scan: {peer * 1000:.0f} ms")
        print(f"  ratio: {peer / ours:.1f}x (target >= 10x)")

        project = work / "reexports"
        write_reexports(project)
        strict, run = median_of(args.repeat, [*quorvel, "--strict=enforce", *nothing], project)
        plain, _ = median_of(args.repeat, [*quorvel, *nothing], project)
        print(f"coverage check: {REEXPORTS} re-exports through a src/ layout, {FILLER_DIRS} other directories")
        print(f"  quorvel run --strict=enforce (exit {run.returncode}): {strict * 1000:.0f} ms; "
              f"without strict mode: {plain * 1000:.0f} ms; the check: {(strict - plain) * 1000:.0f} ms")
        if shutil.which("strace"):
            walks = tree_walks([*quorvel, "--strict=enforce", *nothing], project)
            print(f"  tree walks of the check: {walks}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
