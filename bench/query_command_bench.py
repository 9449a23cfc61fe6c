"""`quorvel query` on a generated suite, timed as whole processes against its peers.

Generates 200 test modules of 51 tests each (10,200 tests: plain functions, marked ones, async
ones, methods of a test class, a parametrised one) and times, best of N:

- `quorvel query tests --count`: the static listing;
- `quorvel run -E 'name(zzz)'`: file collection and the pre-scan, selecting nothing, so nothing is
  imported (the peer of the listing), on all cores and on one core;
- an import-based listing: plain Python importing every module and listing its test functions;
- `quorvel query tests --detail <full name> --color always`: one preview of the fuzzy finder.

    python bench/query_command_bench.py [--repeat 5] [--keep DIR]

Targets: the count within 1.3x the pre-scan-only run and at most 0.5x the import-based listing;
one preview under 100 ms.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MODULES = 200
FUNCTIONS = 40
METHODS = 10

IMPORT_LISTING = """import importlib.util, inspect, pathlib, sys
count = 0
for path in sorted(pathlib.Path(sys.argv[1]).glob("tests/test_*.py")):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for name, obj in vars(module).items():
        if name.startswith("test_") and inspect.isfunction(obj):
            count += 1
        elif name.startswith("Test") and inspect.isclass(obj):
            count += sum(1 for n in vars(obj) if n.startswith("test_"))
print(count, "tests")
"""


def module_text(m: int) -> str:
    out = ["import quorvel as qor\n\n\n"]
    for t in range(FUNCTIONS):
        if t % 5 == 1:
            out.append("@qor.mark.slow\n")
        prefix = "async def" if t % 7 == 3 else "def"
        out.append(f"{prefix} test_f{t}():\n    total = sum(range({t + 10}))\n    assert total > 0, \"sum\"\n\n\n")
    out.append(f"@qor.mark.parametrize(\"n\", [1, 2, 3])\ndef test_cases_{m}(n):\n    assert n > 0, \"positive\"\n\n\n")
    out.append("class TestGroup:\n")
    for t in range(METHODS):
        out.append(f"    def test_m{t}(self):\n        assert {t} >= 0, \"non-negative\"\n\n")
    return "".join(out)


def generate(root: Path) -> None:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.quorvel]\nmarkers = [\"slow: slow tests\"]\n")
    for m in range(MODULES):
        (root / "tests" / f"test_mod{m:03}.py").write_text(module_text(m))


def best_of(repeat: int, command: list[str], cwd: Path) -> tuple[float, str]:
    best, out = float("inf"), ""
    for _ in range(repeat):
        start = time.perf_counter()
        result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if result.returncode not in (0, 5):
            sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        best, out = min(best, elapsed), result.stdout
    return best, out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    root = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-query-bench-"))
    if args.keep and root.exists():
        shutil.rmtree(root)
    generate(root)
    quorvel = [sys.executable, "-m", "quorvel"]
    try:
        count, out = best_of(args.repeat, [*quorvel, "query", "tests", "--count"], root)
        expected = MODULES * (FUNCTIONS + 1 + METHODS)
        assert out == f"{expected} tests\n", out
        prescan, _ = best_of(args.repeat, [*quorvel, "run", "-E", "name(zzz)"], root)
        one_core, _ = best_of(args.repeat, ["taskset", "-c", "0", *quorvel, "run", "-E", "name(zzz)"], root) \
            if shutil.which("taskset") else (float("nan"), "")
        listing, out = best_of(args.repeat, [sys.executable, "-c", IMPORT_LISTING, str(root)], root)
        name = f"{(root / 'tests' / 'test_mod100.py').resolve()}::TestGroup::test_m9"
        preview, out = best_of(args.repeat, [*quorvel, "query", "tests", "--detail", name, "--color", "always"], root)
        assert name in out, out
    finally:
        if not args.keep:
            shutil.rmtree(root)
    def ms(s: float) -> str:
        return f"{s * 1000:.0f} ms"

    print(f"tests: {expected} in {MODULES} files, {os.cpu_count()} cores, best of {args.repeat}")
    print(f"query tests --count            {ms(count)}")
    print(f"run -E 'name(zzz)' (pre-scan)  {ms(prescan)}   one core: {ms(one_core)}")
    print(f"import-based listing           {ms(listing)}")
    print(f"one preview (--detail)         {ms(preview)}   target < 100 ms")
    print(f"ratio_to_prescan               {count / prescan:.2f}   target <= 1.3")
    print(f"ratio_to_import_listing        {count / listing:.2f}   target <= 0.5")


if __name__ == "__main__":
    main()
