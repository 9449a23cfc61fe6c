#!/usr/bin/env python3
"""Keeps the include direction between the folders of src/, and the map of them true.

docs/dev/architecture.md lists every folder of src/ (subfolders included) once, between the
layers markers, with its layer, subsystem and what it holds; this script reads the table from
there, so the page and the check cannot drift apart. It fails when a folder of src/ is missing
from the table or listed twice, when a listed folder does not exist, when a row lacks its
subsystem or its description, or when a subfolder's layer is not its top folder's.

Every `#include "x/..."` in a file of top folder y is an edge y -> x. The check fails when an
edge points to a higher layer than the one it starts from, or when the edges form a cycle (two
folders of one layer may include each other's headers only one way).

The page's table of where each feature lives (between the features markers) names files: every
path in it must exist, a C++ one under src/, a Python one (starting with quorvel/) under python/.

Usage: tools/check_layers.py [--root DIR]   exit status 0 when all holds, 1 otherwise.
"""

from __future__ import annotations

import argparse
import re
import sys
from collections import defaultdict
from pathlib import Path

BEGIN = "<!-- layers:begin -->"
END = "<!-- layers:end -->"
FEATURES_BEGIN = "<!-- features:begin -->"
FEATURES_END = "<!-- features:end -->"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
# A path in the feature table: a file of src/ or python/, in backticks.
FEATURE_PATH = re.compile(r"`([A-Za-z_][\w/]*/[\w.]+\.(?:cpp|h|py))`")


def between(doc: Path, text: str, begin: str, end: str) -> str:
    if begin not in text or end not in text:
        raise SystemExit(f"{doc}: the markers {begin} and {end} are missing")
    return text.split(begin, 1)[1].split(end, 1)[0]


def read_layers(doc: Path) -> tuple[dict[str, int], list[str]]:
    """Folder (as "a" or "a/b") -> layer number, from the rows `| n | `folder` | subsystem | holds |`,
    and the problems of the rows themselves."""
    table = between(doc, doc.read_text(encoding="utf-8"), BEGIN, END)
    layers: dict[str, int] = {}
    problems: list[str] = []
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not cells[0].isdigit():
            continue
        folder = re.fullmatch(r"`([a-z0-9_]+(?:/[a-z0-9_]+)*)`", cells[1]) if len(cells) > 1 else None
        if len(cells) != 4 or not folder:
            problems.append(f"layer table: the row `{line.strip()}` is not "
                            "| layer | `folder` | subsystem | what it holds |")
            continue
        name = folder.group(1)
        if name in layers:
            problems.append(f"layer table: {name} is listed twice")
        if not cells[2] or not cells[3]:
            problems.append(f"layer table: {name} lacks its subsystem or what it holds")
        layers[name] = int(cells[0])
    if not layers:
        raise SystemExit(f"{doc}: the layer table has no rows")
    return layers, problems


def read_feature_paths(doc: Path) -> list[str]:
    return FEATURE_PATH.findall(between(doc, doc.read_text(encoding="utf-8"), FEATURES_BEGIN, FEATURES_END))


def source_folders(src: Path) -> set[str]:
    """Every folder below src/, as "a" or "a/b"."""
    return {p.relative_to(src).as_posix() for p in src.rglob("*")
            if p.is_dir() and not any(part.startswith((".", "__")) for part in p.relative_to(src).parts)}


def read_edges(src: Path) -> dict[str, dict[str, list[str]]]:
    """Folder -> included folder -> the include lines, as "file:line"."""
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    edges: dict[str, dict[str, list[str]]] = defaultdict(lambda: defaultdict(list))
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        here = path.relative_to(src).parts[0]
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) in folders and m.group(1) != here:
                edges[here][m.group(1)].append(f"{path.relative_to(src.parent)}:{number}")
    return edges


def cycles(nodes: set[str], edges: dict[str, dict[str, list[str]]]) -> list[list[str]]:
    """The strongly connected components with more than one folder (Tarjan, iterative)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []
    counter = 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, {}))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def check(root: Path) -> list[str]:
    src = root / "src"
    doc = root / "docs" / "dev" / "architecture.md"
    listed, problems = read_layers(doc)
    edges = read_edges(src)
    tree = source_folders(src)
    problems += [f"src/{f}: not in the layer table of docs/dev/architecture.md" for f in sorted(tree - listed.keys())]
    problems += [f"layer table: {f} is not a folder of src/" for f in sorted(listed.keys() - tree)]
    for f in sorted(listed):
        top = f.split("/", 1)[0]
        if "/" in f and top in listed and listed[f] != listed[top]:
            problems.append(f"layer table: {f} is in layer {listed[f]}, its top folder {top} in layer {listed[top]}")
    layers = {f: n for f, n in listed.items() if "/" not in f}
    folders = {f for f in tree if "/" not in f}
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a in layers and b in layers and layers[b] > layers[a]:
                for where in edges[a][b]:
                    problems.append(f"{where}: {a} (layer {layers[a]}) includes {b} (layer {layers[b]}), "
                                    "a higher layer")
    for component in cycles(folders, edges):
        inside = set(component)
        lines = [f"  {a} -> {b}: {edges[a][b][0]}" for a in component for b in sorted(edges[a]) if b in inside]
        problems.append("include cycle between " + ", ".join(component) + ":\n" + "\n".join(lines))
    for path in read_feature_paths(doc):
        base = root / "python" if path.startswith("quorvel/") else src
        if not (base / path).is_file():
            problems.append(f"feature table: {path} is not a file of {base.name}/")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s); the folders are mapped in docs/dev/architecture.md",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
