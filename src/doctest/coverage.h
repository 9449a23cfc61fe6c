#pragma once
// The per-subject pieces of the doctest coverage check: scope entries against subjects,
// definitions by name, and their docstrings and lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/pyproject.h"
#include "doctest/subjects.h"
#include "python_ast/module.h"

namespace quorvel::doctest::coverage {

enum class DefKind { Class, Function, AsyncFunction };

/// Whether a `scope` or `skip` entry covers the subject; paths compare component by component.
bool subject_matches(const config::pyproject::ScopeEntry& entry, const subjects::Subject& subject);

/// Whether two paths have the same components, ignoring repeated separators and "." parts.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Whether `path` has all components of `prefix` first.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

/// The first class, function or async function named `name` among the statements, passing
/// over functions whose body is only `...`.
std::optional<std::pair<DefKind, const python_ast::Stmt*>> find_def_by_name(
    python_ast::Span<python_ast::Stmt*> statements, std::string_view name);

/// The definition's docstring, if any, and the line of its opening keyword.
std::pair<std::optional<std::string>, std::uint32_t> docstring_and_lineno_from(DefKind kind,
                                                                               const python_ast::Stmt& definition,
                                                                               const python_ast::LineIndex& index);

using ModuleSubject = std::pair<std::string, subjects::Subject>;

/// Drops the Imported subjects whose "module.name" is a local subject's qualified name.
std::vector<ModuleSubject> drop_imported_duplicates(std::vector<ModuleSubject> subjects,
                                                    const std::unordered_set<std::string>& local_qualnames);

}  // namespace quorvel::doctest::coverage
