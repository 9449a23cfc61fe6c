#include "pipeline/pipeline.h"

#include <fmt/format.h>

#include "bridge/signals.h"
#include "pipeline/execution/plan.h"
#include "reporter/factory.h"

namespace quorvel::pipeline {

reporter::ReporterPtr PipelineShared::make_error_reporter(bool collected_shown) const {
  reporter::ReporterOpts opts = reporter_opts;
  opts.verbosity = config::Verbosity::Normal;
  opts.collected_shown = collected_shown;
  std::optional<std::filesystem::path> json, junit;
  if (auto run = std::get_if<config::cli::RunArgs>(&command.v)) {
    json = run->json;
    junit = run->junit_xml;
  }
  return reporter::make_reporter(std::move(opts), terminal_output, json, junit, {});
}

std::string_view PipelinePhase::name() const {
  static constexpr std::string_view kNames[] = {"Empty",        "FilesCollected", "Prescanned", "MetadataFiltered",
                                                "SessionReady", "Collected",      "Screened",   "Ready",
                                                "Executed"};
  return kNames[v.index()];
}

namespace {

/// The workers a `run` with a fixed worker count of 2 or more will start for these files, at
/// most: one per task group, and a module is at most one. 0 for any other run.
std::size_t workers_foreseen(const PipelineShared& shared, std::size_t files) {
  if (!std::holds_alternative<config::cli::RunArgs>(shared.command.v)) return 0;
  auto fixed = std::get_if<config::ExecutionMode::Fixed>(&shared.config.execution.v);
  if (!fixed || fixed->count < 2) return 0;
  return execution::started_worker_count(fixed->count, files, execution::available_cpus());
}

}  // namespace

void start_workers_early(PipelineShared& shared, WorkerStart moment, std::size_t files) {
  if (shared.early_pool) return;
  // Conftests and plugins run in this process first: what they do to the environment, the
  // workers must see.
  const bool host_code_first = !shared.conftests.empty() || !shared.config.features.plugins.empty();
  switch (moment) {
    case WorkerStart::BeforePrescan:
      if (host_code_first || selection_narrows_files(shared)) return;
      break;
    case WorkerStart::BeforeSession:
      if (host_code_first) return;
      break;
    case WorkerStart::AfterSession:
      if (!host_code_first || bridge::interrupt_requested()) return;
      break;
  }
  if (const std::size_t foreseen = workers_foreseen(shared, files); foreseen > 0)
    shared.early_pool = std::make_unique<parallel::pool::EarlyPool>(shared.python_executable, foreseen);
}

Unreachable unreachable(std::string_view operation, std::string_view phases) {
  return Unreachable{
      fmt::format("internal error: entered unreachable code: {} called outside {} phase", operation, phases)};
}

}  // namespace quorvel::pipeline
