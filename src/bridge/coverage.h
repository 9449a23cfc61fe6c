#pragma once
// Coverage of a `run`, measured by the Python half's coverage provider.

#include <string_view>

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

/// resolve_provider_standalone() of quorvel._bridge._coverage, started.
PyResult<CoverageProvider> start_coverage();

/// Stops the provider, then asks for the report in the named format ("term", "html", "xml",
/// "json" or "none"); a failing stop asks for no report.
PyResult<Ok> stop_and_report_coverage(const CoverageProvider& provider, std::string_view format_name);

}  // namespace quorvel::bridge
