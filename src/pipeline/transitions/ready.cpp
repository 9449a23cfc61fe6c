// The phase that runs the selected tests.

#include "pipeline/pipeline.h"

#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/plugins.h"
#include "bridge/signals.h"
#include "log/log.h"
#include "parallel/payloads.h"
#include "pipeline/execution/bridge_session.h"
#include "pipeline/execution/phases.h"
#include "pipeline/execution/pipeline_cache.h"
#include "pipeline/served_files.h"
#include "pipeline/session_start.h"
#include "pipeline/strict_mode.h"
#include "reporter/factory.h"
#include "reporter/plugin.h"
#include "types/usage_error.h"
#include "worker_result/wire.h"

namespace quorvel::pipeline {
namespace {

constexpr std::string_view kTarget = "_quorvel::pipeline::transitions::ready";

struct ReportPaths {
  std::optional<std::filesystem::path> json, junit;
};

ReportPaths report_paths(const config::cli::Command& command) {
  if (auto run = std::get_if<config::cli::RunArgs>(&command.v)) return {run->json, run->junit_xml};
  return {};
}

// The test files a serial run imports before its first test, in collection order, which every
// worker imports before its own first test: a file's import may add what another file's tests are
// made of (a registry), or read what a test left, so a worker that imported only the files of its
// own tests could make other tests than the run collected. Every file this process imported at
// collection, selected or not; of the files the module cache served, those holding a selected test
// (the serial road imports them to run them; a served file the selection leaves out was imported
// here already where its served tests could be wrong, and is otherwise imported by no run). Files
// whose tests stay here because an import replaced quorvel's names are left out: a worker that
// imported them would run its own tests with the names replaced, which the plan keeps from it.
void keep_worker_imports(PipelineShared& shared, const std::vector<types::TestItemPtr>& items) {
  std::unordered_set<std::string_view> selected;
  for (const auto& item : items)
    if (!item->fn_name.view().starts_with(types::kDoctestPrefix)) selected.insert(item->module_path());
  const auto replaced = replaced_names(shared);
  std::vector<std::filesystem::path> collected;
  std::vector<std::filesystem::path> served;
  std::vector<std::filesystem::path> all;
  for (const auto& file : shared.test_files) {
    if (replaced && replaced->files.contains(file.string())) continue;
    const bool from_cache = shared.served_modules.contains(file.native());
    if (from_cache && !selected.contains(file.native())) continue;
    (from_cache ? served : collected).push_back(file);
    all.push_back(file);
  }
  if (all.empty()) return;
  shared.worker_imports = worker_result::serialize_import_first(collected, served);
  // A retry comes after every file's import was shown, by this process or a worker.
  shared.retry_imports = worker_result::serialize_import_first(all, {});
}

}  // namespace

Step Pipeline::execute() && {
  if (!std::holds_alternative<PipelinePhase::Ready>(phase.v)) return fail(unreachable("execute", "Ready"));
  auto& ready = std::get<PipelinePhase::Ready>(phase.v);
  const config::Config& c = shared.config;
  // Ctrl+C caught by a Python call whose failure selection could not act on.
  if (bridge::signal_interrupted()) return Transition::exit(types::exit_code::kStopped);

  auto opts = execution::completed_reporter_opts(shared.reporter_opts, ready.items, ready.withheld_items,
                                                 std::move(ready.suite_lines));
  execution::PipelineCache cache(shared.cache.get());
  cache::prepare_save(shared.root_text);

  std::vector<reporter::ReporterPtr> plugin_reporters;
  if (!c.features.plugins.empty()) {
    // A registry that offers no usable reporters (a reporter factory raised) leaves the run to
    // the built-in ones; the plugin's author needs to hear why.
    if (auto objects = bridge::get_plugin_reporters(ready.session)) {
      for (auto& object : *objects) plugin_reporters.push_back(std::make_unique<reporter::PyPluginReporter>(object));
    } else {
      QLOG(Warn, kTarget, "plugin reporters unavailable; reporting without them",
           {log::Field{"error", objects.error().display()}});
    }
  }
  auto paths = report_paths(shared.command);
  reporter::ReporterPtr reporter = reporter::make_reporter(std::move(opts), shared.terminal_output, paths.json,
                                                           paths.junit, std::move(plugin_reporters));

  execution::BridgeSession session(ready.session);
  // The session's diagnostics come before those of collection.
  execution::forward_diagnostics(session, *reporter);
  if (!shared.diagnostics.empty()) reporter->record_diagnostics(std::exchange(shared.diagnostics, {}));

  std::vector<execution::HeldBack> held_back;
  for (const auto& item : ready.withheld_items) {
    held_back.push_back(execution::HeldBack{item, held_back_message(ready.strict_violations, item->node_id.view())});
  }

  execution::ExecutionContext ctx;
  ctx.prescan_estimate = shared.prescan_estimate;
  ctx.replaced_names = replaced_names(shared);
  ctx.config = &c;
  ctx.cache = &cache;
  ctx.session = &session;
  ctx.fixture_modules = &shared.fixture_modules;
  ctx.python_executable = shared.python_executable;
  // Built for serial runs too: the plan decides about workers only later.
  auto payloads = parallel::WorkerPayloads::build(shared.conftests, shared.fixture_modules, c.features.plugins,
                                                  *c.features.plugin_settings, c.features.async_backend);
  ctx.payloads = &payloads;
  ctx.early_pool = shared.early_pool.get();
  ctx.interrupted = bridge::signal_interrupted;
  keep_worker_imports(shared, ready.items);
  ctx.worker_imports = shared.worker_imports;
  // Workers check their import of each served file; the serial road checked it before this.
  if (!shared.served_modules.empty()) {
    ctx.served = std::make_shared<const types::ServedModules>(std::move(shared.served_modules));
    ctx.select_imported = [this, &fixtures = ready.session](const std::string& path,
                                                            std::vector<types::TestItemPtr> imported, bool replaced,
                                                            const std::optional<std::vector<std::string>>& environ) {
      return select_imported(fixtures, path, std::move(imported), replaced, environ);
    };
    ctx.record_reads = [this, &fixtures = ready.session](const std::string& path,
                                                         const std::vector<std::string>& environ) {
      ServedFiles(shared, fixtures).record_reads(path, environ);
    };
  }
  std::vector<types::TestItemPtr> items = ready.items;
  auto result = execution::execute(std::move(items), held_back, ctx, *reporter, std::move(ready.planned));
  // Kept now: what the workers' imports found holds for the runs after this one, which may stop
  // here on a collection error.
  record_replacers(shared);
  // A resource the run could not have ("failed to spawn thread"): the user's error line, not a
  // programming error.
  if (result.internal_error) return Transition::exit(types::usage_error(*result.internal_error));
  if (!result.collect_errors.empty()) {
    // A served file that no longer imports (or whose import holds tests collection refuses):
    // the run's verdict is that of a run that collected it, which stops before any test runs.
    // What the workers reported meanwhile is no part of it; the live output ends here.
    reporter.reset();
    return Transition::exit(
        early_exit_with_error(result.collect_errors, [this] { return shared.make_error_reporter(true); }));
  }
  ready.items.insert(ready.items.end(), result.added.begin(), result.added.end());

  PipelinePhase::Executed executed{
      std::move(ready.items),
      ExecutionResults{std::move(result.timings), std::move(reporter), result.stopped, std::move(result.on_workers),
                       std::move(payloads), std::move(result.worker_fixture_timings)},
      std::move(ready.session)};
  phase.v = std::move(executed);
  return Transition::next(std::move(*this));
}

}  // namespace quorvel::pipeline
