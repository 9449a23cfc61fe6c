/*
 * Bridges the run to the Python coverage module. It can ask where a report would be written,
 * resolve and start a provider, and later stop that provider and request a report in a named
 * format. Each call is wrapped in guarded, so Python errors come back as the error of a PyResult.
 * A global guarded by a mutex records the provider and format of the run in flight.
 * CoverageInFlight sets that record when made and clears it when destroyed, so
 * report_coverage_in_flight on another thread can stop and report that provider, or return nothing
 * when no run is recorded.
 */
#include "bridge/coverage.h"

#include <mutex>

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {
namespace {

struct InFlight {
  // Not owned: the provider must outlive the CoverageInFlight that stored its address.
  const CoverageProvider* provider = nullptr;
  std::string format_name;
};

std::mutex in_flight_mu;
std::optional<InFlight> in_flight;

}  // namespace

PyResult<std::optional<std::string>> coverage_report_file(std::string_view format_name) {
  return guarded([&] {
    py::object file = py::module_::import(python_names::coverage::kModule)
                          .attr(python_names::coverage::kReportFileStandalone)(py::str(std::string(format_name)));
    return file.is_none() ? std::optional<std::string>() : std::optional<std::string>(py::str(file));
  });
}

PyResult<CoverageProvider> start_coverage() {
  return guarded([] {
    py::object provider =
        py::module_::import(python_names::coverage::kModule).attr(python_names::coverage::kResolveProviderStandalone)();
    provider.attr("start")();
    // release() stops the py::object from dropping its reference, and PyRef::steal takes ownership
    // of that same reference.
    return CoverageProvider(capi::PyRef::steal(provider.release().ptr()));
  });
}

PyResult<std::vector<std::string>> stop_and_report_coverage(const CoverageProvider& provider,
                                                            std::string_view format_name) {
  return guarded([&] {
    py::object obj = py::reinterpret_steal<py::object>(provider.object().ref().release());
    std::vector<std::string> warnings;
    // If stop() raises, guarded returns that error before any report is requested.
    for (const auto& warning : obj.attr("stop")()) warnings.push_back(py::str(warning));
    py::object format = py::module_::import(python_names::coverage::kModule)
                            .attr(python_names::coverage::kCovReportFormat)(py::str(std::string(format_name)));
    py::dict kwargs;
    kwargs["fmt"] = format;
    obj.attr("report")(**kwargs);
    return warnings;
  });
}

CoverageInFlight::CoverageInFlight(const CoverageProvider& provider, std::string format_name) {
  std::lock_guard lock(in_flight_mu);
  in_flight = InFlight{&provider, std::move(format_name)};
}

CoverageInFlight::~CoverageInFlight() {
  std::lock_guard lock(in_flight_mu);
  in_flight.reset();
}

std::vector<std::string> report_coverage_in_flight() {
  InFlight run;
  {
    std::lock_guard lock(in_flight_mu);
    if (!in_flight) return {};
    // The record is copied so the Python calls below run without holding the mutex.
    run = *in_flight;
  }
  auto reported = stop_and_report_coverage(*run.provider, run.format_name);
  // A failure becomes the single warning returned, not an error passed to the caller.
  if (!reported) return {"coverage report failed: " + reported.error().display()};
  return std::move(*reported);
}

bool coverage_in_flight() {
  std::lock_guard lock(in_flight_mu);
  return in_flight.has_value();
}

}  // namespace quorvel::bridge
