#pragma once
// Giving failed tests further attempts in the host interpreter after execution.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bridge/execute.h"
#include "bridge/session.h"
#include "bridge/watchdog.h"
#include "reporter/reporter.h"
#include "types/exit.h"
#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::retry {

/// A test that failed in execution, with the kind of that failure.
struct FailedItem {
  types::TestItemPtr item;
  types::OutcomeKind kind = types::OutcomeKind::Failed;
  /// It ran on a worker process, so its attempts do too: a crash stays out of the host.
  bool on_worker = false;
};

struct RetrySettings {
  /// Extra attempts per failed test.
  std::uint64_t retries = 0;
  /// Whole seconds waited before every attempt.
  std::uint64_t delay_secs = 0;
  /// The configured per-test limit in seconds; never the cache-derived one.
  std::optional<std::uint64_t> timeout_secs;
  bridge::ExecSettings exec;
  /// What the watchdog does when a retried test on the interpreter thread overruns; the run
  /// decides, the retry loop only watches.
  bridge::TestWatchdog::Overrun on_overrun;
};

struct RetryResult {
  /// Tests that passed on a retry, in the order of the failed items.
  std::vector<types::NodeId> flaky_ids;
  /// One record of kind flaky per such test, with the passing attempt's duration.
  std::vector<types::TestTiming> timings;
  /// Ctrl+C during an attempt or a delay: the remaining attempts were not made.
  bool interrupted = false;
};

/// One attempt of a test; none when the run was interrupted.
using RunAttempt = std::function<std::optional<types::TestOutcome>(const types::TestItem&)>;
/// Waits the given time; false when interrupted.
using Wait = std::function<bool(std::chrono::milliseconds)>;

/// The items whose last failed, errored or timed-out timing record names them, in item order.
std::vector<FailedItem> identify_failed_items(const std::vector<types::TestItemPtr>& items,
                                              const std::vector<types::TestTiming>& timings);

/// Retries each failed item up to `retries` times; the first attempt that does not fail ends
/// its retries and is reported as flaky "passed on retry {i} of {n}".
RetryResult run_retries(const RetrySettings& settings, const std::vector<FailedItem>& failed,
                        reporter::Reporter& reporter, const RunAttempt& attempt, const Wait& wait);
/// The same, running attempts through the fixture session (those of items that ran on a
/// worker through `on_worker`, when given) and waiting with signal checks.
RetryResult run_retries(const RetrySettings& settings, const std::vector<FailedItem>& failed,
                        reporter::Reporter& reporter, bridge::FixtureSession& session,
                        const RunAttempt& on_worker = {});

/// The records without those of flaky tests, then the retry records.
std::vector<types::TestTiming> merge_flaky_timings(std::vector<types::TestTiming> timings,
                                                   const std::vector<types::NodeId>& flaky_ids,
                                                   std::vector<types::TestTiming> retry_timings);

/// Sleeps `total` in slices of at most 100 ms and asks `interrupted` after each; false when it
/// answered true (the rest of the wait is skipped).
bool interruptible_sleep(std::chrono::milliseconds total, const std::function<bool()>& interrupted);

}  // namespace quorvel::retry
