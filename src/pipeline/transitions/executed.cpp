// Phases after execution: retries and finalisation.

#include "pipeline/pipeline.h"

#include "bridge/fixture_stats.h"
#include "pipeline/execution/pipeline_cache.h"
#include "reporter/session.h"

namespace quorvel::pipeline {

Step Pipeline::retry() && {
  if (!std::holds_alternative<PipelinePhase::Executed>(phase.v)) return fail(unreachable("retry", "Executed"));
  auto& executed = std::get<PipelinePhase::Executed>(phase.v);
  // Without configured retries, or after the failure limit, the pipeline passes through unchanged.
  if (shared.config.retries == 0 || executed.results.interrupted) return Transition::next(std::move(*this));
  return not_built("retries");
}

Result<types::ExitCode, Unreachable> Pipeline::finalize() && {
  if (!std::holds_alternative<PipelinePhase::Executed>(phase.v)) return fail(unreachable("finalize", "Executed"));
  auto& executed = std::get<PipelinePhase::Executed>(phase.v);
  reporter::Reporter& reporter = *executed.results.reporter;

  // Statistics the Python half cannot give are left out of the summary.
  if (auto timings = bridge::get_fixture_timings(executed.session); timings && !timings->empty())
    reporter.set_fixture_timings(std::move(*timings));

  execution::PipelineCache(shared.cache)
      .merge_and_save(executed.results.timings, shared.config.features.cache_max_age, shared.root_text);

  if (auto stats = bridge::get_cache_stats(executed.session); stats && stats->total_hits + stats->total_misses > 0)
    reporter.set_fixture_cache_stats(stats->total_hits, stats->total_misses, std::move(stats->entries));

  reporter::ReporterSession session;
  types::ExitCode code = reporter.finish({}, executed.results.interrupted, session);
  return types::final_exit_code(code);
}

}  // namespace quorvel::pipeline
