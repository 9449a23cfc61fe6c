#include "pipeline/served_files.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "bridge/collect.h"
#include "bridge/signals.h"
#include "filter/markers.h"
#include "filter/node_ids.h"
#include "pipeline/collection/registration.h"
#include "pipeline/pipeline.h"
#include "pipeline/transitions/collected.h"

namespace quorvel::pipeline {

TakenServed ServedFiles::take(const std::vector<types::TestItemPtr>& tests, ServedChecks checks) {
  std::vector<std::string> files;
  std::unordered_set<std::string_view> seen;
  std::string_view last;
  for (const auto& item : tests) {
    const std::string_view module = item->module_path();
    // The tests of a file mostly come together: a run of them is looked up once.
    if (module == last) continue;
    last = module;
    if (seen.insert(module).second) files.emplace_back(module);
  }
  return take(files, checks);
}

TakenServed ServedFiles::take(const std::vector<std::string>& files, ServedChecks checks) {
  TakenServed out;
  std::vector<std::string> imported;
  for (const std::string& file : files) {
    auto served = shared_.served_modules.find(file);
    if (served == shared_.served_modules.end()) continue;
    // From here on the file is no longer served, whatever its import gives: a worker takes it as
    // it is now.
    const std::string path = served->first;
    const std::vector<types::TestItemPtr> stood = std::move(served->second);
    shared_.served_modules.erase(served);
    imported.push_back(path);
    auto same = session_.imports_as_served(path, stood);
    // Tests of the same names may still carry other marks when a project module replaced
    // quorvel's names: the entry holds the marks the file's text shows.
    if (same && *same) {
      auto replaced = names_replaced_after(path);
      if (!replaced || !*replaced) continue;
    }
    if (!same && same.error().is_keyboard_interrupt()) {
      out.interrupted = true;
      return out;
    }
    // The import failed or differs: collecting the module gives its error as collection gives it
    // (the failed import is remembered), or its tests.
    auto collected = bridge::collect_module_with_session_obj(path, session_, false);
    if (!collected) {
      if (bridge::interrupt_requested()) {
        out.interrupted = true;
        return out;
      }
      out.errors.push_back(std::move(collected).error());
      continue;
    }
    std::vector<types::TestItemPtr> tests;
    for (auto& t : collected->items) tests.push_back(std::move(t));
    auto replaced = names_replaced_after(path);
    replace_entry(path, tests, !replaced || *replaced, {});
    out.changed.emplace(path, std::move(tests));
  }
  record_environment_reads(imported);
  // The tests only the import gave are checked as collection checks the tests it gives.
  if (!out.errors.empty() || out.changed.empty()) return out;
  std::vector<types::TestItemPtr> found;
  for (const auto& [path, tests] : out.changed) found.insert(found.end(), tests.begin(), tests.end());
  out.errors = check(found, checks);
  return out;
}

std::vector<types::CollectError> ServedFiles::take_imported(const std::string& path,
                                                            const std::vector<types::TestItemPtr>& imported,
                                                            bool names_replaced,
                                                            const std::optional<std::vector<std::string>>& environ) {
  if (auto errors = check(imported, ServedChecks::All); !errors.empty()) return errors;
  replace_entry(path, imported, names_replaced, {});
  if (environ) {
    record_reads(path, *environ);
  } else {
    std::vector<std::string> every;
    for (const cache::SourceDependency& dep : cache::launch_environment_dependencies()) every.push_back(dep.path);
    record_reads(path, every);
  }
  // The worker's names stand replaced after this import, beyond what the conftests did: a later
  // run takes every file in order, here (cache/name_replacers.h).
  if (names_replaced && !shared_.replacer_in_conftests) shared_.replacers_on_workers.push_back(path);
  return {};
}

// The entry of a served file takes the tests its import holds, under the stamps it was served
// under; not when the import replaced quorvel's names, whose cases no run that serves the entry
// would make. `environ`: the variables the import may have read, kept beside those recorded.
void ServedFiles::replace_entry(const std::string& path, const std::vector<types::TestItemPtr>& tests,
                                bool names_replaced, const std::vector<cache::SourceDependency>& environ) {
  if (names_replaced) return;
  const auto& modules = shared_.cache.get().modules();
  auto entry = modules.find(path);
  if (entry == modules.end() || !entry->second.size || !entry->second.content_hash) return;
  std::vector<cache::SourceDependency> deps = entry->second.deps;
  for (const cache::SourceDependency& read : environ)
    if (std::none_of(deps.begin(), deps.end(), [&](const cache::SourceDependency& dep) {
          return dep.kind == read.kind && dep.path == read.path;
        }))
      deps.push_back(read);
  shared_.cache.get().update_module_cache(
      path, cache::FileStamp{entry->second.mtime_secs, *entry->second.size, *entry->second.content_hash}, tests,
      std::move(deps));
}

// An import of a served file may read variables its entry does not record (a helper that reads
// one only once a data file says so): from now on the entry records them, each as the run was
// launched, so that a later run in which one changed does not serve it unseen.
void ServedFiles::record_environment_reads(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto read = session_.environ_read_before(paths);
  if (!read) return;  // Ctrl+C: nothing is stored that was not read
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (const auto& names = (*read)[i]) record_reads(paths[i], *names);
}

void ServedFiles::record_reads(const std::string& path, const std::vector<std::string>& names) {
  const auto& modules = shared_.cache.get().modules();
  auto entry = modules.find(path);
  if (entry == modules.end()) return;
  std::unordered_set<std::string_view> recorded;
  for (const cache::SourceDependency& dep : entry->second.deps)
    if (dep.kind == cache::SourceDependency::Kind::Environment) recorded.insert(dep.path);
  std::vector<cache::SourceDependency> more;
  for (const std::string& name : names)
    if (recorded.insert(name).second) more.push_back(cache::launch_environment_dependency(name));
  if (more.empty()) return;
  const std::vector<types::TestItemPtr> tests = entry->second.items;
  replace_entry(path, tests, false, more);
}

// Whether quorvel's names stand replaced after the import of the test file at `path`, or no
// answer; the first such file of the run is noted, unless the conftests replaced them, which the
// workers load too.
bridge::PyResult<bool> ServedFiles::names_replaced_after(const std::string& path) {
  auto replaced = session_.public_namespace_replaced();
  if (replaced && *replaced && !shared_.replacer_in_conftests && !shared_.replacer_here) shared_.replacer_here = path;
  return replaced;
}

// The checks collection makes of the tests it gives, made of the tests only an import gave.
std::vector<types::CollectError> ServedFiles::check(const std::vector<types::TestItemPtr>& found, ServedChecks checks) {
  const auto& names = shared_.config.markers.names;
  auto errors = filter::validate_markers(found, std::unordered_set<std::string>(names.begin(), names.end()));
  for (auto& e : collection::reject_inprocess_inside_package(found, shared_.fixture_modules))
    errors.push_back(std::move(e));
  if (!errors.empty() || checks == ServedChecks::AllButFixtureNames) return errors;
  auto unknown = bridge::validate_fixture_names(session_, found);
  if (!unknown) {
    errors.push_back(std::move(unknown).error());
  } else if (!unknown->empty()) {
    auto known = bridge::registered_fixture_names(session_);
    errors.push_back(types::CollectError{types::CollectError::Message{
        "ERROR collecting tests\n" +
        transitions::format_fixture_errors(*unknown, known ? *known : std::vector<std::string>{})}});
  }
  return errors;
}

std::vector<types::TestItemPtr> merge_served(std::vector<types::TestItemPtr> all, types::ServedModules& changed,
                                             const config::Config& config, NarrowToNodeIds narrow) {
  if (changed.empty()) return all;
  std::vector<types::TestItemPtr> now;
  std::unordered_set<std::string_view> placed;
  for (auto& item : all) {
    auto found = changed.find(item->module_path());
    if (found == changed.end() || item->fn_name.view().starts_with(types::kDoctestPrefix)) {
      now.push_back(std::move(item));
    } else if (placed.insert(found->first).second) {
      if (narrow == NarrowToNodeIds::No) {
        for (auto& t : found->second) now.push_back(std::move(t));
        continue;
      }
      for (auto& t : filter::filter_by_node_ids(found->second, config.filter.node_ids, config.filter.targets))
        now.push_back(std::move(t));
    }
  }
  return now;
}

}  // namespace quorvel::pipeline
