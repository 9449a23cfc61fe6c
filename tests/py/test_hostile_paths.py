"""Odd paths, odd file-system states and odd input, end to end: each case once made a run wrong
(tests silently not run, an abort, an unreadable warning) and must now behave soundly."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

PASSING = "def test_one():\n    pass\n"


def quorvel(*args, cwd, text=True, timeout=120, env=None):
    env = {**os.environ, **(env or {})}
    env.pop("QUORVEL_LOG", None)
    return subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=cwd, env=env, capture_output=True,
                          text=text, timeout=timeout)


def make_project(root, files):
    """A project with a pyproject.toml (marking the root) and the given {relative path: source}."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text('[project]\nname = "sample"\n')
    for rel, source in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source)
    return root.resolve()


def ran(report):
    """{test name: status} of a CTRF report."""
    return {t["name"].rsplit("::", 1)[-1]: t["status"] for t in json.loads(report.read_text())["results"]["tests"]}


def test_a_module_rewritten_without_a_newer_time_is_collected_again(tmp_path):
    # A time that is not older than the run's own second (here: ahead of the clock, as a copy
    # keeping times can leave it) is what a rewrite within the same second looks like.
    root = make_project(tmp_path / "proj", {"tests/test_a.py": PASSING})
    module = root / "tests" / "test_a.py"
    stamp = time.time_ns() + 3600 * 10**9
    os.utime(module, ns=(stamp, stamp))
    first = quorvel("run", "--json", "r.json", cwd=root)
    assert first.returncode == 0, first.stdout + first.stderr
    assert ran(root / "r.json") == {"test_one": "passed"}

    module.write_text(PASSING + "\ndef test_two():\n    assert False\n")
    os.utime(module, ns=(stamp, stamp))
    second = quorvel("run", "--json", "r.json", cwd=root)
    assert ran(root / "r.json") == {"test_one": "passed", "test_two": "failed"}, second.stdout + second.stderr
    assert second.returncode == 1


@pytest.mark.parametrize(
    "cwd, args",
    [
        # Exists beside the current directory, but paths are taken below the root directory.
        ("tests", ["test_a.py"]),
        ("tests", ["test_a.py::test_one"]),
        # Only the missing one is listed.
        ("tests", ["{root}/tests/test_a.py", "test_a.py"]),
    ],
)
def test_a_relative_path_missing_below_the_root_is_refused(tmp_path, cwd, args):
    root = make_project(tmp_path / "proj", {"tests/test_a.py": PASSING})
    result = quorvel("run", *(a.format(root=root) for a in args), cwd=root / cwd)
    assert result.returncode == 4, result.stdout + result.stderr
    assert result.stderr == (
        "error: no such path\n  test_a.py\n\n"
        "A path that does not exist is a usage error, not an empty run.\n"
        "Nothing ran. See docs/user/reference/exit-codes.md.\n"
    )
    # The same file named as it lies below the root runs.
    ok = quorvel("run", "tests/test_a.py", cwd=root)
    assert ok.returncode == 0, ok.stdout + ok.stderr


def test_a_nested_repository_gets_no_gitignore_rules_from_the_outer_one(tmp_path):
    outer = tmp_path / "outer"
    (outer / ".git").mkdir(parents=True)
    (outer / ".gitignore").write_text("test_*.py\n")
    inner = make_project(outer / "inner", {"test_a.py": PASSING})
    (inner / ".git").mkdir()
    result = quorvel("run", "--json", "r.json", cwd=inner)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ran(inner / "r.json") == {"test_one": "passed"}
    # A directory below the outer work tree that is no repository of its own keeps the rules.
    (inner / ".git").rmdir()
    assert "no tests ran" in quorvel("run", cwd=inner).stdout


@pytest.mark.parametrize("venv", [".nox/py311", "env", ".venv-3.11"])
def test_a_virtual_environment_is_walked_only_as_a_target(tmp_path, venv):
    installed = f"{venv}/lib/python3.11/site-packages/somelib/tests/test_somelib.py"
    root = make_project(tmp_path / "proj", {
        "tests/test_app.py": PASSING,
        f"{venv}/pyvenv.cfg": "home = /usr/bin\ninclude-system-site-packages = false\n",
        installed: "def test_installed():\n    assert False, 'not ours'\n",
    })
    result = quorvel("run", "--json", "r.json", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ran(root / "r.json") == {"test_one": "passed"}
    result = quorvel("run", "--json", "r.json", venv, cwd=root)
    assert ran(root / "r.json") == {"test_installed": "failed"}


def test_a_directory_named_pyproject_toml_gives_the_defaults(tmp_path):
    root = tmp_path / "proj"
    (root / "pyproject.toml").mkdir(parents=True)
    (root / "test_a.py").write_text(PASSING)
    result = quorvel("run", "--json", "r.json", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ran(root / "r.json") == {"test_one": "passed"}


@pytest.mark.parametrize("pipe", ["pyproject.toml", "tests/conftest.py", ".gitignore", "tests/.ignore"])
@pytest.mark.parametrize("args", [["run"], ["run", "-n", "2"], ["query", "fixtures"]],
                         ids=["serial", "workers", "query"])
def test_a_pipe_where_a_file_is_read_never_holds_the_run(tmp_path, pipe, args):
    # Nobody ever writes to the pipe: reading it would wait for ever.
    root = make_project(tmp_path / "proj", {"tests/test_a.py": PASSING, "tests/test_b.py": PASSING})
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    (root / pipe).unlink(missing_ok=True)
    os.mkfifo(root / pipe)
    result = quorvel(*args, cwd=root, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ("2 passed" if args[0] == "run" else "tmp_path") in result.stdout


@pytest.mark.parametrize(
    "rel, warning",
    [
        (b"bad\xff/test_b.py", b"skipping non-UTF-8 test file path"),
        (b"bad\xff/conftest.py", b"skipping non-UTF-8 conftest path"),
    ],
)
def test_a_non_utf8_path_is_named_in_escaped_form(tmp_path, rel, warning):
    root = make_project(tmp_path / "proj", {"test_a.py": PASSING})
    path = os.fsencode(root) + b"/" + rel
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(PASSING)
    result = quorvel("run", cwd=root, text=False)
    assert result.returncode == 0, result.stdout + result.stderr
    escaped = b'path="' + os.fsencode(root) + b"/" + rel.replace(b"\xff", b"\\xFF") + b'"'
    lines = [line for line in result.stderr.splitlines() if warning in line]
    assert lines and all(line.endswith(escaped) for line in lines), result.stderr


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_report_paths_stay_where_the_run_started(tmp_path, mode):
    # One test leaves the process in another directory, one in a directory it then removed.
    root = make_project(tmp_path / "proj", {
        "tests/test_moves.py": (
            "import os, tempfile\n\n"
            "def test_moves_away():\n    os.chdir(os.path.join(os.path.dirname(__file__), '..', 'elsewhere'))\n\n"
            "def test_moves_into_a_removed_directory():\n"
            "    gone = tempfile.mkdtemp()\n    os.chdir(gone)\n    os.rmdir(gone)\n"
        ),
        "tests/test_other.py": PASSING,
    })
    (root / "elsewhere").mkdir()
    (root / "out").mkdir()
    result = quorvel("run", *mode, "--json", "out/r.json", "--junit-xml", "out/j.xml", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert set(ran(root / "out" / "r.json").values()) == {"passed"}
    assert (root / "out" / "j.xml").read_text().startswith("<?xml")
    assert not (root / "elsewhere" / "out").exists()


def test_a_path_holding_double_colons_is_a_clear_collection_error(tmp_path):
    root = make_project(tmp_path / "proj", {"tests/a::b/test_x.py": PASSING, "tests/test_ok.py": PASSING})
    result = quorvel("run", cwd=root)
    assert result.returncode == 3, result.stdout + result.stderr
    assert f"collection error in {root}/tests/a::b/test_x.py:\nits path holds \"::\"" in result.stdout
    assert "FileNotFoundError" not in result.stdout + result.stderr


def test_a_completed_cache_save_removes_stale_temporary_files(tmp_path):
    root = make_project(tmp_path / "proj", {"test_a.py": PASSING})
    cache = root / ".quorvel_cache"
    cache.mkdir()
    stale, fresh = cache / ".timings.json.4242.0badf00d.tmp", cache / ".timings.json.4343.12345678.tmp"
    for leftover in (stale, fresh):
        leftover.write_text('{"version": 2, "tim')
    hour_ago = time.time() - 3600
    os.utime(stale, (hour_ago, hour_ago))
    result = quorvel("run", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not stale.exists()
    assert fresh.exists(), "a younger one may belong to a save still running"
    assert json.loads((cache / "timings.json").read_text())["version"] == 2


def test_a_flat_chain_of_thousands_of_alternatives_selects(tmp_path):
    tests = "".join(f"def test_{i}():\n    pass\n" for i in range(5)) + "def test_other():\n    assert False\n"
    root = make_project(tmp_path / "proj", {"test_a.py": tests})
    # As a script selecting tests by name writes it; well past any nesting limit.
    expression = " | ".join(f'name(~"::test_{i}")' for i in range(3000))
    result = quorvel("run", "-E", expression, "--json", "r.json", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert ran(root / "r.json") == {f"test_{i}": "passed" for i in range(5)}
    # Real nesting keeps its limit and its message.
    deep = quorvel("run", "-E", "(" * 1000 + "name(=test_0)" + ")" * 1000, cwd=root)
    assert deep.returncode == 3
    assert "expression nests deeper than 1000 levels" in deep.stdout + deep.stderr


def write_deep(root, files, reach=4200):
    """Writes the files ({name: text}) in a chain of directories below `root`, made one relative
    to the other, whose absolute path is longer than `reach` bytes (past PATH_MAX); the chain's
    path relative to `root`."""
    parts = []
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while len(str(root)) + sum(len(p) + 1 for p in parts) < reach:
            part = f"level{len(parts):02d}_" + "d" * 190
            os.mkdir(part, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd, parts = inner, [*parts, part]
        for name, text in files.items():
            with os.fdopen(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                f.write(text)
    finally:
        os.close(fd)
    return "/".join(parts)


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_test_file_deeper_than_the_path_limit_runs(tmp_path, mode):
    root = make_project(tmp_path / "proj", {"tests/test_a.py": PASSING})
    deep = write_deep(root / "tests", {
        "conftest.py": "import quorvel as qor\n\n\n@qor.fixture\ndef depth() -> int:\n    return 21\n",
        "test_deep.py": ("import quorvel as qor\n\n\ndef test_deep(depth: qor.Fixture[int]):\n"
                         "    assert depth == 22, 'deep'\n"),
    })
    # Found below a directory, named, or named by a node id: its conftest serves it, and it runs
    # (and fails). It was dropped without a word, and named, refused as a path that does not exist.
    for targets, expected in [([], {"test_one": "passed", "test_deep": "failed"}),
                              ([f"tests/{deep}/test_deep.py"], {"test_deep": "failed"}),
                              (["tests/test_a.py", f"tests/{deep}/test_deep.py::test_deep"],
                               {"test_one": "passed", "test_deep": "failed"})]:
        result = quorvel("run", *mode, "--json", "r.json", *targets, cwd=root)
        assert result.returncode == 1, result.stdout + result.stderr
        assert ran(root / "r.json") == expected
        assert f"{root}/tests/{deep}/test_deep.py::test_deep" in result.stdout, result.stdout
    missing = f"tests/{deep}/test_deep.py::test_nope"
    result = quorvel("run", *mode, missing, cwd=root)
    assert (result.returncode, result.stderr.splitlines()[:2]) == (4, ["error: no such test", f"  {missing}"])


def unprivileged():
    """A preexec_fn under which a mode-000 directory cannot be listed: nobody's uid when it can run
    this Python, else root without the capabilities that pass over permissions; None when not root."""
    if os.geteuid() != 0:
        return None

    def become_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    try:
        if subprocess.run([sys.executable, "-c", "pass"], preexec_fn=become_nobody, capture_output=True,
                          timeout=60).returncode == 0:
            return become_nobody
    except (OSError, subprocess.SubprocessError):
        pass
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)

    def drop_permission_overrides():
        for cap in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, out of the bounding set
            if libc.prctl(24, cap, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")

    try:
        if subprocess.run([sys.executable, "-c", "pass"], preexec_fn=drop_permission_overrides,
                          capture_output=True, timeout=60).returncode == 0:
            return drop_permission_overrides
    except (OSError, subprocess.SubprocessError):
        pass
    pytest.skip("running as root, and neither nobody (uid 65534) can run this Python nor can root give up "
                "the capabilities that let it list a mode-000 directory")


@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_directory_discovery_cannot_list_is_a_collection_error_naming_it(mode):
    preexec = unprivileged()
    base = Path(tempfile.mkdtemp())
    try:
        base.chmod(0o755)
        root = make_project(base / "proj", {"tests/test_a.py": PASSING,
                                            "tests/locked/test_hidden.py": "def test_hidden():\n    assert False\n"})
        if preexec is not None and preexec.__name__ == "become_nobody":
            for path in [root, *root.rglob("*")]:
                os.chown(path, 65534, 65534)
        (root / "tests/locked").chmod(0)
        env = dict(os.environ)
        env.pop("QUORVEL_LOG", None)
        env["HOME"] = str(root)
        result = subprocess.run([sys.executable, "-m", "quorvel", "run", *mode, "--json", "r.json",
                                 "--junit-xml", "j.xml"], cwd=root, env=env, capture_output=True, text=True,
                                timeout=120, preexec_fn=preexec)
        out = result.stdout + result.stderr
        # The failing test inside was never looked for: the run says so instead of passing.
        assert result.returncode == 3, out
        assert f"collection error in {root}/tests/locked:\ncannot list this directory: Permission denied" in out, out
        assert f"{root}/tests/locked" in (root / "r.json").read_text()
        assert f"{root}/tests/locked" in (root / "j.xml").read_text()
    finally:
        locked = base / "proj/tests/locked"
        if locked.exists():
            locked.chmod(0o755)
        shutil.rmtree(base, ignore_errors=True)


@pytest.mark.xfail(strict=True, reason="a test file named through a link is reported under the link's target, whose "
                   "name no python_files pattern takes: the listed node id is refused as no test file")
@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_test_named_through_a_link_is_listed_under_a_name_run_takes(tmp_path, mode):
    root = make_project(tmp_path / "proj", {"tests/suite_checks.py": "def test_bad():\n    assert 0, 'fails'\n"})
    (root / "tests" / "test_linked.py").symlink_to("suite_checks.py")
    listed = quorvel("query", "tests", "tests/test_linked.py", cwd=root)
    assert listed.returncode == 0, listed.stderr
    (name,) = listed.stdout.split()
    # A listed name can be handed to run as it is, and it is the failing test that runs.
    result = quorvel("run", name, *mode, cwd=root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "1 failed" in result.stdout


@pytest.mark.xfail(strict=True, reason="a conftest.py reached through a link is named by what the link points to, as "
                   "discovered paths are, so it serves the directory of its target, not the one the link stands in")
@pytest.mark.parametrize("mode", [["--serial"], ["-n", "2"]])
def test_a_conftest_reached_through_a_link_serves_the_directory_the_link_stands_in(tmp_path, mode):
    # One file linked from two directories serves both, and only them.
    uses = "import quorvel as qor\n\n\ndef test_{}(shared_value: qor.Fixture[int]):\n    assert shared_value == 42\n"
    root = make_project(tmp_path / "proj", {
        "shared/conftest.py": "import quorvel as qor\n\n\n@qor.fixture\ndef shared_value() -> int:\n    return 42\n",
        "tests/test_a.py": uses.format("a"), "more/test_b.py": uses.format("b"), "plain/test_c.py": uses.format("c")})
    for linked in ("tests", "more"):
        (root / linked / "conftest.py").symlink_to("../shared/conftest.py")
    for road in ({}, {"QUORVEL_EXACT_ROADS": "1"}):
        result = quorvel("run", "tests", "more", *mode, "--json", "r.json", cwd=root, env=road)
        assert result.returncode == 0, result.stdout + result.stderr
        assert ran(root / "r.json") == {"test_a": "passed", "test_b": "passed"}
    unserved = quorvel("run", "plain", *mode, cwd=root)
    assert unserved.returncode == 3 and "fixture 'shared_value' not found" in unserved.stdout, unserved.stdout
