"""`quorvel query --fzf`: the errors before the finder starts, and the real finder driven in tmux."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from run_support import quorvel, signal_when, write_project

# A real finder driven by keys a moment apart: run in the suite's less loaded group.
pytestmark = pytest.mark.timing

RULE = "\u2500\u2500\u2500"
# Each test appends the command of the quorvel process that ran it ("run -- NAME...", from the
# process itself or, on a worker, from its parent).
RECORDING_TESTS = """import os
import pathlib
import time


def record():
    for pid in (os.getpid(), os.getppid()):
        args = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\\0")[:-1]
        if "--" in args:
            break
    with open(pathlib.Path(__file__).with_name("ran.txt"), "a") as f:
        f.write(" ".join(args[args.index("--") - 1:]) + "\\n")


def test_one():
    record()


def test_two():
    record()


def test_slow():
    record()
    time.sleep(30)
"""


def test_fzf_missing_from_path(tmp_path):
    write_project(tmp_path, {"test_a.py": "def test_a(): pass\n"})
    env = dict(os.environ, PATH=str(Path(sys.executable).parent))
    result = quorvel("query", "tests", "--fzf", cwd=tmp_path, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "error: fzf not found. Install fzf to use --fzf.\n")


def test_nothing_to_pick_starts_no_finder(tmp_path):
    write_project(tmp_path, {"test_a.py": "def test_a(): pass\n"})
    for args in (["tests", "-E", "name(zzz)"], ["plugins"]):
        result = quorvel("query", *args, "--fzf", cwd=tmp_path)
        assert (result.returncode, result.stderr) == (1, "error: no results to display\n")


def test_a_bad_expression_is_refused_before_anything_is_collected(tmp_path):
    # Importing the test module (to learn its fixtures) would leave the mark.
    write_project(tmp_path, {"test_a.py": "import pathlib\npathlib.Path(__file__).with_name('imported').write_text('')\n"
                                          "def test_a(): pass\n"})
    for expression, message in [("uses(", "parse error: unexpected token in predicate argument: None"),
                                ("protocol()", "predicate 'protocol' is not valid for resource 'tests'")]:
        result = quorvel("query", "tests", "-E", expression, "--fzf", cwd=tmp_path)
        assert result.returncode == 1
        assert result.stderr.endswith(f"error: {message}\n")
    assert not (tmp_path / "imported").exists()


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_that_ends_the_query_ends_the_finder_too(tmp_path, signo):
    write_project(tmp_path, {"test_a.py": "def test_a(): pass\n"})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    pid_file = tmp_path / "finder.pid"
    # A finder that reads its input, then sits there as a real one would until the user picks.
    (bin_dir / "fzf").write_text(f"#!/bin/sh\ncat >/dev/null\necho $$ > {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\n"
                                 "exec sleep 60\n")
    (bin_dir / "fzf").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    query = signal_when(pid_file, "query", "tests", "--fzf", cwd=tmp_path, env=env, signo=signo, timeout=20,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert query.returncode == -signo
    finder_pid = int(pid_file.read_text())
    try:
        os.kill(finder_pid, 0)
    except ProcessLookupError:
        return
    os.kill(finder_pid, signal.SIGKILL)
    raise AssertionError("the finder outlived the query")


class Finder:
    """`quorvel query ... --fzf` in a tmux session of its own, on a private server."""

    def __init__(self, root, *args, editor=None):
        self.root = root
        # The server's socket lives in the test's own directory, so nothing is left behind.
        self.socket = root / f"tmux-{uuid.uuid4().hex[:8]}"
        self.exit_file = root / "exit.txt"
        command = shlex.join([sys.executable, "-m", "quorvel", "query", *args])
        if editor:
            command = f"EDITOR={shlex.quote(editor)} {command}"
        # Wide enough for the preview's title, the test's absolute path, under any temporary root.
        self.tmux("new-session", "-d", "-s", "q", "-x", "320", "-y", "30", "-c", str(root),
                  f"{command}; echo $? > {self.exit_file}; sleep 60")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", str(self.socket), *args], capture_output=True, text=True, timeout=10)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "q").stdout

    def wait_for(self, text, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{text!r} never appeared on:\n{self.screen()}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "q", *keys)

    def exit_code(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.exit_file.exists() and self.exit_file.read_text().strip():
                return int(self.exit_file.read_text())
            time.sleep(0.1)
        raise AssertionError(f"the query did not end; screen:\n{self.screen()}")

    def close(self):
        self.tmux("kill-server")
        self.socket.unlink(missing_ok=True)


@pytest.fixture
def finder(tmp_path):
    if shutil.which("fzf") is None or shutil.which("tmux") is None:
        pytest.skip("needs fzf and tmux (scripts/install-deps.sh installs them)")
    root = tmp_path.resolve()
    write_project(root, {"test_f.py": RECORDING_TESTS})
    started = []

    def start(*args, editor=None):
        f = Finder(root, *args, editor=editor)
        started.append(f)
        f.wait_for("\u2502 ^E edit")  # the header: the finder is up
        return f

    yield start
    for f in started:
        f.close()


def test_header_and_preview_of_the_tests(finder):
    f = finder("tests", "--fzf")
    screen = f.wait_for(f"{RULE} ")
    name = f"{f.root}/test_f.py::test_one"
    assert "TAB select \u2502 ENTER run \u2502 ^R debug \u2502 ^Y copy \u2502 ^E edit" in screen
    assert f"{RULE} {name} {RULE}" in f.wait_for("def test_one():")


def test_enter_runs_the_selected_tests(finder):
    f = finder("tests", "--fzf")
    f.keys("Tab")
    f.wait_for("(1)")
    f.keys("Up", "Tab")
    f.wait_for("(2)")
    f.keys("Enter")
    assert f.exit_code() == 0
    path = f"{f.root}/test_f.py"
    assert (f.root / "ran.txt").read_text() == f"run -- {path}::test_one {path}::test_two\n" * 2
    assert "2 passed" in f.screen()


def test_escape_ends_the_command_with_zero(finder):
    f = finder("tests", "--fzf")
    f.keys("Escape")
    assert f.exit_code() == 0
    assert not (f.root / "ran.txt").exists()


def test_ctrl_r_debugs_the_current_test(finder):
    f = finder("tests", "--fzf")
    f.keys("C-r")
    assert f.exit_code() == 0
    assert (f.root / "ran.txt").read_text() == f"debug -- {f.root}/test_f.py::test_one\n"


def test_ctrl_c_during_the_run_it_became_ends_quietly(finder):
    f = finder("tests", "--fzf", "-E", "name(test_slow)")
    f.keys("Enter")
    deadline = time.monotonic() + 20
    while not (f.root / "ran.txt").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    f.keys("C-c")
    # The run stops as interrupted; the waiting query neither dies of the signal nor prints a traceback.
    assert f.exit_code() == 0
    assert "KeyboardInterrupt" not in f.screen() and "Traceback" not in f.screen()



CONFTEST = """import quorvel as qor
print("connecting to the test database...")


@qor.fixture
def db() -> int:
    return 1
"""


def test_ctrl_e_opens_the_entry_s_file_at_its_line(finder, tmp_path):
    root = tmp_path.resolve()
    (root / "conftest.py").write_text(CONFTEST)
    edited = root / "edited.txt"
    editor = root / "editor.sh"
    editor.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > {edited}\n')
    editor.chmod(0o755)
    test_line = RECORDING_TESTS.splitlines().index("def test_one():") + 1
    cases = [(["tests"], [f"+{test_line}", f"{root}/test_f.py"]),
             (["fixtures", "-E", "name(=db)"], ["+6", f"{root}/conftest.py"])]
    for args, expected in cases:
        f = finder(*args, "--fzf", editor=str(editor))
        # What the conftest printed while imported is held back while the finder owns the screen.
        # The preview, the right half of the 200 columns, runs a query of its own, which shows
        # the source and writes that query's held output after the detail.
        finder_half = "\n".join(line[:100] for line in f.screen().splitlines())
        assert "connecting to the test database" not in finder_half
        f.keys("C-e")
        deadline = time.monotonic() + 20
        while not edited.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert edited.exists(), f.screen()
        time.sleep(0.2)
        assert edited.read_text().splitlines() == expected
        edited.unlink()
        f.keys("Escape")
        assert f.exit_code() == 0
        f.exit_file.unlink()
    assert "connecting to the test database..." in f.screen()


def test_enter_on_a_mark_prints_its_name_alone(finder, tmp_path):
    (tmp_path / "test_m.py").write_text("import quorvel as qor\n\n\n@qor.mark.slow\ndef test_m():\n    pass\n")
    f = finder("marks", "--fzf")
    f.keys("Enter")
    assert f.exit_code() == 0
    # The line the finder holds also carries the file for Ctrl+E; only the name is printed.
    lines = [line.rstrip() for line in f.screen().splitlines()]
    assert [line for line in lines if line.startswith("slow")] == ["slow"], f.screen()
