"""The coverage provider: measures the run with the ``coverage`` package."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # only annotations use these: typing costs every run's start-up
    from typing import Any

FORMATS = ("term", "html", "xml", "json", "none")


class CovReportFormat:
    """A coverage report format by name: "term", "html", "xml", "json" or "none"."""

    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        if name not in FORMATS:
            raise ValueError(f"unknown coverage report format {name!r} (one of {', '.join(FORMATS)})")
        self.name = name


class CoverageProvider:
    """Starts, stops and reports one coverage measurement."""

    def __init__(self, cov: Any) -> None:
        self._cov = cov

    def start(self) -> None:
        self._cov.start()

    def stop(self) -> None:
        self._cov.stop()
        self._cov.save()

    def report(self, *, fmt: CovReportFormat) -> None:
        name = fmt.name
        if name == "term":
            self._cov.report()
        elif name == "html":
            self._cov.html_report()
        elif name == "xml":
            self._cov.xml_report()
        elif name == "json":
            self._cov.json_report()


def resolve_provider_standalone() -> CoverageProvider:
    """A provider over the ``coverage`` package, configured from the project's own coverage
    settings; fails with a clear message when the package is missing."""
    try:
        import coverage
    except ImportError as e:
        raise ImportError("coverage needs the 'coverage' package: pip install coverage") from e
    return CoverageProvider(coverage.Coverage())
