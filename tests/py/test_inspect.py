"""The full-screen inspector end to end, in a real terminal (tmux) or on a pseudo-terminal."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from run_support import run_on_pty, write_project

# Keys typed on a terminal a moment apart: run in the suite's less loaded group.
pytestmark = [pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux"), pytest.mark.timing]

CONFTEST = """\
import os
import time
import quorvel as qor

time.sleep(float(os.environ.get("CONFTEST_SLEEP", "2")))


@qor.fixture
def db():
    return 1


@qor.fixture
def spare():
    return 2
"""

TESTS = """\
import quorvel as qor


def test_login_ok(db: qor.Fixture[int]):
    assert db


@qor.mark.slow
def test_login_bad(db: qor.Fixture[int]):
    assert db


@qor.mark.slow
def test_other():
    pass
"""

MODES = "#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag} #{cursor_flag}"
TAKEN, PLAIN = "1 1 1 0", "0 0 0 1"


@pytest.fixture
def project(tmp_path):
    (tmp_path / "proj").mkdir()
    return write_project(tmp_path / "proj", {"tests/conftest.py": CONFTEST, "tests/test_a.py": TESTS},
                         'markers = ["slow: slow tests"]\n')


class Tmux:
    """One inspector in its own tmux server; the pane prints EXIT=<code> when it ends."""

    def __init__(self, socket_dir, cwd, *args, width=100, height=30, sleep="0", shell=False, **env):
        # The server's socket lives in the test's own directory, so nothing is left behind.
        self.socket = socket_dir / f"tmux-{uuid.uuid4().hex[:8]}"
        inspect = " ".join(shlex.quote(a) for a in [sys.executable, "-m", "quorvel", "inspect", *args])
        env = {"CONFTEST_SLEEP": sleep, "QUORVEL_LOG": "", **env}
        exports = " ".join(f"-e {shlex.quote(f'{k}={v}')}" for k, v in env.items())
        # The terminal's settings are kept (stty -g) before the inspector starts and once it has ended.
        self.before, self.after = self.socket.with_suffix(".before"), self.socket.with_suffix(".after")
        line = f"stty -g > {self.before}; {inspect}; code=$?; stty -g > {self.after}; echo EXIT=$code"
        # With `shell`, an interactive shell with job control types the line, as a user would.
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), "-c", str(cwd),
                  *shlex.split(exports), "bash --norc --noprofile -i" if shell else f"{line}; sleep 600")
        if shell:
            # One command a line: a stopped job must not let the shell go on to the next.
            for typed in (f"stty -g > {self.before}", inspect):
                self.keys(typed, literal=True)
                self.keys("Enter")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", str(self.socket), "-f", "/dev/null", *args], capture_output=True,
                              text=True, check=True, timeout=10).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def wait_for(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never showed; screen:\n{self.screen()}")

    def wait_gone(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if text not in screen:
                return screen
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never went away; screen:\n{self.screen()}")

    def keys(self, *keys, literal=False):
        self.tmux("send-keys", *(["-l"] if literal else []), *keys)

    def modes(self):
        return self.tmux("display", "-p", MODES).strip()

    def stty(self):
        tty = self.tmux("display", "-p", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True).stdout.split()

    def settings_kept(self):
        """Whether the terminal's settings after the inspector ended are those it started with."""
        return self.before.read_text() == self.after.read_text()

    def inspector_pid(self):
        shell = int(self.tmux("display", "-p", "#{pane_pid}").strip())
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(shell)], capture_output=True, text=True).stdout
        return int(out.split()[0])

    def close(self):
        subprocess.run(["tmux", "-S", str(self.socket), "kill-server"], capture_output=True, timeout=10)
        for path in (self.socket, self.before, self.after):
            path.unlink(missing_ok=True)


@pytest.fixture
def tmux(tmp_path):
    started = []

    def start(*args, **kwargs):
        t = Tmux(tmp_path, *args, **kwargs)
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()


def test_static_tier_first_then_fixtures_then_quit_restores(project, tmux):
    t = tmux(project, sleep="2")
    first = t.wait_for("loading...")
    assert " Signals  ⏳" in first and "Loading fixture and plugin data..." in first
    assert " Fixture Gravity" not in first
    assert t.modes() == TAKEN
    stty = t.stty()
    assert "-icanon" in stty and "-isig" in stty and "-echo" in stty
    loaded = t.wait_for(" Fixture Gravity")
    assert "F  db (2 consumers)" in loaded and "loading..." not in loaded
    assert "1 fixture defined but never consumed" in loaded
    t.keys("q")
    t.wait_for("EXIT=0")
    assert t.modes() == PLAIN
    stty = t.stty()
    assert "icanon" in stty and "isig" in stty and "echo" in stty


def test_timeout_zero_keeps_the_static_tier_and_warns_after_quitting(project, tmux):
    (project / "pyproject.toml").write_text('[tool.quorvel]\ninspect_timeout = 0\nmarkers = ["slow"]\n')
    t = tmux(project, sleep="2", QUORVEL_LOG="warn")
    screen = t.wait_for(" Marks")
    assert "loading..." not in screen and "phase-2" not in screen
    time.sleep(2.5)
    assert " Fixture Gravity" not in t.screen()
    t.keys("q")
    after = t.wait_for("EXIT=0")
    assert "phase-2 loading timed out; proceeding with instant-tier data only" in "".join(after.splitlines())


def test_navigation_wraps_and_breadcrumbs(project, tmux):
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    # Rows: db, slow, the unused-fixture signal, and db's high fan-in signal.
    t.keys("k")
    assert "› ⚠  1 fixture consumed by >50% of tests" in t.wait_for("› ⚠")
    t.keys("j")
    assert "› F  db (2 consumers)" in t.wait_for("› F  db")
    t.keys("j", "Enter")
    t.wait_for(" ○ overview › M slow")
    t.keys("Enter")
    t.wait_for(" ○ overview › M slow › T tests/test_a.py::test_login_bad")
    t.keys("h", "Left")
    assert "› M  slow (2 tests)" in t.wait_for(" ○ overview\n┌"), "back returns to the row left"


def test_direct_jump_resolves_once_fixtures_arrive(project, tmux):
    t = tmux(project, "spare", sleep="1")
    screen = t.wait_for(" ○ overview › F spare", timeout=10)
    assert "  source: tests/conftest.py" in screen
    t.keys("q")
    t.wait_for("EXIT=0")


def test_search_counts_tab_and_escape(project, tmux):
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    t.keys("j", "Enter")  # the mark slow: two tests
    t.wait_for("› M slow")
    t.keys("/")
    t.keys("login", literal=True)
    t.wait_for(" /login  1/2 matches  Tab global")
    t.keys("Tab")
    assert re.search(r" /login  2/\d+ matches  Tab context", t.wait_for("Tab context"))
    t.keys("Escape")
    t.wait_for(" q Quit  / Search")
    t.keys("Escape")
    t.wait_for("EXIT=0")


def test_search_over_every_node_lists_its_matches_and_opens_one(project, tmux):
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    t.keys("/")
    t.keys("login", literal=True)
    t.keys("Tab")
    screen = t.wait_for("Tab context")
    assert re.search(r" /login  2/\d+ matches", screen)
    rows = [line for line in screen.splitlines() if "::test_login" in line]
    assert len(rows) == 2 and "T  tests/test_a.py::test_login_ok" in rows[0], screen
    assert "Fixture Gravity" not in screen, "the matches stand in place of the screen's rows"
    t.keys("Down")
    t.wait_for("││T tests/test_a.py::test_login_bad")  # the preview follows the selection
    t.keys("Up")
    t.wait_for("││T tests/test_a.py::test_login_ok")
    t.keys("Up")
    t.wait_for("││T tests/test_a.py::test_login_bad")  # wraps from the first to the last
    t.keys("Enter")
    screen = t.wait_for(" ○ overview › T tests/test_a.py::test_login_bad")
    assert " q Quit" in screen
    t.keys("h")
    t.wait_for(" Fixture Gravity")
    t.keys("/")
    t.keys("nothing-like-it", literal=True)
    t.keys("Tab")
    assert " No matches" in t.wait_for("Tab context")
    t.keys("Enter")
    t.wait_for(" Fixture Gravity")
    t.keys("q")
    t.wait_for("EXIT=0")


def test_help_box_on_a_small_terminal(project, tmux):
    t = tmux(project, height=10)
    t.wait_for("Quit")
    t.keys("?")
    screen = t.wait_for("┌ Help ")
    assert " H           History" in screen and "Backspace" not in screen
    t.keys("?")
    # The status bar's " q Quit" shows under the box too, so wait for the box itself to go.
    assert " q Quit" in t.wait_gone("┌ Help")


def test_narrow_terminal_drops_the_preview(project, tmux):
    t = tmux(project, width=79)
    screen = t.wait_for(" Fixture Gravity")
    assert "Preview" not in screen
    wide = tmux(project, width=80)
    assert "┌ Preview " in wide.wait_for(" Fixture Gravity")


def test_source_view_shows_numbered_lines(project, tmux):
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    t.keys("s")
    screen = t.wait_for("┌ tests/conftest.py ")
    assert "│  1 │ import os" in screen
    assert "  F db ↑↓ scroll  e open in $EDITOR  Esc close" in screen
    assert " ○ overview › source" in screen
    t.keys("q")
    assert "source" not in t.wait_for(" Fixture Gravity").splitlines()[0]


def test_editor_gets_the_root_resolved_path(project, tmux, tmp_path):
    record = tmp_path / "argv.txt"
    editor = tmp_path / "editor.sh"
    # Written whole under another name and then renamed: the test must not read it half written.
    editor.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}.part && mv {record}.part {record}\n")
    editor.chmod(0o755)
    t = tmux(project / "tests", VISUAL=str(editor))
    t.wait_for(" Fixture Gravity")
    t.keys("e")
    deadline = time.monotonic() + 5
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert record.read_text().splitlines() == ["+1", str(project / "tests" / "conftest.py")]
    t.wait_for(" Fixture Gravity")
    assert t.modes() == TAKEN, "the terminal is taken again after the editor"
    t.keys("q")
    t.wait_for("EXIT=0")


def test_ctrl_c_in_the_editor_reaches_only_the_editor(project, tmux, tmp_path):
    editor = tmp_path / "slow-editor.sh"
    editor.write_text("#!/bin/sh\necho EDITING\nsleep 20\n")
    editor.chmod(0o755)
    t = tmux(project, VISUAL=str(editor))
    t.wait_for(" Fixture Gravity")
    t.keys("e")
    t.wait_for("EDITING")
    # A Ctrl+C between the echo and the start of sleep finds no sleep to stop, and the editor's
    # shell then waits for it: press again until the editor is gone.
    for _ in range(10):
        t.keys("C-c")
        try:
            t.wait_for(" Fixture Gravity", timeout=1)
            break
        except AssertionError:
            pass
    t.wait_for(" Fixture Gravity")
    t.keys("q")
    screen = t.wait_for("EXIT=0")
    assert "Traceback" not in screen and "KeyboardInterrupt" not in screen


@pytest.mark.parametrize("signo, code", [(signal.SIGTERM, 143), (signal.SIGINT, 0)], ids=["sigterm", "sigint"])
def test_a_signal_from_outside_ends_it_and_restores_the_terminal(project, tmux, signo, code):
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    assert t.modes() == TAKEN
    os.kill(t.inspector_pid(), signo)
    screen = t.wait_for(f"EXIT=", timeout=5)
    assert f"EXIT={code}" in screen and "Traceback" not in screen, screen
    assert t.modes() == PLAIN
    assert "icanon" in t.stty()


@pytest.mark.parametrize("body, told", [
    ("answer = input('name? ')\n", "EOFError: EOF when reading a line"),
    ("breakpoint()\n", "BdbQuit"),
    # Not read from the input, but the other way a conftest took the inspector down.
    ("import os\nos._exit(3)\n", "os._exit(3) was called"),
    ("import sys\nanswer = sys.stdin.read()\nassert answer == '', answer\n"
     "import subprocess\nsubprocess.run(['cat'], check=True)\n", None),
], ids=["input", "breakpoint", "os-exit", "read-and-child"])
def test_a_conftest_reading_input_or_exiting_fails_the_load_and_the_inspector_stays(project, tmux, body, told):
    (project / "tests" / "conftest.py").write_text(body + CONFTEST)
    t = tmux(project, QUORVEL_LOG="warn")
    t.wait_for(" Marks")
    if told is None:
        t.wait_for(" Fixture Gravity")
    else:
        t.wait_gone("loading...")
    assert t.modes() == TAKEN
    t.keys("q")
    after = "".join(t.wait_for("EXIT=0").splitlines())
    if told:
        assert "phase-2 Python session failed" in after and told in after, after
    assert t.settings_kept()


FD_OUTPUT = """\
import os
import subprocess
import sys

os.write(1, b"FD-ONE\\n")
os.write(2, b"FD-TWO\\n")
subprocess.run([sys.executable, "-c", "print('CHILD-OUT')"], check=True)
print("PRINTED")
"""


def test_output_below_pythons_streams_is_held_until_the_inspector_ends(project, tmux):
    (project / "tests" / "conftest.py").write_text(FD_OUTPUT + CONFTEST)
    t = tmux(project)
    screen = t.wait_for(" Fixture Gravity")
    time.sleep(0.3)
    screen = t.screen()
    for text in ("FD-ONE", "FD-TWO", "CHILD-OUT", "PRINTED"):
        assert text not in screen, screen
    assert screen.splitlines()[0] == " ○ overview" and screen.splitlines()[1].startswith("┌"), screen
    t.keys("q")
    after = t.wait_for("EXIT=0")
    for text in ("FD-ONE", "FD-TWO", "CHILD-OUT", "PRINTED"):
        assert text in after, after
    assert t.settings_kept()


@pytest.mark.parametrize("ending, code", [
    ("os.abort()", 134),
    ("import ctypes; ctypes.string_at(0)", 139),
], ids=["abort", "crash"])
def test_a_project_that_ends_the_process_leaves_the_terminal_restored(project, tmux, ending, code):
    (project / "tests" / "conftest.py").write_text(
        f"import os\nimport time\n\ntime.sleep(1)\nos.write(2, b'WHY-IT-ENDED\\n')\n{ending}\n")
    t = tmux(project)
    t.wait_for("loading...")
    assert t.modes() == TAKEN
    after = t.wait_for("EXIT=", timeout=15)
    assert f"EXIT={code}" in after, after
    assert t.modes() == PLAIN
    assert t.settings_kept(), (t.before.read_text(), t.after.read_text())
    flat = "".join(after.splitlines())
    assert "WHY-IT-ENDED" in flat, after
    assert ("error: quorvel inspect ended while it loaded the project's conftest.py files, fixture modules and "
            "plugins") in flat, after


# A child that the project's code forked holds every descriptor of the inspector: the guardian
# must not wait for it.
@pytest.mark.parametrize("fork", ["", "if os.fork() == 0:\n    time.sleep(30)\n    os._exit(0)\n"],
                         ids=["alone", "with-a-forked-child"])
def test_a_process_killed_outright_has_its_terminal_restored_by_the_guardian(project, tmux, fork):
    (project / "tests" / "conftest.py").write_text("import os\nimport time\n\nos.write(1, b'HELD-LINE\\n')\n"
                                                   f"{fork}time.sleep(30)\n")
    t = tmux(project)
    t.wait_for("loading...")
    time.sleep(0.3)
    os.kill(t.inspector_pid(), signal.SIGKILL)
    # No handler runs on SIGKILL: the guardian restores the terminal once the process is gone,
    # which may be after the shell went on (its EXIT line may land on the screen left).
    screen = t.wait_for("error: quorvel inspect ended while it loaded")
    assert "HELD-LINE" in screen, screen
    deadline = time.monotonic() + 5
    while t.modes() != PLAIN and time.monotonic() < deadline:
        time.sleep(0.05)
    assert t.modes() == PLAIN
    tty = t.tmux("display", "-p", "#{pane_tty}").strip()
    now = subprocess.run(["stty", "-g", "-F", tty], capture_output=True, text=True, check=True).stdout
    assert now == t.before.read_text()


def test_a_resume_after_sigstop_takes_the_terminal_back_from_the_shells_mode(project, tmux):
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    pid = t.inspector_pid()
    os.kill(pid, signal.SIGSTOP)
    # As a shell does while the job is stopped: its own line mode.
    subprocess.run(["stty", "-F", t.tmux("display", "-p", "#{pane_tty}").strip(), "sane"], check=True)
    os.kill(pid, signal.SIGCONT)
    deadline = time.monotonic() + 5
    while "-icanon" not in t.stty() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "-icanon" in t.stty() and "-echo" in t.stty()
    t.keys("q")
    t.wait_for("EXIT=0")
    assert t.settings_kept()


def test_a_job_control_stop_gives_the_terminal_back_and_fg_takes_it_again(project, tmux):
    t = tmux(project, shell=True)
    t.wait_for(" Fixture Gravity")
    for in_the_background_first in (False, True):
        os.kill(t.inspector_pid(), signal.SIGTSTP)
        t.wait_gone(" Fixture Gravity")
        t.wait_for("Stopped")
        assert t.modes() == PLAIN and "isig" in t.stty(), "the shell has its terminal"
        if in_the_background_first:
            t.keys("bg", "Enter")
            time.sleep(0.3)
            t.keys("echo typed-meanwhile", "Enter")
            screen = t.wait_for("\ntyped-meanwhile")
            assert "Fixture Gravity" not in screen, "nothing is drawn from the background"
        t.keys("fg", "Enter")
        # The whole screen, although the resume comes with nothing else changed.
        screen = t.wait_for(" Fixture Gravity")
        assert "F  db (2 consumers)" in screen and screen.splitlines()[0] == " ○ overview", screen
        assert t.modes() == TAKEN
        assert "-icanon" in t.stty(), "keys need no Enter"
    t.keys("q")
    # Typed once the inspector has given the terminal back, which drops the keys it did not read.
    t.wait_gone(" Fixture Gravity")
    t.keys(f"stty -g > {t.after}; echo EXIT=$?", "Enter")
    t.wait_for("EXIT=0")
    assert t.settings_kept()


def test_escape_in_a_path_is_shown_as_replacement(project, tmux):
    (project / "tests" / "test_\x1b[31mred.py").write_text("def test_r():\n    pass\n")
    t = tmux(project, "red")
    screen = t.wait_for("T tests/test_\ufffd[31mred.py::test_r")
    assert t.tmux("capture-pane", "-p", "-e").count("\x1b[31m") == 0


# The conftest of `project` sleeps on import unless told otherwise.
NO_SLEEP = {"CONFTEST_SLEEP": "0"}


def test_quit_returns_while_a_child_forked_by_the_conftest_lives_on(project, tmux):
    # The forked child inherits every descriptor of the inspector, the guardian's socket too.
    (project / "tests" / "conftest.py").write_text(
        "import os\nimport time\n\nif os.fork() == 0:\n    time.sleep(30)\n    os._exit(0)\n" + CONFTEST)
    t = tmux(project)
    t.wait_for(" Fixture Gravity")
    t.keys("q")
    t.wait_for("EXIT=0", timeout=5)
    assert t.settings_kept()


@pytest.mark.parametrize("body", ["end = time.time() + 10\nwhile time.time() < end:\n    pass\n", "time.sleep(10)\n"],
                         ids=["busy", "sleeping"])
def test_quit_while_the_conftest_still_loads(project, body):
    (project / "tests" / "conftest.py").write_text("import time\n" + body)
    for _ in range(10):
        out, code, took = run_on_pty("inspect", cwd=project, keys=b"q", after=0.4, timeout=15.0, env=NO_SLEEP)
        assert code == 0, out
        assert took < 1.0
        assert b"terminate called" not in out and b"Traceback" not in out


def test_bad_expression_fails_before_the_terminal_is_touched(project):
    out, code, _ = run_on_pty("inspect", "-E", "mark(", cwd=project, timeout=15.0, env=NO_SLEEP)
    assert code == 1
    assert out.startswith(b"error: ") and b"\x1b" not in out


def test_redirected_stdout_is_refused(project):
    result = subprocess.run([sys.executable, "-m", "quorvel", "inspect"], cwd=project, capture_output=True,
                            text=True, env=dict(os.environ, CONFTEST_SLEEP="0"))
    assert result.returncode == 1
    assert result.stderr == ("error: quorvel inspect needs an interactive terminal, but stdout is redirected. Run it "
                             "directly in a terminal, or use `quorvel query` for output you can pipe.\n")


def test_affected_keeps_only_the_changed_test_file(project, tmux):
    (project / "tests/test_b.py").write_text("import quorvel as qor\n\n\n@qor.mark.slow\ndef test_b():\n    pass\n")
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"]
    subprocess.run([*git, "init", "-q"], cwd=project, check=True)
    subprocess.run([*git, "add", "-A"], cwd=project, check=True)
    subprocess.run([*git, "commit", "-q", "-m", "c"], cwd=project, check=True)
    (project / "tests/test_b.py").write_text("import quorvel as qor\n\n\n@qor.mark.slow\ndef test_b():\n    assert 1\n")
    everything = tmux(project)
    assert re.search(r"M  slow \(3 tests?\)", everything.wait_for("M  slow"))
    everything.keys("q")
    narrowed = tmux(project, "--affected")
    screen = narrowed.wait_for("M  slow")
    assert re.search(r"M  slow \(1 tests?\)", screen), screen
    narrowed.keys("q")
    narrowed.wait_for("EXIT=0")


def test_a_bracket_in_a_directory_is_no_case_id(project, tmux):
    (project / "routes" / "[id]").mkdir(parents=True)
    (project / "routes" / "[id]" / "test_page.py").write_text(
        "import quorvel as qor\n\n\ndef test_one():\n    pass\n\n\n"
        "@qor.parametrize(n=[1, 2])\ndef test_other(db: qor.Fixture[int], n: int):\n    assert db\n")
    (project / "pyproject.toml").write_text('[tool.quorvel]\ntestpaths = ["tests", "routes"]\nmarkers = ["slow"]\n')
    t = tmux(project, "page.py::test_other", height=40)
    screen = t.wait_for(" ○ overview › T routes/[id]/test_page.py::test_other")
    assert "param_id" not in screen and "param_count" not in screen and "Variants" not in screen, screen
    # Its cases' fixture use, reported by case id, still reaches the test function.
    screen = t.wait_for("Fixture Dependencies")
    assert re.search(r"F\s+db", screen.split("Fixture Dependencies", 1)[1]), screen
    t.keys("q")
    t.wait_for("EXIT=0")


@pytest.mark.parametrize("visual, flash", [
    ("", "could not start editor '': VISUAL is empty"),
    ("code -w", "could not start editor 'code -w': No such file or directory"),
    ("{fails}", "editor exited with status 1 ('{fails}')"),
], ids=["empty", "cannot-start", "exits-non-zero"])
def test_an_editor_failure_is_flashed(project, tmux, tmp_path, visual, flash):
    fails = tmp_path / "fails.sh"
    fails.write_text("#!/bin/sh\nexit 1\n")
    fails.chmod(0o755)
    t = tmux(project, width=200, VISUAL=visual.format(fails=fails), EDITOR="true")
    t.wait_for(" Fixture Gravity")
    t.keys("e")
    t.wait_for(flash.format(fails=fails))
    assert t.modes() == TAKEN
    t.keys("q")
    t.wait_for("EXIT=0")


def test_refresh_imports_the_changed_conftest_afresh(project, tmux):
    t = tmux(project, height=40)
    screen = t.wait_for(" Fixture Gravity")
    assert "1 fixture defined but never consumed" in screen
    # spare goes, fresh comes and is used; db stays.
    (project / "tests" / "conftest.py").write_text(CONFTEST.replace("def spare", "def fresh"))
    (project / "tests" / "test_a.py").write_text(TESTS.replace("def test_other():", "def test_other(fresh: qor.Fixture[int]):"))
    t.keys("r")
    t.wait_for("Refreshed")
    screen = t.wait_for("F  fresh (1 consumers)")
    assert "never consumed" not in screen, screen
    t.keys("/")
    t.keys("spare", literal=True)
    t.keys("Tab")
    t.wait_for(" /spare  0/")
    t.keys("BSpace", "BSpace", "BSpace", "BSpace", "BSpace")
    t.keys("fresh", literal=True)
    t.wait_for(" /fresh  1/")
    t.keys("Escape")
    t.wait_for(" q Quit")
    t.keys("q")
    t.wait_for("EXIT=0")


FIXTURE_HOMES = {
    "tests/__fixtures__.py": "import quorvel as qor\n\n\n@qor.fixture\ndef base() -> int:\n    return 1\n",
    "tests/pkg/__init__.py": "import quorvel as qor\n\n\n@qor.fixture\ndef shelf() -> int:\n    return 2\n",
    "tests/pkg/test_b.py": "import quorvel as qor\n\n\ndef test_b(base: qor.Fixture[int], shelf: qor.Fixture[int]):\n"
                           "    assert base < shelf\n",
    "helper_plugin/__init__.py": "",
    "helper_plugin/__fixtures__.py": "import quorvel as qor\n\n\n@qor.fixture\ndef clock() -> float:\n    return 0.0\n",
}


@pytest.mark.parametrize("name, source", [("base", "tests/__fixtures__.py"), ("shelf", "tests/pkg/__init__.py"),
                                          ("clock", "helper_plugin/__fixtures__.py")])
def test_fixtures_of_fixture_modules_and_plugins_are_shown_with_their_file(project, tmux, name, source):
    write_project(project, FIXTURE_HOMES, 'plugins = ["helper_plugin"]\nmarkers = ["slow: slow tests"]\n')
    t = tmux(project, name)
    screen = t.wait_for(f" ○ overview › F {name}")
    assert f"  source: {source}" in screen
    t.keys("q")
    t.wait_for("EXIT=0")
