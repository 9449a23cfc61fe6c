// The phase that narrows the pre-scanned test files by their metadata.

#include "pipeline/transitions/prescanned.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_set>

#include "filter/markers.h"
#include "log/log.h"
#include "pipeline/pipeline.h"
#include "query/compile.h"
#include "query/eval.h"
#include "query/test_entry.h"

namespace quorvel::pipeline {
namespace transitions {
namespace {

constexpr const char* kTarget = "_quorvel::pipeline::transitions::prescanned";

// The id of a pre-scanned test: no parameter id is known before import.
std::string prescan_id(const std::string& path, const prescan::PrescanItem& item) {
  if (item.class_name) return fmt::format("{}::{}::{}", path, *item.class_name, item.name);
  return fmt::format("{}::{}", path, item.name);
}

bool expression_selects(const std::string& expression, const std::string& path,
                        const std::vector<prescan::PrescanItem>& items) {
  // Unchecked: a predicate tests do not take is reported, as every other error of the
  // expression, after collection; the file is kept.
  auto parsed = query::compile(expression, std::nullopt);
  if (!parsed) return true;
  return query::may_select_any(*parsed, path, items);
}

bool last_failure_here(const std::string& path, const std::vector<prescan::PrescanItem>& items,
                       const filter::LastFailed& failed_ids) {
  for (const auto& item : items) {
    std::string id = prescan_id(path, item);
    if (failed_ids.contains(id)) return true;
    for (const auto& failed : failed_ids)
      if (failed.size() > id.size() && failed.compare(0, id.size(), id) == 0 && failed[id.size()] == '[') return true;
  }
  return false;
}

}  // namespace

bool file_passes_all_filters(const std::filesystem::path& file, const std::vector<prescan::PrescanItem>& items,
                             const MetadataFilterInputs& inputs) {
  const std::string path = file.string();
  if (inputs.has_node_ids) {
    std::vector<filter::PrescannedTest> tests;
    tests.reserve(items.size());
    for (const auto& item : items) {
      std::optional<std::string_view> cls;
      if (item.class_name) cls = *item.class_name;
      tests.push_back(filter::PrescannedTest{item.name, cls});
    }
    if (!filter::file_matches_node_ids(path, tests, inputs.node_ids, inputs.targets)) return false;
  }
  if (inputs.expression && !expression_selects(*inputs.expression, path, items)) return false;
  if (inputs.failed_only && inputs.failed_ids && !inputs.failed_ids->empty() &&
      !last_failure_here(path, items, *inputs.failed_ids))
    return false;
  return true;
}

FailuresSeen failures_seen(const std::vector<PrescanModule>& modules, const MetadataFilterInputs& inputs) {
  MetadataFilterInputs others = inputs;
  others.failed_only = false;
  others.failed_ids = nullptr;
  MetadataFilterInputs by_node_ids = others;
  by_node_ids.expression.reset();
  const filter::LastFailed& failed_ids = *inputs.failed_ids;
  FailuresSeen seen = FailuresSeen::None;
  for (const auto& module : modules) {
    if (module.always_keep) {
      seen = FailuresSeen::Unsure;
      continue;
    }
    const std::string path = module.path.string();
    for (const auto& item : module.items) {
      const std::string id = prescan_id(path, item);
      if (failed_ids.contains(id)) {
        // Only a test whose node id is proven to be its name alone is still that failure: one
        // that gained cases, or whose name the file may rebind, only the import tells.
        if (item.id_is_name != true) {
          seen = FailuresSeen::Unsure;
          continue;
        }
        if (file_passes_all_filters(module.path, {item}, others)) return FailuresSeen::Selected;
        continue;
      }
      // A failed case of this test: whether the case is still made, only the import tells.
      for (const auto& failed : failed_ids) {
        if (failed.size() <= id.size() || failed.compare(0, id.size(), id) != 0 || failed[id.size()] != '[') continue;
        if (!file_passes_all_filters(module.path, {item}, by_node_ids)) break;
        // The expression judges the case by its own node id, which the failure records.
        prescan::PrescanItem the_case = item;
        the_case.name += failed.substr(id.size());
        the_case.id_is_name = true;
        if (others.expression && !expression_selects(*others.expression, path, {the_case})) continue;
        seen = FailuresSeen::Unsure;
      }
    }
  }
  return seen;
}

}  // namespace transitions

namespace {

std::optional<std::string> selection_expression(const config::cli::Command& command) {
  if (auto run = std::get_if<config::cli::RunArgs>(&command.v)) return run->filter.expression;
  if (auto debug = std::get_if<config::cli::DebugArgs>(&command.v)) return debug->filter.expression;
  return std::nullopt;
}

}  // namespace

transitions::MetadataFilterInputs transitions::metadata_filter_inputs(PipelineShared& shared, bool failed_only) {
  const auto& config = shared.config;
  MetadataFilterInputs inputs;
  inputs.expression = selection_expression(shared.command);
  for (const auto& id : config.filter.node_ids) inputs.node_ids.emplace_back(id.view());
  if (failed_only) inputs.failed_ids = &shared.cache.get().last_failed_ids();
  inputs.targets = config.filter.targets;
  inputs.has_node_ids = !config.filter.node_ids.empty();
  inputs.failed_only = failed_only;
  return inputs;
}

bool selection_narrows_files(const PipelineShared& shared) {
  const config::FilterConfig& filter = shared.config.filter;
  return !filter.node_ids.empty() || selection_expression(shared.command) ||
         filter.failed == config::FailedMode::Only || filter.affected;
}

Step Pipeline::filter_metadata() && {
  if (!std::holds_alternative<PipelinePhase::Prescanned>(phase.v))
    return fail(unreachable("filter_metadata", "Prescanned"));
  auto prescanned = std::move(std::get<PipelinePhase::Prescanned>(phase.v));
  const auto& config = shared.config;
  // The last failures narrow the files only when the pre-scan found one of them selected.
  bool failed_only = config.filter.failed == config::FailedMode::Only && shared.failures_narrow_files;

  PipelinePhase::MetadataFiltered out;
  if (!selection_narrows_files(shared)) {
    for (auto& m : prescanned.modules) out.files.push_back(std::move(m.path));
    phase.v = std::move(out);
    return Transition::next(std::move(*this));
  }

  const transitions::MetadataFilterInputs inputs = transitions::metadata_filter_inputs(shared, failed_only);

  const auto& modules = prescanned.modules;
  std::vector<char> keep(modules.size(), 0);
  tbb::parallel_for(std::size_t{0}, modules.size(), [&](std::size_t i) {
    keep[i] = modules[i].always_keep || transitions::file_passes_all_filters(modules[i].path, modules[i].items, inputs);
  });
  for (std::size_t i = 0; i < modules.size(); ++i)
    if (keep[i]) out.files.push_back(modules[i].path);
  // A file left out still shows its marks: an unregistered one stops the run, as its import would.
  const std::unordered_set<std::string> registered(config.markers.names.begin(), config.markers.names.end());
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (keep[i]) continue;
    const std::string path = modules[i].path.string();
    for (const auto& item : modules[i].items) {
      if (!item.marks) continue;
      for (const auto& mark : *item.marks)
        if (!filter::known_marker(mark, registered))
          shared.dropped_marker_errors[path].push_back(
              filter::unknown_marker_error(mark, transitions::prescan_id(path, item)));
    }
  }
  if (!shared.dropped_marker_errors.empty())
    for (const auto& m : modules) shared.marker_error_order.push_back(m.path.string());

  // The conftests stay as they are: one of a file left out here may replace quorvel's names,
  // which makes the reading that left the file out void (see Pipeline::session).
  QLOG(Info, transitions::kTarget, "lazy collection: filtered by prescan metadata",
       {log::field("total_files", modules.size()), log::field("matched_files", out.files.size()),
        log::field("conftests", shared.conftests.size())});
  phase.v = std::move(out);
  return Transition::next(std::move(*this));
}

}  // namespace quorvel::pipeline
