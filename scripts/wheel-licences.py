#!/usr/bin/env python3
"""Adds the licence texts of the libraries a repaired wheel vendors to its .dist-info.

usage: wheel-licences.py BUILT_WHEEL REPAIRED_WHEEL

BUILT_WHEEL is the wheel as built, before the repair: `ldd` on its extension still resolves each
library to the system file it came from. REPAIRED_WHEEL is rewritten in place. Each
vendored library is traced to the Debian package that owns its original file, and that package's
copyright file is copied to `licenses/<package>/copyright`; `licenses/VENDORED.txt` says which
vendored file came from which package and version.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

# The repair renames a vendored library `libfoo.so.1` to `libfoo-<hash>.so.1`.
_MANGLED = re.compile(r"^(?P<stem>.+)-[0-9a-f]{8}(?P<suffix>\.so(\.[0-9.]+)?)$")


def fail(message: str) -> None:
    sys.exit(f"wheel-licences: {message}")


def resolved_libraries(built_wheel: str) -> dict[str, str]:
    """Maps each library the built wheel's extension loads (by name) to its system path."""
    with zipfile.ZipFile(built_wheel) as zf, tempfile.TemporaryDirectory() as tmp:
        modules = [n for n in zf.namelist() if n.endswith(".so")]
        if len(modules) != 1:
            fail(f"{built_wheel} should hold one extension module, not {modules}")
        extension = zf.extract(modules[0], tmp)
        out = subprocess.run(["ldd", extension], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if not arrow:
            continue
        if rest.startswith("not found"):
            fail(f"the extension needs {name}, which is not installed")
        path = os.path.realpath(rest.split(" (")[0])
        # The repair names its copy after the library's soname or after the file it resolves to.
        found[name] = found[os.path.basename(path)] = path
    return found


def owning_package(path: str) -> tuple[str, str]:
    """The Debian package that installed `path`, and its version."""
    # dpkg records the path as it was unpacked; on a merged-/usr system that may be /lib/...
    candidates = [path]
    if path.startswith("/usr/lib/"):
        candidates.append(path[len("/usr"):])
    for candidate in candidates:
        res = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if res.returncode == 0:
            package = res.stdout.split(":", 1)[0].strip()
            version = subprocess.run(
                ["dpkg-query", "-W", "-f=${Version}", package],
                check=True, capture_output=True, text=True).stdout.strip()
            return package, version
    fail(f"no Debian package owns {path}; cannot find its licence")
    raise AssertionError  # unreachable


def main() -> None:
    if len(sys.argv) != 3:
        fail("usage: wheel-licences.py BUILT_WHEEL REPAIRED_WHEEL")
    built, wheel = sys.argv[1:]
    originals = resolved_libraries(built)

    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
    vendored = sorted(os.path.basename(n) for n in names
                      if re.match(r"^[^/]+\.libs/[^/]+$", n))
    dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))

    rows = []
    texts = {}
    for lib in vendored:
        m = _MANGLED.match(lib)
        if not m:
            fail(f"vendored file {lib} does not have the repaired-library form name-hash.so")
        original = m["stem"] + m["suffix"]
        if original not in originals:
            fail(f"vendored {lib}: the built extension does not load {original}")
        package, version = owning_package(originals[original])
        copyright_file = f"/usr/share/doc/{package}/copyright"
        if not os.path.isfile(copyright_file):
            fail(f"{package} ships no {copyright_file}")
        texts[package] = copyright_file
        rows.append(f"{lib}\t{originals[original]}\t{package}\t{version}")

    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", tmp, wheel], check=True,
                       stdout=subprocess.DEVNULL)
        (root,) = [os.path.join(tmp, d) for d in os.listdir(tmp)]
        licences = os.path.join(root, dist_info, "licenses")
        for package, source in texts.items():
            os.makedirs(os.path.join(licences, package), exist_ok=True)
            shutil.copyfile(source, os.path.join(licences, package, "copyright"))
        os.makedirs(licences, exist_ok=True)
        with open(os.path.join(licences, "VENDORED.txt"), "w", encoding="utf-8") as f:
            f.write("# vendored file\toriginal file\tDebian package\tversion\n")
            f.write("".join(row + "\n" for row in rows))
        out_dir = os.path.join(tmp, "out")
        os.mkdir(out_dir)
        # `wheel pack` writes a fresh RECORD covering the added files.
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", out_dir, root], check=True,
                       stdout=subprocess.DEVNULL)
        (packed,) = os.listdir(out_dir)
        if packed != os.path.basename(wheel):
            fail(f"repacking renamed {os.path.basename(wheel)} to {packed}")
        shutil.move(os.path.join(out_dir, packed), wheel)
    for row in rows:
        print("vendored", row.replace("\t", "  "))


if __name__ == "__main__":
    main()
