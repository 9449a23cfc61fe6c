/*
 * Reads the public names of one parsed Python module and how each is bound, and turns a module
 * file's path into a dotted module name. enumerate_subjects takes its names from the first
 * top-level `__all__` list or, without one, from top-level defs, classes and single-name
 * assignments. It then asks classify_top_level_binding how each name is bound, and that function
 * hands assigned values to classify_rhs. Names that no top-level statement binds are dropped.
 * dotted_path_for_file stands apart: it only checks the filesystem for `__init__.py` files below
 * the root.
 */
#include "doctest/subjects.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::doctest::subjects {
namespace {

namespace ast = python_ast;
namespace fs = std::filesystem;

bool is_def(const ast::Stmt* stmt) {
  return stmt->kind == ast::NodeKind::FunctionDef || stmt->kind == ast::NodeKind::AsyncFunctionDef ||
         stmt->kind == ast::NodeKind::ClassDef;
}

// Both function kinds are read through FunctionDef; the only callers pass statements is_def
// accepted.
std::string_view def_name(const ast::Stmt* stmt) {
  if (stmt->kind == ast::NodeKind::ClassDef) return static_cast<const ast::ClassDef*>(stmt)->name;
  return static_cast<const ast::FunctionDef*>(stmt)->name;
}

/// The plain name an `Assign` with exactly one target binds, or nothing.
std::optional<std::string_view> single_name_target(const ast::Stmt* stmt) {
  auto* assign = ast::as<ast::Assign>(stmt, ast::NodeKind::Assign);
  // Chained assignments such as `a = b = 1` have two targets and give nothing, as do tuple,
  // attribute and subscript targets.
  if (!assign || assign->targets.size != 1) return std::nullopt;
  auto* name = ast::as<ast::Name>(assign->targets[0], ast::NodeKind::Name);
  if (!name) return std::nullopt;
  return name->id;
}

bool entry_exists(const fs::path& p) {
  // The error_code overload turns failures such as denied access into "absent" instead of
  // throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Example: with pkg/sub/__init__.py under root but no pkg/__init__.py, "pkg/sub/mod.py" walks dir
// "pkg/sub" (found), then "pkg" (missing, skip = 1), giving "sub.mod"; with both present the walk
// reaches an empty dir, skip stays 0, and the result is "pkg.sub.mod".
std::string dotted_path_for_file(const fs::path& file, const fs::path& root) {
  std::vector<std::string> parts;
  for (const auto& c : file) parts.push_back(c.string());
  fs::path dir = file.parent_path();
  std::size_t skip = 0;  // leading components of `file` that belong to no package
  while (true) {
    if (dir.empty()) break;
    if (!entry_exists(root / dir / "__init__.py")) {
      skip = static_cast<std::size_t>(std::distance(dir.begin(), dir.end()));
      break;
    }
    fs::path parent = dir.parent_path();
    // An absolute path's root is its own parent; stopping there keeps the walk finite.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  // std::min keeps the slice start inside `parts`.
  std::vector<std::string> chosen(parts.begin() + static_cast<std::ptrdiff_t>(std::min(skip, parts.size())),
                                  parts.end());
  if (!chosen.empty()) {
    auto& last = chosen.back();
    // "mod.py" becomes "mod"; a package's "__init__.py" becomes "__init__" and is dropped, so the
    // package itself is named.
    if (last.size() >= 3 && last.ends_with(".py")) last.resize(last.size() - 3);
    if (last == "__init__") chosen.pop_back();
  }
  return fmt::format("{}", fmt::join(chosen, "."));
}

std::optional<std::vector<std::string>> extract_dunder_all(ast::Span<ast::Stmt*> statements) {
  for (const ast::Stmt* stmt : statements) {
    auto target = single_name_target(stmt);
    // Only the first `__all__` assigned a list literal counts; a tuple or other value skips that
    // statement and the search goes on. Non-string elements are ignored.
    if (!target || *target != "__all__") continue;
    auto* list = ast::as<ast::Sequence>(static_cast<const ast::Assign*>(stmt)->value, ast::NodeKind::List);
    if (!list) continue;
    std::vector<std::string> names;
    for (const ast::Expr* e : list->elts)
      if (auto* c = ast::as<ast::Constant>(e, ast::NodeKind::Constant); c && c->value_kind == ast::ConstantKind::Str)
        names.emplace_back(c->text);
    return names;
  }
  return std::nullopt;
}

SubjectSource classify_rhs(const ast::Expr* expression) {
  if (auto* name = ast::as<ast::Name>(expression, ast::NodeKind::Name))
    return {SubjectSource::Alias{std::string(name->id)}};
  if (expression && expression->kind == ast::NodeKind::Call) return {SubjectSource::Call{}};
  return {SubjectSource::Value{}};
}

// The first binding in source order wins even if a later statement rebinds the name. Relative
// imports (level > 0), plain `import x` and annotated assignments are passed over. For `from x
// import a as b`, the name "b" gives Imported{"x", "a"}.
std::optional<SubjectSource> classify_top_level_binding(ast::Span<ast::Stmt*> statements, std::string_view name) {
  for (const ast::Stmt* stmt : statements) {
    if (is_def(stmt)) {
      if (def_name(stmt) == name) return SubjectSource{SubjectSource::Local{}};
    } else if (stmt->kind == ast::NodeKind::Assign) {
      if (single_name_target(stmt) == name) return classify_rhs(static_cast<const ast::Assign*>(stmt)->value);
    } else if (auto* from = ast::as<ast::ImportFrom>(stmt, ast::NodeKind::ImportFrom); from && from->level == 0) {
      for (const ast::Alias& alias : from->names) {
        std::string_view bound = alias.has_asname ? alias.asname : alias.name;
        if (bound == name)
          return SubjectSource{
              SubjectSource::Imported{std::string(from->has_module ? from->module : ""), std::string(alias.name)}};
      }
    }
  }
  return std::nullopt;
}

std::vector<Subject> enumerate_subjects(ast::Span<ast::Stmt*> statements, std::string_view module,
                                        const fs::path& file) {
  std::vector<std::string> names;
  // Names listed in `__all__` are kept even when they start with '_'.
  if (auto listed = extract_dunder_all(statements)) {
    names = std::move(*listed);
  } else {
    for (const ast::Stmt* stmt : statements) {
      std::optional<std::string_view> name;
      if (is_def(stmt)) name = def_name(stmt);
      else name = single_name_target(stmt);
      if (name && !name->starts_with('_')) names.emplace_back(*name);
    }
  }
  std::vector<Subject> out;
  for (auto& name : names) {
    auto source = classify_top_level_binding(statements, name);
    // Names without a top-level binding, including `__all__` entries bound only inside other
    // statements, are skipped.
    if (!source) continue;
    out.push_back(Subject{fmt::format("{}.{}", module, name), name, file, std::nullopt, std::move(*source)});
  }
  return out;
}

}  // namespace quorvel::doctest::subjects
