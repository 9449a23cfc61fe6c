"""Running quorvel end to end: a command in a directory, on a copy of a sample project (with a
file the tests append events to), or on a project written for the test."""

import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import termios
import textwrap
import time
from pathlib import Path

import pytest

PROJECTS = Path(__file__).parent / "projects"

# A shell's background job (`make test &`) starts with SIGINT ignored, and an ignored signal stays
# ignored across exec: every run the suite starts would then ignore the Ctrl+C its tests send.
# A handled one returns to its default in the child, so the suite's runs start as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
# A test of both execution modes takes its extra arguments from here.
SERIAL_AND_WORKERS = [pytest.param(["--serial"], id="serial"), pytest.param(["-n", "2"], id="workers")]


def quiet_env(env=None) -> dict[str, str]:
    """`env`, or without it this process's environment less QUORVEL_LOG, whose lines would mix
    into a run's stderr."""
    if env is not None:
        return env
    env = dict(os.environ)
    env.pop("QUORVEL_LOG", None)
    return env


def quorvel(*args, cwd, env=None, timeout=120, **kwargs) -> subprocess.CompletedProcess:
    """`python -m quorvel ARGS` in `cwd`, finished, its output captured as text. `env` is the whole
    environment (see `quiet_env`). Other keywords go to subprocess.run."""
    return subprocess.run([sys.executable, "-m", "quorvel", *args], cwd=cwd, env=quiet_env(env), capture_output=True,
                          text=True, timeout=timeout, **kwargs)


def start(*args, cwd, env=None, **kwargs) -> subprocess.Popen:
    """`python -m quorvel ARGS` started in `cwd`, its output piped as text; `env` as for `quorvel`.
    Other keywords go to subprocess.Popen (`start_new_session=True` gives the run a process group
    that `stop` ends whole)."""
    kwargs = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, **kwargs}
    return subprocess.Popen([sys.executable, "-m", "quorvel", *args], cwd=cwd, env=quiet_env(env), **kwargs)


def stop(proc: subprocess.Popen) -> None:
    """Kills a run that is still going (with its process group when it leads one) and reaps it."""
    if proc.poll() is not None:
        return
    if os.getpgid(proc.pid) == proc.pid:
        os.killpg(proc.pid, signal.SIGKILL)
    else:
        proc.kill()
    proc.wait()


def finish(proc: subprocess.Popen, timeout=60, input=None) -> subprocess.CompletedProcess:  # noqa: A002 - subprocess's own name for it
    """The run once it has ended, `input` written to it; one still going after `timeout` seconds
    is stopped and fails the test."""
    try:
        out, err = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(proc)
        out, err = proc.communicate()
        pytest.fail(f"the run did not end within {timeout}s:\n{out or ''}{err or ''}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def wait_for(ready, timeout=60.0, proc=None, poll=0.02) -> bool:
    """Whether `ready` (a predicate, or a Path: that the file exists) holds within `timeout`
    seconds, asked every `poll` seconds; false as soon as `proc`, when given, has ended."""
    check = ready.exists if isinstance(ready, Path) else ready
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline or (proc is not None and proc.poll() is not None):
            return False
        time.sleep(poll)
    return True


def signal_when(ready, *args, cwd, signo=signal.SIGINT, after=0.0, group=False, timeout=60,
                **kwargs) -> subprocess.CompletedProcess:
    """Starts `python -m quorvel ARGS` in `cwd` (keywords as for `start`), waits until `ready`
    holds (as for `wait_for`, up to 60 s) and `after` seconds more, sends `signo` to the run (to
    its process group with `group`) and returns the ended run. Fails the test, leaving nothing
    running, when the run ends or times out before it is ready, or outlives `timeout` seconds
    after the signal."""
    proc = start(*args, cwd=cwd, **kwargs)
    try:
        if not wait_for(ready, proc=proc):
            code = proc.poll()
            stop(proc)
            out, err = proc.communicate()
            why = f"ended (exit code {code})" if code is not None else "was not ready within 60 s"
            pytest.fail(f"the run {why} before it could be signalled:\n{out or ''}{err or ''}")
        time.sleep(after)
        if group:
            os.killpg(proc.pid, signo)
        else:
            proc.send_signal(signo)
        return finish(proc, timeout)
    finally:
        stop(proc)


def run_on_pty(*args, cwd, keys=b"", after=0.0, timeout=120.0, env=None,
               tostop=False) -> tuple[bytes, int, float]:
    """`python -m quorvel ARGS` in `cwd` with a pseudo-terminal as its standard streams, `keys`
    typed on it `after` seconds in, `env` added to this process's environment less QUORVEL_LOG;
    with `tostop`, the terminal stops a background process that writes to it (`stty tostop`).
    Reads until the terminal closes or `timeout` passes; (everything written to the terminal, the
    exit code, seconds from the keys to the end)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.environ.update(env or {})
        os.environ.pop("QUORVEL_LOG", None)
        if tostop:
            attrs = termios.tcgetattr(1)
            attrs[3] |= termios.TOSTOP
            termios.tcsetattr(1, termios.TCSANOW, attrs)
        os.execv(sys.executable, [sys.executable, "-m", "quorvel", *args])
    out = bytearray()
    start = time.monotonic()
    deadline = start + timeout
    sent_at = None
    while time.monotonic() < deadline:
        if sent_at is None and time.monotonic() - start >= after:
            if keys:
                os.write(fd, keys)
            sent_at = time.monotonic()
        if select.select([fd], [], [], 0.05)[0]:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            out += chunk
    else:  # still going: ended with its terminal's session, which it leads
        os.killpg(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return bytes(out), os.waitstatus_to_exitcode(status), time.monotonic() - (sent_at or start)


class Project:
    def __init__(self, name, tmp_path):
        self.root = tmp_path / name
        shutil.copytree(PROJECTS / name, self.root)
        self.events_file = tmp_path / "events.txt"

    def env(self, **extra):
        env = dict(os.environ, QUORVEL_EVENTS=str(self.events_file), **extra)
        env.pop("QUORVEL_LOG", None)
        return env

    def command(self, *args):
        return [sys.executable, "-m", "quorvel", "run", *args]

    def run(self, *args, **env):
        self.events_file.unlink(missing_ok=True)
        return subprocess.run(self.command(*args), cwd=self.root, env=self.env(**env), capture_output=True,
                              text=True, timeout=120)

    def events(self):
        if not self.events_file.exists():
            return []
        return self.events_file.read_text().splitlines()

    def report(self, *args, **env):
        """Runs with a CTRF report; the result and {short node id: status}."""
        path = self.root / "report.json"
        result = self.run("--json", str(path), *args, **env)
        tests = json.loads(path.read_text())["results"]["tests"]
        return result, {t["name"].rsplit("/", 1)[-1]: t["status"] for t in tests}


def worker_pids_in(root: Path) -> list[int]:
    """Worker processes still running (or unreaped) with a working directory inside `root`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            cwd = os.readlink(entry / "cwd")
        except OSError:
            continue
        if b"quorvel._bridge.worker" in cmdline and cwd.startswith(str(root)):
            found.append(int(entry.name))
    return found


def edit(path: Path, text: str) -> None:
    """Writes `text` to `path` so that Python's import sees the change. Python keeps a module's
    compiled code while its source has the same size and the same modification time in whole
    seconds; a rewrite at the same size within the second of the last write gets a time one
    second later."""
    before = path.stat() if path.exists() else None
    path.write_text(text)
    if before is not None:
        after = path.stat()
        if after.st_size == before.st_size and int(after.st_mtime) <= int(before.st_mtime):
            later = int(before.st_mtime) + 1
            os.utime(path, (later, later))


def write_files(root: Path, files: dict[str, str], dedent: bool = False) -> Path:
    """Writes each file's text (by its path below `root`), making the directories; with `dedent`,
    without the indentation all lines of a text share. A file already there is changed through
    `edit`, so a run that imported it before sees the new text."""
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        edit(root / name, textwrap.dedent(text) if dedent else text)
    return root


def write_project(root: Path, files: dict[str, str], table: str = "", dedent: bool = False) -> Path:
    """A sample project in `root`: a `[tool.quorvel]` table holding `table`, and the files (a
    pyproject.toml among them takes the table's place)."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "pyproject.toml").write_text("[tool.quorvel]\n" + table)
    return write_files(root, files, dedent)


def stand_in_worker(tmp_path, where=None):
    """A directory for PYTHONPATH (`where`, else one in `tmp_path`) that puts a wrapper of the
    worker module first: it runs the installed worker on its standard input and output, ignores
    its arguments (it knows no forking), and logs the pid and arguments of every process it runs
    in to `stand-in.log`."""
    import quorvel

    installed = Path(quorvel.__file__).parent
    where = where or tmp_path / "shadow"
    shadow = where / "quorvel"
    (shadow / "_bridge").mkdir(parents=True)
    for package in (shadow, shadow / "_bridge"):
        real = installed / package.relative_to(shadow)
        (package / "__init__.py").write_text(
            f"__path__.append({str(real)!r})\n"
            f"exec(compile(open({str(real / '__init__.py')!r}).read(), {str(real / '__init__.py')!r}, 'exec'))\n")
    log = tmp_path / "stand-in.log"
    real_worker = installed / "_bridge" / "worker.py"
    (shadow / "_bridge" / "worker.py").write_text(f"""
import importlib.util
import os
import sys

spec = importlib.util.spec_from_file_location("quorvel._bridge._wrapped_worker", {str(real_worker)!r})
wrapped = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wrapped)

if __name__ == "__main__":
    with open({str(log)!r}, "a") as f:
        f.write(f"{{os.getpid()}} {{' '.join(sys.argv[1:])}}\\n")
    sys.exit(wrapped.main())
""")
    return where, log
