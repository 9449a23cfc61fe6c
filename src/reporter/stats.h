#pragma once
// The run-wide tally behind the end-of-run summary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/item.h"
#include "types/outcome.h"
#include "types/run_records.h"
#include "types/shared_text.h"

namespace quorvel::reporter {

using types::DiagnosticEntry;
using types::DiagnosticSeverity;
using types::FixtureCacheEntry;
using types::FixtureCacheStats;
using types::FixtureTimingEntry;

/// One assert without a message.
struct TipLine {
  /// Shared by the tips of one module's tests: a run may hold one per test.
  types::SharedText path;
  std::uint64_t line = 0;
};

/// One executed test; the node id shares the test's text.
struct TimingEntry {
  types::SharedText node_id;
  types::DurationMs duration = 0.0;
};

struct RunStats {
  std::vector<TipLine> tips;
  std::vector<DiagnosticEntry> diagnostics;
  std::vector<TimingEntry> timings;
  std::vector<FixtureTimingEntry> fixture_timings;
  std::optional<FixtureCacheStats> fixture_cache;
  std::uint64_t passed = 0, failed = 0, errors = 0, skipped = 0, warned = 0, xfailed = 0, xpassed = 0, timeouts = 0,
                flaky = 0;
  std::uint64_t strict_xpassed = 0;
  std::uint64_t strict_violations = 0;

  /// Counts one completed test (a flaky result takes back its first failing count).
  void record(const types::TestItem& item, const types::TestOutcome& outcome);
  /// Appends one tip per line, with the node id's module path.
  void collect_tips(std::string_view node_id, const std::vector<std::uint64_t>& lines);
  /// At most n timings, slowest first.
  std::vector<TimingEntry> slowest(std::size_t n) const;
  /// At most n fixtures, largest setup plus teardown first.
  std::vector<FixtureTimingEntry> slowest_fixtures(std::size_t n) const;
};

}  // namespace quorvel::reporter
