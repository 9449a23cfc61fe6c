"""The processes a parallel run starts: none outlives a run killed by SIGKILL, and a worker module
that does not speak the starter's fork protocol still gets its workers, started one by one."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from run_support import stand_in_worker, wait_for, write_project

# Records what each test ran in: its pid and its parent's, written whole under another name first.
STARTED = """
import os

def started(name):
    with open(f"pid.{name}", "w") as f:
        f.write(f"{os.getpid()} {os.getppid()}")
    os.rename(f"pid.{name}", f"ran.{name}")
"""


def alive(pid):
    """Whether the process runs (a zombie waiting for whoever adopted it does not)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rpartition(")")[2].split()[0] != "Z"


# How the run's workers come about: forked from the spare interpreter that `python -m quorvel`
# forks at its start; forked from a starter it starts (an interpreter option keeps the spare
# out); started one by one (the worker module on PYTHONPATH cannot fork them).
WORKER_STARTS = ["spare", "starter", "one by one"]


@pytest.mark.timing
@pytest.mark.parametrize("start", WORKER_STARTS)
@pytest.mark.parametrize("attempt", range(3))
def test_a_run_killed_by_sigkill_takes_its_processes_along_silently(tmp_path, start, attempt):
    root = tmp_path / "proj"
    root.mkdir()
    write_project(root, {
        "started.py": STARTED,
        # Blocked for good: only its process's end ends it.
        "test_blocked.py": "import threading\nfrom started import started\n\n\ndef test_blocked():\n"
                           "    started('blocked')\n    threading.Event().wait()\n",
        # Ends after the run is gone, and has a result to send to nobody.
        "test_late.py": "import time\nfrom started import started\n\n\ndef test_late():\n"
                        "    started('late')\n    time.sleep(1.5)\n",
    })
    env = dict(os.environ)
    env.pop("QUORVEL_LOG", None)
    interpreter = [sys.executable]
    if start == "starter":
        interpreter.append("-X")
        interpreter.append("utf8")
    elif start == "one by one":
        shadow, _ = stand_in_worker(tmp_path)
        env["PYTHONPATH"] = str(shadow)
    stderr = tmp_path / "stderr.txt"
    with stderr.open("w") as err:
        run = subprocess.Popen([*interpreter, "-m", "quorvel", "run", "-n", "2"], cwd=root, env=env,
                               stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    try:
        assert wait_for(lambda: len(list(root.glob("ran.*"))) == 2, 60)
        started = [int(pid) for p in root.glob("ran.*") for pid in p.read_text().split()]
        # The workers and whatever forked them; the run itself is gone with the SIGKILL.
        processes = sorted(set(started) - {run.pid})
        assert len(processes) == (2 if start == "one by one" else 3), (started, run.pid)
        os.kill(run.pid, signal.SIGKILL)
        run.wait()
        gone = wait_for(lambda: not any(alive(pid) for pid in processes), 5)
        outlived = [pid for pid in processes if alive(pid)]
        # Past the late test's end: a worker still alive would report to a closed pipe now.
        time.sleep(1.5)
    finally:
        end_session(run)
    assert gone, outlived
    assert stderr.read_text() == ""


def end_session(run):
    """Kills the run if the test left it, and whatever of its session is still there."""
    if run.poll() is None:
        run.kill()
        run.wait()
    try:
        os.killpg(run.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def children_of(pid):
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(stat.parent.name))
    return found


@pytest.mark.timing
def test_the_spare_interpreter_ends_with_a_run_killed_while_it_waits(tmp_path):
    # The conftest forks a process that holds the run's end of the spare's socket, then blocks
    # while the spare waits to be asked for workers.
    root = write_project(tmp_path, {
        "conftest.py": "import os, time\nchild = os.fork()\nif child == 0:\n    time.sleep(60)\n    os._exit(0)\n"
                       "open('child.tmp', 'w').write(str(child))\nos.rename('child.tmp', 'child')\ntime.sleep(60)\n",
        "test_a.py": "def test_a():\n    pass\n",
        "test_b.py": "def test_b():\n    pass\n",
    })
    env = dict(os.environ)
    env.pop("QUORVEL_LOG", None)
    run = subprocess.Popen([sys.executable, "-m", "quorvel", "run", "-n", "2"], cwd=root, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        assert wait_for(lambda: (root / "child").exists(), 60)
        spare = set(children_of(run.pid)) - {int((root / "child").read_text())}
        assert len(spare) == 1, spare
        os.kill(run.pid, signal.SIGKILL)
        run.wait()
        gone = wait_for(lambda: not any(alive(pid) for pid in spare), 5)
    finally:
        end_session(run)
    assert gone


# Where the worker module that cannot fork comes from: PYTHONPATH, which the run's own process
# sees too; or the project's directory, which is not on the path of a worker until it has
# imported its own modules, and so never stands in for them.
@pytest.mark.timing
@pytest.mark.parametrize("where", ["PYTHONPATH", "project directory"])
def test_a_worker_module_that_cannot_fork_gets_its_workers_one_by_one(tmp_path, where):
    root = tmp_path / "proj"
    root.mkdir()
    write_project(root, {
        "started.py": STARTED,
        "test_one.py": "from started import started\n\n\ndef test_one():\n    started('one')\n",
        "test_two.py": "from started import started\n\n\ndef test_two():\n    started('two')\n    assert False\n",
    })
    env = dict(os.environ)
    env.pop("QUORVEL_LOG", None)
    if where == "PYTHONPATH":
        shadow, log = stand_in_worker(tmp_path)
        env["PYTHONPATH"] = str(shadow)
        command = [sys.executable, "-m", "quorvel"]
    else:
        _, log = stand_in_worker(tmp_path, root)
        command = [str(Path(sys.executable).parent / "quorvel")]
    began = time.monotonic()
    run = subprocess.run([*command, "run", "-n", "2"], cwd=root, env=env, capture_output=True, text=True,
                         timeout=60)
    took = time.monotonic() - began
    assert run.returncode == 1, run.stdout + run.stderr
    assert "1 failed" in run.stdout and "1 passed" in run.stdout
    assert run.stderr == ""
    assert took < 20, took
    if where == "project directory":
        # The workers forked from the spare, whose modules are the run's own.
        assert not log.exists()
        return
    # The starter that would not fork, then a worker on the command line without a fork for
    # each test module; every test ran in one of those. Each is told the entry the run has first
    # on its path: the project's directory, for `python -m`.
    logged = [line.split(" ", 1) for line in log.read_text().splitlines()]
    assert [args for _, args in logged] == [f"--path {root} --fork 2", f"--path {root}", f"--path {root}"]
    one_by_one = {int(pid) for pid, args in logged if args == f"--path {root}"}
    ran_in = {int(p.read_text().split()[0]) for p in root.glob("ran.*")}
    assert len(ran_in) == 2 and ran_in <= one_by_one
