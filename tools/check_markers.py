#!/usr/bin/env python3
"""Refuses a lint marker that does not say what it silences and why.

A `# noqa` must name its codes and give the reason after them
(`# noqa: BLE001 - a broken __repr__ must not hide the failure`). A clang-tidy marker
(`// NOLINT`, `// NOLINTNEXTLINE`, `// NOLINTBEGIN`) must name its check in parentheses and give
the reason after it on the same line or in a comment just above the statement it stands in;
`// NOLINTEND(check)` closes a block whose reason stands above its NOLINTBEGIN. A bare marker
silences whatever a later version of the linter finds on that line, and tells the next reader
nothing.

Python comments are found with the tokenizer, so a marker written inside a string (a test's
sample source) is not one. The files are the tracked ones (`git ls-files`), or every file below
the root outside a git checkout.

Usage: tools/check_markers.py [--root DIR]   exit status 0 when every marker holds, 1 otherwise.
"""

from __future__ import annotations

import argparse
import io
import re
import subprocess
import sys
import tokenize
from pathlib import Path

PYTHON_SUFFIXES = {".py"}
CXX_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
# The marker, then a colon and its codes, then the reason.
NOQA = re.compile(r"#\s*noqa\b(?P<rest>.*)", re.IGNORECASE)
NOQA_CODES = re.compile(r":\s*[A-Z]+[0-9]+(?:\s*,\s*[A-Z]+[0-9]+)*(?P<reason>.*)")
NOLINT = re.compile(r"//\s*(?P<kind>NOLINT(?:NEXTLINE|BEGIN|END)?)\b(?P<check>\([^)]*\))?(?P<rest>.*)")
# A reason: at least one word after an optional separator.
REASON = re.compile(r"^\s*(?:[-:—]\s*)?\w")


def tracked_files(root: Path) -> list[Path]:
    try:
        out = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True).stdout
        files = [root / name for name in out.decode("utf-8", "replace").split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        files = [p for p in root.rglob("*") if ".git" not in p.parts and ".venv" not in p.parts
                 and "build" not in p.relative_to(root).parts[:1]]
    return sorted(p for p in files if p.suffix in PYTHON_SUFFIXES | CXX_SUFFIXES and p.is_file())


def python_problems(path: Path, label: str) -> list[str]:
    text = path.read_text(encoding="utf-8", errors="replace")
    problems = []
    try:
        comments = [(t.start[0], t.string) for t in tokenize.generate_tokens(io.StringIO(text).readline)
                    if t.type == tokenize.COMMENT]
    except (tokenize.TokenError, SyntaxError):
        # A sample file that is broken on purpose: every `#` to the end of its line counts.
        comments = [(n, line[line.index("#"):]) for n, line in enumerate(text.splitlines(), 1) if "#" in line]
    for number, comment in comments:
        m = NOQA.search(comment)
        if m is None:
            continue
        where = f"{label}:{number}"
        codes = NOQA_CODES.match(m.group("rest"))
        if codes is None:
            problems.append(f"{where}: `# noqa` names no code; write `# noqa: CODE - why`")
        elif not REASON.match(codes.group("reason")):
            problems.append(f"{where}: `{m.group(0).strip()}` gives no reason; write `# noqa: CODE - why`")
    return problems


def reason_above(lines: list[str], index: int) -> bool:
    """A `//` comment just above the statement that line `index` stands in: the lines between may
    only continue that statement or carry markers of their own."""
    i = index - 1
    while i >= 0 and index - i <= 4:
        line = lines[i].strip()
        if line.startswith("//") and not NOLINT.match(line):
            return True
        if not line or (line.endswith((";", "{", "}")) and "NOLINT" not in line):
            return False
        i -= 1
    return False


def cxx_problems(path: Path, label: str) -> list[str]:
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    problems = []
    for index, line in enumerate(lines):
        m = NOLINT.search(line)
        if m is None:
            continue
        where = f"{label}:{index + 1}"
        kind = m.group("kind")
        if not m.group("check") or not m.group("check").strip("() "):
            problems.append(f"{where}: `// {kind}` names no check; write `// {kind}(check-name)`")
        elif kind != "NOLINTEND" and not REASON.match(m.group("rest")) and not reason_above(lines, index):
            problems.append(f"{where}: `// {kind}{m.group('check')}` gives no reason; put it after the marker "
                            "or in a comment on the line above")
    return problems


def check(root: Path) -> list[str]:
    problems: list[str] = []
    for path in tracked_files(root):
        label = path.relative_to(root).as_posix()
        if path.suffix in PYTHON_SUFFIXES:
            problems += python_problems(path, label)
        else:
            problems += cxx_problems(path, label)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    problems = check(args.root.resolve())
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_markers: {len(problems)} marker(s) without their code or reason; see CONTRIBUTING.md",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
