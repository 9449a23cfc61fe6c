#include "bridge/coverage.h"

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {

PyResult<CoverageProvider> start_coverage() {
  return guarded([] {
    py::object provider =
        py::module_::import(python_names::coverage::kModule).attr(python_names::coverage::kResolveProviderStandalone)();
    provider.attr("start")();
    return CoverageProvider(capi::PyRef::steal(provider.release().ptr()));
  });
}

PyResult<Ok> stop_and_report_coverage(const CoverageProvider& provider, std::string_view format_name) {
  return guarded([&] {
    py::object obj = py::reinterpret_steal<py::object>(provider.object().ref().release());
    obj.attr("stop")();
    py::object format = py::module_::import(python_names::coverage::kModule)
                            .attr(python_names::coverage::kCovReportFormat)(py::str(std::string(format_name)));
    py::dict kwargs;
    kwargs["fmt"] = format;
    obj.attr("report")(**kwargs);
    return Ok{};
  });
}

}  // namespace quorvel::bridge
