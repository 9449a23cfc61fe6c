"""The coverage provider over the ``coverage`` package."""

import json
import os

import pytest

from quorvel._bridge import _coverage
from quorvel._bridge._coverage import CovReportFormat, resolve_provider_standalone


def test_provider_measures_and_reports(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "mod_cov.py").write_text("def f(x):\n    if x:\n        return 1\n    return 2\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    provider = resolve_provider_standalone()
    provider.start()
    import mod_cov

    mod_cov.f(True)
    provider.stop()
    provider.report(fmt=CovReportFormat("json"))
    files = json.loads((tmp_path / "coverage.json").read_text())["files"]
    assert files["mod_cov.py"]["missing_lines"] == [4]
    provider.report(fmt=CovReportFormat("none"))


def test_unknown_report_format():
    with pytest.raises(ValueError, match="unknown coverage report format 'pdf'"):
        CovReportFormat("pdf")


@pytest.mark.filterwarnings("ignore:Couldn't use data file")
@pytest.mark.parametrize("combine_raises", [False, True])
def test_no_worker_file_of_the_run_outlives_its_stop(tmp_path, monkeypatch, combine_raises):
    # A worker killed while saving leaves a file that cannot be read; no later run would combine it.
    monkeypatch.chdir(tmp_path)
    provider = resolve_provider_standalone()
    provider.start()
    run_id = os.environ[_coverage.RUN_ENV]
    broken = tmp_path / f".coverage.{_coverage.WORKER_TAG}{run_id}.4242"
    broken.write_bytes(b"not a data file")
    if combine_raises:
        def interrupted(**kwargs):
            raise KeyboardInterrupt
        monkeypatch.setattr(provider._cov, "combine", interrupted)
        with pytest.raises(KeyboardInterrupt):
            provider.stop()
    else:
        provider.stop()
        provider.report(fmt=CovReportFormat("none"))
    assert sorted(p.name for p in tmp_path.iterdir()) == [".coverage"]


UNSAVED = {
    1: ("coverage report incomplete: a worker was killed or crashed before it could save what it measured (a test "
        "that held the interpreter lock, say); the lines of the tests it ran since its last task group are missing"),
    2: ("coverage report incomplete: 2 workers were killed or crashed before they could save what they measured (a "
        "test that held the interpreter lock, say); the lines of the tests they ran since their last task group are "
        "missing"),
}


@pytest.mark.filterwarnings("ignore:No data was collected")
@pytest.mark.parametrize("workers", UNSAVED)
def test_workers_that_ended_with_unsaved_lines_are_told_of_and_leave_nothing(tmp_path, monkeypatch, workers):
    monkeypatch.chdir(tmp_path)
    provider = resolve_provider_standalone()
    provider.start()
    run_id = os.environ[_coverage.RUN_ENV]
    for pid in range(workers):
        mark = _coverage.unsaved_mark(str(tmp_path / ".coverage"), f"{_coverage.WORKER_TAG}{run_id}.{pid + 4242}")
        open(mark, "w").close()
    warnings = provider.stop()
    assert warnings == [UNSAVED[workers]]
    assert sorted(p.name for p in tmp_path.iterdir()) == [".coverage"]
