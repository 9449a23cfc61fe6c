#include "bridge/coverage.h"

#include "bridge/py.h"

namespace quorvel::bridge {

PyResult<CoverageProvider> start_coverage() {
  return guarded([] {
    py::object provider = py::module_::import("quorvel._bridge._coverage").attr("resolve_provider_standalone")();
    provider.attr("start")();
    return CoverageProvider(capi::PyRef::steal(provider.release().ptr()));
  });
}

PyResult<Ok> stop_and_report_coverage(const CoverageProvider& provider, std::string_view format_name) {
  return guarded([&] {
    py::object obj = py::reinterpret_steal<py::object>(provider.object().ref().release());
    obj.attr("stop")();
    py::object format =
        py::module_::import("quorvel._bridge._coverage").attr("CovReportFormat")(py::str(std::string(format_name)));
    py::dict kwargs;
    kwargs["fmt"] = format;
    obj.attr("report")(**kwargs);
    return Ok{};
  });
}

}  // namespace quorvel::bridge
