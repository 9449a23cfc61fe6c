#pragma once
// Running task groups one test after the other in the host interpreter, ending fixture
// scopes as modules, packages and the whole call finish.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/execute.h"
#include "pipeline/execution/ports.h"
#include "reporter/reporter.h"
#include "types/exit.h"
#include "types/groups.h"
#include "types/run_records.h"

namespace quorvel::pipeline::execution {

/// The timings of one execution step in run order, and whether it stopped early (failure
/// limit or Ctrl+C).
struct PhaseResult {
  std::vector<types::TestTiming> timings;
  bool stopped = false;
  /// Set when the run must be abandoned ("failed to spawn thread").
  std::optional<std::string> internal_error;
  /// Node-id texts of the tests that ran on worker processes; their retries run there too.
  std::unordered_set<std::string> on_workers;
  /// The failing outcomes the steps reported, which the failure limit counts.
  std::uint64_t failures = 0;
  /// The collection errors that stopped the run: a served file that a worker found no longer
  /// imports, or whose import held tests the run's checks refuse.
  std::vector<types::CollectError> collect_errors;
  /// The tests the imports of served files held that were not served, and that the run selected.
  std::vector<types::TestItemPtr> added;
  /// What the fixtures of worker processes took, one entry per fixture and worker; the run's
  /// own fixtures are the session's to tell.
  std::vector<types::FixtureTimingEntry> worker_fixture_timings;

  /// Appends a later step's timings and flags.
  void absorb(PhaseResult other);
};

/// What a serial execution step needs.
struct SerialDispatch {
  /// Whole seconds; none: no limit.
  std::optional<std::uint64_t> timeout_secs;
  std::optional<double> timeout_multiplier;
  bridge::ExecSettings options;
  SessionOps* session = nullptr;
  const CacheOps* cache = nullptr;
  /// Failing outcomes that stop the step; 0: none.
  std::uint64_t maxfail = 0;
  /// Asked before each test starts; true means Ctrl+C. None: only a caught one counts.
  std::function<bool()> interrupted;
};

/// The time limit of one test: the configured one, raised to the multiplied cached duration.
std::optional<std::int64_t> timeout_secs_for(const SerialDispatch& d, const types::TestItem& item);

/// Whether that limit is the cache's: a multiplied duration above the configured limit, or any
/// limit the cache gives when none is configured.
bool limit_is_derived(const SerialDispatch& d, const types::TestItem& item);

/// Runs the task groups serially, reporting every test; always ends the task scope once.
PhaseResult execute_groups(const SerialDispatch& d, std::vector<types::TaskGroup> tasks, reporter::Reporter& reporter);

/// Handles a scope end: a failure is logged and recorded as a teardown warning under `label`;
/// then the session's diagnostics go to the reporter. True when Ctrl+C broke the teardown off:
/// that is no warning, the caller stops the run as interrupted.
bool finish_scope(ScopeResult ended, std::string_view label, SessionOps& session, reporter::Reporter& reporter);

/// Hands the session's pending diagnostics to the reporter, if there are any.
void forward_diagnostics(SessionOps& session, reporter::Reporter& reporter);

}  // namespace quorvel::pipeline::execution
