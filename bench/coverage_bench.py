"""The cost of `--cov` and of a configured plugin, as whole-process times in one run.

- `quorvel run --serial --cov` against `python -m coverage run -m quorvel run --serial` on the
  serial benchmark's suite (2,000 tests): both measure the same process and write the same data
  file; quorvel's report is "none" so that neither prints a report (target: ratio at most 1.1).
- `quorvel run -n 4 --cov` against `quorvel run -n 4`: what measuring the workers costs.
- Start-up: a one-test project with one plugin that declares options (so every parse asks it
  for them) against the same project without it.

Best of N each, with a warm timing cache.

    .venv/bin/python bench/coverage_bench.py [--repeat 5] [--keep DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from serial_bench import quorvel_module, write_suite  # noqa: E402

PLUGIN = '''\
import dataclasses

from quorvel.plugin import Cli, CliExtension, option


@dataclasses.dataclass
class Config:
    level: int = option(Cli(help="level"), default=1)


quorvel_cli_extension = CliExtension(prefix="benchplug", config_type=Config)
'''


def best(cmd: list[str], cwd: Path, repeat: int, env: dict | None = None) -> float:
    times = []
    for _ in range(repeat + 1):  # the first run warms the caches and is not counted
        start = time.perf_counter()
        done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=env)
        times.append(time.perf_counter() - start)
        if done.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stdout[-2000:]}\n{done.stderr[-2000:]}")
    return min(times[1:])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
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

        own = best([*quorvel, "--serial", "--cov", "--cov-report", "none"], suite, args.repeat)
        wrapped = best([py, "-m", "coverage", "run", "-m", "quorvel", "run", "--serial"], suite, args.repeat)
        plain = best([*quorvel, "--serial"], suite, args.repeat)
        par_cov = best([*quorvel, "-n", "4", "--cov", "--cov-report", "none"], suite, args.repeat)
        par = best([*quorvel, "-n", "4"], suite, args.repeat)

        small = base / "small"
        shutil.rmtree(small, ignore_errors=True)
        (small / "tests").mkdir(parents=True)
        (small / "tests" / "test_one.py").write_text("def test_one():\n    assert True, 'one'\n")
        (small / "benchplug.py").write_text(PLUGIN)
        env = dict(os.environ, PYTHONPATH=str(small))
        (small / "pyproject.toml").write_text("[tool.quorvel]\n")
        without = best([*quorvel, "--serial"], small, args.repeat, env)
        (small / "pyproject.toml").write_text('[tool.quorvel]\nplugins = ["benchplug"]\n')
        with_plugin = best([*quorvel, "--serial"], small, args.repeat, env)

        print(f"best of {args.repeat}, warm cache")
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
