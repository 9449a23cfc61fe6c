"""The user documentation runs as written.

Conventions of the pages under docs/user (also told in docs/user/README.md):
- A fenced block with a title, such as ```python title="tests/test_x.py"```, is a file of the
  page's example project, written at that path below the project's root when the page is read
  from top to bottom. Every page is one project; a later block with the same title replaces the file.
- A ```console``` block is run in that project at the point where it stands. Each "$ " line is a
  command (run by bash from the project's root, with the installed `quorvel` first on PATH); the
  lines under it are output that the command must show, each matched against a whole output line,
  spaces at both ends ignored, "..." standing for any text. A command must end with exit code 0
  unless the next command is `echo $?`, whose expected output is the exit code. Commands run with
  Python writing bytecode (`__pycache__` directories appear), whatever the caller's environment.
- Code that is not a file of the project (python, toml) must not appear untitled: every example runs.
The README's titled files and console blocks run the same way, as one project; its first test runs
before the project has a pyproject.toml, as a new user's does.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DOCS = REPO / "docs" / "user"
PAGES = sorted(DOCS.rglob("*.md"))
README = REPO / "README.md"
ROOT_MARKERS = ("pyproject.toml", "setup.cfg", "tox.ini")

_FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.M | re.S)
_TITLE = re.compile(r'title="([^"]+)"')
_LINK = re.compile(r"\]\(([^)\s]+)\)")
# Languages whose blocks are neither files nor commands: grammars and output shapes.
_PROSE_LANGS = {"text"}


class Block:
    def __init__(self, lang, title, body, line):
        self.lang, self.title, self.body, self.line = lang, title, body, line


def blocks(page):
    text = page.read_text()
    for m in _FENCE.finditer(text):
        info = m.group(1).strip()
        lang = info.split(" ", 1)[0] if info else ""
        title = _TITLE.search(info)
        yield Block(lang, title.group(1) if title else None, m.group(2),
                    text.count("\n", 0, m.start()) + 1)


def page_id(page):
    return str(page.relative_to(DOCS if page.is_relative_to(DOCS) else REPO))


def quorvel_env():
    env = dict(os.environ)
    env.pop("QUORVEL_LOG", None)
    env.pop("NO_COLOR", None)
    # The pages run as on most machines, where Python writes bytecode beside the sources: an
    # example that a __pycache__ directory would change (a search of the tests) then shows it,
    # whatever the environment that runs this test sets.
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env.pop("PYTHONPYCACHEPREFIX", None)
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    return env


def matches(expected, actual):
    parts = [re.escape(p) for p in expected.strip().split("...")]
    return re.fullmatch(".*".join(parts), actual.strip()) is not None


def commands(block):
    """(command, expected output lines) of each "$ " line of a console block."""
    steps = []
    for line in block.body.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:].strip(), []))
        elif line.strip() and line.strip() != "...":
            assert steps, f"line {block.line}: output before the first command"
            steps[-1][1].append(line)
    return steps


def run_console(block, project, where):
    steps = commands(block)
    for i, (command, expected) in enumerate(steps):
        if command == "echo $?":
            continue
        result = subprocess.run(["bash", "-c", command], cwd=project, env=quorvel_env(),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=180)
        output = result.stdout + result.stderr
        context = f"{where}: `{command}`\n--- output ---\n{output}"
        follows = steps[i + 1] if i + 1 < len(steps) else None
        if follows is not None and follows[0] == "echo $?":
            assert follows[1], f"{where}: `echo $?` shows no exit code"
            assert str(result.returncode) == follows[1][0].strip(), context
        else:
            assert result.returncode == 0, context
        lines = output.splitlines()
        missing = [e for e in expected if not any(matches(e, a) for a in lines)]
        assert not missing, f"{context}\n--- lines not shown ---\n" + "\n".join(missing)


# Pages whose examples stop a run by signal or show what timings decide: the less loaded group.
TIMING_PAGES = {"running.md", "workers.md", "time-limits.md", "timing-cache.md"}


@pytest.mark.parametrize("page", [pytest.param(p, marks=[pytest.mark.timing] if page_id(p) in TIMING_PAGES else [])
                                  for p in PAGES + [README] if any(b.lang == "console" for b in blocks(p))],
                         ids=page_id)
def test_page_examples_run_as_shown(page, tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    for block in blocks(page):
        where = f"{page_id(page)}:{block.line}"
        if block.title:
            target = project / block.title
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(block.body)
        elif block.lang == "console":
            if page == README:
                # A marker above the temporary directory would be the root of a project that has none.
                above = [d for d in project.parents if any((d / m).exists() for m in ROOT_MARKERS)]
                assert not above, f"{where}: a root marker above the example's project: {above}"
            else:
                assert (project / "pyproject.toml").exists(), \
                    f"{where}: the page's project has no pyproject.toml before its first command"
            run_console(block, project, where)


def test_every_example_is_a_file_or_a_command():
    untitled = [f"{page_id(p)}:{b.line} ({b.lang or 'no language'})" for p in PAGES for b in blocks(p)
                if b.title is None and b.lang not in {"console"} | _PROSE_LANGS]
    assert not untitled, "code blocks that no test runs:\n" + "\n".join(untitled)


def test_index_lists_every_page_and_links_resolve():
    index = DOCS / "README.md"
    linked = {(index.parent / target.split("#")[0]).resolve()
              for target in _LINK.findall(index.read_text()) if not target.startswith("http")}
    unlisted = [page_id(p) for p in PAGES if p != index and p.resolve() not in linked]
    assert not unlisted, f"pages missing from docs/user/README.md: {unlisted}"
    broken = []
    for page in PAGES + [REPO / "README.md"]:
        for target in _LINK.findall(page.read_text()):
            path = target.split("#")[0]
            if path and not target.startswith(("http://", "https://", "mailto:")):
                if not (page.parent / path).exists():
                    broken.append(f"{page.relative_to(REPO)} -> {target}")
    assert not broken, "links to missing files:\n" + "\n".join(broken)
