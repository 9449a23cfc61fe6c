"""The cost of `--cov` and of a configured plugin, as whole-process times in one run.

- `quorvel run --serial --cov` against `python -m coverage run -m quorvel run --serial` on the
  serial benchmark's suite (2,000 tests): both measure the same process and write the same data
  file; quorvel's report is "none" so that neither prints a report (target: ratio at most 1.1).
- `quorvel run -n 4 --cov` against `quorvel run -n 4`: what measuring the workers costs.
- Start-up: a one-test project with one plugin that declares options (so every parse asks it
  for them) against the same project without it.

The median of N runs each, with a warm timing cache.

    .venv/bin/python bench/coverage_bench.py [--repeat 9] [--keep DIR]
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from serial_bench import quorvel_module, write_suite

PLUGIN = '''\
import dataclasses

from quorvel.plugin import Cli, CliExtension, option


@dataclasses.dataclass
class Config:
    level: int = option(Cli(help="level"), default=1)


quorvel_cli_extension = CliExtension(prefix="benchplug", config_type=Config)
'''


def run(cmd: list[str], cwd: Path, env: dict | None) -> float:
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=env)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stdout[-2000:]}\n{done.stderr[-2000:]}")
    return elapsed


def medians(runs: dict[str, tuple[list[str], Path, dict | None]], repeat: int) -> dict[str, float]:
    """The median wall time of each command in seconds. The commands take turns, so that the
    machine's other load falls on all of them alike; a first round warms the caches."""
    times: dict[str, list[float]] = {name: [] for name in runs}
    for round_ in range(repeat + 1):
        for name, (cmd, cwd, env) in runs.items():
            elapsed = run(cmd, cwd, env)
            if round_ > 0:
                times[name].append(elapsed)
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--keep", type=Path, help="write the projects here and keep them")
    args = parser.parse_args()
    base = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-coverage-bench-"))
    py = sys.executable
    try:
        suite = base / "suite"
        shutil.rmtree(suite, ignore_errors=True)
        write_suite(suite, quorvel_module)
        (suite / "pyproject.toml").write_text("[tool.quorvel]\n")
        quorvel = [py, "-m", "quorvel", "run"]

        small = base / "small"
        shutil.rmtree(small, ignore_errors=True)
        (small / "tests").mkdir(parents=True)
        (small / "tests" / "test_one.py").write_text("def test_one():\n    assert True, 'one'\n")
        (small / "benchplug.py").write_text(PLUGIN)
        (small / "pyproject.toml").write_text("[tool.quorvel]\n")
        plugged = base / "plugged"
        shutil.rmtree(plugged, ignore_errors=True)
        shutil.copytree(small, plugged)
        (plugged / "pyproject.toml").write_text('[tool.quorvel]\nplugins = ["benchplug"]\n')
        env = dict(os.environ, PYTHONPATH=str(small))

        t = medians({
            "plain": ([*quorvel, "--serial"], suite, None),
            "own": ([*quorvel, "--serial", "--cov", "--cov-report", "none"], suite, None),
            "wrapped": ([py, "-m", "coverage", "run", "-m", "quorvel", "run", "--serial"], suite, None),
            "par": ([*quorvel, "-n", "4"], suite, None),
            "par_cov": ([*quorvel, "-n", "4", "--cov", "--cov-report", "none"], suite, None),
            "without": ([*quorvel, "--serial"], small, env),
            "with_plugin": ([*quorvel, "--serial"], plugged, env),
        }, args.repeat)
        plain, own, wrapped, par, par_cov = t["plain"], t["own"], t["wrapped"], t["par"], t["par_cov"]
        without, with_plugin = t["without"], t["with_plugin"]

        print(f"median of {args.repeat}, warm cache")
        print(f"  quorvel run --serial                   {plain * 1000:8.0f} ms")
        print(f"  quorvel run --serial --cov             {own * 1000:8.0f} ms")
        print(f"  coverage run -m quorvel run --serial   {wrapped * 1000:8.0f} ms"
              f"   ratio {own / wrapped:.2f} (target <= 1.1)")
        print(f"  quorvel run -n 4                       {par * 1000:8.0f} ms")
        print(f"  quorvel run -n 4 --cov                 {par_cov * 1000:8.0f} ms   ratio {par_cov / par:.2f}")
        print(f"  one test, no plugin                    {without * 1000:8.0f} ms")
        print(f"  one test, one plugin with options      {with_plugin * 1000:8.0f} ms"
              f"   difference {(with_plugin - without) * 1000:+.0f} ms")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
