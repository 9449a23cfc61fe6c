"""The differential check of `test_roads.py` over projects written from seeds (see `roads_gen.py`).

A fixed set of seeds runs here; `tools/fuzz_roads.py` runs any number and shrinks what it finds.
A form a seed finds becomes a row of the corpus in `test_roads.py`, where it stays whatever the
grammar later writes for that seed.
"""

import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from roads_gen import EXACT, Node, Project, differing, generate, render, roads, shrink, simple
from test_roads import CALLER_ENV, difference

# Its fixture drives every selected form side by side in one process: on several processes,
# the module runs whole on one of them rather than each driving every form again.
pytestmark = pytest.mark.xdist_group("roads_gen")

SEEDS = range(40)
# Seeds on which a road is known to differ, as {seed: why}: each a strict expected failure, so
# that the fix shows. The form each finds is a row of test_roads.CORPUS.
FAULTS: dict[int, str] = {}


@pytest.fixture(scope="module")
def driven(request, tmp_path_factory):
    """Each selected seed's roads, driven side by side."""
    wanted = sorted({item.callspec.params["seed"] for item in request.session.items if item.module is request.module
                     and hasattr(item, "callspec") and "seed" in item.callspec.params})
    base = tmp_path_factory.mktemp("gen")
    CALLER_ENV.update(os.environ)
    with ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 4)) as pool:
        yield {seed: pool.submit(roads, generate(seed), base) for seed in wanted}


def rows():
    for seed in SEEDS:
        marks = [pytest.mark.xfail(strict=True, reason=FAULTS[seed])] if seed in FAULTS else []
        yield pytest.param(seed, id=f"seed{seed}", marks=marks)


@pytest.mark.parametrize("seed", list(rows()))
def test_every_fast_road_gives_what_the_exact_road_gives_on_a_written_project(driven, seed):
    found = differing(driven[seed].result())
    report = "".join(f"\n{difference(road, got, wanted)}" for road, (got, wanted) in sorted(found.items()))
    assert not found, (f"{generate(seed).text()}{report}\n"
                       f"shrink it: .venv/bin/python tools/fuzz_roads.py --seed {seed}")


def test_most_written_projects_import_and_run_tests(driven):
    # A grammar whose files mostly fail to import would compare errors, not tests.
    clean = [seed for seed, future in driven.items()
             if (whole := future.result()[EXACT]) and all(status in ("passed", "failed", "skipped", "ran")
                                                           for _, status in whole)]
    assert len(clean) >= 0.75 * len(driven), sorted(set(driven) - set(clean))


# Each shape the grammar must write, as a pattern over the text of the projects of many seeds.
SHAPES = {
    "assignment to a test's name": r"^test_\w+ = ",
    "a test's name bound through the namespace": r"^(globals\(\)\['test_|setattr\(sys\.modules)",
    "a test made by exec": r"^exec\('def test_",
    "a test class made by type()": r"^Test\w+ = type\(",
    "a class body's namespace written": r"^    locals\(\)\['test_",
    "annotated assignment": r"test_\w+: object = ",
    "annotation alone": r"test_\w+: object$",
    "starred unpacking": r", \*test_\w+ = ",
    "for target": r"for test_\w+ in ",
    "class as a for target": r"for Test\w+ in ",
    "with target": r"as test_\w+:$",
    "match capture": r"case \[?test_\w+",
    "walrus": r"test_\w+ :=",
    "import as": r"import \w+ as test_\w+",
    "del": r"del test_\w+",
    "global": r"global test_\w+",
    "nonlocal": r"nonlocal test_\w+",
    "class body binding by a block": r"^    (if|for|with) .*:\n        ",
    "a mark with a function as its argument": r"\.(slow|db)\(helpers\.keep\)",
    "a decorator with arguments": r"^@.*\(.*\)$",
    "a call in a default": r"_=helpers\.",
    "a call in an annotation": r"-> helpers\.Register",
    "qor_mark": r"^qor_mark",
    "parametrisation": r"parametrize\('n'",
    "a fixture": r"db: qor\.Fixture",
    "a registering helper": r"helpers\.register\(",
    "a rebinding helper": r"helpers\.rebind\(",
    "a deleting helper": r"helpers\.delete\(",
    "a mark applied in a loop": r"for t in .*:\n    .*\(t\)",
    "code replaced": r"__code__",
    "a conftest": r"# ---- tests/conftest\.py",
    "a fixture module": r"# ---- tests/__fixtures__\.py",
    "if __name__": r"if __name__ == '__main__':",
    "match block": r"^match ",
    "try block": r"^try:",
}


def test_the_grammar_writes_every_shape_as_valid_python():
    projects = [generate(seed) for seed in range(300)]
    assert all(project.compiles() for project in projects)
    text = "\n".join(project.text() for project in projects)
    missing = [shape for shape, pattern in SHAPES.items() if not re.search(pattern, text, re.MULTILINE)]
    assert not missing
    # The same seed, the same project.
    assert generate(7).text() == generate(7).text()


# Imports the test files of each project root given, in one process, and prints {root: file} for
# each root where a file's import left the helper module's shared objects other than they were.
SHARED_STAYS = r"""
import importlib, json, sys
from pathlib import Path

changed = {}
for root in map(Path, sys.argv[1:]):
    tests = str(root / "tests")
    sys.path.insert(0, tests)
    for name in [n for n in sys.modules if n in ("helpers", "ranlog") or n.startswith("test_g")]:
        del sys.modules[name]
    import helpers

    def state():
        shared, base = helpers.test_shared, helpers.Base
        return shared.__code__, repr(vars(shared)), repr(vars(base)), repr(vars(base.test_base))

    before = state()
    for path in sorted((root / "tests").glob("test_*.py")):
        try:
            importlib.import_module(path.stem)
        except BaseException:
            pass
        if state() != before:
            changed[root.name] = path.name
            break
    sys.path.remove(tests)
print(json.dumps(changed))
"""


def test_no_written_file_changes_what_every_file_may_import(tmp_path):
    # What one file does at import to a function or class of the helper module reaches another
    # file's tests only where both are imported in one process: serial runs and workers would
    # differ on every road alike, and the check would find the grammar, not a fault.
    roots = []
    for seed in range(300):
        for path, text in generate(seed).files().items():
            (tmp_path / f"seed{seed}" / path).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / f"seed{seed}" / path).write_text(text)
        roots.append(str(tmp_path / f"seed{seed}"))
    done = subprocess.run([sys.executable, "-c", SHARED_STAYS, *roots], capture_output=True, text=True, timeout=300,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {}


def test_shrinking_keeps_what_the_difference_needs_and_drops_the_rest():
    block_with = Node(["if True:"], [simple("helpers.register(two)"), simple("X = 1")])
    project = Project(0, {"tests/ranlog.py": [simple("pass")],
                          "tests/test_g0.py": [simple("import os"), block_with, simple("Y = 2")],
                          "tests/helpers.py": [simple("import sys")]}, {"tests/cases.json": "[1]"},
                      ["mark(slow)", "name(two)"], "env")

    def differs(p, where):
        # A stand-in for the roads: one differs while the registering call is in a test file.
        return {"cold": ([], [1])} if "helpers.register(two)" in "".join(p.files().values()) else {}

    small, found = shrink(project, {"cold": ([], [1])}, differs=differs, breaks=lambda p, where: set())
    assert found == {"cold": ([], [1])}
    assert small.exprs == [] and small.edit is None and small.data == {}
    assert {path: render(nodes) for path, nodes in small.modules.items()} == {
        "tests/ranlog.py": "", "tests/test_g0.py": "helpers.register(two)\n"}
    assert len(block_with.body) == 2  # the project shrunk is a copy: the original's tree is as it was
