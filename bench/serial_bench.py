"""Serial run of a synthetic suite: quorvel against pytest and a plain-Python lower bound.

Generates 100 modules of 20 tests each (plain tests, fixtures of test and module lifetime, one
parametrised test with six cases) in three dialects: quorvel's, pytest's, and plain functions
that a small driver imports and calls. Each runner is timed as a whole process, best of N, and its
peak resident set is read from the kernel's accounting of that one process.

    python bench/serial_bench.py [--repeat 3] [--keep DIR]

Targets: quorvel at least 4x faster than pytest, within 3x of the plain bound, and a peak resident
set no higher than pytest's.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MODULES = 100
PLAIN_TESTS = 10
FIXTURE_TESTS = 4
CASES = [(i, i + 1, 2 * i + 1) for i in range(6)]

BODY = "    total = sum(range(50))\n    assert total == 1225, \"sum of range\"\n"


def quorvel_module(m: int) -> str:
    out = ["import quorvel as qor\n\n"]
    out.append(f"@qor.fixture(lifetime=\"module\")\ndef table_{m}():\n    yield {{\"rows\": list(range(10))}}\n\n")
    out.append(f"@qor.fixture\ndef value_{m}():\n    return {m}\n\n")
    for t in range(PLAIN_TESTS):
        out.append(f"def test_plain_{t}():\n{BODY}\n")
    for t in range(FIXTURE_TESTS):
        out.append(f"def test_fixture_{t}(table_{m}: qor.Fixture[dict], value_{m}: qor.Fixture[int]):\n"
                   f"    assert len(table_{m}[\"rows\"]) == 10, \"rows\"\n    assert value_{m} == {m}, \"value\"\n\n")
    out.append(f"@qor.mark.parametrize(\"a, b, total\", {CASES!r})\ndef test_cases(a, b, total):\n"
               "    assert a + b == total, \"sum\"\n")
    return "".join(out)


def pytest_module(m: int) -> str:
    out = ["import pytest\n\n"]
    out.append(f"@pytest.fixture(scope=\"module\")\ndef table_{m}():\n    yield {{\"rows\": list(range(10))}}\n\n")
    out.append(f"@pytest.fixture\ndef value_{m}():\n    return {m}\n\n")
    for t in range(PLAIN_TESTS):
        out.append(f"def test_plain_{t}():\n{BODY}\n")
    for t in range(FIXTURE_TESTS):
        out.append(f"def test_fixture_{t}(table_{m}, value_{m}):\n"
                   f"    assert len(table_{m}[\"rows\"]) == 10, \"rows\"\n    assert value_{m} == {m}, \"value\"\n\n")
    out.append(f"@pytest.mark.parametrize(\"a, b, total\", {CASES!r})\ndef test_cases(a, b, total):\n"
               "    assert a + b == total, \"sum\"\n")
    return "".join(out)


def plain_module(m: int) -> str:
    out = []
    out.append(f"def table_{m}():\n    yield {{\"rows\": list(range(10))}}\n\n")
    out.append(f"def value_{m}():\n    return {m}\n\n")
    out.append(f"MODULE_FIXTURES = {{\"table_{m}\"}}\nPARAMS = {{\"test_cases\": {CASES!r}}}\n\n")
    for t in range(PLAIN_TESTS):
        out.append(f"def test_plain_{t}():\n{BODY}\n")
    for t in range(FIXTURE_TESTS):
        out.append(f"def test_fixture_{t}(table_{m}, value_{m}):\n"
                   f"    assert len(table_{m}[\"rows\"]) == 10, \"rows\"\n    assert value_{m} == {m}, \"value\"\n\n")
    out.append("def test_cases(a, b, total):\n    assert a + b == total, \"sum\"\n")
    return "".join(out)


PLAIN_DRIVER = '''
import importlib.util, inspect, sys
from pathlib import Path

ran = 0
for path in sorted(Path("tests").glob("test_*.py")):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    module_values, generators = {}, []
    for name, fn in list(vars(mod).items()):
        if not name.startswith("test_") or not callable(fn):
            continue
        args = fn.__code__.co_varnames[:fn.__code__.co_argcount]
        if name in mod.PARAMS:
            for case in mod.PARAMS[name]:
                fn(*case)
                ran += 1
            continue
        values = []
        for arg in args:
            if arg in mod.MODULE_FIXTURES:
                if arg not in module_values:
                    gen = getattr(mod, arg)()
                    module_values[arg] = next(gen)
                    generators.append(gen)
                values.append(module_values[arg])
            else:
                values.append(getattr(mod, arg)())
        fn(*values)
        ran += 1
    for gen in generators:
        gen.close()
print(f"{ran} passed")
'''


def write_suite(root: Path, dialect) -> None:
    (root / "tests").mkdir(parents=True)
    for m in range(MODULES):
        (root / "tests" / f"test_mod_{m:03d}.py").write_text(dialect(m))


def timed(cmd, cwd: Path, repeat: int) -> tuple[float, int]:
    """Best wall time in seconds and highest peak resident set in KiB over the repeats."""
    best, peak = float("inf"), 0
    for _ in range(repeat):
        with tempfile.TemporaryFile() as out:
            start = time.perf_counter()
            child = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
            # wait4 gives this child's own peak, where RUSAGE_CHILDREN would mix the runners.
            _, status, usage = os.wait4(child.pid, 0)
            elapsed = time.perf_counter() - start
            child.returncode = os.waitstatus_to_exitcode(status)
            if child.returncode != 0:
                out.seek(0)
                sys.exit(f"{' '.join(cmd)} failed ({child.returncode}):\n{out.read()[-4000:].decode(errors='replace')}")
        best = min(best, elapsed)
        peak = max(peak, usage.ru_maxrss)
    return best, peak


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="write the suites here and keep them")
    args = parser.parse_args()
    base = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-serial-bench-"))
    try:
        suites = {"quorvel": base / "quorvel", "pytest": base / "pytest", "plain": base / "plain"}
        for name, dialect in (("quorvel", quorvel_module), ("pytest", pytest_module), ("plain", plain_module)):
            shutil.rmtree(suites[name], ignore_errors=True)
            write_suite(suites[name], dialect)
        (suites["quorvel"] / "pyproject.toml").write_text("[tool.quorvel]\n")
        (suites["plain"] / "driver.py").write_text(PLAIN_DRIVER)
        # The cache of one quorvel run would make later runs differ from the first: start each cold.
        q = timed([sys.executable, "-c",
                   "import shutil, sys, quorvel._quorvel as q; shutil.rmtree('.quorvel_cache', True); "
                   "sys.exit(q.run(['run', '--serial']))"], suites["quorvel"], args.repeat)
        p = timed([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"], suites["pytest"], args.repeat)
        b = timed([sys.executable, "driver.py"], suites["plain"], args.repeat)
        tests = MODULES * (PLAIN_TESTS + FIXTURE_TESTS + len(CASES))
        (q, q_rss), (p, p_rss), (b, b_rss) = q, p, b
        print(f"{tests} tests in {MODULES} modules, best time and highest peak RSS of {args.repeat}")
        # All three runners keep compiled modules in __pycache__ unless the environment forbids it;
        # the first repeat fills those caches, so best-of-N compares warm runs when they are on.
        bytecode = "off (PYTHONDONTWRITEBYTECODE)" if os.environ.get("PYTHONDONTWRITEBYTECODE") else "on"
        print(f"  bytecode caches: {bytecode}")
        print(f"  quorvel run --serial  {q * 1000:8.0f} ms {q_rss / 1024:7.1f} MiB")
        print(f"  pytest -q             {p * 1000:8.0f} ms {p_rss / 1024:7.1f} MiB"
              f"   quorvel is {p / q:.1f}x faster (target >= 4x), peak {q_rss / p_rss:.2f}x (target <= 1x)")
        print(f"  plain Python bound    {b * 1000:8.0f} ms {b_rss / 1024:7.1f} MiB"
              f"   quorvel is {q / b:.1f}x the bound (target <= 3x)")
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
