"""Mutation fuzzer for our Python parser (developer tool).

Mutates Python files from a corpus, runs the `astdump` tool on the mutants and reports
crashes and hangs; with --diff it also compares every mutant's verdict and tree with the
host interpreter's, as the oracle does. Crashing, hanging and disagreeing inputs are written
to the output directory.

    python tools/fuzz_parser.py --seconds 300 --out /tmp/fuzz [--diff] [CORPUS_DIR]
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import sysconfig
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "oracle"))
import ast_oracle

PIECES = [b"(", b")", b"[", b"]", b"{", b"}", b":", b"\n", b" ", b"    ", b"\t", b"'", b'"', b"'''",
          b'f"', b"f'{", b"rb'", b"\\", b"\\\n", b"*", b"**", b"=", b":=", b"->", b"lambda ", b"match ",
          b"case ", b"async ", b"await ", b"yield ", b"from ", b",", b".", b"...", b"@", b"#", b"0x",
          b"1e", b"1_", b"0o8", b"_", b"\r", b"\r\n", b"\x0c", b"\xc3\xa9", b"\xe2\x82\xac", b"\xff",
          b"\x00", b"not ", b"if ", b"else ", b"for ", b" in ", b"except* ", b"del ", b"global ",
          b"!r", b"{x=}", b"\\N{BULLET}", b"\\x4", b"\\u12", b"j", b"|", b"<>", b"!=", b"~", b"%",
          b"match x:\n    case ", b"case [a, *b] if c:", b"lambda *a, **k: ", b"f'{a!r:>{b}}'",
          b"async for ", b"nonlocal ", b"(*a)", b"**{}", b"[*a]", b"yield from ", b"@dec\n",
          b"class A(", b"\\N{CJK UNIFIED IDEOGRAPH-4E00}", b"0o", b"0b", b"1j", b".5e-3",
          b"\xef\xbd\x98", b"# coding: latin-1\n", b"\xef\xbb\xbf", b"with (a as b, c):"]


def mutate(data: bytes, rng: random.Random) -> bytes:
    for _ in range(rng.randint(1, 4)):
        n = len(data)
        op = rng.randrange(6)
        i = rng.randrange(n + 1)
        j = min(n, i + rng.randint(1, 40))
        if op == 0 and n:
            data = data[:i] + data[j:]
        elif op == 1:
            data = data[:i] + rng.choice(PIECES) + data[i:]
        elif op == 2 and n:
            data = data[:i] + data[i:j] * rng.randint(2, 50) + data[j:]
        elif op == 3 and n:
            data = data[:i] + bytes([rng.randrange(256)]) + data[i + 1:]
        elif op == 4:
            lines = data.split(b"\n")
            if len(lines) > 1:
                a, b = rng.randrange(len(lines)), rng.randrange(len(lines))
                lines[a], lines[b] = lines[b], lines[a]
            data = b"\n".join(lines)
        else:
            lines = data.split(b"\n")
            k = rng.randrange(len(lines))
            lines[k] = rng.choice([b"", b" ", b"\t", b"        "]) + lines[k].lstrip()
            data = b"\n".join(lines)
    return data


def run_batch(paths: list[str], timeout: float) -> tuple[str, dict[str, str]]:
    try:
        proc = subprocess.run([ast_oracle.ASTDUMP, "--batch"], input="\n".join(paths) + "\n",
                              capture_output=True, text=True, errors="surrogateescape", timeout=timeout)
    except subprocess.TimeoutExpired:
        return "hang", {}
    if proc.returncode != 0:
        return "crash", {}
    out: dict[str, str] = {}
    current, lines = None, []
    for line in proc.stdout.split("\n"):
        if line.startswith("=== "):
            if current is not None:
                out[current] = "\n".join(lines)
            current, lines = line[4:], []
        else:
            lines.append(line)
    if current is not None:
        out[current] = "\n".join(lines).rstrip("\n")
    return "ok", out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default=sysconfig.get_paths()["stdlib"])
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "quorvel-fuzz"))
    ap.add_argument("--diff", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    ast_oracle.init_worker()
    rng = random.Random(args.seed)
    seeds = []
    for root, _, files in os.walk(args.corpus):
        for f in files:
            p = os.path.join(root, f)
            if f.endswith(".py") and os.path.getsize(p) < 8000:
                seeds.append(p)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp()
    deadline = time.time() + args.seconds
    total = found = 0
    while time.time() < deadline:
        batch = []
        for k in range(200):
            with open(rng.choice(seeds), "rb") as f:
                data = mutate(f.read(), rng)
            p = os.path.join(work, "m%03d.py" % k)
            with open(p, "wb") as f:
                f.write(data)
            batch.append(p)
        status, got = run_batch(batch, 60)
        if status != "ok":
            for p in batch:  # find the culprit
                s, _ = run_batch([p], 10)
                if s != "ok":
                    found += 1
                    dst = os.path.join(args.out, "%s-%d.py" % (s, found))
                    os.replace(p, dst)
                    print(s, dst, flush=True)
            continue
        total += len(batch)
        if args.diff:
            for p in batch:
                want = ast_oracle.expected_deep(p)
                have = got.get(p, "MISSING")
                if have.startswith("ERROR"):
                    have = "ERROR"
                if have != want:
                    found += 1
                    dst = os.path.join(args.out, "diff-%d.py" % found)
                    os.replace(p, dst)
                    print("diff", dst, "ours=%s host=%s" % (have[:5], want[:5]), flush=True)
    print("mutants: %d  findings: %d" % (total, found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
