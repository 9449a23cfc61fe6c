/*
 * Fans every reporter event out to the owned reporters in their list order while it keeps the
 * run's shared session: per-test stats and timings, teardown warnings, diagnostics, and fixture
 * cache and timing data. Diagnostics and fixture data are only stored, never forwarded. finish
 * hands this session, not the one passed in, to each reporter and merges their exit codes.
 */
#include "reporter/composite.h"

namespace quorvel::reporter {

void CompositeReporter::test_started(const types::TestItem& item) {
  for (auto& r : reporters_) r->test_started(item);
}

void CompositeReporter::test_completed(const types::TestItem& item, const types::TestOutcome& outcome,
                                       const ParallelContext* context, types::DurationMs duration) {
  // Stats are recorded before forwarding, so every reporter sees the session already updated with
  // this test.
  session_.stats.record(item, outcome);
  session_.stats.timings.push_back(TimingEntry{item.node_id.text(), duration});
  for (auto& r : reporters_) r->test_completed(item, outcome, context, duration);
}

types::ExitCode CompositeReporter::finish(const std::vector<types::CollectError>& collect_errors, bool stopped,
                                          const ReporterSession&) {
  // Every call adds strict_count again, so a second finish would count the strict lines twice.
  session_.stats.strict_violations += session_.strict_count;
  types::ExitCode code = types::exit_code::kNoOpinion;
  for (auto& r : reporters_) {
    types::ExitCode c = r->finish(collect_errors, stopped, session_);
    // The highest code that is not kNoOpinion wins: reporters giving kNoOpinion, 1 and 2 give 2.
    // If all give kNoOpinion, that value goes to final_exit_code.
    if (c != types::exit_code::kNoOpinion && (code == types::exit_code::kNoOpinion || c > code)) code = c;
  }
  return types::final_exit_code(code);
}

void CompositeReporter::record_teardown_warning(std::string_view source, std::string_view message) {
  session_.record_teardown_warning(source, message);
  for (auto& r : reporters_) r->record_teardown_warning(source, message);
}

void CompositeReporter::record_diagnostics(std::vector<DiagnosticEntry> diagnostics) {
  // Diagnostics are moved one by one onto the end, so earlier batches stay in front.
  auto& list = session_.stats.diagnostics;
  for (auto& d : diagnostics) list.push_back(std::move(d));
}

void CompositeReporter::set_fixture_cache_stats(std::uint64_t total_hits, std::uint64_t total_misses,
                                                std::vector<FixtureCacheEntry> entries) {
  session_.stats.fixture_cache = FixtureCacheStats{std::move(entries), total_hits, total_misses};
}

void CompositeReporter::set_fixture_timings(std::vector<FixtureTimingEntry> timings) {
  session_.stats.fixture_timings = std::move(timings);
}

}  // namespace quorvel::reporter
