"""Compare our Python parser with the host interpreter's `ast` module.

For every .py file under the given directories (default: the interpreter's library
directory, site-packages included) the verdict (compiles or not) must agree, and for files
that parse the canonical dump printed by the `astdump` tool must equal the one derived here
from `ast.parse`. Prints one line per mismatch and, last, `files: N  mismatches: M`; exits
non-zero when M > 0.

Files that are not valid UTF-8 are expected to be rejected: the runner reads test files as
UTF-8 only, whatever their encoding declaration says.
"""

from __future__ import annotations

import ast
import os
import re
import struct
import subprocess
import sys
import sysconfig
import threading
import warnings
from concurrent.futures import ProcessPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ASTDUMP = os.environ.get("QUORVEL_ASTDUMP", os.path.join(ROOT, "build", "py", "astdump"))
BOM = b"\xef\xbb\xbf"
SKIP_FIELDS = {"type_comment", "type_ignores", "kind"}
LINE_END = re.compile(rb"\r\n|\r|\n")
DEFAULT_RECURSION_LIMIT = sys.getrecursionlimit()
DUMP_RECURSION_LIMIT = 200000


def esc(data: bytes) -> str:
    return '"' + "".join(
        chr(b) if 0x20 <= b < 0x7F and b not in (0x5C, 0x22) else "\\x%02x" % b for b in data
    ) + '"'


def text(s: str) -> str:
    return esc(s.encode("utf-8", "surrogatepass"))


class Dumper:
    def __init__(self, raw: bytes, bom: bool) -> None:
        self.raw = raw
        self.bom = bom
        self.starts = [0] + [m.end() for m in LINE_END.finditer(raw)]

    def offset(self, node: ast.AST) -> int:
        off = self.starts[node.lineno - 1] + node.col_offset
        if self.bom and node.lineno == 1:
            off += 3
        return off

    def constant(self, node: ast.AST | None, v: object) -> str:
        if v is None:
            return "None"
        if v is True:
            return "True"
        if v is False:
            return "False"
        if v is Ellipsis:
            return "..."
        if isinstance(v, int):
            return "i%d" % v if v < 2**64 else "ibig"
        if isinstance(v, float):
            return "f%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
        if isinstance(v, complex):
            return "j%016x" % struct.unpack("<Q", struct.pack("<d", v.imag))[0]
        if isinstance(v, bytes):
            return "b" + esc(v)
        return "s" + text(v)

    def dump(self, x: object, in_fstring: bool = False) -> str:
        if isinstance(x, list):
            return "[" + " ".join(self.dump(e, in_fstring) for e in x) + "]"
        if x is None:
            return "~"
        if isinstance(x, str):
            return text(x)
        if isinstance(x, bool):
            return "1" if x else "0"
        if isinstance(x, int):
            return str(x)
        assert isinstance(x, ast.AST), x
        name = type(x).__name__
        # Every node with a position shows its start, except inside f-strings.
        at = " @%d" % self.offset(x) if hasattr(x, "col_offset") and not in_fstring else ""
        if isinstance(x, ast.Constant):
            return "(Constant" + at + " " + self.constant(x, x.value) + ")"
        if isinstance(x, ast.MatchSingleton):
            return "(MatchSingleton" + at + " " + self.constant(None, x.value) + ")"
        head = ("\n(" if isinstance(x, ast.stmt) else "(") + name + at
        inner = in_fstring or isinstance(x, ast.JoinedStr)
        parts = [self.dump(getattr(x, f), inner) for f in x._fields if f not in SKIP_FIELDS]
        return head + "".join(" " + p for p in parts) + ")"


def expected(path: str) -> str:
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError:
        return "UNREADABLE"
    bom = raw.startswith(BOM)
    try:
        decoded = (raw[3:] if bom else raw).decode("utf-8")
    except UnicodeDecodeError:
        return "ERROR"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # The verdict honours an encoding declaration as the interpreter does; the tree
            # is read from the UTF-8 text, as our parser reads it. ast.parse limits the depth
            # of the tree by the recursion limit, so it runs with the default one.
            sys.setrecursionlimit(DEFAULT_RECURSION_LIMIT)
            ast.parse(raw)
            tree = ast.parse(decoded)
            # Our parser also refuses what the compiler refuses after parsing (a late
            # __future__ import, a duplicate argument): so does the verdict.
            compile(tree, path, "exec", dont_inherit=True)
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        return "ERROR"
    finally:
        sys.setrecursionlimit(DUMP_RECURSION_LIMIT)
    return Dumper(raw, bom).dump(tree)


def expected_deep(path: str) -> str:
    # Long operator chains make deep trees: dump them on a thread with a large stack.
    box: list[str] = []
    t = threading.Thread(target=lambda: box.append(expected(path)))
    t.start()
    t.join()
    return box[0] if box else "ERROR"


def init_worker() -> None:
    sys.setrecursionlimit(DUMP_RECURSION_LIMIT)
    threading.stack_size(512 * 1024 * 1024)


def ours(paths: list[str]) -> dict[str, str]:
    proc = subprocess.run([ASTDUMP, "--batch"], input="\n".join(paths) + "\n", capture_output=True,
                          text=True, errors="surrogateescape", check=False)
    if proc.returncode != 0:
        sys.exit("astdump failed: " + proc.stderr)
    result: dict[str, str] = {}
    current = None
    lines: list[str] = []
    for line in proc.stdout.split("\n"):
        if line.startswith("=== "):
            if current is not None:
                result[current] = "\n".join(lines)
            current, lines = line[4:], []
        else:
            lines.append(line)
    if current is not None:
        result[current] = "\n".join(lines).rstrip("\n")
    return result


def first_difference(a: str, b: str) -> str:
    la, lb = a.split("\n"), b.split("\n")
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return "line %d: ours %r / host %r" % (i + 1, x[:200], y[:200])
    return "length differs: ours %d lines / host %d lines" % (len(la), len(lb))


def main(argv: list[str]) -> int:
    dirs = argv or [sysconfig.get_paths()["stdlib"]]
    paths: list[str] = []
    for d in dirs:
        for root, subdirs, files in os.walk(d):
            subdirs.sort()
            paths.extend(os.path.join(root, f) for f in sorted(files) if f.endswith(".py"))
    got = ours(paths)
    mismatches = 0
    with ProcessPoolExecutor(initializer=init_worker) as pool:
        wanted = list(pool.map(expected_deep, paths, chunksize=64))
    for path, want in zip(paths, wanted):
        have = got.get(path, "MISSING")
        if have.startswith("ERROR"):
            have = "ERROR"
        if have != want:
            mismatches += 1
            if want == "ERROR" or have == "ERROR":
                print("%s: verdict ours=%s host=%s" % (path, "reject" if have == "ERROR" else "accept",
                                                       "reject" if want == "ERROR" else "accept"))
            else:
                print("%s: tree %s" % (path, first_difference(have, want)))
    print("files: %d  mismatches: %d" % (len(paths), mismatches))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
