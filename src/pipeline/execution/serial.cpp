#include "pipeline/execution/serial.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "bridge/signals.h"
#include "bridge/watchdog.h"
#include "log/log.h"
#include "pipeline/execution/overrun.h"
#include "worker_session/watchdog.h"

namespace quorvel::pipeline::execution {
namespace {

constexpr std::string_view kTarget = "_quorvel::pipeline::execution";

std::int64_t saturate_i64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

}  // namespace

void PhaseResult::absorb(PhaseResult other) {
  timings.insert(timings.end(), std::make_move_iterator(other.timings.begin()),
                 std::make_move_iterator(other.timings.end()));
  stopped = stopped || other.stopped;
  if (!internal_error) internal_error = std::move(other.internal_error);
  on_workers.merge(other.on_workers);
}

std::optional<std::int64_t> time_limit_for(const SerialDispatch& d, const types::TestItem& item) {
  std::optional<std::uint64_t> limit = d.timeout;
  if (d.timeout_multiplier && d.cache) {
    if (auto suggested = d.cache->suggested_timeout_secs(item, *d.timeout_multiplier))
      limit = std::max(*suggested, d.timeout.value_or(1));
  }
  if (!limit) return std::nullopt;
  return saturate_i64(*limit);
}

void forward_diagnostics(SessionOps& session, reporter::Reporter& reporter) {
  auto diagnostics = session.drain_diagnostics();
  if (!diagnostics.empty()) reporter.record_diagnostics(std::move(diagnostics));
}

bool finish_scope(ScopeResult ended, std::string_view label, SessionOps& session, reporter::Reporter& reporter) {
  if (!ended && ended.error().interrupted) {
    QLOG(Info, kTarget, "teardown interrupted", {log::Field{"context", std::string(label)}});
    forward_diagnostics(session, reporter);
    return true;
  }
  if (!ended) {
    QLOG(Warn, kTarget, "teardown error",
         {log::Field{"e", ended.error().message}, log::Field{"context", std::string(label)}});
    reporter.record_teardown_warning(label, ended.error().message);
  }
  forward_diagnostics(session, reporter);
  return false;
}

PhaseResult execute_groups(const SerialDispatch& d, std::vector<types::TaskGroup> tasks, reporter::Reporter& reporter) {
  SessionOps& session = *d.session;
  PhaseResult result;
  std::size_t total = 0;
  for (const auto& task : tasks)
    for (const auto& module : task.modules) total += module.items.size();
  result.timings.reserve(total);
  std::uint64_t failures = 0;
  // A test that defeats its time limit would hold the run forever; under `debug` nothing is timed.
  bridge::TestWatchdog watchdog(worker_session::watchdog_grace(),
                                end_run_on_overrun(reporter, worker_session::watchdog_grace()));
  // Fixture teardowns at a scope end get the configured limit, as a test's own teardown does.
  std::optional<double> scope_limit;
  if (d.timeout && !d.options.debug_mode) scope_limit = static_cast<double>(*d.timeout);
  auto end_scope = [&](const std::string& label, auto&& end) {
    watchdog.begin_scope(label, scope_limit);
    ScopeResult ended = end();
    watchdog.end();
    return finish_scope(std::move(ended), label, session, reporter);
  };

  for (const auto& task : tasks) {
    for (const auto& module : task.modules) {
      std::string module_path = module.path.string();
      for (const auto& item : module.items) {
        reporter.test_started(*item);
        // Ctrl+C that a plugin reporter caught while hearing the start: the test does not run.
        if (bridge::interrupt_requested()) {
          result.stopped = true;
          break;
        }
        auto limit = time_limit_for(d, *item);
        auto start = std::chrono::steady_clock::now();
        std::optional<double> watched;
        if (limit && !d.options.debug_mode) watched = static_cast<double>(*limit);
        watchdog.begin(*item, watched);
        // A marker's limit replaces the core's; it is read while the core's already guards the call.
        if (!d.options.debug_mode && item->markers.has(types::marker_bit::kTimeout))
          watchdog.set_limit(session.effective_time_limit(*item, limit));
        auto outcome = session.run_test(*item, limit, d.options);
        watchdog.end();
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!outcome) {
          // Ctrl+C: stop as at the failure limit, still tearing the module's fixtures down.
          result.stopped = true;
          break;
        }
        double ms = std::chrono::duration<double, std::milli>(elapsed).count();
        forward_diagnostics(session, reporter);
        result.timings.push_back(types::TestTiming{item->node_id, ms, outcome->kind()});
        reporter.test_completed(*item, *outcome, nullptr, ms);
        if (outcome->is_failing()) ++failures;
        // Ctrl+C that a plugin reporter caught stops the run as one in a test does.
        if (bridge::interrupt_requested()) {
          result.stopped = true;
          break;
        }
        if (d.maxfail != 0 && failures >= d.maxfail) {
          result.stopped = true;
          break;
        }
      }
      if (end_scope(fmt::format("end_module({})", module_path), [&] { return session.end_module(module_path); }))
        result.stopped = true;
      if (result.stopped) break;
    }
    if (result.stopped) break;
    if (task.package) {
      std::string dir = task.package->string();
      if (end_scope(fmt::format("end_package({})", dir), [&] { return session.end_package(dir); })) {
        result.stopped = true;
        break;
      }
    }
  }
  if (end_scope("end_task", [&] { return session.end_task(); })) result.stopped = true;
  return result;
}

}  // namespace quorvel::pipeline::execution
