/*
 * Finds the file behind a dotted module name and follows a re-exported name through from-imports
 * and aliases to the definition it ends at. ModuleRoot::resolve tries the root directory first; on
 * a miss it walks the tree once and caches the plain directories for every later lookup.
 * resolve_alias calls resolve for each module of the chain, parses that file, classifies the
 * name's top-level binding, and either follows it or reads the definition's docstring and line.
 */
#include "doctest/alias.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "collector/walk.h"
#include "doctest/coverage.h"
#include "python_ast/module.h"

namespace quorvel::doctest::alias {
namespace {

namespace fs = std::filesystem;
namespace ast = python_ast;
using subjects::SubjectSource;

// A dangling symbolic link counts as present, since symlink_status looks at the link itself and
// not at its target.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// The number of components, e.g. 3 for "src/pkg/mod"; resolve uses it to put shallower directories
// first.
std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

}  // namespace

std::optional<fs::path> ModuleRoot::try_resolve_under(const fs::path& directory, std::string_view dotted) {
  fs::path base = directory;
  std::size_t start = 0;
  // Each dot-separated part becomes one directory level: "a.b.c" under dir gives dir/a/b/c before
  // either file name is tried.
  while (true) {
    auto dot = dotted.find('.', start);
    base /= std::string(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A package wins over a module of the same name: with both a/b/__init__.py and a/b.py present,
  // the package file is returned.
  if (fs::path init = base / "__init__.py"; entry_exists(init)) return init;
  fs::path module = base;
  module += ".py";
  if (entry_exists(module)) return module;
  return std::nullopt;
}

std::optional<fs::path> ModuleRoot::resolve(std::string_view dotted) const {
  if (auto hit = try_resolve_under(path_, dotted)) return hit;
  if (!plain_dirs_) {
    // One walk serves every lookup of this check; sorting makes the answer independent of the
    // file system's directory order, and shallower directories win so that a copy below
    // `build/lib` or a virtualenv never beats the project's own `src/`.
    ++walks_;
    std::vector<fs::path> dirs;
    collector::WalkOptions options;
    options.use_gitignore = use_gitignore_;
    collector::walk(path_.string(), options, [&](const collector::WalkEntry& entry) {
      // Directories whose path is not valid UTF-8 are skipped, and so is any directory holding
      // __init__.py, because it sits inside a package and is not a place where dotted names start.
      if (entry.kind != collector::EntryKind::Dir || !collector::is_valid_utf8(entry.path)) return;
      fs::path dir(entry.path);
      if (!entry_exists(dir / "__init__.py")) dirs.push_back(std::move(dir));
    });
    std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
      auto da = depth(a), db = depth(b);
      return da != db ? da < db : a.native() < b.native();
    });
    // The list is cached even when it is empty, so a tree without plain directories is still
    // walked only once.
    plain_dirs_ = std::move(dirs);
  }
  for (const auto& dir : *plain_dirs_)
    if (auto hit = try_resolve_under(dir, dotted)) return hit;
  return std::nullopt;
}

Result<AliasTarget, AliasError> resolve_alias(const ModuleRoot& root, const SubjectSource& source,
                                              std::string_view current_module) {
  std::pair<std::string, std::string> pair;
  if (auto* imported = std::get_if<SubjectSource::Imported>(&source.v)) {
    pair = {imported->module, imported->name};
  } else if (auto* alias = std::get_if<SubjectSource::Alias>(&source.v)) {
    pair = {std::string(current_module), alias->target};
  } else {
    return fail(AliasError{AliasError::NotReexport{std::string(current_module)}});
  }
  std::vector<std::pair<std::string, std::string>> visited;
  while (true) {
    // A pair seen before means a loop: if a.x imports b.y and b.y imports a.x, the second visit to
    // a.x fails with the chain ["a.x", "b.y"].
    if (std::find(visited.begin(), visited.end(), pair) != visited.end()) {
      std::vector<std::string> chain;
      for (const auto& [m, n] : visited) chain.push_back(fmt::format("{}.{}", m, n));
      return fail(AliasError{AliasError::Cycle{std::move(chain)}});
    }
    visited.push_back(pair);
    const auto& [module, name] = pair;
    auto file = root.resolve(module);
    if (!file) return fail(AliasError{AliasError::ModuleNotFound{module}});
    auto parsed = ast::parse_file(file->string());
    if (!parsed) return fail(AliasError{AliasError::ParseFailed{*file}});
    auto binding = subjects::classify_top_level_binding(parsed->statements, name);
    if (!binding) return fail(AliasError{AliasError::NameNotFound{module, name}});
    if (auto* imported = std::get_if<SubjectSource::Imported>(&binding->v)) {
      pair = {imported->module, imported->name};
      continue;
    }
    if (auto* alias = std::get_if<SubjectSource::Alias>(&binding->v)) {
      pair = {module, alias->target};
      continue;
    }
    if (!std::holds_alternative<SubjectSource::Local>(binding->v))
      return fail(AliasError{AliasError::NotReexport{fmt::format("{}.{}", module, name)}});
    auto index = ast::build_line_index(parsed->source);
    auto found = coverage::find_def_by_name(parsed->statements, name);
    if (!found) return AliasTarget{*file, std::nullopt, 0};
    auto [docstring, line] = coverage::docstring_and_lineno_from(found->first, *found->second, index);
    return AliasTarget{*file, std::move(docstring), line};
  }
}

}  // namespace quorvel::doctest::alias
