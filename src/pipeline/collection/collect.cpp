#include "pipeline/collection/collect.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "bare_asserts/bare_asserts.h"
#include "bridge/collect.h"
#include "bridge/session.h"
#include "bridge/signals.h"
#include "cache/timing_cache.h"
#include "import_graph/reach.h"
#include "log/log.h"
#include "pipeline/collection/registration.h"
#include "prescan/prescan.h"
#include "prescan/reading.h"

namespace quorvel::pipeline::collection {
namespace {

constexpr const char* kTarget = "_quorvel::pipeline::collection";

using Clock = std::chrono::steady_clock;

constexpr std::string_view kColonsInPath =
    "its path holds \"::\", which separates the file from the test in a node id, so its tests "
    "cannot be named; rename the directory or file";

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

bool has_entry(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

/// Visits the directory chain of one test file, registering each directory's fixture modules once.
struct ChainRegistrar {
  bridge::FixtureSession& session;
  const TestRoot& test_root;
  /// The run's, as each home is read: a test file's import may set it aside meanwhile.
  const prescan::Trust& trust;
  std::unordered_set<std::string> handled;
  CollectionOutput& out;

  /// Plugin anchors were registered by the session phase with their own namespace.
  void skip_plugin_anchors() {
    for (auto& dir : session.plugin_anchor_dirs()) handled.insert(fs::path(dir).lexically_normal().string());
  }

  void visit_chain(const fs::path& directory) {
    for (const auto& dir : registration_chain(directory, test_root)) {
      if (!handled.insert(dir.lexically_normal().string()).second) continue;
      for (auto [name, warn_only] : {std::pair{"__fixtures__.py", false}, std::pair{"__init__.py", true}}) {
        fs::path file = dir / name;
        if (!has_entry(file)) continue;
        FixtureHome home{file, dir, FixtureHome::Local{test_root}, warn_only};
        register_declaration_home(session, home, trust, out.errors, out.diagnostics, out.fixture_modules);
      }
    }
  }
};

/// Whether cached tests were collected among the fixtures the run has now. A test's
/// `fixref_deps` (what it reaches through other fixtures and automatic use) depends on the
/// fixtures visible from its module; when a fixture was removed, renamed, made automatic or
/// given other parameters since, the stored pairs differ from what collection would record now.
/// Visibility follows directories, and every fixture a directory sees is registered before its
/// first test file is looked at, so answers are kept per directory and list of names.
class FixtureCheck {
 public:
  explicit FixtureCheck(bridge::FixtureSession& session) : session_(session) {}

  /// True when every item's stored pairs are those collection would record now; false when
  /// one differs or the Python half could not answer.
  bool as_stored(const std::string& path, const std::string& directory, const std::vector<types::TestItemPtr>& items) {
    // Most tests of a module ask for the same fixtures (most for none): a key is made only when
    // the names change from one test to the next.
    std::vector<std::string> keys;
    std::vector<std::size_t> first_with;  // per key, the first item that has it
    std::vector<std::size_t> key_of(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i == 0 || !same_names(items[i - 1]->fixture_deps, items[i]->fixture_deps)) {
        keys.push_back(directory);
        for (const auto& dep : items[i]->fixture_deps) keys.back().append(1, '\0').append(dep.first);
        first_with.push_back(i);
      }
      key_of[i] = keys.size() - 1;
    }
    std::vector<std::string> unknown;
    std::vector<std::vector<std::string>> lists;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (answers_.contains(keys[k]) || std::find(unknown.begin(), unknown.end(), keys[k]) != unknown.end()) continue;
      unknown.push_back(keys[k]);
      lists.emplace_back();
      for (const auto& dep : items[first_with[k]]->fixture_deps) lists.back().push_back(dep.first);
    }
    if (!unknown.empty()) {
      auto got = bridge::fixture_refs(session_, path, lists);
      if (!got) {
        if (got.error().is_keyboard_interrupt()) bridge::request_interrupt();
        return false;
      }
      for (std::size_t k = 0; k < unknown.size(); ++k) answers_.emplace(std::move(unknown[k]), std::move((*got)[k]));
    }
    for (std::size_t i = 0; i < items.size(); ++i)
      if (answers_.at(keys[key_of[i]]) != items[i]->fixref_deps) return false;
    return true;
  }

 private:
  static bool same_names(const std::vector<types::TextPair>& a, const std::vector<types::TextPair>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
  }

  bridge::FixtureSession& session_;
  std::unordered_map<std::string, std::vector<types::TextPair>> answers_;
};

/// Whether the pre-scan's verdict lets the file's tests come from the module cache: only when
/// its text proves what its import would give. A file the pre-scan cannot read is imported so
/// that the user sees the Python half's error; one that defines fixtures is imported so that
/// they are registered; a dynamic module may make other tests than last time while the file
/// itself is unchanged (a base class elsewhere gains a test method), and so may one whose cases
/// come from outside its text (a helper module's list, a data file, the environment); strict
/// mode reads every file's syntax tree and imports it. Nothing is served while the run's trust in
/// the reading is set aside (prescan/reading.h).
bool servable(const ScanVerdict& v, bool strict, prescan::Trust trust) {
  return !strict && trust == prescan::Trust::Proving && v.kind == ScanVerdict::Kind::Parsed && !v.defines_fixtures &&
         !v.is_dynamic && v.cases_in_text;
}

/// What the fast road did with one file.
enum class FromCache { Served, NotServed, Interrupted };

/// The fast road: the file's tests as an earlier run stored them under this stamp, appended to
/// `items`, when they were collected among the fixtures the run has now.
FromCache serve_from_cache(const std::string& path, const fs::path& file, const cache::FileStamp& stamp,
                           ModuleCache& cache, FixtureCheck& fixtures, CollectionOutput& out) {
  auto cached = cache.cached_module_items(path, stamp);
  if (!cached) return FromCache::NotServed;
  if (!fixtures.as_stored(path, file.parent_path().string(), *cached))
    return bridge::interrupt_requested() ? FromCache::Interrupted : FromCache::NotServed;
  out.items.insert(out.items.end(), cached->begin(), cached->end());
  out.served.insert_or_assign(path, std::move(*cached));
  return FromCache::Served;
}

/// Whether quorvel's public namespace (or a builtin a file's text reads as data) was replaced since
/// the conftests were loaded; then the reading is set aside for the rest of the run.
bool namespace_replaced_by_import(bridge::FixtureSession& session, prescan::Trust& trust) {
  auto replaced = session.public_namespace_replaced();
  // No answer counts as no replacement, as where the conftests are checked.
  if (!replaced || !*replaced) return false;
  trust = prescan::Trust::SetAside;
  return true;
}

/// A file's freshly collected tests, to be stored in the module cache once the files their
/// import may run are known.
struct ToStore {
  std::string path;
  cache::FileStamp stamp;
  std::vector<types::TestItemPtr> items;
  /// What the file's text imports, as the pre-scan read it; null to read the file again.
  std::shared_ptr<const import_graph::ModuleImports> imports;
};

/// The directories a test file's imports may be found in: the root directory and its `src`, the
/// top of the package holding each file (or its own directory), and each conftest's directory.
std::vector<fs::path> import_roots(const fs::path& cwd, const fs::path& root, const std::vector<fs::path>& absolute,
                                   const std::vector<fs::path>& conftests) {
  std::vector<fs::path> roots{root, root / "src"};
  std::unordered_set<std::string> seen;
  for (const auto& file : absolute) {
    fs::path dir = file.parent_path();
    if (!seen.insert(dir.native()).second) continue;
    std::error_code ec;
    while (fs::is_regular_file(dir / "__init__.py", ec) && dir.has_relative_path()) dir = dir.parent_path();
    roots.push_back(dir);
  }
  for (const auto& c : conftests) roots.push_back((cwd / c).lexically_normal().parent_path());
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

/// Stores each file's tests with what its import may run: the project modules it imports, at any
/// depth, the `__init__.py` files of its packages, and, present or not, the `__init__.py`,
/// `conftest.py` and `__fixtures__.py` of every directory from its own up to the root directory.
/// A file one of whose imports its reading cannot name (or reaches a module it cannot read) is
/// not stored: no list of what its import runs would be whole, so it is imported on every run.
/// Each also depends on the environment variables read in this process up to its import, each
/// by the value it had as the run was launched: the import saw the value a conftest or an earlier
/// import gave it, where one did, which a later run cannot compare before that code runs.
void store_with_dependencies(std::vector<ToStore> files, const config::Config& config,
                             const std::vector<fs::path>& conftests, bridge::FixtureSession& session,
                             ModuleCache& cache) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Without a working directory no path can be named for a later run: nothing is stored.
  if (files.empty() || ec) return;
  std::vector<std::string> paths_read;
  paths_read.reserve(files.size());
  for (const auto& f : files) paths_read.push_back(f.path);
  auto read = session.environ_read_before(paths_read);
  // Ctrl+C: nothing is stored whose reads are not known.
  if (!read) return;
  std::vector<std::vector<cache::SourceDependency>> environ(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    if ((*read)[i])
      for (std::string& name : *(*read)[i]) environ[i].push_back(cache::launch_environment_dependency(std::move(name)));
  const fs::path root = (cwd / config.rootdir).lexically_normal();
  std::vector<fs::path> absolute;
  absolute.reserve(files.size());
  for (const auto& f : files) absolute.push_back((cwd / f.path).lexically_normal());
  std::vector<const import_graph::ModuleImports*> known;
  known.reserve(files.size());
  for (const auto& f : files) known.push_back(f.imports.get());
  const auto closures =
      import_graph::import_closures(absolute, {import_roots(cwd, root, absolute, conftests), root, {}, {}}, known);
  std::unordered_map<std::string, cache::SourceDependency> stamped;
  // The files of one directory that import no project module depend on the same files: those of
  // the directories above them, named and stamped once for all of them.
  std::unordered_map<std::string, std::vector<cache::SourceDependency>> by_directory;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!closures[i].complete) continue;
    // Named as the module's own path is, relative or not, so that the cache reads them alike.
    const bool relative = fs::path(files[i].path).is_relative();
    const fs::path parent = absolute[i].parent_path();
    std::string key;
    if (closures[i].modules.empty()) {
      key.append(1, relative ? 'r' : 'a').append(parent.native());
      if (auto same = by_directory.find(key); same != by_directory.end()) {
        std::vector<cache::SourceDependency> deps = same->second;
        deps.insert(deps.end(), environ[i].begin(), environ[i].end());
        cache.update_module_cache(files[i].path, files[i].stamp, files[i].items, std::move(deps));
        continue;
      }
    }
    std::vector<fs::path> paths = closures[i].modules;
    for (fs::path dir = parent;; dir = dir.parent_path()) {
      for (const char* name : {"__init__.py", "conftest.py", "__fixtures__.py"}) paths.push_back(dir / name);
      if (dir == root || !dir.has_relative_path() || root.native().size() >= dir.native().size()) break;
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::vector<cache::SourceDependency> deps;
    deps.reserve(paths.size());
    for (const auto& p : paths) {
      std::string text = relative ? p.lexically_relative(cwd).string() : p.string();
      auto found = stamped.find(text);
      if (found == stamped.end()) found = stamped.emplace(text, cache::source_dependency(text)).first;
      deps.push_back(found->second);
    }
    if (!key.empty()) by_directory.emplace(std::move(key), deps);
    deps.insert(deps.end(), environ[i].begin(), environ[i].end());
    cache.update_module_cache(files[i].path, files[i].stamp, files[i].items, std::move(deps));
  }
}

/// The general road: imports the file through the Python half and adds its tests, its strict-mode
/// findings or its error to `out`, storing the tests in the module cache when they may be served
/// from it later. False when a Ctrl+C stopped the import.
bool import_module(const std::string& path, const cache::FileStamp& stamp, bool settled, bool strict,
                   const prescan::Parsed* parsed, std::shared_ptr<const import_graph::ModuleImports> imports,
                   bridge::FixtureSession& session, bool& names_replaced, std::vector<ToStore>& to_store,
                   CollectionOutput& out) {
  auto collected = bridge::collect_module_with_session_obj(path, session, strict);
  if (!collected) {
    if (bridge::interrupt_requested()) return false;
    out.errors.push_back(std::move(collected).error());
    return true;
  }
  auto& module = collected.value();
  // The import is the truth: an entry that differs from what it gave is replaced. Unless a project
  // module (this file's import or an earlier one) replaced quorvel's names or the builtins its text
  // reads as data: its tests then came from that module's code, which a later run that serves the
  // entry may never run. Also where this run serves nothing (the reading set aside, the exact
  // road): a later run may serve what it stores.
  const bool replaced = namespace_replaced_by_import(session, out.reading_trust);
  if (replaced && !names_replaced) out.replacer_here = path;
  names_replaced = names_replaced || replaced;
  if (!strict && settled && !replaced) to_store.push_back(ToStore{path, stamp, module.items, std::move(imports)});
  for (auto& v : module.violations) out.violations.push_back(std::move(v));
  if (strict) {
    const bool keep_tree = parsed && !parsed->payload.source.empty();
    auto bare = keep_tree ? bare_asserts::collect_bare_asserts_from_ast(path, parsed->payload.source,
                                                                        parsed->payload.statements)
                          : bare_asserts::collect_bare_asserts(path);
    for (auto& v : bare) out.violations.push_back(std::move(v));
  }
  for (auto& item : module.items) out.items.push_back(std::move(item));
  return true;
}

}  // namespace

std::vector<import_graph::ImportClosure> import_closures(const std::vector<fs::path>& files,
                                                         const config::Config& config,
                                                         const std::vector<fs::path>& conftests,
                                                         const ScanVerdicts& scanned) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::vector<import_graph::ImportClosure>(files.size(), import_graph::ImportClosure{{}, false});
  const fs::path root = (cwd / config.rootdir).lexically_normal();
  std::vector<fs::path> absolute;
  std::vector<const import_graph::ModuleImports*> known;
  absolute.reserve(files.size());
  known.reserve(files.size());
  for (const auto& f : files) {
    absolute.push_back((cwd / f).lexically_normal());
    auto v = scanned.find(f.string());
    known.push_back(v == scanned.end() ? nullptr : v->second.imports.get());
  }
  return import_graph::import_closures(absolute, {import_roots(cwd, root, absolute, conftests), root, {}, {}}, known);
}

ScanVerdict verdict_of(const prescan::PrescanResult& result, std::uint64_t prescan_us) {
  ScanVerdict v;
  v.prescan_us = prescan_us;
  if (std::holds_alternative<prescan::NoTests>(result)) {
    v.kind = ScanVerdict::Kind::NoTests;
  } else if (auto* parsed = std::get_if<prescan::Parsed>(&result)) {
    v.kind = ScanVerdict::Kind::Parsed;
    v.defines_fixtures = parsed->payload.defines_fixtures;
    v.is_dynamic = parsed->payload.is_dynamic;
    v.cases_in_text = parsed->payload.cases_in_text;
    v.tests_proven = parsed->payload.tests_proven;
    v.size = parsed->payload.size;
    v.content_hash = parsed->payload.content_hash;
  }
  return v;
}

bool strict_on(const config::Config& config) {
  return config.markers.strict && *config.markers.strict != config::StrictMode::Off;
}

CollectionOutput collect_items(const std::vector<fs::path>& files, const config::Config& config,
                               bridge::FixtureSession& session, ModuleCache& cache, prescan::Trust trust,
                               const ScanVerdicts* scanned, const std::vector<fs::path>& conftests) {
  auto started = Clock::now();
  const bool strict = strict_on(config);
  const bool profiling = config.collection_profile;
  CollectionOutput out;
  out.reading_trust = trust;
  record_conftest_packages(session, conftests, out.errors, out.fixture_modules);
  std::vector<FileProfile> rows;
  std::uint64_t rescan_us = 0;

  TestRoot test_root = compute_test_root(config);
  ChainRegistrar registrar{session, test_root, out.reading_trust, {}, out};
  registrar.skip_plugin_anchors();
  FixtureCheck fixtures(session);
  std::vector<ToStore> to_store;
  // Whether quorvel's names stand replaced: by the conftests as collection starts (every worker
  // loads those too), then by the first test file whose import leaves them so. No answer counts
  // as none here: it only ever keeps a file from being noted as the one that replaced them.
  auto replaced_at_start = session.public_namespace_replaced();
  bool names_replaced = replaced_at_start && *replaced_at_start;

  if (scanned && !strict) {
    // The stored tests of the files that can be served from the module cache are read side by
    // side first; each file is still checked below as it comes.
    std::vector<std::pair<std::string, cache::FileStamp>> ahead;
    for (const auto& file : files) {
      auto found = scanned->find(file.string());
      if (found == scanned->end()) continue;
      const ScanVerdict& v = found->second;
      if (servable(v, strict, out.reading_trust))
        ahead.emplace_back(file.string(), cache::FileStamp{0, v.size, v.content_hash});
    }
    cache.read_ahead(ahead);
  }

  for (const auto& file : files) {
    const std::string path = file.string();
    const ScanVerdict* known = nullptr;
    if (scanned && !strict) {
      auto found = scanned->find(path);
      if (found != scanned->end()) known = &found->second;
    }
    std::optional<prescan::PrescanResult> rescanned;
    std::uint64_t prescan_us = 0;
    if (known) {
      prescan_us = known->prescan_us;
    } else {
      auto prescan_start = Clock::now();
      rescanned = prescan::prescan_with_ast(path, strict, out.reading_trust);
      prescan_us = micros_since(prescan_start);
      rescan_us += prescan_us;
    }
    const ScanVerdict verdict = known ? *known : verdict_of(*rescanned, prescan_us);

    if (verdict.kind == ScanVerdict::Kind::NoTests && out.reading_trust == prescan::Trust::Proving) {
      QLOG(Debug, kTarget, "pre-scan: no tests, skipping", {log::Field{"path", path}});
      if (profiling) rows.push_back(FileProfile{path, prescan_us, 0, true});
      continue;
    }
    if (path.find("::") != std::string::npos) {
      // A node id is cut at its first "::" everywhere (selection, reports, the cache, workers),
      // so a test in such a file could never be named; refusing it keeps that parsing simple.
      out.errors.push_back(types::CollectError{types::CollectError::File{file, std::string(kColonsInPath)}});
      if (profiling) rows.push_back(FileProfile{path, prescan_us, 0, true});
      continue;
    }
    auto* parsed = rescanned ? std::get_if<prescan::Parsed>(&*rescanned) : nullptr;

    if (file.has_parent_path()) registrar.visit_chain(file.parent_path());
    // An unreadable time is 0: such a file is never served from the cache nor stored in it.
    // The size and hash are of the bytes the pre-scan read, before the import reads them again.
    cache::FileStamp stamp{cache::file_mtime_secs(file).value_or(0), parsed ? parsed->payload.size : verdict.size,
                           parsed ? parsed->payload.content_hash : verdict.content_hash};
    // Taken after the time and before the read: a file changed in the second it is read in may
    // change again within that second without a new time, so its entry cannot be trusted.
    const bool settled = stamp.mtime_secs != 0 && cache::settled_mtime(stamp.mtime_secs, cache::file_clock_now_secs());

    // Fast road: an unchanged file's stored tests cost far less than its import; a stale entry falls back to it.
    if (servable(verdict, strict, out.reading_trust) && settled) {
      FromCache got = serve_from_cache(path, file, stamp, cache, fixtures, out);
      if (got == FromCache::Interrupted) break;
      if (got == FromCache::Served) {
        if (profiling) rows.push_back(FileProfile{path, prescan_us, 0, true});
        continue;
      }
    }

    auto import_start = Clock::now();
    if (!import_module(path, stamp, settled, strict, parsed, verdict.imports, session, names_replaced, to_store, out))
      break;
    if (profiling) rows.push_back(FileProfile{path, prescan_us, micros_since(import_start), false});
  }

  store_with_dependencies(std::move(to_store), config, conftests, session, cache);

  out.imports_failed = !out.errors.empty();
  if (profiling) out.profile = CollectionProfile{std::move(rows), micros_since(started), rescan_us};
  for (auto& e : reject_inprocess_inside_package(out.items, out.fixture_modules)) out.errors.push_back(std::move(e));
  return out;
}

CollectionOutput register_fixture_modules(const std::vector<fs::path>& files, const config::Config& config,
                                          bridge::FixtureSession& session, prescan::Trust trust) {
  CollectionOutput out;
  out.reading_trust = trust;
  TestRoot test_root = compute_test_root(config);
  ChainRegistrar registrar{session, test_root, out.reading_trust, {}, out};
  registrar.skip_plugin_anchors();
  for (const auto& file : files) {
    if (bridge::interrupt_requested()) break;
    if (file.has_parent_path()) registrar.visit_chain(file.parent_path());
  }
  return out;
}

}  // namespace quorvel::pipeline::collection
