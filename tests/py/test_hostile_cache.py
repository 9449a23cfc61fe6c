"""Runs of one project at the same time: each keeps what the others stored in the timing cache.

A run that ends last must not write back its old copy of the entries it did not touch, so a
failure another run recorded meanwhile is still there for `--lf`; a run that dies holding the
cache's lock does not hold up the next."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from run_support import SERIAL_AND_WORKERS, wait_for, write_project

A = "tests/test_a.py"
B = "tests/test_b.py"
FILES = {
    # Fails while the file FAIL_FLAG names exists.
    A: "import os\n\n\ndef test_a():\n    assert not os.path.exists(os.environ['FAIL_FLAG'])\n",
    # Under HOLD, says it started and waits until it may end.
    B: ("import os\nimport time\n\n\ndef test_b():\n    hold = os.environ.get('HOLD')\n    if not hold:\n"
        "        return\n    open(os.path.join(hold, 'started'), 'w').close()\n    deadline = time.time() + 60\n"
        "    while not os.path.exists(os.path.join(hold, 'go')) and time.time() < deadline:\n"
        "        time.sleep(0.01)\n\n\ndef test_c():\n    pass\n"),
}


def command(*args):
    return [sys.executable, "-m", "quorvel", *args]


def run(root: Path, env: dict, *args):
    return subprocess.run(command(*args), cwd=root, env=env, capture_output=True, text=True, timeout=120)


def entries(root: Path) -> dict:
    found = json.loads((root / ".quorvel_cache" / "timings.json").read_text())["timings"]
    return {k.removeprefix(f"{root}/"): v for k, v in found.items()}


def failing_run_of_a(root: Path, env: dict):
    (root / "fail").touch()
    failed = run(root, env, "run", A)
    assert failed.returncode == 1, failed.stdout + failed.stderr


def queries(root: Path, env: dict):
    """`query` beside the runs sees every test and never waits for them."""
    listed = run(root, env, "query", "tests", "--count")
    assert (listed.returncode, listed.stdout.strip()) == (0, "3 tests"), listed.stdout + listed.stderr


def beside_query(root, env):
    queries(root, env)
    failing_run_of_a(root, env)
    queries(root, env)


def beside_killed_lock_holder(root, env):
    failing_run_of_a(root, env)
    # As a run killed in the middle of its save: it holds the cache directory's lock when it dies.
    return lock_holder(root)


def lock_holder(root):
    """A process that holds the lock of the project's cache directory until it is killed."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(120)\n",
         str(root / ".quorvel_cache")], stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline() != "held\n":
        holder.kill()
        holder.wait()
        pytest.fail("the lock holder did not take the lock")
    return holder


@pytest.mark.timing
@pytest.mark.parametrize("workers", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("beside", [
    pytest.param(failing_run_of_a, id="a run of another file"),
    pytest.param(beside_query, id="query"),
    pytest.param(beside_killed_lock_holder, id="a run killed holding the lock"),
])
def test_a_run_keeps_what_runs_beside_it_stored(tmp_path, workers, beside):
    root = tmp_path / "project"
    root.mkdir()
    write_project(root, FILES)
    hold = tmp_path / "hold"
    hold.mkdir()
    env = dict(os.environ, FAIL_FLAG=str(root / "fail"))
    env.pop("QUORVEL_LOG", None)
    first = run(root, env, "run", "--serial")
    assert first.returncode == 0, first.stdout + first.stderr
    assert entries(root)[f"{A}::test_a"]["last_outcome"] == "passed"

    # A long run of B's file: it read the cache before the other runs stored anything, and ends last.
    long_run = subprocess.Popen(command("run", *workers, B), cwd=root, env=dict(env, HOLD=str(hold)),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert wait_for(hold / "started", proc=long_run, poll=0.01), f"the long run never started ({long_run.poll()})"
        holder = beside(root, env)
        (hold / "go").touch()
        if holder is not None:
            # The long run waits for the lock, and gets it as soon as its holder is killed.
            time.sleep(0.5)
            assert long_run.poll() is None, long_run.communicate()
            holder.send_signal(signal.SIGKILL)
            holder.wait()
            killed_at = time.monotonic()
            long_run.wait(timeout=30)
            # Well under the 10 s a save waits for a live holder: the lock came with the kill.
            assert time.monotonic() - killed_at < 6
        out, _ = long_run.communicate(timeout=60)
        assert long_run.returncode == 0, out
    finally:
        if long_run.poll() is None:
            long_run.kill()
            long_run.wait()

    found = entries(root)
    assert found[f"{A}::test_a"]["last_outcome"] == "failed"
    assert {found[f"{B}::{t}"]["age"] for t in ("test_b", "test_c")} == {0}
    # --lf still knows the failure.
    last_failed = run(root, env, "run", "--lf", "-v")
    assert last_failed.returncode == 1, last_failed.stdout + last_failed.stderr
    assert "1 failed" in last_failed.stdout and "passed" not in last_failed.stdout, last_failed.stdout



@pytest.mark.timing
@pytest.mark.parametrize("workers", SERIAL_AND_WORKERS)
@pytest.mark.parametrize("attempt", range(2))
def test_ctrl_c_while_the_save_waits_for_a_stuck_lock_holder_ends_the_process_at_once(tmp_path, workers, attempt):
    root = tmp_path / "project"
    root.mkdir()
    write_project(root, {"tests/test_a.py": "def test_a():\n    pass\n\n\ndef test_b():\n    pass\n"})
    (root / ".quorvel_cache").mkdir()
    # A holder that never lets go (a run stopped in its save): the save waits for it.
    holder = lock_holder(root)
    try:
        proc = subprocess.Popen(command("run", *workers), cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        seen = []
        while "2 passed" not in (line := proc.stdout.readline()):
            assert line, seen
            seen.append(line)
        time.sleep(0.2)  # into the wait
        proc.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        out, err = proc.communicate(timeout=60)
        # The save waits up to 10 s for a holder; a Ctrl+C after the summary ends the process,
        # with the run's own exit code, its results saved without the lock.
        assert time.monotonic() - pressed < 5, out + err
        assert proc.returncode == 0, out + err
        assert "Traceback" not in out + err and "KeyboardInterrupt" not in out + err
        assert sorted(entries(root)) == ["tests/test_a.py::test_a", "tests/test_a.py::test_b"]
    finally:
        holder.kill()
        holder.wait()


def file_size_limit(size):
    """For preexec_fn: files the process writes may grow to `size` bytes, no further."""
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


# Each test fails while the file its name ends with exists in the project.
FAILING_ON_FLAG = {f"tests/test_{n}.py": f"import os\n\n\ndef test_{n}():\n    assert not os.path.exists('fail_{n}')\n"
                   for n in ("a", "b")}


@pytest.mark.parametrize("workers", [["--serial"], ["-n", "2"]], ids=["serial", "workers"])
@pytest.mark.parametrize("conftest", [
    pytest.param("", id="signal as the interpreter sets it"),
    # A write beyond the limit then raises a signal whose default action ends the process.
    pytest.param("import signal\n\nsignal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n", id="signal's default restored"),
])
def test_a_save_beyond_the_file_size_limit_is_a_warning_and_keeps_the_file_whole(tmp_path, workers, conftest):
    root = tmp_path / "project"
    root.mkdir()
    write_project(root, {**FAILING_ON_FLAG, "conftest.py": conftest})
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_LOG"}
    (root / "fail_b").touch()
    first = run(root, env, "run", *workers)
    assert first.returncode == 1, first.stdout + first.stderr
    cache = root / ".quorvel_cache" / "timings.json"
    saved = cache.read_bytes()

    (root / "fail_b").unlink()
    (root / "fail_a").touch()
    limited = subprocess.run(command("run", *workers), cwd=root, env=env, capture_output=True, text=True,
                             timeout=120, preexec_fn=file_size_limit(len(saved) // 2))
    # The run's own verdict, and one line on what the next --lf will not know.
    assert limited.returncode == 1, limited.stdout + limited.stderr
    assert "1 failed" in limited.stdout and "1 passed" in limited.stdout, limited.stdout
    assert limited.stderr.splitlines() == [f"warning: could not save the timing cache ({cache}): File too large"]
    assert cache.read_bytes() == saved
    assert os.listdir(cache.parent) == ["timings.json"]
