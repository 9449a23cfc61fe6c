#include "affected/affected.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "affected/git.h"
#include "import_graph/reach.h"
#include "util/utf8.h"

namespace quorvel::affected {
namespace fs = std::filesystem;
namespace {

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

/// Whether the last component of a changed path (relative, "/"-separated) is `name`.
bool has_file_name(std::string_view path, std::string_view name) {
  return path.ends_with(name) && (path.size() == name.size() || path[path.size() - name.size() - 1] == '/');
}

/// True when `file` is `dir` or lies anywhere below it, comparing whole components.
bool is_within(const fs::path& file, const fs::path& dir) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end();
}

/// What a directory of the interpreter's search path holds.
enum class SearchDir : std::uint8_t {
  /// Nothing of the project's: it lies outside the top level, or it is the interpreter's own
  /// library (an environment kept in the repository: its standard library would be followed, and
  /// every dynamic import in it would reach every change) or an environment's `site-packages`.
  Outside,
  /// The project's own modules (a directory that `PYTHONPATH` names, say).
  Project,
  /// The installer's `*.dist-info` records, as `pip install --target` leaves them: installed
  /// packages when git does not track its files, vendored ones of the project's when it does.
  Recorded,
};

SearchDir search_dir_kind(const fs::path& real, const fs::path& toplevel, const Paths& library) {
  if (real.empty() || !is_within(real, toplevel)) return SearchDir::Outside;
  if (std::any_of(library.begin(), library.end(), [&](const fs::path& lib) { return is_within(real, lib); }))
    return SearchDir::Outside;
  if (std::any_of(real.begin(), real.end(),
                  [](const fs::path& part) { return part == "site-packages" || part == "dist-packages"; }))
    return SearchDir::Outside;
  std::error_code ec;
  for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().ends_with(".dist-info")) return SearchDir::Recorded;
  return SearchDir::Project;
}

bool outside_project(const fs::path& real, const fs::path& toplevel, const Paths& library) {
  return search_dir_kind(real, toplevel, library) == SearchDir::Outside;
}

/// Project::hooked from what the interpreter says of a name's place (Interpreter::located): the
/// directory holding the package or module when that lies inside the top level (an environment's
/// or the interpreter's own library aside) and bears the name; an empty path when the place lies
/// inside but bears another name.
std::optional<fs::path> root_of_place(std::string_view top, const std::vector<fs::path>& places,
                                      const fs::path& toplevel, const Paths& library) {
  std::optional<fs::path> out;
  for (const auto& place : places) {
    if (place.empty()) continue;
    const fs::path real = canonical_or_given(place);
    if (!real.has_parent_path() || outside_project(real.parent_path(), toplevel, library)) continue;
    const std::string name = real.filename().string();
    fs::path root;
    if (name == top) root = real.parent_path();  // a package's directory
    else if (name == std::string(top) + ".py") root = real.parent_path();
    else if (name == "__init__.py" && real.parent_path().filename() == top) root = real.parent_path().parent_path();
    if (!root.empty()) return root;
    out = fs::path();
  }
  return out;
}

/// Whether a "/"-separated path relative to the top level lies below `dir` (relative too; "."
/// for the top level itself).
bool path_below(std::string_view path, std::string_view dir) {
  return dir == "." || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

/// The display texts of the marked test files, sorted, each once.
std::vector<std::string> sorted_texts(const Paths& test_files, const std::vector<bool>& marked) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < test_files.size(); ++i)
    if (marked[i]) out.push_back(test_files[i].string());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

/// The dotted name of a directory below a root, or nothing for the root itself.
std::string dotted_below(const fs::path& dir, const fs::path& root) {
  std::string name;
  for (const auto& part : dir.lexically_relative(root)) {
    if (part == "." || part.empty()) continue;
    if (!name.empty()) name += '.';
    name += part.string();
  }
  return name;
}

/// Whether a changed fixture module (relative to the top level) is one of a plugin package.
bool is_plugin_fixture_module(std::string_view module, const fs::path& toplevel, const Paths& roots,
                              const std::vector<std::string>& plugins) {
  if (plugins.empty()) return false;
  fs::path dir = (toplevel / fs::path(std::string(module))).parent_path();
  for (const auto& root : roots) {
    if (!is_within(dir, root)) continue;
    std::string name = dotted_below(dir, root);
    if (!name.empty() && std::find(plugins.begin(), plugins.end(), name) != plugins.end()) return true;
  }
  return false;
}

AffectedError not_started(std::string_view command, const fs::path& dir, const process::ProcessError& error) {
  return AffectedError{
      AffectedError::GitFailed{fmt::format("failed to run `{}` in {}: {}", command, dir.string(), error.message)}};
}

}  // namespace

Paths import_roots(const Paths& test_files, const fs::path& toplevel, const fs::path& root) {
  Paths roots{toplevel, toplevel / "src"};
  fs::path project = canonical_or_given(root);
  if (project != toplevel) roots.insert(roots.end(), {project, project / "src"});
  std::unordered_map<std::string, fs::path> top_of;
  auto add_top = [&](const fs::path& dir) {
    auto [at, inserted] = top_of.try_emplace(dir.native());
    if (!inserted) return false;
    fs::path top = dir;
    std::error_code ec;
    while (fs::is_regular_file(top / "__init__.py", ec) && top.has_relative_path()) top = top.parent_path();
    at->second = top;
    return true;
  };
  std::unordered_map<std::string, bool> looked;
  for (const auto& file : test_files) {
    if (!add_top(file.parent_path())) continue;
    // The run imports the conftest files and fixture modules above a test file the same way,
    // and puts the top of each one's package chain on sys.path too: a test imports what lies
    // beside tests/conftest.py by its plain name.
    for (fs::path dir = file.parent_path(); is_within(dir, project) || is_within(dir, toplevel);
         dir = dir.parent_path()) {
      if (!looked.try_emplace(dir.native(), true).second) break;
      std::error_code ec;
      if (fs::is_regular_file(dir / "conftest.py", ec) || fs::is_regular_file(dir / "__fixtures__.py", ec))
        add_top(dir);
      if (!dir.has_relative_path() || dir == dir.parent_path()) break;
    }
  }
  for (auto& [dir, top] : top_of) roots.push_back(std::move(top));
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::vector<std::string> changed_module_names(std::string_view source, const fs::path& toplevel, const Paths& roots) {
  const fs::path file = (toplevel / fs::path(std::string(source))).lexically_normal();
  std::vector<std::string> names;
  for (const auto& root : roots) {
    if (!is_within(file, root) || file == root) continue;
    for (auto& name : import_graph::file_to_modules(file.lexically_relative(root).generic_string()))
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<Ok, AffectedError> check_git_output(const process::ExitStatus& status, std::string_view stderr_bytes) {
  if (status.success()) return Ok{};
  std::string text = util::decode_utf8_lossy(stderr_bytes).text;
  std::string lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lowered.find("not a git repository") != std::string::npos)
    return fail(AffectedError{AffectedError::NotGitRepo{}});
  return fail(AffectedError{AffectedError::GitFailed{std::move(text)}});
}

std::vector<std::string> parse_diff_output(std::string_view stdout_bytes) {
  std::string text = util::decode_utf8_lossy(stdout_bytes).text;
  std::vector<std::string> paths;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (!entry.empty()) paths.emplace_back(entry);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return paths;
}

ChangedFiles classify_changes(const std::vector<std::string>& paths,
                              const std::function<bool(const std::string&)>& is_directory) {
  ChangedFiles out;
  for (const auto& path : paths) {
    if (path == "pyproject.toml") {
      out.config_changed = true;
      break;
    }
    if (is_directory && is_directory(path)) {
      out.submodules.push_back(path);
      continue;
    }
    if (!path.ends_with(".py")) ++out.non_python_count;
    else if (path.ends_with("conftest.py")) out.conftest_files.push_back(path);
    else if (has_file_name(path, "__fixtures__.py")) out.fixture_modules.push_back(path);
    else {
      if (has_file_name(path, "__init__.py")) out.fixture_modules.push_back(path);
      out.source_files.push_back(path);
    }
  }
  return out;
}

std::vector<bool> directly_changed_tests(const Paths& test_files, const fs::path& toplevel,
                                         const std::vector<std::string>& source_files) {
  std::unordered_set<std::string> changed;
  for (const auto& source : source_files) changed.insert((toplevel / source).string());
  std::vector<bool> out(test_files.size(), false);
  for (std::size_t i = 0; i < test_files.size(); ++i) out[i] = changed.contains(test_files[i].string());
  return out;
}

std::vector<bool> conftest_affected_tests(const Paths& test_files, const fs::path& toplevel,
                                          const ChangedFiles& changed) {
  std::vector<fs::path> dirs;
  for (const auto& conftest : changed.conftest_files) dirs.push_back((toplevel / conftest).parent_path());
  for (const auto& module : changed.fixture_modules) dirs.push_back((toplevel / module).parent_path());
  for (const auto& submodule : changed.submodules) dirs.push_back(toplevel / submodule);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::vector<bool> out(test_files.size(), false);
  for (std::size_t i = 0; i < test_files.size(); ++i)
    out[i] = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) { return is_within(test_files[i], dir); });
  return out;
}

Result<AffectedSelection, AffectedError> filter_affected_with_diagnostics(
    const Paths& test_files, const fs::path& root, const std::string& base, const std::vector<std::string>& plugins,
    const process::Interrupted& interrupted, const import_graph::Interpreter& interpreter) {
  AffectedSelection result;
  AffectedDiagnostics& diag = result.diagnostics;
  diag.base = base;
  diag.total_test_files = test_files.size();

  fs::path dir = canonical_or_given(root);
  auto shown = git::show_toplevel(dir, interrupted);
  if (!shown) return fail(not_started("git rev-parse", dir, shown.error()));
  if (auto checked = check_git_output(shown->status, shown->stderr_bytes); !checked) return fail(checked.error());
  std::string toplevel_text = util::decode_utf8_lossy(shown->stdout_bytes).text;
  // Only git's line end goes: a repository directory may end in a space.
  std::string_view shown_top = toplevel_text;
  if (shown_top.ends_with('\n')) shown_top.remove_suffix(1);
  if (shown_top.ends_with('\r')) shown_top.remove_suffix(1);
  fs::path toplevel = canonical_or_given(fs::path(std::string(shown_top)));

  // Both listings walk the working tree: side by side, the second costs no time of its own.
  auto listing = std::async(std::launch::async, [&] { return git::untracked_names(toplevel, interrupted); });
  auto diff = git::diff_names(toplevel, base, interrupted);
  auto untracked = listing.get();
  if (!diff) return fail(not_started("git diff", toplevel, diff.error()));
  if (auto checked = check_git_output(diff->status, diff->stderr_bytes); !checked) {
    // Inside a repository the diff fails on the base: a branch, tag or commit git does not know.
    if (auto* failed = std::get_if<AffectedError::GitFailed>(&checked.error().kind))
      return fail(AffectedError{AffectedError::BadBase{base, std::move(failed->message)}});
    return fail(checked.error());
  }

  if (!untracked) return fail(not_started("git ls-files", toplevel, untracked.error()));
  if (auto checked = check_git_output(untracked->status, untracked->stderr_bytes); !checked)
    return fail(checked.error());
  diag.new_sources = parse_diff_output(untracked->stdout_bytes);

  std::vector<std::string> changed_paths = parse_diff_output(diff->stdout_bytes);
  diag.changed_count = changed_paths.size();
  if (changed_paths.empty() && diag.new_sources.empty()) {
    result.selection = Paths{};
    return result;
  }

  // `git diff` lists files, and a submodule as its directory alone.
  ChangedFiles changed = classify_changes(changed_paths, [&toplevel](const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(toplevel / path, ec).type() == fs::file_type::directory;
  });
  diag.non_python_count = changed.non_python_count;
  // A conftest.py, __fixtures__.py or __init__.py git does not track yet is new since any base: it
  // reaches the tests below it as a changed one does.
  ChangedFiles fresh = classify_changes(diag.new_sources, [](const std::string&) { return false; });
  for (auto& f : fresh.conftest_files) changed.conftest_files.push_back(std::move(f));
  for (auto& f : fresh.fixture_modules) changed.fixture_modules.push_back(std::move(f));
  diag.changed_conftests = changed.conftest_files;
  diag.changed_fixture_modules = changed.fixture_modules;
  diag.changed_submodules = changed.submodules;
  diag.changed_sources = changed.source_files;
  if (changed.config_changed) {
    diag.affected_count = diag.total_test_files;
    return result;
  }

  std::vector<bool> selected = directly_changed_tests(test_files, toplevel, changed.source_files);
  diag.direct_matches = sorted_texts(test_files, selected);

  Paths roots = import_roots(test_files, toplevel, root);
  Paths library;
  for (const auto& lib : interpreter.library)
    if (!lib.empty()) library.push_back(canonical_or_given(lib));
  // A directory with an installer's records holds the project's own modules when git tracks
  // them: a changed file in it says so, and one listing answers for the rest.
  std::vector<std::pair<std::string, fs::path>> recorded;
  for (const auto& entry : interpreter.search_path) {
    if (entry.empty()) continue;
    fs::path real = canonical_or_given(entry);
    switch (search_dir_kind(real, toplevel, library)) {
      case SearchDir::Outside: break;
      case SearchDir::Project: roots.push_back(std::move(real)); break;
      case SearchDir::Recorded: {
        std::string below = real.lexically_relative(toplevel).generic_string();
        if (std::any_of(changed_paths.begin(), changed_paths.end(),
                        [&](const std::string& path) { return path_below(path, below); }))
          roots.push_back(std::move(real));
        else recorded.emplace_back(std::move(below), std::move(real));
        break;
      }
    }
  }
  if (!recorded.empty()) {
    std::vector<std::string> dirs;
    for (const auto& [below, real] : recorded) dirs.push_back(below);
    auto tracked = git::tracked_names(toplevel, dirs, interrupted);
    if (!tracked) return fail(not_started("git ls-files", toplevel, tracked.error()));
    if (auto checked = check_git_output(tracked->status, tracked->stderr_bytes); !checked) return fail(checked.error());
    const std::vector<std::string> files = parse_diff_output(tracked->stdout_bytes);
    for (auto& [below, real] : recorded)
      if (std::any_of(files.begin(), files.end(), [&](const std::string& path) { return path_below(path, below); }))
        roots.push_back(std::move(real));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  import_graph::FoundOutside found_outside;
  if (interpreter.known) found_outside = import_graph::found_outside(interpreter.search_path, interpreter.known);
  // A package of the repository that an import hook's finder provides (an editable install of a
  // flat layout) is on no directory of the search path: its modules are the project's all the
  // same, wherever the finder found them.
  std::function<std::optional<fs::path>(std::string_view)> hooked;
  if (interpreter.located) {
    auto on_path = import_graph::found_outside(interpreter.search_path, {});
    auto asked = std::make_shared<std::unordered_map<std::string, std::optional<fs::path>>>();
    hooked = [on_path, asked, &interpreter, toplevel, library](std::string_view top) -> std::optional<fs::path> {
      auto [at, added] = asked->try_emplace(std::string(top));
      if (added && !on_path(top)) at->second = root_of_place(top, interpreter.located(top), toplevel, library);
      return at->second;
    };
  }
  std::vector<bool> below_conftest = conftest_affected_tests(test_files, toplevel, changed);
  // A plugin's fixtures are every test's, as the root conftest's are; so is a plugin that is a
  // single module, which the run imports before any test.
  auto is_plugin = [&](const std::string& name) {
    return std::find(plugins.begin(), plugins.end(), name) != plugins.end();
  };
  bool plugin_changed = std::any_of(
      changed.fixture_modules.begin(), changed.fixture_modules.end(),
      [&](const std::string& module) { return is_plugin_fixture_module(module, toplevel, roots, plugins); });
  for (const auto& source : changed.source_files) {
    if (plugins.empty() || plugin_changed) break;
    auto names = changed_module_names(source, toplevel, roots);
    plugin_changed = std::any_of(names.begin(), names.end(), is_plugin);
  }
  if (plugin_changed) below_conftest.assign(test_files.size(), true);
  for (std::size_t i = 0; i < test_files.size(); ++i) selected[i] = selected[i] || below_conftest[i];
  for (auto& text : sorted_texts(test_files, selected))
    if (!std::binary_search(diag.direct_matches.begin(), diag.direct_matches.end(), text))
      diag.conftest_matches.push_back(std::move(text));

  Paths remaining;
  std::vector<std::size_t> remaining_at;
  for (std::size_t i = 0; i < test_files.size(); ++i)
    if (!selected[i]) remaining.push_back(test_files[i]), remaining_at.push_back(i);
  if (!remaining.empty() && (!changed.source_files.empty() || !diag.new_sources.empty())) {
    import_graph::Changes changes;
    std::vector<std::string> sources = changed.source_files;
    sources.insert(sources.end(), diag.new_sources.begin(), diag.new_sources.end());
    for (const auto& source : sources) {
      for (auto& name : changed_module_names(source, toplevel, roots)) changes.names.insert(std::move(name));
      // Under a package a finder provides, the changed file has the names the package gives it.
      for (const auto& part : fs::path(source)) {
        const std::string top = part.stem().string();
        const std::optional<fs::path> hooked_at = hooked ? hooked(top) : std::nullopt;
        if (!hooked_at || hooked_at->empty()) continue;
        for (auto& name : changed_module_names(source, toplevel, {*hooked_at}))
          if (name == top || (name.starts_with(top) && name[top.size()] == '.')) changes.names.insert(std::move(name));
      }
      auto names = import_graph::file_to_modules(source);
      changes.files.emplace((toplevel / source).lexically_normal().native(), names.empty() ? source : names.front());
    }
    diag.import_analyses =
        import_graph::follow_imports(remaining, {roots, toplevel, plugins, found_outside, hooked}, changes);
    for (std::size_t k = 0; k < remaining.size(); ++k)
      if (diag.import_analyses[k].affected) selected[remaining_at[k]] = true;
  }

  Paths selection;
  for (std::size_t i = 0; i < test_files.size(); ++i)
    if (selected[i]) selection.push_back(test_files[i]);
  diag.affected_count = selection.size();
  result.selection = std::move(selection);
  return result;
}

Result<std::optional<Paths>, AffectedError> filter_affected_test_files(const Paths& test_files, const fs::path& root,
                                                                       const std::string& base,
                                                                       const std::vector<std::string>& plugins,
                                                                       const process::Interrupted& interrupted,
                                                                       const import_graph::Interpreter& interpreter) {
  auto found = filter_affected_with_diagnostics(test_files, root, base, plugins, interrupted, interpreter);
  if (!found) return fail(std::move(found).error());
  return std::move(found->selection);
}

}  // namespace quorvel::affected
