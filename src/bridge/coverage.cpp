#include "bridge/coverage.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "bridge/py.h"
#include "bridge/python_names.h"

namespace quorvel::bridge {
namespace {

struct InFlight {
  const CoverageProvider* provider = nullptr;
  std::string format_name;
};

std::mutex in_flight_mu;
std::optional<InFlight> in_flight;

// What the reporting thread tells the one that waits for it.
struct Report {
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false;
  bool done = false;
  std::string error;
};

}  // namespace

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

CoverageInFlight::CoverageInFlight(const CoverageProvider& provider, std::string format_name) {
  std::lock_guard lock(in_flight_mu);
  in_flight = InFlight{&provider, std::move(format_name)};
}

CoverageInFlight::~CoverageInFlight() {
  std::lock_guard lock(in_flight_mu);
  in_flight.reset();
}

std::optional<std::string> report_coverage_in_flight(std::chrono::milliseconds wait) {
  InFlight run;
  {
    std::lock_guard lock(in_flight_mu);
    if (!in_flight) return std::nullopt;
    run = *in_flight;
  }
  auto report = std::make_shared<Report>();
  try {
    // A thread of its own takes the lock, so that this one can stop waiting for it.
    std::thread([report, run] {
      PyGILState_Ensure();
      {
        std::lock_guard lock(report->mu);
        report->locked = true;
      }
      report->cv.notify_all();
      auto reported = stop_and_report_coverage(*run.provider, run.format_name);
      std::lock_guard lock(report->mu);
      if (!reported) report->error = reported.error().display();
      report->done = true;
      report->cv.notify_all();
      // The lock is kept: the process ends next, and the stuck code must not run on meanwhile.
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  std::unique_lock lock(report->mu);
  if (!report->cv.wait_for(lock, wait, [&] { return report->locked; }))
    return "the code still running holds the interpreter lock; nothing was saved";
  report->cv.wait(lock, [&] { return report->done; });
  if (!report->error.empty()) return report->error;
  return std::nullopt;
}

}  // namespace quorvel::bridge
