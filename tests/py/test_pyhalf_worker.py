"""The worker module end to end: task lines in, protocol lines out."""

import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from quorvel._bridge._outcome import Outcome
from quorvel._bridge._cpu_wait import CpuWait
from quorvel._bridge._heartbeat import Heartbeat
from quorvel._bridge._wire import Channel, _encode, decode_task, passed_line

SAMPLE = Path(__file__).parent / "projects" / "worker_sample"

VARIANT_KEYS = {
    "passed": ["no_message_lines"],
    "failed": ["message", "file", "lineno", "source_line", "frames", "left", "right", "op", "field_diffs"],
    "error": ["message", "file", "lineno", "source_line", "frames"],
    "skipped": ["message"],
    "warned": ["message", "no_message_lines"],
    "xfailed": ["message"],
    "xpassed": ["strict"],
    "timeout": ["message"],
}

# (module, function, parameter id, markers, expected outcome)
BASIC = [
    ("test_basic.py", "test_pass", None, [], "passed"),
    ("test_basic.py", "test_fail_compare", None, [], "failed"),
    ("test_basic.py", "test_error", None, [], "error"),
    ("test_basic.py", "test_skipped", None, ["skip"], "skipped"),
    ("test_basic.py", "test_xfail", None, ["xfail"], "xfailed"),
    ("test_basic.py", "test_param", "small", [], "passed"),
    ("test_basic.py", "test_param", "big", [], "passed"),
    ("test_basic.py", "test_warns", None, [], "warned"),
    ("test_basic.py", "test_mutates_shared", None, [], "error"),
    ("test_basic.py", "TestGroup::test_method", None, [], "passed"),
    ("test_basic.py", "test_async", None, [], "passed"),
]
PKG = [
    ("pkg/test_timeout.py", "test_slow", None, ["timeout"], "timeout"),
    ("pkg/test_timeout.py", "test_kw", "1", [], "passed"),
    ("pkg/test_timeout.py", "test_kw", "2", [], "passed"),
]
BROKEN = [("test_broken_import.py", "test_never_collected", None, [], "error")]


def node_id(module, fn, param_id):
    return f"{module}::{fn}" + (f"[{param_id}]" if param_id is not None else "")


def task_line(rows, *, show_locals=False):
    """A task line with the keys in wire order, as the core writes it."""
    modules = []
    for module, fn, param_id, markers, _ in rows:
        if not modules or modules[-1]["module_path"] != module:
            modules.append({"module_path": module, "items": []})
        modules[-1]["items"].append({"fn_name": fn, "param_id": param_id,
                                     "node_id": node_id(module, fn, param_id), "markers": markers})
    task = {"protocol_version": 12, "modules": modules, "conftest_paths": ["conftest.py"],
            "fixture_modules": [{"module": "pkg/__fixtures__.py", "anchor": "pkg"}], "plugins": {"modules": [], "settings": {}},
            "timeout_secs": None, "keep_tmp": "cleanup", "rootdir": str(SAMPLE)}
    if show_locals:
        task["show_locals"] = True
    return json.dumps(task, separators=(",", ":")) + "\n"


def run_worker(tmp_path, *tasks):
    log = tmp_path / "fixtures.log"
    env = dict(os.environ, QUORVEL_SAMPLE_LOG=str(log))
    proc = subprocess.run([sys.executable, "-m", "quorvel._bridge.worker"], input="".join(tasks),
                          capture_output=True, text=True, cwd=SAMPLE, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    results = [rec for rec in lines if rec.get("type", "result") == "result"]
    events = log.read_text().splitlines() if log.exists() else []
    return results, lines, proc.stderr, events


def test_one_result_per_test_in_task_order_with_exact_shape(tmp_path):
    rows = BASIC + PKG + BROKEN
    results, lines, stderr, _ = run_worker(tmp_path, task_line(rows))
    assert [(r["node_id"], r["outcome"]) for r in results] == [
        (node_id(m, fn, p), want) for m, fn, p, _, want in rows]
    for rec in results:
        assert list(rec) == ["outcome", "node_id", "duration_ms", "protocol_version"] + VARIANT_KEYS[rec["outcome"]]
        assert rec["protocol_version"] == 12 and isinstance(rec["duration_ms"], float)
    by_id = {r["node_id"]: r for r in results}
    fail = by_id["test_basic.py::test_fail_compare"]
    assert (fail["file"], fail["lineno"], fail["source_line"]) == (
        "test_basic.py", 20, "assert Point(1, 2) == Point(1, 3)")
    assert fail["frames"][0] == {"file": "test_basic.py", "lineno": 20, "name": "test_fail_compare",
                                 "line": "assert Point(1, 2) == Point(1, 3)", "locals": []}
    assert by_id["test_basic.py::test_skipped"]["message"] == "not today"
    assert by_id["test_basic.py::test_pass"]["no_message_lines"] == [16]
    assert "SharedFixtureMutationError" in by_id["test_basic.py::test_mutates_shared"]["message"]
    broken = by_id["test_broken_import.py::test_never_collected"]["message"]
    assert broken.startswith("could not collect test_broken_import.py: ModuleNotFoundError:")
    # What tests print goes to standard error; the protocol stream holds only JSON objects.
    assert "noise on stdout" in stderr and "async noise" in stderr
    assert all(isinstance(rec, dict) for rec in lines)


def test_process_fixtures_live_across_task_lines_and_end_at_eof(tmp_path):
    # A test that reads standard input must not eat the next task line.
    first = task_line(BASIC[:1] + [("test_basic.py", "test_reads_stdin", None, [], "passed"),
                                   ("test_basic.py", "TestGroup::test_method", None, [], "passed")])
    second = task_line([("test_basic.py", "TestGroup::test_method", None, [], "passed")] + PKG[1:2])
    results, _, _, events = run_worker(tmp_path, first, second)
    assert [r["outcome"] for r in results] == ["passed"] * 5
    # Module values end with their module, package values with their task line, process
    # values only when the input ends.
    assert events == ["resource up", "counter up", "counter down",
                      "counter up", "counter down", "pkgdb up", "pkgdb down", "resource down"]


def test_show_locals_adds_frame_locals(tmp_path):
    row = [("test_basic.py", "test_locals", None, [], "failed")]
    for show, expected in [(False, []), (True, [["value", "41"]])]:
        results, _, _, _ = run_worker(tmp_path, task_line(row, show_locals=show))
        assert results[0]["frames"][0]["locals"] == expected


def test_a_task_line_the_executor_refuses_gives_each_test_that_error(tmp_path):
    # The executor refuses the task's temporary-directory policy before any test of a module
    # runs: every test gets the error, none is skipped or answered twice.
    rows = BASIC[:1] + BASIC[5:7]
    line = task_line(rows).replace('"keep_tmp":"cleanup"', '"keep_tmp":"sometimes"')
    results, _, _, _ = run_worker(tmp_path, line)
    assert [(r["node_id"], r["outcome"]) for r in results] == [(node_id(m, fn, p), "error") for m, fn, p, _, _ in rows]
    assert all(r["message"] == f"{r['node_id']} \u2014 ValueError: keep_tmp must be one of cleanup, failed, "
               "always, got 'sometimes'" for r in results)


def test_malformed_items_are_each_their_own_error(tmp_path):
    # An item the core would never write is that test's error; the module's other tests run.
    line = task_line(BASIC[:1] + BASIC[5:6]).replace('"param_id":"small"', '"param_id":7')
    results, _, _, _ = run_worker(tmp_path, line)
    assert [r["outcome"] for r in results] == ["passed", "error"]
    assert "TypeError: param_id must be a str or None" in results[1]["message"]


@pytest.mark.parametrize("test_id", ["t.py::test_a", 't.py::t["q\\"]', "t.py::t[\u00e9\u2028]", "t.py::t[\x00\x1f\x7f]",
                                     "t.py::t[\ud800]", "t.py::t[" + "x" * 5000 + "]"])
def test_a_passed_line_is_the_line_the_encoder_writes(test_id):
    # The core reads the line written for a passed test exactly as the record's encoding.
    for duration in [0.0, 1e-07, 0.018336999914936314, 123456.789, 5e-324, 1e16]:
        for lines in [[], [4], (4, 7, 100000)]:
            assert passed_line(test_id, duration, lines) == _encode(Outcome.passed(lines).to_wire(test_id, duration))
    assert passed_line(test_id, float("nan"), []) is None and passed_line(test_id, float("inf"), []) is None


@pytest.mark.parametrize("text", ['{"a":[1,2.5,null,true,"x\\u00e9"],"b":{"c":NaN}}', '{"a":1} x', "not json", "{", "[]",
                                  '"\\ud800"', '\ufeff{"a":1}'])
def test_a_task_line_reads_as_json_loads_reads_it(text):
    try:
        expected = repr(json.loads(text))
    except ValueError as e:
        expected = f"error: {e}"
    try:
        got = repr(decode_task(text))
    except ValueError as e:
        got = f"error: {e}"
    assert got == expected


def test_malformed_task_line_is_reported_and_skipped(tmp_path):
    results, lines, _, _ = run_worker(tmp_path, "not json\n", task_line(BASIC[:1]))
    assert lines[0]["type"] == "diagnostic" and lines[0]["severity"] == "error"
    assert [r["outcome"] for r in results] == ["passed"]


def test_heartbeat_traces_while_a_test_runs():
    out = io.BytesIO()
    beat = Heartbeat(Channel(out), interval=0.05)
    beat.begin("m.py::test_long", None)
    time.sleep(0.3)
    beat.end()
    time.sleep(0.1)
    seen = [json.loads(line) for line in out.getvalue().splitlines()]
    assert seen and all(rec["type"] == "trace" and rec["level"] == "debug" for rec in seen)
    assert "m.py::test_long" in seen[0]["message"]
    count = len(seen)
    time.sleep(0.15)
    assert len(out.getvalue().splitlines()) == count


# The scheduler's line for the thread before and after a test (on a processor, waiting for one,
# time slices; nanoseconds), the test's wall time, and the duration a worker reports for it.
CPU_WAITS = [
    pytest.param(b"900 1000000 3\n", b"950 4000000 5\n", 0.010, 7.0, id="waiting-is-not-the-tests-time"),
    pytest.param(b"900 1000000 3\n", b"950 1000000 5\n", 0.010, 10.0, id="no-wait"),
    pytest.param(b"900 1000000 3\n", b"950 900000 5\n", 0.010, 10.0, id="counter-went-back"),
    pytest.param(b"900 1000000 3\n", b"950 99000000 5\n", 0.010, 10.0, id="wait-longer-than-the-test"),
    pytest.param(b"900 1000000 3\n", b"not a schedstat\n", 0.010, 10.0, id="descriptor-replaced"),
    pytest.param(b"900 1000000 3\n", None, 0.010, 10.0, id="descriptor-closed"),
]


@pytest.mark.parametrize(("before", "after", "wall", "reported_ms"), CPU_WAITS)
def test_a_worker_reports_the_tests_own_time(tmp_path, before, after, wall, reported_ms):
    # On a busy machine the workers wait for processors; a duration that counted the wait would
    # make the next run's estimate say workers are worth starting when they are not.
    stat = tmp_path / "schedstat"
    stat.write_bytes(before)
    wait = CpuWait()
    wait._fd = fd = os.open(stat, os.O_RDONLY)
    start = wait.ns()
    if after is None:
        os.close(fd)
    else:
        stat.write_bytes(after)
    try:
        assert wait.own_ms(wall, start) == pytest.approx(reported_ms)
    finally:
        if after is not None:
            os.close(fd)


def test_a_short_test_is_timed_by_the_clock_and_a_fresh_reading_starts_the_next(tmp_path):
    # Reading the wait costs more than a fast test: under FRESH_SECS nothing is read, and
    # whatever the thread waited within such a test is shorter than that.
    stat = tmp_path / "schedstat"
    stat.write_bytes(b"900 1000000 3\n")
    wait = CpuWait()
    wait._fd = fd = os.open(stat, os.O_RDONLY)
    try:
        start = wait.ns()
        stat.write_bytes(b"950 1200000 5\n")
        short = CpuWait.FRESH_SECS / 4
        assert wait.own_ms(short, start) == pytest.approx(short * 1e3)
        # A fresh reading is the next test's start; a stale one is read again. (The freshness
        # limit is widened and then closed, so a slow machine cannot make the first one stale.)
        wait.FRESH_SECS = 60.0
        assert wait.start() == 1000000
        wait.FRESH_SECS = 0.0
        assert wait.start() == 1200000
    finally:
        os.close(fd)


def test_channel_keeps_lines_within_the_cores_line_cap():
    # The worker cuts at the same cap the core does: a line the core takes whole is sent whole,
    # and a longer one is shortened to fit rather than left for the core to cut (and lose).
    from quorvel._bridge._protocol import MAX_LINE_BYTES

    for size, cut in [(MAX_LINE_BYTES - 1024, False), (MAX_LINE_BYTES + 1024, True)]:
        out = io.BytesIO()
        Channel(out).send({"outcome": "failed", "node_id": "t.py::t", "message": "m" * size})
        data = out.getvalue()
        assert len(data) <= MAX_LINE_BYTES and data.endswith(b"\n")
        message = json.loads(data)["message"]
        assert message.endswith("[truncated]") is cut
        if not cut:
            assert len(message) == size


def test_an_announcement_of_many_tests_comes_in_parts_within_the_line_cap(monkeypatch):
    # Never cut: each part is whole JSON, the parts hold the items in order, and only the last
    # says there is no more.
    from quorvel._bridge import _wire

    items = [{"fn_name": "test_case", "param_id": f"{i}-" + "\u00e9" * (i * 7 % 50)} for i in range(40)]
    for cap in (250, 400, 1 << 20):
        monkeypatch.setattr(_wire, "MAX_LINE_BYTES", cap)
        out = io.BytesIO()
        Channel(out).served_changed("tests/t \u00e9.py", items, True)
        lines = out.getvalue().splitlines(keepends=True)
        assert all(len(line) <= cap for line in lines)
        records = [json.loads(line) for line in lines]
        assert [r["more"] for r in records] == [True] * (len(records) - 1) + [False]
        assert [item for r in records for item in r["items"]] == items
        assert {(r["type"], r["module_path"], r["namespace_replaced"]) for r in records} == {
            ("served_changed", "tests/t \u00e9.py", True)}
        assert (len(records) == 1) is (cap == 1 << 20)
    # A test that no line can hold: nothing is sent, and the worker is told.
    monkeypatch.setattr(_wire, "MAX_LINE_BYTES", 250)
    out = io.BytesIO()
    with pytest.raises(_wire.OverlongItem):
        Channel(out).served_changed("t.py", [items[0], {"fn_name": "x" * 300}], False)
    assert out.getvalue() == b""


def test_an_announcement_carries_the_variables_read_up_to_the_import_on_every_part(monkeypatch):
    # The core records them in the file's entry whichever part it reads last; a caller that gives
    # none leaves the key out, which the core takes as "any variable may have been read".
    from quorvel._bridge import _wire

    items = [{"fn_name": "test_case", "param_id": str(i)} for i in range(40)]
    monkeypatch.setattr(_wire, "MAX_LINE_BYTES", 400)
    for environ, expected in (([], [[]]), (["API_TOKEN", "HOME\u00e9"], [["API_TOKEN", "HOME\u00e9"]]), (None, [None])):
        out = io.BytesIO()
        Channel(out).served_changed("t.py", items, False, environ)
        lines = out.getvalue().splitlines(keepends=True)
        assert len(lines) > 1 and all(len(line) <= 400 for line in lines)
        records = [json.loads(line) for line in lines]
        assert [item for r in records for item in r["items"]] == items
        assert [list(r) for r in records][-1][-1] == ("more" if environ is None else "environ")
        assert {json.dumps(r.get("environ")) for r in records} == {json.dumps(e) for e in expected}
