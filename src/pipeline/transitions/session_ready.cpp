// Phases around the Python fixture session: starting it and collecting tests through it.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bridge/collect.h"
#include "bridge/signals.h"
#include "bridge/source_text.h"
#include "cache/name_replacers.h"
#include "collector/collector.h"
#include "filter/markers.h"
#include "filter/node_ids.h"
#include "log/log.h"
#include "pipeline/collection/collect.h"
#include "pipeline/collection/doctest_coverage.h"
#include "pipeline/collection/doctest_items.h"
#include "pipeline/collection/profile.h"
#include "pipeline/collection/registration.h"
#include "pipeline/execution/pipeline_cache.h"
#include "pipeline/execution/plan.h"
#include "pipeline/pipeline.h"
#include "pipeline/served_files.h"
#include "pipeline/session_start.h"
#include "prescan/reading.h"
#include "util/output.h"

namespace quorvel::pipeline {
namespace {

constexpr const char* kTarget = "_quorvel::pipeline::transitions::session_ready";

// When the conftests or plugins replaced or wrapped anything in quorvel's public namespace, what
// the text of a test file shows is not what its import gets: the static reading is set aside,
// and every file it left out (proven empty, or narrowed away by the selection) is collected
// after all. The metadata filter keeps every conftest loaded for this: the one that replaces
// may sit beside only files it left out.
void set_reading_aside_if_replaced(PipelineShared& shared, bridge::FixtureSession& session) {
  auto replaced = session.public_namespace_replaced();
  if (!replaced || !*replaced) return;
  shared.replacer_in_conftests = true;
  QLOG(Info, kTarget, "quorvel's public namespace was replaced: every test file is imported");
  shared.reading_trust = prescan::Trust::SetAside;
  if (!shared.files_before_reading.empty()) shared.test_files = shared.files_before_reading;
  // Every file is imported now: the marks its import gives are the ones checked, not its text's.
  shared.dropped_marker_errors.clear();
  shared.marker_error_order.clear();
}

// The unregistered marks of the run, listed as a run that imported every file lists them: file by
// file in collection order, the marks of the files the metadata filter left out read from their
// text.
std::vector<types::CollectError> unknown_marks(PipelineShared& shared, const std::vector<types::TestItemPtr>& items) {
  const auto& names = shared.config.markers.names;
  const std::unordered_set<std::string> registered(names.begin(), names.end());
  if (shared.dropped_marker_errors.empty()) return filter::validate_markers(items, registered);
  std::unordered_map<std::string_view, std::vector<types::CollectError>> imported;
  for (const auto& item : items)
    item->markers.for_each([&](std::string_view name) {
      if (!filter::known_marker(name, registered))
        imported[item->module_path()].push_back(filter::unknown_marker_error(name, item->node_id.view()));
    });
  std::vector<types::CollectError> errors;
  for (const std::string& path : shared.marker_error_order) {
    if (auto at = imported.find(path); at != imported.end())
      for (auto& e : at->second) errors.push_back(std::move(e));
    if (auto at = shared.dropped_marker_errors.find(path); at != shared.dropped_marker_errors.end())
      for (auto& e : at->second) errors.push_back(std::move(e));
  }
  return errors;
}

// Whether a node id names a served file whose text does not prove its tests. A pattern after the
// file's path (`test_x[3*]`) counts: the cases it matches are the import's.
bool names_unproven_served(const PipelineShared& shared, std::string_view id) {
  for (const auto& [path, tests] : shared.served_modules) {
    if (id.size() <= path.size() + 1 || !id.starts_with(path) || id.substr(path.size(), 2) != "::") continue;
    auto verdict = shared.scan_verdicts.find(path);
    return verdict == shared.scan_verdicts.end() || !verdict->second.tests_proven;
  }
  return false;
}

// Takes each served file that a node id in `unmatched` names (pipeline/served_files.h): its
// tests among `items` become those of its import. Gives the collection errors of the files that
// no longer import, or whose tests collection refuses; their fixture names are checked with every
// collected test's.
std::vector<types::CollectError> import_named_served(PipelineShared& shared, bridge::FixtureSession& session,
                                                     const std::vector<types::NodeId>& unmatched,
                                                     std::vector<types::TestItemPtr>& items) {
  std::vector<std::string> files;
  for (const auto& selector : unmatched) {
    const std::string_view id = selector.view();
    auto served = std::find_if(shared.served_modules.begin(), shared.served_modules.end(), [&](const auto& entry) {
      return id.size() > entry.first.size() + 1 && id.starts_with(entry.first) &&
             id.substr(entry.first.size(), 2) == "::";
    });
    if (served != shared.served_modules.end() && std::find(files.begin(), files.end(), served->first) == files.end())
      files.push_back(served->first);
  }
  TakenServed taken = ServedFiles(shared, session).take(files, ServedChecks::AllButFixtureNames);
  if (taken.interrupted) {
    bridge::request_interrupt();
    return {};
  }
  if (!taken.errors.empty()) return std::move(taken.errors);
  items = merge_served(std::move(items), taken.changed, shared.config, NarrowToNodeIds::No);
  return {};
}

}  // namespace

std::optional<execution::ReplacedNames> replaced_names(const PipelineShared& shared) {
  if (!shared.replacer_here) return std::nullopt;
  execution::ReplacedNames out{*shared.replacer_here, {}};
  auto first = std::find_if(shared.test_files.begin(), shared.test_files.end(),
                            [&](const std::filesystem::path& f) { return f.native() == out.by; });
  for (auto it = first; it != shared.test_files.end(); ++it) out.files.insert(it->string());
  out.files.insert(out.by);
  // A package fixture is built once per package in a run: a package with a file kept here keeps
  // all its files here, those imported before the replacing one too (this process imported them
  // in order, as a worker would have).
  for (const auto& dir : execution::declaring_package_dirs(shared.fixture_modules)) {
    const bool kept = std::any_of(out.files.begin(), out.files.end(),
                                  [&](const std::string& f) { return execution::path_under(f, dir); });
    if (!kept) continue;
    for (const auto& f : shared.test_files)
      if (execution::path_under(f, dir)) out.files.insert(f.string());
  }
  return out;
}

void record_replacers(PipelineShared& shared) {
  std::vector<std::string> now = shared.recorded_replacers;
  if (shared.every_file_imported_here) {
    // Only an import while the names stood as quorvel made them tells that a file leaves them
    // alone: those after the first replacing one were imported with the names already replaced,
    // and keep what the record said of them.
    std::unordered_set<std::string_view> ours;
    for (const auto& file : shared.test_files) {
      ours.insert(file.native());
      if (shared.replacer_here && file.native() == *shared.replacer_here) break;
    }
    std::erase_if(now, [&](const std::string& file) { return ours.contains(file); });
  }
  auto add = [&now](const std::string& file) {
    if (std::find(now.begin(), now.end(), file) == now.end()) now.push_back(file);
  };
  if (shared.replacer_here) add(*shared.replacer_here);
  for (const std::string& file : shared.replacers_on_workers) add(file);
  if (now == shared.recorded_replacers) return;
  (void)cache::write_name_replacers(shared.root_text, shared.recorded_replacers, now);
  shared.recorded_replacers = std::move(now);
}

Step Pipeline::session() && {
  bool from_filter = std::holds_alternative<PipelinePhase::MetadataFiltered>(phase.v);
  if (!std::holds_alternative<PipelinePhase::FilesCollected>(phase.v) && !from_filter)
    return fail(unreachable("session", "FilesCollected or MetadataFiltered"));
  auto make_reporter = [this] { return shared.make_error_reporter(); };
  // A run that will use workers has them started by now (before the pre-scan, when nothing can
  // narrow its files) or starts them here. After the conftests and plugins are loaded when
  // there are some: a pool started before that would be started again.
  const std::size_t files = from_filter ? std::get<PipelinePhase::MetadataFiltered>(phase.v).files.size() : 0;
  if (from_filter) start_workers_early(shared, WorkerStart::BeforeSession, files);
  auto started = init_session(shared.conftests, shared, make_reporter);
  if (auto code = std::get_if<types::ExitCode>(&started)) return Transition::exit(*code);
  if (from_filter) start_workers_early(shared, WorkerStart::AfterSession, files);
  auto& session = std::get<StartedSession>(started);
  // The query path keeps every collected file; a run keeps what the metadata filter kept.
  if (from_filter) {
    shared.test_files = std::move(std::get<PipelinePhase::MetadataFiltered>(phase.v).files);
    set_reading_aside_if_replaced(shared, session.session);
    // A selection that may leave files out took them before it read the files' tests.
    if (!selection_narrows_files(shared)) (void)take_foreseen_replacers(shared, shared.test_files);
    if (bridge::interrupt_requested()) return Transition::exit(types::exit_code::kStopped);
  }
  phase.v = PipelinePhase::SessionReady{std::move(session.violations), std::move(session.session)};
  return Transition::next(std::move(*this));
}

Step Pipeline::collect() && {
  if (!std::holds_alternative<PipelinePhase::SessionReady>(phase.v))
    return fail(unreachable("collect", "SessionReady"));
  auto ready = std::move(std::get<PipelinePhase::SessionReady>(phase.v));
  const config::Config& config = shared.config;

  execution::PipelineCache module_cache(shared.cache.get());
  module_cache.invalidate_modules();
  // Neither call can change a result; a failure of either only costs time. Ctrl+C is another
  // matter: the walk and the pre-scan call no Python, so a keypress made during them first
  // surfaces here, and tests served from the module cache call none either.
  (void)ready.session.pause_collector();
  if (bridge::signal_interrupted()) return Transition::exit(types::exit_code::kStopped);
  auto output = collection::collect_items(shared.test_files, config, ready.session, module_cache, shared.reading_trust,
                                          &shared.scan_verdicts, shared.conftests);
  (void)ready.session.freeze_collected();
  if (bridge::signal_interrupted()) return Transition::exit(types::exit_code::kStopped);
  shared.reading_trust = output.reading_trust;
  shared.fixture_modules = std::move(output.fixture_modules);
  shared.served_modules = std::move(output.served);
  shared.replacer_here = std::move(output.replacer_here);
  // Kept now: the run may stop before it ends (a collection error, a node id no test has).
  record_replacers(shared);
  for (auto& d : output.diagnostics) shared.diagnostics.push_back(std::move(d));
  std::vector<types::CollectError> errors = std::move(shared.discovery_errors);
  // Marks are checked once every file imported, as collection checks those of the tests it has.
  if (!output.imports_failed)
    for (auto& e : unknown_marks(shared, output.items)) errors.push_back(std::move(e));
  for (auto& e : output.errors) errors.push_back(std::move(e));
  // Every test of these files is among the items now, so a cached timing of theirs that is not
  // belongs to a test that is gone. Files without tests count: their tests are all gone.
  std::unordered_set<std::string> collected_files;
  for (const auto& f : shared.test_files) collected_files.insert(f.string());
  for (const auto& [path, verdict] : shared.scan_verdicts)
    if (verdict.kind == collection::ScanVerdict::Kind::NoTests) collected_files.insert(path);

  if (config.doctest) {
    auto discovery = collection::discovery_config(config);
    auto doctest_files = collector::collect_doctest_files_in(config.paths.testpaths, discovery);
    std::vector<std::filesystem::path> files;
    if (doctest_files) {
      files = std::move(*doctest_files);
    } else {
      errors.push_back(types::CollectError{types::CollectError::File{
          config.rootdir,
          fmt::format("doctest collection could not compile its `*.py` glob: {}", doctest_files.error().message)}});
    }
    for (const auto& f : files) collected_files.insert(f.string());
    auto doctest_items = collection::collect_doctest_items(files, bridge::decoded_source);
    QLOG(Debug, kTarget, "collected doctest items",
         {log::Field{"doctest_files", std::to_string(files.size())},
          log::Field{"doctest_items", std::to_string(doctest_items.size())}});
    for (auto& item : doctest_items) output.items.push_back(std::move(item));

    // The coverage check looks at the whole declared tree, whatever paths this run was given;
    // without strict mode it checks nothing, so the tree is not even listed.
    std::vector<std::filesystem::path> coverage_files;
    if (collection::strict_on(config)) {
      std::vector<std::filesystem::path> roots = config.paths.configured_testpaths;
      if (roots.empty()) roots.push_back(config.rootdir);
      if (auto found = collector::collect_doctest_files_in(roots, discovery)) coverage_files = std::move(*found);
    }
    auto diagnostics = collection::collect_coverage_diagnostics(coverage_files, config);
    if (!diagnostics.empty()) {
      QLOG(Debug, kTarget, "doctest coverage diagnostics emitted",
           {log::Field{"coverage_diagnostics", std::to_string(diagnostics.size())}});
      auto [coverage_errors, kept] = collection::split_coverage_diagnostics(std::move(diagnostics));
      for (auto& d : kept) shared.diagnostics.push_back(std::move(d));
      for (auto& e : coverage_errors) errors.push_back(std::move(e));
    }
  }

  if (!errors.empty())
    return Transition::exit(early_exit_with_error(errors, [this] { return shared.make_error_reporter(); }));

  std::vector<bridge::RawViolation> violations = std::move(ready.violations);
  for (auto& v : output.violations) violations.push_back(std::move(v));

  if (collection::strict_on(config) && !config.filter.explicit_targets && !selection_narrows_files(shared)) {
    // A narrowed run cannot tell an unused fixture from one used by the tests left out: narrowed
    // by paths, or by node ids, an expression, the last failures or the changes, which leave
    // files unread.
    if (auto unused = bridge::find_unused_fixtures(ready.session, output.items))
      for (auto& v : *unused) violations.push_back(std::move(v));
  }

  const auto& selectors = config.filter.node_ids;
  auto unmatched = filter::unmatched_literal_targets(selectors, output.items);
  // A served file's entry holds the tests of the import it was stored from: a test the node id
  // names may be one only this environment's import makes, or one it no longer makes, unless the
  // file's text proves its tests. Such files are collected now.
  auto named = unmatched;
  if (!shared.served_modules.empty())
    for (const auto& selector : selectors)
      if (names_unproven_served(shared, selector.view()) &&
          std::find(named.begin(), named.end(), selector) == named.end())
        named.push_back(selector);
  if (!named.empty() && !shared.served_modules.empty()) {
    auto failed = import_named_served(shared, ready.session, named, output.items);
    if (bridge::interrupt_requested()) return Transition::exit(types::exit_code::kStopped);
    if (!failed.empty())
      return Transition::exit(early_exit_with_error(failed, [this] { return shared.make_error_reporter(); }));
    unmatched = filter::unmatched_literal_targets(selectors, output.items);
  }
  if (!unmatched.empty()) {
    util::write_stderr(filter::render_unmatched_targets(unmatched, config.rootdir.string()));
    return Transition::exit(types::exit_code::kUsage);
  }
  // A served file's tests are those of the import its entry was stored from: a test the entry
  // lacks may be one the file's import makes only elsewhere (in another environment), whose
  // record, its last failure among them, the import that runs the file's tests alone can judge.
  for (const auto& [path, tests] : shared.served_modules) collected_files.erase(path);
  // Before any selection: a test merely not selected keeps its timing.
  module_cache.invalidate(collected_files, output.items);

  auto items = filter::filter_by_node_ids(std::move(output.items), selectors, config.filter.targets);

  if (output.profile) {
    // The pre-scan step ran before collection, on the pool: its wall-clock time counts once.
    output.profile->prescan_us += shared.prescan_wall_us;
    output.profile->total_us += shared.prescan_wall_us;
    util::write_stderr(collection::format_collection_profile(*output.profile) + "\n");
  }

  phase.v = PipelinePhase::Collected{std::move(items), std::move(violations), std::move(ready.session)};
  return Transition::next(std::move(*this));
}

}  // namespace quorvel::pipeline
