"""`quorvel inspect` on a generated suite, driven through a pseudo-terminal.

Generates 200 test modules of 51 tests each (10,200 tests; 2,000 of them carry the mark slow) with
one fixture every test uses, and measures, with the screen at 100x30:

- first frame: from starting the process to the first frame on the terminal, against
  `quorvel run -E 'name(zzz)'` (file collection and the pre-scan, nothing imported) on the same
  suite;
- key to frame: on the mark slow's screen (2,000 related tests), `j` until the frame's bytes
  arrive, median of 50;
- a global search keystroke: with the search over every node, one more character until the
  frame arrives, median of 20;
- idle: CPU time used and bytes written over 3 s with nothing happening, once loading is done.

    python bench/inspect_bench.py [--repeat 5] [--keep DIR]

Targets: first frame under 150 ms and within 2x the pre-scan run; key to frame under 50 ms; a
search keystroke under 20 ms; idle CPU under 2 % with 0 bytes written.
"""

import argparse
import fcntl
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

MODULES = 200
FUNCTIONS = 40
METHODS = 10
MARKED = 10  # the first functions of each module carry the mark slow

CONFTEST = "import quorvel as qor\n\n\n@qor.fixture\ndef db():\n    return {}\n"


def module_text(m: int) -> str:
    out = ["import quorvel as qor\n\n\n"]
    for t in range(FUNCTIONS):
        if t < MARKED:
            out.append("@qor.mark.slow\n")
        out.append(f"def test_f{t}(db: qor.Fixture[dict]):\n    assert db == {{}}, \"empty\"\n\n\n")
    out.append(f"@qor.mark.parametrize(\"n\", [1, 2, 3])\ndef test_cases_{m}(n):\n    assert n > 0, \"positive\"\n\n\n")
    out.append("class TestGroup:\n")
    for t in range(METHODS):
        out.append(f"    def test_m{t}(self):\n        assert {t} >= 0, \"non-negative\"\n\n")
    return "".join(out)


def generate(root: Path) -> None:
    (root / "tests").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[tool.quorvel]\nmarkers = [\"slow: slow tests\"]\n")
    (root / "tests" / "conftest.py").write_text(CONFTEST)
    for m in range(MODULES):
        (root / "tests" / f"test_mod{m:03}.py").write_text(module_text(m))


class Inspector:
    """One `quorvel inspect` on a pseudo-terminal of 100x30."""

    def __init__(self, root: Path):
        self.start = time.perf_counter()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(root)
            os.environ.pop("QUORVEL_LOG", None)
            os.execv(sys.executable, [sys.executable, "-m", "quorvel", "inspect"])
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.screen = bytearray()

    def read_until(self, needle: bytes, timeout: float = 30.0) -> float:
        """Reads until `needle` has arrived; the time it arrived."""
        deadline = time.perf_counter() + timeout
        while needle not in self.screen:
            if time.perf_counter() > deadline:
                sys.exit(f"never saw {needle!r}; got {bytes(self.screen[-400:])!r}")
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                self.screen += os.read(self.fd, 1 << 20)
        return time.perf_counter()

    def drain(self, quiet: float = 0.2) -> int:
        """Reads until nothing came for `quiet` seconds; the bytes read."""
        got = 0
        while select.select([self.fd], [], [], quiet)[0]:
            try:
                chunk = os.read(self.fd, 1 << 20)
            except OSError:  # the inspector has ended
                break
            if not chunk:
                break
            got += len(chunk)
            self.screen += chunk
        return got

    def key_to_frame(self, key: bytes) -> float:
        """Sends a key; the time until the first bytes of the next frame, then drains the frame."""
        self.drain(0.02)
        sent = time.perf_counter()
        os.write(self.fd, key)
        select.select([self.fd], [], [], 5.0)
        arrived = time.perf_counter()
        self.drain(0.03)
        return arrived - sent

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def quit(self) -> None:
        os.write(self.fd, b"q")
        self.drain(0.3)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def best_of(repeat: int, command: list[str], cwd: Path) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
        if result.returncode not in (0, 5):
            sys.exit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    root = args.keep or Path(tempfile.mkdtemp(prefix="quorvel-inspect-bench-"))
    if args.keep and root.exists():
        shutil.rmtree(root)
    generate(root)
    try:
        prescan = best_of(args.repeat, [sys.executable, "-m", "quorvel", "run", "-E", "name(zzz)"], root)
        first = float("inf")
        for _ in range(args.repeat):
            ins = Inspector(root)
            first = min(first, ins.read_until("○ overview".encode()) - ins.start)
            ins.quit()

        ins = Inspector(root)
        ins.read_until(b"Fixture Gravity")  # the Python-side data has arrived
        ins.drain(0.5)
        cpu_before, bytes_idle = ins.cpu_seconds(), ins.drain(3.0)
        idle_cpu = (ins.cpu_seconds() - cpu_before) / 3.0
        # Rows: db (gravity), then the mark slow.
        ins.key_to_frame(b"j")
        ins.key_to_frame(b"\r")
        ins.read_until(b"M slow")
        keys = [ins.key_to_frame(b"j") for _ in range(50)]
        ins.key_to_frame(b"h")
        ins.key_to_frame(b"/")
        ins.key_to_frame(b"\t")
        typed = [ins.key_to_frame(c) for c in [b"t", b"e", b"s", b"t", b"_", b"m"] * 4][:20]
        ins.key_to_frame(b"\x1b")
        ins.quit()
    finally:
        if not args.keep:
            shutil.rmtree(root)
    def ms(s: float) -> str:
        return f"{s * 1000:.1f} ms"

    print(f"tests: {MODULES * (FUNCTIONS + 1 + METHODS)} in {MODULES} files, {os.cpu_count()} cores, best of {args.repeat}")
    print(f"first frame                    {ms(first)}   target < 150 ms")
    print(f"run -E 'name(zzz)' (pre-scan)  {ms(prescan)}")
    print(f"ratio_first_frame_to_prescan   {first / prescan:.2f}   target <= 2")
    print(f"key to frame, 2,000-test mark  median {ms(statistics.median(keys))}   max {ms(max(keys))}   target < 50 ms")
    print(f"global search keystroke        median {ms(statistics.median(typed))}   max {ms(max(typed))}   target < 20 ms")
    print(f"idle                           cpu {idle_cpu * 100:.2f} %   {bytes_idle} bytes in 3 s   target < 2 %, 0 bytes")


if __name__ == "__main__":
    main()
