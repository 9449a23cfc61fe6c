#pragma once
// The public names of a Python module as the doctest coverage check sees them, read from
// source: each name with the way its module binds it, and the dotted name of a module file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "python_ast/ast.h"

namespace quorvel::doctest::subjects {

/// How a name is bound at the top level of its module.
struct SubjectSource {
  /// By `def`, `async def` or `class`.
  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  /// By an absolute from-import: the module text (empty when absent) and the imported name.
  struct Imported {
    std::string module;
    std::string name;
    friend bool operator==(const Imported&, const Imported&) = default;
  };
  /// By assigning a bare name.
  struct Alias {
    std::string target;
    friend bool operator==(const Alias&, const Alias&) = default;
  };
  /// By assigning the result of a call.
  struct Call {
    friend bool operator==(const Call&, const Call&) = default;
  };
  /// By assigning any other expression.
  struct Value {
    friend bool operator==(const Value&, const Value&) = default;
  };
  std::variant<Local, Imported, Alias, Call, Value> v;
  friend bool operator==(const SubjectSource&, const SubjectSource&) = default;
};

/// One public object of a module.
struct Subject {
  /// "{module}.{name}", or "{module}.{class}.{name}" for a method.
  std::string qualname;
  std::string name;
  /// The module's file as the caller gave it.
  std::filesystem::path file;
  /// The enclosing class of a method subject.
  std::optional<std::string> class_name;
  SubjectSource source;
};

/// The dotted module name of `file` (relative to `root`): the path below the deepest
/// directory that holds no `__init__.py`, without ".py" and a final "__init__".
std::string dotted_path_for_file(const std::filesystem::path& file, const std::filesystem::path& root);

/// The public objects of one parsed module, in `__all__` order or else source order.
std::vector<Subject> enumerate_subjects(python_ast::Span<python_ast::Stmt*> statements, std::string_view module,
                                        const std::filesystem::path& file);

/// The string elements of the first top-level `__all__ = [...]`; nothing without one.
std::optional<std::vector<std::string>> extract_dunder_all(python_ast::Span<python_ast::Stmt*> statements);

/// How the first top-level statement that binds `name` binds it; nothing when none does.
std::optional<SubjectSource> classify_top_level_binding(python_ast::Span<python_ast::Stmt*> statements,
                                                        std::string_view name);

/// The source an assigned value gives: Alias for a bare name, Call for a call, else Value.
SubjectSource classify_rhs(const python_ast::Expr* expression);

}  // namespace quorvel::doctest::subjects
