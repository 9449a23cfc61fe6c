#pragma once
// The one reporter the pipeline drives: owns the run statistics and fans events out.

#include <vector>

#include "reporter/reporter.h"
#include "reporter/session.h"

namespace quorvel::reporter {

class CompositeReporter final : public Reporter {
 public:
  CompositeReporter(std::vector<ReporterPtr> reporters, ReporterSession session)
      : reporters_(std::move(reporters)), session_(std::move(session)) {}

  void test_started(const types::TestItem& item) override;
  void test_completed(const types::TestItem& item, const types::TestOutcome& outcome, const ParallelContext* context,
                      types::DurationMs duration) override;
  /// Finishes every reporter with the own session; the largest code that is not 255, else 0.
  types::ExitCode finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                         const ReporterSession& session) override;
  void record_teardown_warning(std::string_view source, std::string_view message) override;
  void record_diagnostics(std::vector<DiagnosticEntry> diagnostics) override;
  void set_fixture_cache_stats(std::uint64_t total_hits, std::uint64_t total_misses,
                               std::vector<FixtureCacheEntry> entries) override;
  void set_fixture_timings(std::vector<FixtureTimingEntry> timings) override;

  const ReporterSession& session() const { return session_; }
  std::size_t size() const { return reporters_.size(); }
  Reporter& at(std::size_t i) { return *reporters_[i]; }

 private:
  std::vector<ReporterPtr> reporters_;
  ReporterSession session_;
};

}  // namespace quorvel::reporter
