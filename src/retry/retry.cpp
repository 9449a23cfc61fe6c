/*
 * Reruns failed tests up to a retry count and reports the ones that pass as flaky.
 * identify_failed_items picks the items whose recorded timing is a failure, error or timeout. The
 * generic run_retries tries each one up to n times with a delay before each try, and stops
 * everything on an interrupt. The session overload builds the attempt either as a watchdog-guarded
 * run in this process or as a run on a worker. merge_flaky_timings swaps the original timings of
 * flaky tests for their retry timings.
 */
#include "retry/retry.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bridge/signals.h"
#include "bridge/watchdog.h"
#include "worker_session/watchdog.h"

namespace quorvel::retry {

using types::OutcomeKind;

std::vector<FailedItem> identify_failed_items(const std::vector<types::TestItemPtr>& items,
                                              const std::vector<types::TestTiming>& timings) {
  // insert_or_assign keeps the last kind seen for each node id, so a later timing of the same test
  // overrides an earlier one.
  std::unordered_map<std::string_view, OutcomeKind> failed;
  for (const auto& t : timings)
    if (t.kind == OutcomeKind::Failed || t.kind == OutcomeKind::Error || t.kind == OutcomeKind::Timeout)
      failed.insert_or_assign(t.node_id.view(), t.kind);
  std::vector<FailedItem> out;
  // The output follows the order of items, not of timings.
  for (const auto& item : items)
    if (auto it = failed.find(item->node_id.view()); it != failed.end()) out.push_back(FailedItem{item, it->second});
  return out;
}

RetryResult run_retries(const RetrySettings& settings, const std::vector<FailedItem>& failed,
                        reporter::Reporter& reporter, const RunAttempt& attempt, const Wait& wait) {
  RetryResult result;
  const std::uint64_t n = settings.retries;
  if (failed.empty() || n == 0) return result;
  // Whole seconds as milliseconds, saturating: a huge delay waits "forever", never wraps.
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000;
  // Example: delay_secs 2 gives 2000 ms; a larger value is first clamped to kMaxSecs, so the
  // multiplication by 1000 cannot overflow int64.
  const std::chrono::milliseconds delay(static_cast<std::int64_t>(std::min(settings.delay_secs, kMaxSecs)) * 1000);

  for (const auto& f : failed) {
    for (std::uint64_t i = 1; i <= n; ++i) {
      // The delay comes before every attempt, the first one included; with a zero delay there is
      // no wait and no interrupt check here.
      if (delay.count() > 0 && !wait(delay)) {
        result.interrupted = true;
        return result;
      }
      auto started = std::chrono::steady_clock::now();
      std::optional<types::TestOutcome> outcome = attempt(*f.item);
      auto elapsed = std::chrono::steady_clock::now() - started;
      // An empty outcome means the attempt was interrupted: retrying stops for all remaining
      // items, and the tests already found flaky stay in the result.
      if (!outcome) {
        result.interrupted = true;
        return result;
      }
      // A failing attempt is not reported; if all n attempts fail, the test keeps its original
      // result and nothing is added for it.
      if (outcome->is_failing()) continue;

      types::DurationMs ms = std::chrono::duration<double, std::milli>(elapsed).count();
      // Example: with 3 retries and a pass on the second try, the message reads "passed on retry 2
      // of 3"; the original failing kind is carried along so that RunStats can take back that
      // count.
      types::TestOutcome flaky(types::outcome::Flaky{fmt::format("passed on retry {} of {}", i, n), f.kind, i});
      // test_started comes right before test_completed, so reporters that track running tests see
      // a matched pair.
      reporter.test_started(*f.item);
      reporter.test_completed(*f.item, flaky, nullptr, ms);
      result.timings.push_back(types::TestTiming{f.item->node_id, ms, OutcomeKind::Flaky});
      result.flaky_ids.push_back(f.item->node_id);
      break;
    }
  }
  return result;
}

RetryResult run_retries(const RetrySettings& settings, const std::vector<FailedItem>& failed,
                        reporter::Reporter& reporter, bridge::FixtureSession& session, const RunAttempt& on_worker) {
  std::optional<std::int64_t> limit;
  if (settings.timeout_secs)
    limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
        *settings.timeout_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  std::unordered_set<const types::TestItem*> remote;
  // Items that came from a worker go remote only when a worker runner is given; otherwise they are
  // retried in this process.
  if (on_worker)
    for (const auto& f : failed)
      if (f.on_worker) remote.insert(f.item.get());
  bridge::TestWatchdog watchdog(worker_session::watchdog_grace(), settings.on_overrun);
  auto attempt = [&](const types::TestItem& item) -> std::optional<types::TestOutcome> {
    // Ctrl+C that a plugin reporter caught while hearing an earlier retry, or the terminal's
    // that an earlier retried test caught itself.
    if (bridge::interrupt_requested() || bridge::interrupted_from_outside()) return std::nullopt;
    // A test that ran on a worker is retried on a fresh one, whose own watchdog guards it.
    if (remote.contains(&item)) return on_worker(item);
    // Debug mode gives the watchdog no timeout; otherwise it uses the session's effective timeout
    // for the item.
    if (settings.exec.debug_mode) watchdog.begin(item, std::nullopt);
    else watchdog.begin(item, bridge::effective_timeout_secs(session, item, limit));
    auto outcome = bridge::run_test_with_session_obj(item, session, limit, settings.exec);
    watchdog.end();
    return outcome;
  };
  auto wait = [](std::chrono::milliseconds total) { return interruptible_sleep(total, bridge::signal_interrupted); };
  return run_retries(settings, failed, reporter, attempt, wait);
}

std::vector<types::TestTiming> merge_flaky_timings(std::vector<types::TestTiming> timings,
                                                   const std::vector<types::NodeId>& flaky_ids,
                                                   std::vector<types::TestTiming> retry_timings) {
  std::unordered_set<std::string_view> flaky;
  for (const auto& id : flaky_ids) flaky.insert(id.view());
  // Erasing by node id and then appending leaves each flaky test with only its retry timing.
  std::erase_if(timings, [&](const types::TestTiming& t) { return flaky.contains(t.node_id.view()); });
  for (auto& t : retry_timings) timings.push_back(std::move(t));
  return timings;
}

bool interruptible_sleep(std::chrono::milliseconds total, const std::function<bool()>& interrupted) {
  constexpr std::chrono::milliseconds kSlice(100);
  // A century is as good as forever and keeps the deadline far from the clock's overflow.
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  // Sleeping in 100 ms slices bounds how long an interrupt waits to be noticed; example: 250 ms
  // sleeps 100, 100, then 50.
  auto deadline = std::chrono::steady_clock::now() + std::min(total, kLongest);
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
    // The check comes after each slice and before the deadline test, so an interrupt during the
    // final slice still returns false.
    if (interrupted()) return false;
  }
}

}  // namespace quorvel::retry
