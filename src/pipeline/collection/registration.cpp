/*
 * Decides which directory is the root of the test tree and registers fixture declaration files
 * with the fixture session. The root comes from the declared testpaths or from where discovered
 * test files sit, and registration_chain lists the directories from that root down to a given
 * directory. Each home, local or from a plugin, is pre-scanned, registered through the session
 * when the scan calls for it, and recorded as a FixtureModule that lists its package-lifetime
 * declarations. Misplaced process-lifetime declarations and inprocess tests under a
 * package-fixture anchor become collection errors. Every step appends to output vectors instead of
 * stopping at the first failure.
 */
#include "pipeline/collection/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "log/log.h"
#include "prescan/prescan.h"
#include "prescan/reading.h"
#include "util/exact_roads.h"

namespace quorvel::pipeline::collection {
namespace {

constexpr const char* kTarget = "_quorvel::pipeline::collection";
constexpr const char* kRegistrationSource = "fixture registration";

// The meaningful components: a trailing separator and "." add none.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

// Equal by meaningful components, so "a/b/" and "./a/b" both equal "a/b"; ".." and symlinks are
// not resolved.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

types::CollectError message_error(std::string message) {
  return types::CollectError{types::CollectError::Message{std::move(message)}};
}

reporter::DiagnosticEntry registration_warning(std::string message, const fs::path& path) {
  reporter::DiagnosticEntry d;
  d.severity = reporter::DiagnosticSeverity::Warning;
  d.source = types::SharedText(kRegistrationSource);
  d.message = std::move(message);
  d.detail = path.string();
  return d;
}

// The folded common ancestor of the candidates, by component-wise prefix.
fs::path common_ancestor(const std::vector<fs::path>& candidates) {
  // front() needs at least one candidate; compute_test_root returns before calling this when there
  // are none.
  fs::path value = candidates.front();
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const fs::path& d = candidates[i];
    fs::path next;
    // Climbs from the current value until the next candidate lies under it. Example: value
    // "t/unit" and candidate "t/integ" fail at "t/unit" and match at "t". An empty path matches
    // everything; if no ancestor matches, as with an absolute value and a relative candidate, next
    // stays empty.
    for (fs::path v = value;; v = v.parent_path()) {
      if (path_starts_with(d, v)) {
        next = v;
        break;
      }
      if (v.empty() || v == v.parent_path()) break;
    }
    value = next;
  }
  return value;
}

// With declared testpaths, a file entry counts as its parent directory, and only directories whose
// discovery failed or found test files are kept. Without testpaths, each discovered test file
// contributes its parent directory, repeats included, and an empty discovery yields no candidates.
std::vector<fs::path> test_root_candidates(const config::Config& config) {
  const auto& declared = config.paths.configured_testpaths;
  auto discovery = discovery_config(config);
  std::vector<fs::path> out;
  if (!declared.empty()) {
    std::vector<fs::path> dirs;
    for (const auto& p : declared) {
      std::error_code ec;
      bool file = fs::is_regular_file(p, ec);
      dirs.push_back(file && p.has_parent_path() ? p.parent_path() : p);
    }
    for (const auto& d : dirs) {
      auto found = collector::collect_files_in({d}, discovery);
      if (!found || !found->test_files.empty()) out.push_back(d);
    }
    // When no declared directory holds tests, all of them stay candidates, so declaring testpaths
    // always yields a root.
    if (out.empty()) out = dirs;
    return out;
  }
  auto found = collector::collect_files_in({config.rootdir}, discovery);
  // Failed discovery falls back to rootdir alone.
  if (!found) return {config.rootdir};
  for (const auto& f : found->test_files) out.push_back(f.parent_path());
  return out;
}

std::string root_description(const TestRoot& root) {
  if (!root.path) return "the root of your test tree";
  return fmt::format("{} ({})", root.path->string(),
                     root.testpaths_declared ? "the deepest directory covering your declared testpaths"
                                             : "derived from your test layout \u2014 no testpaths declared");
}

}  // namespace

collector::DiscoveryConfig discovery_config(const config::Config& config) {
  collector::DiscoveryConfig d;
  d.rootdir = config.rootdir;
  d.python_files = config.paths.python_files;
  d.norecursedirs = config.paths.norecursedirs;
  d.use_gitignore = config.paths.use_gitignore;
  return d;
}

// Compares whole components, so "tests2/x" does not start with "tests"; an empty prefix matches
// every path.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = components(path);
  auto q = components(prefix);
  if (q.size() > p.size()) return false;
  return std::equal(q.begin(), q.end(), p.begin());
}

TestRoot compute_test_root(const config::Config& config) {
  TestRoot root;
  root.testpaths_declared = !config.paths.configured_testpaths.empty();
  auto candidates = test_root_candidates(config);
  // No candidates leave path unset, which later makes registration_chain return just the directory
  // and root_description use its generic wording.
  if (candidates.empty()) return root;
  fs::path common = common_ancestor(candidates);
  bool some_inside = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const fs::path& c) { return path_starts_with(c, config.rootdir); });
  // If the fold climbed above rootdir while some candidate is inside it, rootdir becomes the root.
  // Example: candidates "/r/tests" and "/other/x" with rootdir "/r" fold to "/", which is not
  // under "/r", so the root is "/r".
  root.path = some_inside && !path_starts_with(common, config.rootdir) ? config.rootdir : common;
  return root;
}

// Lists the directories from the test root down to the directory, outermost first. Example: root
// "t" and directory "t/a/b" give "t", "t/a", "t/a/b". A directory outside the root, or a missing
// root, gives only the directory itself.
std::vector<fs::path> registration_chain(const fs::path& directory, const TestRoot& test_root) {
  if (!test_root.path || !path_starts_with(directory, *test_root.path)) return {directory};
  std::vector<fs::path> chain;
  fs::path start = directory;
  // "a/b/" and "a/b" name one directory; the walk must not visit it twice.
  if (!start.has_filename() && start.has_relative_path()) start = start.parent_path();
  for (fs::path d = start; path_starts_with(d, *test_root.path); d = d.parent_path()) {
    chain.push_back(d);
    // Stops at an empty path or at the filesystem root, whose parent is itself, where the walk
    // would otherwise loop forever.
    if (d.empty() || d == d.parent_path()) break;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void register_declaration_home(bridge::FixtureSession& session, const FixtureHome& home, prescan::Trust trust,
                               std::vector<types::CollectError>& errors,
                               std::vector<reporter::DiagnosticEntry>& diagnostics,
                               std::vector<types::FixtureModule>& fixture_modules) {
  auto scanned = prescan::prescan_fixture_module(home.path.string(), trust);
  if (auto declared = std::get_if<prescan::Declared>(&scanned)) {
    std::vector<StaticDeclaration> statics;
    // Only name, lifetime and line from the pre-scan are kept, and they stand until the session
    // reports what the import declared.
    for (auto& d : declared->payload.declarations) statics.push_back(StaticDeclaration{d.name, d.lifetime, d.line});
    register_and_record(session, home, statics, errors, diagnostics, fixture_modules);
    return;
  }
  if (auto none = std::get_if<prescan::NoDeclarations>(&scanned)) {
    // Without any decorated function the file declares no fixture by a shape the reading knows;
    // the exact road imports it all the same. So does every road where its import runs a module
    // that may do what only an import shows (a helper that swaps one of quorvel's marks).
    if (none->has_decorated_defs || util::exact_roads() || prescan::may_replace_quorvel_names(home.path.string()))
      register_and_record(session, home, {}, errors, diagnostics, fixture_modules);
    return;
  }
  // Any scan result other than the two handled above counts as a parse failure; a warn_only home
  // reports it as a warning, any other home as an error.
  QLOG(Warn, kTarget, "prescan: file could not be parsed", {log::Field{"path", home.path.string()}});
  std::string message =
      fmt::format("{} could not be parsed (syntax error or I/O error); fixtures in this file will not be registered",
                  home.path.string());
  if (home.warn_only) diagnostics.push_back(registration_warning(std::move(message), home.path));
  else errors.push_back(message_error(std::move(message)));
}

std::vector<types::CollectError> check_process_declarations(const FixtureHome& home, const TestRoot& test_root,
                                                            const std::vector<StaticDeclaration>& declarations) {
  std::vector<types::CollectError> errors;
  // A process fixture belongs to the root of the test tree, where it constrains no worker split.
  if (test_root.path && same_path(*test_root.path, home.anchor)) return errors;
  std::string root = root_description(test_root);
  std::string anchor = home.anchor.string();
  for (const auto& d : declarations) {
    // Only process-lifetime entries are checked; each one gives its own error that names the
    // anchor and the chosen root.
    if (d.lifetime != "process") continue;
    errors.push_back(message_error(fmt::format(
        "{} in {} declares lifetime=\"process\", but {} is not a rootdir package.\n"
        "process is the tier that does not constrain the scheduler, so anchoring it below the root attaches it "
        "to no boundary at all.\n"
        "Hint: move the declaration to {}, or drop to lifetime=\"package\" to scope it to {}, or "
        "lifetime=\"module\" for per-file.",
        d.name, home.path.string(), anchor, root, anchor)));
  }
  return errors;
}

void register_and_record(bridge::FixtureSession& session, const FixtureHome& home,
                         const std::vector<StaticDeclaration>& static_declarations,
                         std::vector<types::CollectError>& errors, std::vector<reporter::DiagnosticEntry>& diagnostics,
                         std::vector<types::FixtureModule>& fixture_modules) {
  // Plugin homes go through plugin registration only: they add no FixtureModule and skip the
  // process-lifetime check.
  if (auto plugin = std::get_if<FixtureHome::Plugin>(&home.kind)) {
    auto registered = bridge::register_plugin_fixture_module(session, home.path.string(), plugin->plugin_module,
                                                             plugin->namespace_, plugin->autouse_names);
    if (!registered) errors.push_back(std::move(registered).error());
    return;
  }
  // Any home that is not a plugin must hold Local here, or std::get throws
  // std::bad_variant_access.
  const TestRoot& test_root = std::get<FixtureHome::Local>(home.kind).test_root;

  // A copy, so that declarations reported after a successful import can replace the scanned ones.
  // If the import fails, the static list is still recorded and checked.
  std::vector<StaticDeclaration> declarations = static_declarations;
  auto registered = bridge::register_fixture_module_for_path(session, home.path.string(), home.anchor.string());
  if (!registered) {
    if (home.warn_only) {
      diagnostics.push_back(registration_warning(
          fmt::format("{} could not be imported, so any fixtures it declares are not registered: {}",
                      home.path.string(), registered.error().to_string()),
          home.path));
    } else {
      errors.push_back(std::move(registered).error());
    }
  } else {
    // The registry saw the module run, so its declarations win over what the static scan guessed.
    auto reported = session.module_source_declarations(home.path.string());
    if (reported) {
      declarations.clear();
      for (auto& d : *reported) declarations.push_back(StaticDeclaration{d.name, d.lifetime, d.line});
    } else {
      // When the session cannot report the declarations, the statically scanned ones stay in use
      // and the error is recorded as well.
      errors.push_back(std::move(reported).error());
    }
  }

  // Every local home is recorded, even one with no package declarations; record_conftest_packages
  // records only files that have some.
  types::FixtureModule module{home.path, home.anchor, {}};
  for (const auto& d : declarations)
    if (d.lifetime == "package") module.package_declarations.push_back(types::PackageDeclaration{d.name, d.line});
  for (auto& e : check_process_declarations(home, test_root, declarations)) errors.push_back(std::move(e));
  fixture_modules.push_back(std::move(module));
}

void register_plugin_home(bridge::FixtureSession& session, const bridge::PluginFixtureHome& plugin_home,
                          prescan::Trust trust, std::vector<types::CollectError>& errors) {
  FixtureHome home;
  home.anchor = plugin_home.anchor_dir;
  home.path = home.anchor / "__fixtures__.py";
  // The diagnostics and modules built here are thrown away, so a plugin home passes only its
  // errors on to the caller.
  home.kind = FixtureHome::Plugin{plugin_home.plugin_module, plugin_home.namespace_, plugin_home.autouse};
  std::vector<reporter::DiagnosticEntry> diagnostics;
  std::vector<types::FixtureModule> modules;
  register_declaration_home(session, home, trust, errors, diagnostics, modules);
}

std::vector<types::CollectError> register_plugin_homes(bridge::FixtureSession& session,
                                                       const std::vector<std::string>& plugins,
                                                       const util::TomlTable& plugin_settings, prescan::Trust trust) {
  std::vector<types::CollectError> errors;
  // If the homes cannot be listed, that single error is all that is returned.
  auto homes = bridge::plugin_fixture_homes(plugins, plugin_settings);
  if (!homes) {
    errors.push_back(std::move(homes).error());
    return errors;
  }
  for (const auto& home : *homes) {
    register_plugin_home(session, home, trust, errors);
    // The anchor is recorded even when registering the home just failed.
    if (auto recorded = session.record_plugin_anchor(home.anchor_dir); !recorded)
      errors.push_back(std::move(recorded).error());
  }
  return errors;
}

void record_conftest_packages(bridge::FixtureSession& session, const std::vector<fs::path>& conftests,
                              std::vector<types::CollectError>& errors,
                              std::vector<types::FixtureModule>& fixture_modules) {
  for (const auto& conftest : conftests) {
    auto reported = session.module_source_declarations(conftest.string());
    if (!reported) {
      errors.push_back(std::move(reported).error());
      continue;
    }
    // A conftest's own directory serves as its anchor, and its declarations come only from the
    // session, with no pre-scan.
    types::FixtureModule module{conftest, conftest.parent_path(), {}, true};
    for (const auto& d : *reported)
      if (d.lifetime == "package") module.package_declarations.push_back(types::PackageDeclaration{d.name, d.line});
    if (!module.package_declarations.empty()) fixture_modules.push_back(std::move(module));
  }
}

std::vector<types::CollectError> reject_inprocess_inside_package(
    const std::vector<types::TestItemPtr>& items, const std::vector<types::FixtureModule>& fixture_modules) {
  std::vector<types::CollectError> errors;
  std::vector<const fs::path*> anchors;
  for (const auto& m : fixture_modules)
    if (!m.package_declarations.empty()) anchors.push_back(&m.anchor);
  if (anchors.empty()) return errors;
  // Each inprocess item whose module path lies under any package-fixture anchor gives one error,
  // naming the first such anchor found.
  for (const auto& item : items) {
    if (!item->markers.has(types::marker_bit::kInprocess)) continue;
    fs::path file(std::string(item->module_path()));
    auto hit =
        std::find_if(anchors.begin(), anchors.end(), [&](const fs::path* a) { return path_starts_with(file, *a); });
    if (hit == anchors.end()) continue;
    errors.push_back(message_error(fmt::format(
        "{} is marked @qor.mark.inprocess but sits inside {}, which declares a lifetime=\"package\" fixture.\n"
        "inprocess tests run on the main process while the rest of the package runs on a worker, so the package "
        "fixture would be built once in each \u2014 the exactly-once guarantee cannot hold.\n"
        "Hint: drop the inprocess mark, or move the fixture to lifetime=\"module\".",
        item->node_id.view(), (*hit)->string())));
  }
  return errors;
}

}  // namespace quorvel::pipeline::collection
