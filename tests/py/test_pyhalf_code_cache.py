"""The cache of rewritten test-module code in the module's ``__pycache__``."""

import json
import os
import subprocess
import sys

import pytest

from quorvel._bridge import _loader
from quorvel._bridge._assertion import operands
from run_support import SERIAL_AND_WORKERS, write_project

SOURCE = "def test_x():\n    assert 1 == 2\n"


def assert_rewritten_failure(test):
    """The test fails through its rewritten assert, which reports its operands."""
    with pytest.raises(AssertionError) as raised:
        test()
    assert operands(raised.value) == (1, 2, "==", False)


@pytest.fixture
def load(tmp_path, monkeypatch):
    """Loads tmp_path/test_cached.py with rewriting; counts the parses that were not cached."""
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    monkeypatch.setattr(sys, "pycache_prefix", None)
    parses = []
    real_parse = _loader._parse
    monkeypatch.setattr(_loader, "_parse", lambda *a: parses.append(a) or real_parse(*a))
    real_text = _loader._compile_text

    def compile_text(*args):
        found = real_text(*args)
        if found is not None:
            parses.append(args)
        return found

    monkeypatch.setattr(_loader, "_compile_text", compile_text)
    path = tmp_path / "test_cached.py"

    def load_once():
        try:
            return _loader.load_file(str(path), rewrite=True)
        finally:
            sys.modules.pop("test_cached", None)

    load_once.path = path
    load_once.parses = parses
    load_once.cache_dir = tmp_path / "__pycache__"
    return load_once


def cached_files(load):
    return sorted(os.listdir(load.cache_dir)) if load.cache_dir.exists() else []


def test_second_load_uses_the_cache_with_asserts_and_lines_intact(load):
    load.path.write_text(SOURCE)
    first = load()
    assert cached_files(load) == [f"test_cached.{sys.implementation.cache_tag}-quorvel-"
                                  f"{_loader.__version__}.pyc"]
    second = load()
    assert len(load.parses) == 1
    assert (second.lines, second.bare_lines) == (first.lines, first.bare_lines) == ({"test_x": 1}, {"test_x": [2]})
    assert_rewritten_failure(second.module.test_x)


@pytest.mark.parametrize("edited, shift", [
    (SOURCE.replace("1 == 2", "1 == 1"), 1_000_000_000),
    (SOURCE.replace("1 == 2", "1 == 1  "), 1_000_000_000),
    # As `cp -p`, `tar` or `rsync -a` leave it: other bytes of the same size, the old time.
    (SOURCE.replace("1 == 2", "1 == 1"), 0),
], ids=["same-size", "longer", "same-size-old-time"])
def test_an_edited_source_is_rewritten_again(load, edited, shift):
    load.path.write_text(SOURCE)
    load()
    stat = os.stat(load.path)
    load.path.write_text(edited)
    # Apart in time even on a coarse file-system clock, or given the old time back.
    os.utime(load.path, ns=(stat.st_atime_ns, stat.st_mtime_ns + shift))
    load().module.test_x()
    assert len(load.parses) == 2


def test_a_damaged_cache_file_is_replaced(load):
    load.path.write_text(SOURCE)
    load()
    (cache,) = cached_files(load)
    (load.cache_dir / cache).write_bytes(b"not a cache file")
    assert_rewritten_failure(load().module.test_x)
    load()
    assert len(load.parses) == 2


@pytest.mark.parametrize("setting, value", [("dont_write_bytecode", True), ("pycache_prefix", "/elsewhere")])
def test_nothing_is_written_when_bytecode_writing_is_off(load, monkeypatch, setting, value):
    monkeypatch.setattr(sys, setting, value)
    load.path.write_text(SOURCE)
    load()
    load()
    assert cached_files(load) == []
    assert len(load.parses) == 2


def test_a_temporary_file_left_by_a_killed_writer_does_not_block_the_cache(load):
    # A process killed between creating its temporary file and renaming it leaves the file
    # behind; a later process given the same id must still write the cache.
    load.path.write_text(SOURCE)
    load.cache_dir.mkdir()
    cache = load.cache_dir / f"test_cached.{sys.implementation.cache_tag}-quorvel-{_loader.__version__}.pyc"
    stale = f"{cache}.{os.getpid()}.tmp"
    with open(stale, "wb") as f:
        f.write(b"half a cache fi")
    load()
    load()
    assert cached_files(load) == [cache.name]
    assert len(load.parses) == 1


@pytest.mark.parametrize("body", ["    assert 1 == 1\n", "    assert (1 ==\n            1)\n"],
                         ids=["text-rewrite", "tree-rewrite"])
def test_the_cache_file_holds_each_function_name_once(tmp_path, body):
    # The def lines and bare-assert lines are keyed by the names the code already holds: a
    # second copy of each name would cost every warm run of a large module a string per test.
    (tmp_path / "pyproject.toml").write_text("[tool.quorvel]\n")
    method_body = "    " + body.replace("\n ", "\n     ")
    (tmp_path / "test_names.py").write_text(
        f"def test_alpha():\n{body}\nclass TestBeta:\n    def test_gamma(self):\n{method_body}")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX")}
    done = subprocess.run([sys.executable, "-m", "quorvel", "run", "--serial"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    cache = tmp_path / "__pycache__" / f"test_names.{sys.implementation.cache_tag}-quorvel-{_loader.__version__}.pyc"
    data = cache.read_bytes()
    # A short text is stored behind its length: this counts the names themselves, not the
    # method's qualified name or its "Class::method" key.
    assert [data.count(bytes([len(name)]) + name) for name in (b"test_alpha", b"test_gamma")] == [1, 1]


def test_code_of_another_build_is_compiled_again(load, monkeypatch):
    # A build of the same release may rewrite asserts differently: its code is not served.
    load.path.write_text(SOURCE)
    load()
    monkeypatch.setattr(_loader, "BUILD", _loader.BUILD + "-other")
    assert_rewritten_failure(load().module.test_x)
    load()
    assert len(load.parses) == 2


# One check of each shape, in a test module (`test_text.py`, rewritten on the text; `test_tree.py`,
# on the tree), a conftest and a fixture module; and a test that a `__debug__` block ran.
CHECKED = """\
import quorvel as qor


def test_compare():
    assert 1 == 2


def test_both():
    a, b = 1, 0
    assert a and b


def test_chain():
    assert 1 < 3 < 2


def test_debug_block():
    ran = False
    if __debug__:
        ran = True
    assert ran


def test_conftest(from_conftest: qor.Fixture[int]):
    pass


def test_fixture_module(from_fixtures: qor.Fixture[int]):
    pass
"""
FIXTURE = """\
import quorvel as qor


@qor.fixture
def {name}() -> int:
    a, b = 1, 0
    assert a and b
    return a
"""
VERDICTS = {"test_compare": "failed", "test_both": "failed", "test_chain": "failed", "test_debug_block": "passed",
            "test_conftest": "failed", "test_fixture_module": "failed"}


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_every_assert_is_checked_under_optimisation_and_after_it(tmp_path, mode):
    root = write_project(tmp_path, {
        "tests/conftest.py": FIXTURE.format(name="from_conftest"),
        "tests/__fixtures__.py": FIXTURE.format(name="from_fixtures"),
        "tests/test_text.py": CHECKED,
        "tests/test_tree.py": CHECKED + "\n\ndef test_tree_road():\n    assert (1 ==\n            1)\n",
    })
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX",
                                                             "PYTHONOPTIMIZE", "QUORVEL_LOG")}
    expected = {f"{module}::{name}": verdict for module in ("test_text.py", "test_tree.py")
                for name, verdict in VERDICTS.items()}
    expected["test_tree.py::test_tree_road"] = "passed"
    # Cold under -O, then warm without it, then warm under `python -O`.
    for extra, flags in [({"PYTHONOPTIMIZE": "1"}, []), ({}, []), ({}, ["-O"])]:
        done = subprocess.run([sys.executable, *flags, "-m", "quorvel", "run", *mode, "--json", "r.json"], cwd=root,
                              env={**env, **extra}, capture_output=True, text=True, timeout=120)
        assert done.returncode == 1, done.stdout + done.stderr
        tests = json.loads((root / "r.json").read_text())["results"]["tests"]
        assert {t["name"].rsplit("/", 1)[-1]: t["status"] for t in tests} == expected, (extra, flags)
