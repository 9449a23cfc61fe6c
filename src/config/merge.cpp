// Carrying the command line over the loaded configuration: the command line has the last word.

#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "config/pyproject.h"
#include "util/glob_chars.h"

#include "util/utf8.h"

namespace quorvel::config {

std::vector<std::filesystem::path> Config::merge_paths(const std::vector<std::filesystem::path>& given) const {
  std::vector<std::filesystem::path> out;
  out.reserve(given.size());
  for (const auto& p : given) out.push_back(p.is_absolute() ? p : rootdir / p);
  return out;
}

std::vector<types::NodeId> Config::canonicalize_node_ids(const std::vector<types::NodeId>& node_ids) const {
  std::vector<types::NodeId> out;
  out.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    std::string_view text = id.view();
    auto sep = text.find("::");
    if (sep == std::string_view::npos) {
      out.push_back(id);
      continue;
    }
    std::filesystem::path file(std::string(text.substr(0, sep)));
    std::string_view rest = text.substr(sep + 2);
    std::filesystem::path joined = file.is_absolute() ? file : rootdir / file;
    if (util::contains_glob_chars(file.native())) {
      out.emplace_back(std::string_view(fmt::format("{}::{}", joined.native(), rest)));
      continue;
    }
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
    // Deeper than the limit on path length nothing resolves; discovery hands out such a file as
    // it is joined to the root.
    if (ec == std::errc::filename_too_long) canonical = joined.lexically_normal();
    else if (ec || !util::is_valid_utf8(canonical.native())) {
      out.push_back(id);
      continue;
    }
    out.emplace_back(std::string_view(fmt::format("{}::{}", canonical.native(), rest)));
  }
  return out;
}

namespace {

// Where a path given whole stands among the selectors: canonical, as discovery hands out its
// files, where the file system allows.
std::filesystem::path whole_target(const Config& c, const std::filesystem::path& given) {
  std::filesystem::path joined = given.is_absolute() ? given : c.rootdir / given;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(joined, ec);
  if (ec || !util::is_valid_utf8(canonical.native())) return joined.lexically_normal();
  return canonical;
}

bool pattern_in_file_part(const types::NodeId& id) {
  std::string_view text = id.view();
  return util::contains_glob_chars(text.substr(0, text.find("::")));
}

void merge_targets(Config& c, const std::vector<std::filesystem::path>& targets,
                   const std::vector<std::filesystem::path>& paths, const std::vector<types::NodeId>& ids) {
  if (!paths.empty()) {
    c.filter.explicit_targets = true;
    std::vector<std::filesystem::path> configured = std::move(c.paths.testpaths);
    c.paths.testpaths = c.merge_paths(paths);
    // A pattern in a node id's file part looks through the test paths it would look through
    // alone, whatever paths stand beside it.
    if (std::any_of(ids.begin(), ids.end(), pattern_in_file_part))
      for (auto& p : configured) c.paths.testpaths.push_back(std::move(p));
  }
  if (ids.empty()) return;
  c.filter.node_ids = c.canonicalize_node_ids(ids);
  // Without the positionals as given (a record built by hand), the node ids come in their order.
  for (std::size_t position = 0; position < targets.size(); ++position) {
    if (targets[position].native().find("::") != std::string::npos) c.filter.targets.node_ids.push_back(position);
    else c.filter.targets.whole_paths.emplace_back(whole_target(c, targets[position]), position);
  }
}

void merge_affected(Config& c, const cli::FilteringArgs& filter) {
  if (!filter.affected) return;
  c.filter.explicit_targets = true;
  c.filter.affected = filter.affected->empty() ? c.filter.affected_base : *filter.affected;
}

void merge_verbosity(Config& c, const cli::VerbosityArgs& v) {
  if (v.verbose) c.verbosity = *v.verbose;
  else if (v.verbose_count == 1) c.verbosity = Verbosity::Detailed;
  else if (v.verbose_count >= 2) c.verbosity = Verbosity::Full;
}

void merge_failed(Config& c, const cli::FailedFilterArgs& f) {
  if (f.lf) c.filter.failed = FailedMode::Only;
  else if (f.ff) c.filter.failed = FailedMode::First;
  else if (f.failed) c.filter.failed = *f.failed;
}

}  // namespace

Config Config::merge_run_args(Config c, const cli::RunArgs& a) {
  merge_targets(c, a.targets, a.paths, a.node_ids);
  if (a.exitfirst) c.maxfail = 1;
  // --maxfail 0 keeps the limit that came before it.
  if (a.maxfail && *a.maxfail > 0) c.maxfail = *a.maxfail;
  if (a.serial) c.execution = ExecutionMode{ExecutionMode::Serial{}};
  // --timeout 0 lifts a limit the table set: the run has no per-test limit in either mode.
  if (a.timeout) c.timeout = *a.timeout == 0 ? std::nullopt : a.timeout;
  if (a.doctest_modules) {
    if (!c.doctest) c.doctest = pyproject::DoctestConfig{};
    c.doctest->scope = pyproject::DoctestScope{pyproject::DoctestScope::Public{}};
  }
  merge_affected(c, a.filter);
  c.features.cov = a.cov;
  if (a.cov_report) c.features.cov_report = *a.cov_report;
  merge_verbosity(c, a.verbosity);
  c.collection_profile = a.collection_profile;
  merge_failed(c, a.failed_filter);
  if (a.schedule) c.filter.schedule = *a.schedule;
  if (a.retries) c.retries = *a.retries;
  if (a.keep_tmp) c.keep_tmp = *a.keep_tmp;
  if (a.tb) c.tb = *a.tb;
  if (a.show_locals) c.show_locals = true;
  if (a.show_internals) c.show_internals = true;
  if (a.tips) c.expand_tips = true;
  if (a.warnings) c.expand_warnings = true;
  if (a.color) c.color = *a.color;
  if (a.durations) c.durations = *a.durations;
  if (a.strict) c.markers.strict = *a.strict;
  if (c.markers.strict == StrictMode::Off) c.markers.strict.reset();
  if (a.workers) c.execution = ExecutionMode::from_workers(*a.workers);
  return c;
}

Config Config::merge_debug_args(Config c, const cli::DebugArgs& a) {
  merge_targets(c, a.targets, a.paths, a.node_ids);
  c.execution = ExecutionMode{ExecutionMode::Debug{a.always}};
  // Debugging has no time limit, whatever the table says.
  c.timeout.reset();
  c.show_internals = true;
  if (!a.tb) c.tb = TbStyle::Detail;
  if (!a.always) c.maxfail = 1;
  merge_affected(c, a.filter);
  merge_verbosity(c, a.verbosity);
  merge_failed(c, a.failed_filter);
  if (a.keep_tmp) c.keep_tmp = *a.keep_tmp;
  if (a.tb) c.tb = *a.tb;
  if (a.show_locals) c.show_locals = true;
  if (a.color) c.color = *a.color;
  return c;
}

Config Config::merge_query_args(Config c, const cli::QueryArgs& a) {
  if (!a.paths.empty()) {
    c.filter.explicit_targets = true;
    c.paths.testpaths = c.merge_paths(a.paths);
  }
  if (a.color) c.color = *a.color;
  return c;
}

}  // namespace quorvel::config
