"""Writes the build identity: a hash of every source file that decides what a build collects.

The module cache keeps the tests that collecting a file gave; a build whose sources differ may
collect the same file differently, so its entries carry this identity and another build's are
not served. The Python half keeps the code of the modules it compiles under the same identity,
written as a module of the package (given its path and the version it joins the hash to).
Usage: gen_build_id.py ROOT OUTPUT [PYTHON_OUTPUT VERSION]
"""

import hashlib
import os
import sys

# The C++ core and the Python half: either may change what collection gives.
TREES = ("src", os.path.join("python", "quorvel"))
SUFFIXES = (".cpp", ".h", ".inc", ".py")


def build_id(root: str) -> str:
    digest = hashlib.sha256()
    for tree in TREES:
        files = []
        for directory, dirs, names in os.walk(os.path.join(root, tree)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            files += [os.path.join(directory, n) for n in names if n.endswith(SUFFIXES)]
        for path in sorted(files):
            digest.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(f.read())
            digest.update(b"\0")
    return digest.hexdigest()[:16]


def write_if_changed(output: str, text: str) -> None:
    # Left alone when unchanged, so that nothing including it is compiled again.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


def main() -> None:
    root, output = sys.argv[1], sys.argv[2]
    ident = build_id(root)
    write_if_changed(output, f'#pragma once\n#define QUORVEL_BUILD_ID "{ident}"\n')
    if len(sys.argv) > 4:
        python_output, version = sys.argv[3], sys.argv[4]
        write_if_changed(python_output, f'"""The build of quorvel, as its core names it."""\n\nBUILD = "{version}+{ident}"\n')


if __name__ == "__main__":
    main()
