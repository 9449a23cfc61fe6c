#include "pipeline/execution/serial.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "log/log.h"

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

void finish_scope(Result<Ok> ended, std::string_view label, SessionOps& session, reporter::Reporter& reporter) {
  if (!ended) {
    QLOG(Warn, kTarget, "teardown error",
         {log::Field{"e", ended.error().message}, log::Field{"context", std::string(label)}});
    reporter.record_teardown_warning(label, ended.error().message);
  }
  forward_diagnostics(session, reporter);
}

PhaseResult execute_groups(const SerialDispatch& d, std::vector<scheduler::TaskGroup> tasks,
                           reporter::Reporter& reporter) {
  SessionOps& session = *d.session;
  PhaseResult result;
  std::size_t total = 0;
  for (const auto& task : tasks)
    for (const auto& module : task.modules) total += module.items.size();
  result.timings.reserve(total);
  std::uint64_t failures = 0;

  for (const auto& task : tasks) {
    for (const auto& module : task.modules) {
      std::string module_path = module.path.string();
      for (const auto& item : module.items) {
        reporter.test_started(*item);
        auto limit = time_limit_for(d, *item);
        auto start = std::chrono::steady_clock::now();
        auto outcome = session.run_test(*item, limit, d.options);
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
        if (d.maxfail != 0 && failures >= d.maxfail) {
          result.stopped = true;
          break;
        }
      }
      finish_scope(session.end_module(module_path), fmt::format("end_module({})", module_path), session, reporter);
      if (result.stopped) break;
    }
    if (result.stopped) break;
    if (task.package) {
      std::string dir = task.package->string();
      finish_scope(session.end_package(dir), fmt::format("end_package({})", dir), session, reporter);
    }
  }
  finish_scope(session.end_task(), "end_task", session, reporter);
  return result;
}

}  // namespace quorvel::pipeline::execution
