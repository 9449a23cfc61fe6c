// Phases that start from the collected test files: change-based narrowing and the pre-scan.

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "affected/affected.h"
#include "bridge/signals.h"
#include "bridge/stdlib_names.h"
#include "cache/name_replacers.h"
#include "import_graph/reach.h"
#include "log/log.h"
#include "pipeline/affected_report.h"
#include "pipeline/collection/collect.h"
#include "pipeline/pipeline.h"
#include "pipeline/transitions/prescanned.h"
#include "prescan/prescan.h"
#include "prescan/reading.h"
#include "python_ast/arena.h"
#include "reporter/composite.h"
#include "reporter/json.h"
#include "reporter/junit.h"
#include "util/output.h"

namespace quorvel::pipeline {
namespace {
constexpr const char* kTarget = "_quorvel::pipeline::transitions::files_collected";

// With recorded failures, `--lf` can select only tests of the files they name: the other files
// need neither a pre-scan nor a collection. Gives the files as they were before the narrowing, or
// nothing when it narrowed nothing: without failures, or without any in these files, everything
// selected runs.
std::vector<std::filesystem::path> narrow_to_failed_files(PipelineShared& shared) {
  const cache::NodeIdSet& failed = shared.cache.get().last_failed_ids();
  if (failed.empty()) return {};
  std::unordered_set<std::string_view> files;
  for (const std::string& id : failed) files.insert(std::string_view(id).substr(0, id.find("::")));
  std::vector<std::filesystem::path> all = shared.test_files;
  std::erase_if(shared.test_files, [&](const std::filesystem::path& f) { return !files.contains(f.native()); });
  if (shared.test_files.empty()) {
    shared.test_files = std::move(all);
    return {};
  }
  return all;
}

PipelinePhase::Prescanned prescan_files(PipelineShared& shared) {
  const auto& files = shared.test_files;
  const prescan::Trust trust = shared.reading_trust;
  std::vector<prescan::PrescanResult> results(files.size());
  std::vector<std::shared_ptr<const import_graph::ModuleImports>> imports(files.size());
  std::vector<std::uint64_t> micros(files.size());
  const auto started = std::chrono::steady_clock::now();
  // Each task reads only its own file and STDLIB_NAMES, which setup filled before this runs.
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    auto start = std::chrono::steady_clock::now();
    results[i] = prescan::prescan_with_ast(files[i].string(), true, trust);
    // The imports are read from the tree while it is here: a file whose tests the module cache
    // stores needs them, and the tree is let go at once, as the pre-scan alone would.
    if (auto* parsed = std::get_if<prescan::Parsed>(&results[i])) {
      auto& payload = parsed->payload;
      imports[i] = std::make_shared<const import_graph::ModuleImports>(
          import_graph::imports_of(payload.source, payload.statements));
      payload.source = {};
      payload.statements = {};
      payload.tree.reset();
    }
    micros[i] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  });
  // The trees' memory was kept for the next file's tree; the run has no more to parse here.
  python_ast::Arena::release_spare();
  // The files' own times overlap on the pool; the collection profile shares wall-clock time.
  shared.prescan_wall_us += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());

  PipelinePhase::Prescanned out;
  double total = 0.0;
  shared.scan_verdicts.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& result = results[i];
    auto verdict = collection::verdict_of(result, micros[i]);
    verdict.imports = std::move(imports[i]);
    shared.scan_verdicts.insert_or_assign(files[i].string(), std::move(verdict));
    if (std::holds_alternative<prescan::NoTests>(result)) {
      QLOG(Debug, kTarget, "prescan: no tests, skipping", {log::Field{"path", files[i].string()}});
      continue;
    }
    auto* parsed = std::get_if<prescan::Parsed>(&result);
    if (!parsed) {
      out.modules.push_back(PrescanModule{files[i], {}, true});
      continue;
    }
    auto& payload = parsed->payload;
    for (const auto& item : payload.items) total += item.body_weight;
    out.modules.push_back(PrescanModule{files[i], std::move(payload.items), payload.is_dynamic});
  }
  shared.prescan_estimate = total > 0.0 ? std::optional<double>(total) : std::nullopt;
  return out;
}
// A run that selects nothing still writes its report files, empty, as a run whose expression
// selects nothing does: left alone, an earlier run's files would read as this one's.
types::ExitCode write_empty_reports(const config::cli::Command& command) {
  auto run = std::get_if<config::cli::RunArgs>(&command.v);
  if (!run) return types::exit_code::kSuccess;
  std::vector<reporter::ReporterPtr> reporters;
  if (run->json) reporters.push_back(std::make_unique<reporter::JsonReporter>(*run->json));
  if (run->junit_xml) reporters.push_back(std::make_unique<reporter::JunitReporter>(*run->junit_xml));
  if (reporters.empty()) return types::exit_code::kSuccess;
  reporter::CompositeReporter files(std::move(reporters), {});
  return files.finish({}, false, files.session());
}
// From here on every test file is imported in order in this process, as a plain serial run does:
// what the text shows may no longer be what an import makes.
void import_every_file_here(PipelineShared& shared, std::string_view why, std::initializer_list<log::Field> fields) {
  QLOG(Info, kTarget, why, fields);
  shared.every_file_imported_here = true;
  shared.reading_trust = prescan::Trust::SetAside;
}

}  // namespace

void take_recorded_replacers(PipelineShared& shared) {
  shared.recorded_replacers = cache::read_name_replacers(shared.root_text);
  if (shared.recorded_replacers.empty()) return;
  const std::unordered_set<std::string_view> recorded(shared.recorded_replacers.begin(),
                                                      shared.recorded_replacers.end());
  for (const auto& file : shared.test_files) {
    if (!recorded.contains(file.native())) continue;
    import_every_file_here(
        shared, "a test file's import replaced quorvel's names in an earlier run: every test file is imported",
        {log::Field{"path", file.string()}});
    return;
  }
}

namespace {

// The search of take_foreseen_replacers, by its jobs: a variable an entry records that changed
// (`variable_changed`), a module an entry names that writes into quorvel's names
// (`writes_names`), a file new or changed since its entry that may now set the environment
// (`changed_files_set_environment`), and what the import graph finds for the files no entry
// answers for (`through_import_graph`). Each module is read once, however many files
// name it (most name each directory's conftest and package files).
class ReplacerSearch {
 public:
  explicit ReplacerSearch(PipelineShared& shared) : shared_(shared) {}

  // A file the module cache holds names what its import runs; the others are followed through the
  // import graph, unless this is a plain serial run, which imports them all in order anyway
  // (`query` reads their text, a narrowed run may leave one out, a parallel one imports it on a
  // worker). So is a file whose entry is stale, as its import may now run other modules (an
  // import added to it or to a helper), and the directory's fixture and package modules its entry
  // names, whose own imports the entry does not name.
  bool follows() const {
    const bool run = std::holds_alternative<config::cli::RunArgs>(shared_.command.v);
    return !run || !std::holds_alternative<config::ExecutionMode::Serial>(shared_.config.execution.v) ||
           selection_narrows_files(shared_);
  }

  /// Through the entries of `files`: true when one sets the reading aside. Gives the files no
  /// entry answers for in `unstored`, and the directory modules to follow in `directory_modules`.
  bool through_entries(const std::vector<std::filesystem::path>& files, bool follow,
                       std::vector<std::filesystem::path>& unstored,
                       std::vector<std::filesystem::path>& directory_modules) {
    const cache::ModuleMap& modules = shared_.cache.get().modules();
    std::unordered_set<std::string> seen_directory_modules;
    for (const auto& file : files) {
      auto entry = modules.find(file.native());
      if (entry == modules.end()) {
        unstored.push_back(file);
        continue;
      }
      for (const cache::SourceDependency& dep : entry->second.deps) {
        if (dep.kind == cache::SourceDependency::Kind::Environment) {
          if (follow && variable_changed(file, dep)) return true;
          continue;
        }
        if (writes_names(file, dep.path)) return true;
        // As it is now: one added since the entry was stored is imported before the file too. An
        // empty one (most package files) imports nothing.
        const std::string_view path = dep.path;
        if (!follow || !(path.ends_with("/__fixtures__.py") || path.ends_with("/__init__.py")) ||
            !seen_directory_modules.insert(dep.path).second)
          continue;
        std::error_code ec;
        if (std::filesystem::is_regular_file(dep.path, ec) && std::filesystem::file_size(dep.path, ec) > 0 && !ec)
          directory_modules.emplace_back(dep.path);
      }
      if (follow && !as_stored(file, entry->second)) unstored.push_back(file);
    }
    return false;
  }

  // A file new or changed since its entry was stored, or a module of its import that changed
  // since, may now set a variable a later import reads: the entries record what each import read,
  // which the variables as the run starts do not show. What an unchanged module sets, it set
  // when the entries were stored; a conftest is loaded before any test file, in every run.
  // Any project module a file no entry records (or one changed since) imports may be new to the
  // run, or called anew (an edited file that now calls a helper's function that sets a variable).
  bool changed_files_set_environment(const std::vector<std::filesystem::path>& unstored) {
    const cache::ModuleMap& modules = shared_.cache.get().modules();
    for (const auto& file : unstored) {
      if (sets_environment(file, file.string())) return true;
      auto entry = modules.find(file.native());
      if (entry == modules.end()) continue;
      for (const cache::SourceDependency& dep : entry->second.deps)
        if (dep.kind == cache::SourceDependency::Kind::File && !dep_as_stored(dep) && sets_environment(file, dep.path))
          return true;
    }
    return false;
  }

  /// Through the import graph of `files`; the first `changed` of them are files no entry answers
  /// for, whose modules may also set the environment.
  bool through_import_graph(const std::vector<std::filesystem::path>& files, std::size_t changed) {
    const auto closures = collection::import_closures(files, shared_.config, shared_.conftests, shared_.scan_verdicts);
    for (std::size_t i = 0; i < files.size(); ++i)
      for (const auto& module : closures[i].modules) {
        if (writes_names(files[i], module.string())) return true;
        if (i < changed && module.filename() != "conftest.py" && sets_environment(files[i], module.string()))
          return true;
      }
    return false;
  }

 private:
  // The import ran other code when the variables it read had other values: it may now replace
  // quorvel's names by a name it builds as it runs, which no text shows. The first run in the new
  // environment imports every file in order, as a plain serial run would.
  bool variable_changed(const std::filesystem::path& file, const cache::SourceDependency& variable) {
    if (cache::dependency_now(variable) == variable) return false;
    import_every_file_here(shared_,
                           "an environment variable a test file's import read has changed: every test file is imported",
                           {log::Field{"path", file.string()}, log::Field{"variable", variable.path}});
    return true;
  }

  bool writes_names(const std::filesystem::path& file, const std::string& module) {
    auto [it, fresh] = writes_.try_emplace(module, false);
    if (fresh) it->second = prescan::text_writes_into_quorvel_names(module);
    if (!it->second) return false;
    import_every_file_here(shared_,
                           "a module a test file imports writes into quorvel's names: every test file is imported",
                           {log::Field{"path", file.string()}, log::Field{"module", module}});
    return true;
  }

  bool sets_environment(const std::filesystem::path& file, const std::string& module) {
    auto [it, fresh] = sets_environment_.try_emplace(module, false);
    if (fresh) it->second = prescan::text_writes_into_environment(module);
    if (!it->second) return false;
    import_every_file_here(
        shared_, "a module changed since the last run sets environment variables: every test file is imported",
        {log::Field{"path", file.string()}, log::Field{"module", module}});
    return true;
  }

  // Most entries name the same few modules: each is looked at once, and compared with what each
  // entry stored of it (entries stored in different runs may hold different versions).
  bool dep_as_stored(const cache::SourceDependency& dep) {
    auto it = deps_now_.find(dep.path);
    if (it == deps_now_.end()) it = deps_now_.emplace(dep.path, cache::source_dependency(dep.path)).first;
    return it->second == dep;
  }

  bool as_stored(const std::filesystem::path& file, const cache::ModuleCacheEntry& entry) {
    // The pre-scan's hash where it read the file (a run); else (`query`, which reads the files
    // later) its time and size, which spares reading every file twice.
    if (auto v = shared_.scan_verdicts.find(file.string());
        v != shared_.scan_verdicts.end() && v->second.kind == collection::ScanVerdict::Kind::Parsed) {
      if (entry.size != v->second.size || entry.content_hash != v->second.content_hash) return false;
    } else {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(file, ec);
      if (ec || entry.size != size || cache::file_mtime_secs(file) != entry.mtime_secs) return false;
    }
    return std::all_of(entry.deps.begin(), entry.deps.end(), [&](const cache::SourceDependency& dep) {
      return dep.kind == cache::SourceDependency::Kind::Environment || dep_as_stored(dep);  // a variable: above
    });
  }

  PipelineShared& shared_;
  std::unordered_map<std::string, bool> writes_;
  std::unordered_map<std::string, bool> sets_environment_;
  std::unordered_map<std::string, cache::SourceDependency> deps_now_;
};

}  // namespace

bool take_foreseen_replacers(PipelineShared& shared, const std::vector<std::filesystem::path>& files) {
  if (shared.every_file_imported_here || shared.reading_trust == prescan::Trust::SetAside) return false;
  ReplacerSearch search(shared);
  const bool follow = search.follows();
  std::vector<std::filesystem::path> unstored;
  std::vector<std::filesystem::path> directory_modules;
  if (search.through_entries(files, follow, unstored, directory_modules)) return true;
  if (!follow) return false;
  // Without any entry (a first run) nothing is served that a new value could make wrong.
  const bool first_run = shared.cache.get().modules().empty();
  if (!first_run && search.changed_files_set_environment(unstored)) return true;
  const std::size_t changed = first_run ? 0 : unstored.size();
  unstored.insert(unstored.end(), directory_modules.begin(), directory_modules.end());
  if (unstored.empty()) return false;
  return search.through_import_graph(unstored, changed);
}

Step Pipeline::affected() && {
  if (!std::holds_alternative<PipelinePhase::FilesCollected>(phase.v))
    return fail(unreachable("affected", "FilesCollected"));
  // Without --affected there is nothing to narrow.
  if (!shared.config.filter.affected) return Transition::next(std::move(*this));
  const std::string& base = *shared.config.filter.affected;

  // Ctrl+C while git runs ends the run, as it would anywhere else; git is killed and reaped.
  bool stopped = false;
  auto interrupted = [&stopped] { return stopped = stopped || bridge::signal_interrupted(); };
  auto found = affected::filter_affected_with_diagnostics(shared.test_files, shared.config.rootdir, base,
                                                          shared.config.features.plugins, interrupted,
                                                          bridge::interpreter_modules());
  if (stopped) return Transition::exit(types::exit_code::kStopped);
  if (!found) {
    // One plain line: a log line's timestamp and module path tell the user nothing here.
    const auto& error = found.error();
    const bool names_option = std::holds_alternative<affected::AffectedError::NotGitRepo>(error.kind);
    util::write_stderr(
        fmt::format("warning: {}{}; running all tests\n", names_option ? "" : "--affected: ", error.to_string()));
    return Transition::next(std::move(*this));
  }
  if (!found->selection) {
    QLOG(Info, kTarget, "pyproject.toml changed \u2014 running all tests");
    return Transition::next(std::move(*this));
  }
  if (found->selection->empty()) {
    util::write_stderr(empty_selection_report(found->diagnostics, shared.config.verbosity));
    return Transition::exit(write_empty_reports(shared.command));
  }
  util::write_stderr(selection_report(found->diagnostics, shared.config.verbosity));
  shared.test_files = std::move(*found->selection);
  return Transition::next(std::move(*this));
}

Step Pipeline::prescan() && {
  if (!std::holds_alternative<PipelinePhase::FilesCollected>(phase.v))
    return fail(unreachable("prescan", "FilesCollected"));
  take_recorded_replacers(shared);
  std::vector<std::filesystem::path> unnarrowed;
  if (shared.config.filter.failed == config::FailedMode::Only) unnarrowed = narrow_to_failed_files(shared);
  // Nothing can leave out a file with tests: no fewer files than these are run, and the workers
  // come up while the files are pre-scanned (a file found to hold none costs a worker at most).
  start_workers_early(shared, WorkerStart::BeforePrescan, shared.test_files.size());
  PipelinePhase::Prescanned out = prescan_files(shared);
  // Before the selection reads the files' tests, where it may leave a file out; otherwise once the
  // session is up (Pipeline::session), when collection first needs the cache: its read overlaps the
  // session's start. Seldom true.
  if (selection_narrows_files(shared) &&
      take_foreseen_replacers(shared, unnarrowed.empty() ? shared.test_files : unnarrowed)) {
    shared.scan_verdicts.clear();
    out = prescan_files(shared);
  }
  if (!unnarrowed.empty()) {
    // Failures of tests that are gone (renamed, deleted) or that the other filters leave out
    // select nothing: the run goes on as without them. Those the import alone can tell apart
    // (a failed case, a dynamic module) are picked out after collecting every selected file: the
    // tests a module entry holds are those of the import it was stored from, perhaps in another
    // environment, and narrowing on them would leave out the files a run must fall back to.
    auto inputs = transitions::metadata_filter_inputs(shared, true);
    shared.failures_narrow_files =
        transitions::failures_seen(out.modules, inputs) == transitions::FailuresSeen::Selected;
    if (!shared.failures_narrow_files) {
      shared.test_files = std::move(unnarrowed);
      shared.scan_verdicts.clear();
      out = prescan_files(shared);
    }
  }
  shared.files_before_reading = shared.test_files;
  phase.v = std::move(out);
  return Transition::next(std::move(*this));
}

}  // namespace quorvel::pipeline
