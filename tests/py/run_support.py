"""Running quorvel on a copy of a sample project, with a file the tests append events to."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

PROJECTS = Path(__file__).parent / "projects"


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


def write_project(root: Path, files: dict[str, str], table: str = "") -> Path:
    """A sample project in `root`: a `[tool.quorvel]` table holding `table`, and the files."""
    (root / "pyproject.toml").write_text("[tool.quorvel]\n" + table)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root
