"""The coverage provider over the ``coverage`` package."""

import json

import pytest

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
