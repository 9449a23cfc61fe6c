#pragma once
// Coverage of a `run`, measured by the Python half's coverage provider.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/py_object.h"
#include "util/result.h"

namespace quorvel::bridge {

/// The started coverage provider. Released without a report (a run that ended early), it stops
/// measuring and saves nothing.
class CoverageProvider {
 public:
  explicit CoverageProvider(capi::PyRef provider) noexcept : provider_(std::move(provider)) {}
  const capi::LockedRef& object() const noexcept { return provider_; }

 private:
  capi::LockedRef provider_;
};

/// The file the report in the named format would be written to by a run started now: the one its
/// settings name, below the current directory; nothing for a format that writes no single file.
/// Nothing is measured.
PyResult<std::optional<std::string>> coverage_report_file(std::string_view format_name);

/// resolve_provider_standalone() of quorvel._bridge._coverage, started.
PyResult<CoverageProvider> start_coverage();

/// Stops the provider, then asks for the report in the named format ("term", "html", "xml",
/// "json" or "none"); a failing stop asks for no report. The warnings the report needs: what it
/// misses (a worker that ended before it saved what it measured).
PyResult<std::vector<std::string>> stop_and_report_coverage(const CoverageProvider& provider,
                                                            std::string_view format_name);

/// While alive, the provider and report format of the run in flight, for the thread that ends
/// the run when a test outlives its time limit: the data measured so far is still saved and
/// reported. Made and destroyed on the interpreter thread.
class CoverageInFlight {
 public:
  CoverageInFlight(const CoverageProvider& provider, std::string format_name);
  ~CoverageInFlight();
  CoverageInFlight(const CoverageInFlight&) = delete;
  CoverageInFlight& operator=(const CoverageInFlight&) = delete;
};

/// stop_and_report_coverage for the run in flight, by a thread that holds the interpreter lock
/// while the interpreter thread is stuck (see run_holding_interpreter_lock). The warnings to
/// print after it, each without its "warning: ": what went wrong, or what the report misses;
/// none when no run measures.
std::vector<std::string> report_coverage_in_flight();

/// Whether a run that measures coverage is in flight.
bool coverage_in_flight();

}  // namespace quorvel::bridge
