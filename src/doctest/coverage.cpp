/*
 * Matches doctest scope and skip entries against subjects by comparing paths component by
 * component, and finds a top-level definition by name with its docstring and line. subject_matches
 * dispatches on the entry's kind to same_path or path_starts_with, both built on components. The
 * DefKind that find_def_by_name returns decides which node type docstring_and_lineno_from reads
 * the body from.
 */
#include "doctest/coverage.h"

#include <fmt/format.h>

#include <algorithm>

#include "doctest/scanner.h"

namespace quorvel::doctest::coverage {
namespace {

namespace ast = python_ast;
namespace fs = std::filesystem;
using config::pyproject::ScopeEntry;

// Trailing separators vanish too: "src/pkg/" and "src/pkg" both give ["src", "pkg"].
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto& s = c.native();
    // "a//b" yields an empty part on some libraries, "a/./b" a "." part: neither counts.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool is_stub(const ast::Stmt* stmt) {
  // Callers pass only function statements; a stub has exactly one statement, the expression `...`,
  // so a docstring followed by `...` is not a stub.
  auto* f = static_cast<const ast::FunctionDef*>(stmt);
  if (f->body.size != 1) return false;
  auto* e = ast::as<ast::ExprStmt>(f->body[0], ast::NodeKind::Expr);
  if (!e) return false;
  auto* c = ast::as<ast::Constant>(e->value, ast::NodeKind::Constant);
  return c && c->value_kind == ast::ConstantKind::Ellipsis;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = components(path), q = components(prefix);
  // Whole components must match: "src/pkg" is a prefix of "src/pkg/a.py" but not of
  // "src/pkg2/a.py". An empty prefix matches every path.
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

bool subject_matches(const ScopeEntry& entry, const subjects::Subject& subject) {
  return std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ScopeEntry::Dir>) {
          return path_starts_with(subject.file, e.path);
        } else if constexpr (std::is_same_v<T, ScopeEntry::File>) {
          return same_path(subject.file, e.path);
        } else if constexpr (std::is_same_v<T, ScopeEntry::Symbol>) {
          return same_path(subject.file, e.file) && subject.name == e.name;
        } else {
          return same_path(subject.file, e.file) && subject.class_name && *subject.class_name == e.class_name &&
                 subject.name == e.name;
        }
      },
      entry.v);
}

std::optional<std::pair<DefKind, const ast::Stmt*>> find_def_by_name(ast::Span<ast::Stmt*> statements,
                                                                     std::string_view name) {
  for (const ast::Stmt* stmt : statements) {
    if (auto* c = ast::as<ast::ClassDef>(stmt, ast::NodeKind::ClassDef)) {
      // A class is returned at its first match with no stub test; for functions, an overload stub
      // that comes before the real body is passed over.
      if (c->name == name) return std::pair{DefKind::Class, stmt};
      continue;
    }
    if (stmt->kind != ast::NodeKind::FunctionDef && stmt->kind != ast::NodeKind::AsyncFunctionDef) continue;
    if (static_cast<const ast::FunctionDef*>(stmt)->name != name || is_stub(stmt)) continue;
    return std::pair{stmt->kind == ast::NodeKind::FunctionDef ? DefKind::Function : DefKind::AsyncFunction, stmt};
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::uint32_t> docstring_and_lineno_from(DefKind kind,
                                                                               const ast::Stmt& definition,
                                                                               const ast::LineIndex& index) {
  auto body = kind == DefKind::Class ? static_cast<const ast::ClassDef&>(definition).body
                                     : static_cast<const ast::FunctionDef&>(definition).body;
  std::optional<std::string> docstring;
  // The docstring is copied out of the parse tree so that the result can outlive the parsed
  // module.
  if (auto doc = scanner::docstring_of(body)) docstring = std::string(*doc);
  return {std::move(docstring), ast::offset_to_line(index, definition.offset)};
}

std::vector<ModuleSubject> drop_imported_duplicates(std::vector<ModuleSubject> subjects,
                                                    const std::unordered_set<std::string>& local_qualnames) {
  std::erase_if(subjects, [&](const ModuleSubject& pair) {
    auto* imported = std::get_if<subjects::SubjectSource::Imported>(&pair.second.source.v);
    // For example, an Imported subject for module "pkg.core" and name "run" is dropped when
    // "pkg.core.run" is in the set; Alias and Local subjects are always kept.
    return imported && local_qualnames.contains(fmt::format("{}.{}", imported->module, imported->name));
  });
  return subjects;
}

}  // namespace quorvel::doctest::coverage
