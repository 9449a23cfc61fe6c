"""`-n auto` against `--serial` on the serial benchmark's 2,000 trivial tests.

Workers do not pay off on a suite this fast, so the plan must keep `-n auto` serial, and it must
not be slower than `--serial`. Both are timed as whole processes, best of N, once with a cold
cache (each run starts without `.quorvel_cache`, so the plan has only the pre-scan's estimate)
and once warm (the cache of a previous run gives the estimate). The scheduling lines of a `-v`
run show the plan's decision in each state.

    .venv/bin/python bench/plan_bench.py [--repeat 5] [--keep DIR]
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from serial_bench import MODULES, quorvel_module, write_suite

QUORVEL = Path(__file__).resolve().parent.parent / ".venv" / "bin" / "quorvel"


def run(args: list[str], cwd: Path, cold: bool) -> tuple[float, subprocess.CompletedProcess]:
    if cold:
        shutil.rmtree(cwd / ".quorvel_cache", ignore_errors=True)
    start = time.perf_counter()
    done = subprocess.run([str(QUORVEL), "run", *args], cwd=cwd, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"quorvel run {' '.join(args)} failed ({done.returncode}):\n{done.stdout[-2000:]}\n{done.stderr[-2000:]}")
    return elapsed, done


def best(args: list[str], cwd: Path, cold: bool, repeat: int) -> float:
    return min(run(args, cwd, cold)[0] for _ in range(repeat))


def decision(cwd: Path, cold: bool) -> list[str]:
    _, done = run(["-n", "auto", "-v"], cwd, cold)
    return [line for line in done.stderr.splitlines() if line.startswith("scheduling: ")]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path, help="write the suite here and keep it")
    args = parser.parse_args()
    base = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-plan-bench-"))
    suite = base / "quorvel"
    shutil.rmtree(suite, ignore_errors=True)
    try:
        write_suite(suite, quorvel_module)
        (suite / "pyproject.toml").write_text("[tool.quorvel]\n")
        slower = False
        for state, cold in (("cold cache", True), ("warm cache", False)):
            if not cold:
                run(["--serial"], suite, cold=True)  # fills the cache the warm runs read
            serial = best(["--serial"], suite, cold, args.repeat)
            auto = best(["-n", "auto"], suite, cold, args.repeat)
            lines = decision(suite, cold)
            print(f"{state}: best of {args.repeat}")
            print(f"  quorvel run --serial  {serial * 1000:8.0f} ms")
            print(f"  quorvel run -n auto   {auto * 1000:8.0f} ms   {auto / serial:.2f}x serial (target <= 1)")
            for line in lines:
                print(f"    {line}")
            # Process start-up varies by a few per cent between runs; a real loss is the workers' cost.
            slower |= auto > serial * 1.10
        tests = len(list(suite.glob("tests/*.py")))
        print(f"{tests} modules of the serial benchmark ({MODULES} expected)")
        return 1 if slower else 0
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
