// Phases after execution: retries and finalisation.

#include "pipeline/pipeline.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/fixture_stats.h"
#include "bridge/signals.h"
#include "parallel/fresh_worker.h"
#include "parallel/payloads.h"
#include "pipeline/execution/bridge_session.h"
#include "pipeline/execution/overrun.h"
#include "pipeline/execution/phases.h"
#include "pipeline/execution/pipeline_cache.h"
#include "pipeline/execution/serial.h"
#include "reporter/session.h"
#include "retry/retry.h"
#include "worker_session/watchdog.h"

namespace quorvel::pipeline {
namespace {

// The run's own fixtures and the workers' are listed as one: a fixture set up in several
// processes shows all its set-ups and the time they took together.
std::vector<types::FixtureTimingEntry> with_workers(std::vector<types::FixtureTimingEntry> own,
                                                    std::vector<types::FixtureTimingEntry> workers) {
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < own.size(); ++i) at.emplace(own[i].name, i);
  for (auto& w : workers) {
    auto [it, added] = at.emplace(w.name, own.size());
    if (added) {
      own.push_back(std::move(w));
      continue;
    }
    types::FixtureTimingEntry& e = own[it->second];
    e.total_setup_ms += w.total_setup_ms;
    e.setup_count += w.setup_count;
    e.total_teardown_ms += w.total_teardown_ms;
    e.teardown_count += w.teardown_count;
  }
  return own;
}

}  // namespace

Step Pipeline::retry() && {
  if (!std::holds_alternative<PipelinePhase::Executed>(phase.v)) return fail(unreachable("retry", "Executed"));
  auto& executed = std::get<PipelinePhase::Executed>(phase.v);
  // Without configured retries, or after the failure limit, the pipeline passes through unchanged.
  const config::Config& c = shared.config;
  if (c.retries == 0 || executed.results.stopped) return Transition::next(std::move(*this));
  auto failed = retry::identify_failed_items(executed.items, executed.results.timings);
  if (failed.empty()) return Transition::next(std::move(*this));
  for (auto& f : failed) f.on_worker = executed.results.on_workers.contains(f.item->node_id.str());

  execution::ExecutionContext ctx;
  ctx.config = &c;
  reporter::Reporter& reporter = *executed.results.reporter;
  retry::RetrySettings settings{c.retries, c.retries_delay, c.timeout, execution::serial_dispatch(ctx).options,
                                execution::end_run_on_overrun(reporter, worker_session::watchdog_grace())};
  execution::BridgeSession session(executed.session);

  // A test that ran on a worker may crash its process; each of its attempts gets a new worker.
  std::vector<std::string> lifetime_names;
  if (!executed.results.on_workers.empty()) lifetime_names = session.process_lifetime_fixture_names();
  std::unordered_map<const types::TestItem*, types::TestItemPtr> shared_items;
  for (const auto& f : failed)
    if (f.on_worker) shared_items.emplace(f.item.get(), f.item);
  auto on_worker = [&](const types::TestItem& item) -> std::optional<types::TestOutcome> {
    auto outcome = parallel::run_on_fresh_worker(shared_items.at(&item), parallel::PhaseSettings::from(c),
                                                 executed.results.payloads, lifetime_names, shared.python_executable,
                                                 reporter, bridge::signal_interrupted, shared.retry_imports);
    if (!outcome) return types::TestOutcome::error_message("internal error: " + outcome.error().message);
    return std::move(*outcome);
  };
  auto retried = retry::run_retries(settings, failed, reporter, executed.session, on_worker);
  executed.results.timings =
      retry::merge_flaky_timings(std::move(executed.results.timings), retried.flaky_ids, std::move(retried.timings));
  // Execution already ended the process scope; fixtures the retries set up again are torn down again.
  bool interrupted = execution::finish_scope(session.end_process(), "end_process", session, reporter);
  // Ctrl+C during the retries (or their teardowns) stops the run like the failure limit does.
  if (retried.interrupted || interrupted || bridge::interrupt_requested() || bridge::interrupted_from_outside())
    executed.results.stopped = true;
  return Transition::next(std::move(*this));
}

Result<types::ExitCode, Unreachable> Pipeline::finalize() && {
  if (!std::holds_alternative<PipelinePhase::Executed>(phase.v)) return fail(unreachable("finalize", "Executed"));
  auto& executed = std::get<PipelinePhase::Executed>(phase.v);
  reporter::Reporter& reporter = *executed.results.reporter;

  // Statistics the Python half cannot give are left out of the summary.
  if (auto timings = bridge::get_fixture_timings(executed.session)) {
    auto all = with_workers(std::move(*timings), std::move(executed.results.worker_fixture_timings));
    if (!all.empty()) reporter.set_fixture_timings(std::move(all));
  }

  record_replacers(shared);
  // Merged and written while the summary is printed; the run waits for it before it returns.
  cache::merge_and_save_in_background(std::move(shared.cache.get()), std::move(executed.results.timings),
                                      executed.items, shared.config.features.cache_max_age, shared.root_text);

  if (auto stats = bridge::get_cache_stats(executed.session); stats && stats->total_hits + stats->total_misses > 0)
    reporter.set_fixture_cache_stats(stats->total_hits, stats->total_misses, std::move(stats->entries));

  reporter::ReporterSession session;
  types::ExitCode code = reporter.finish({}, executed.results.stopped, session);
  return types::final_exit_code(code);
}

}  // namespace quorvel::pipeline
