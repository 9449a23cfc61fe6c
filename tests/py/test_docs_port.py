"""The worked port on docs/user/migrating.md: a pytest suite and the same suite written for quorvel.

The two suites are kept as sample projects (projects/port_before and projects/port_after); the page
shows them file by file under `port/`, the "after" files replacing the "before" ones. These tests
hold the page to the projects and check that the port keeps every test: the "before" suite under
pytest and the "after" suite under quorvel end with the same outcomes.
"""

import json
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections import Counter

import pytest

from run_support import PROJECTS, SERIAL_AND_WORKERS, Project
from test_docs import DOCS, blocks

PAGE = DOCS / "migrating.md"
BEFORE, AFTER = "### Before: the pytest suite", "### After: the quorvel suite"


def project_files(name):
    root = PROJECTS / name
    return {str(p.relative_to(root)): p.read_text() for p in sorted(root.rglob("*"))
            if p.is_file() and "__pycache__" not in p.parts and ".quorvel_cache" not in p.parts}


def page_port_files():
    """The files of `port/` as the page shows them before the port, and after it."""
    text = PAGE.read_text()
    before_line = text[:text.index(BEFORE)].count("\n") + 1
    after_line = text[:text.index(AFTER)].count("\n") + 1
    before, changed = {}, {}
    for block in blocks(PAGE):
        if block.title and block.title.startswith("port/") and block.line > before_line:
            (changed if block.line > after_line else before)[block.title[len("port/"):]] = block.body
    return before, {**before, **changed}


def test_page_shows_both_suites_whole():
    before, after = page_port_files()
    assert before == project_files("port_before")
    assert after == project_files("port_after")


def outcomes_under_quorvel(root, *args):
    report = root / "ctrf.json"
    result = subprocess.run([sys.executable, "-m", "quorvel", "run", "--json", str(report), *args],
                            cwd=root, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return Counter(t["status"] for t in json.loads(report.read_text())["results"]["tests"])


def outcomes_under_pytest(root):
    report = root / "junit.xml"
    # A base temp of its own: left to itself, pytest would clear old numbered directories under the
    # shared temp root, which can be those of other runs and take minutes to delete.
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             f"--junit-xml={report}", f"--basetemp={root.parent / 'pytest-base'}"],
                            cwd=root, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    counts = Counter()
    for case in ET.parse(report).iter("testcase"):
        kinds = {child.tag for child in case}
        counts["skipped" if "skipped" in kinds else "failed" if kinds & {"failure", "error"} else "passed"] += 1
    return counts


@pytest.mark.parametrize("mode", SERIAL_AND_WORKERS)
def test_the_port_keeps_every_test(tmp_path, mode):
    before = Project("port_before", tmp_path)
    after = Project("port_after", tmp_path)
    expected = outcomes_under_pytest(before.root)
    assert expected == {"passed": 14, "skipped": 2}
    assert outcomes_under_quorvel(after.root, *mode) == expected


def test_the_live_test_runs_where_the_service_is_configured(tmp_path, monkeypatch):
    # The skipif of the pytest suite became a mark chosen at import time: with the variable set,
    # the test runs in both suites, on workers as well (they import the module themselves).
    monkeypatch.setenv("LEDGER_RATES_URL", "https://rates.example")
    before = Project("port_before", tmp_path)
    after = Project("port_after", tmp_path)
    assert outcomes_under_pytest(before.root) == {"passed": 15, "skipped": 1}
    assert outcomes_under_quorvel(after.root, "-n", "2") == {"passed": 15, "skipped": 1}
