#pragma once
// The one interface every reporter implements; the composite fans events out to them.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "parallel_context/parallel_context.h"
#include "reporter/session.h"
#include "reporter/stats.h"
#include "types/exit.h"
#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::reporter {

using parallel_context::ParallelContext;

class Reporter {
 public:
  virtual ~Reporter() = default;
  /// A test is about to run (serially) or its result has just arrived (in parallel).
  virtual void test_started(const types::TestItem& /*item*/) {}
  /// One result; `context` is set only for results of worker processes.
  virtual void test_completed(const types::TestItem& /*item*/, const types::TestOutcome& /*outcome*/,
                              const ParallelContext* /*context*/, types::DurationMs /*duration*/) {}
  /// End of the run: an exit code, or 255 for no opinion.
  virtual types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                                 const ReporterSession& session) = 0;
  virtual void record_teardown_warning(std::string_view /*source*/, std::string_view /*message*/) {}
  virtual void record_diagnostics(std::vector<DiagnosticEntry> /*diagnostics*/) {}
  virtual void set_fixture_cache_stats(std::uint64_t /*total_hits*/, std::uint64_t /*total_misses*/,
                                       std::vector<FixtureCacheEntry> /*entries*/) {}
  virtual void set_fixture_timings(std::vector<FixtureTimingEntry> /*timings*/) {}
};

using ReporterPtr = std::unique_ptr<Reporter>;

/// The terminal and CI reporters: output they hold back until the run ends.
class StandardReporter {
 public:
  virtual ~StandardReporter() = default;
  /// Prints held-back output, closes live output and prints the strict section.
  virtual void pre_finish() = 0;
};

}  // namespace quorvel::reporter
