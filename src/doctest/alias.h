#pragma once
// Following re-exported names to their definitions: where a dotted module name lives in the
// project tree, and the chain of from-imports and name aliases that ends at a definition.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doctest/subjects.h"
#include "util/result.h"

namespace quorvel::doctest::alias {

/// Where dotted module names are looked up: the root directory first, then every plain
/// directory of the tree (packages kept below `src/` and the like).
class ModuleRoot {
 public:
  ModuleRoot(std::filesystem::path path, bool use_gitignore) : path_(std::move(path)), use_gitignore_(use_gitignore) {}

  /// dir/a/b/__init__.py, else dir/a/b.py for "a.b", when it exists.
  static std::optional<std::filesystem::path> try_resolve_under(const std::filesystem::path& directory,
                                                                std::string_view dotted);

  /// The file of a dotted module name: under the root, else under the first plain directory of
  /// the tree that holds it, shallower directories first and siblings by name.
  std::optional<std::filesystem::path> resolve(std::string_view dotted) const;

  const std::filesystem::path& path() const { return path_; }
  /// How many times the tree was walked (at most once per ModuleRoot).
  std::uint32_t walks() const { return walks_; }

 private:
  std::filesystem::path path_;
  bool use_gitignore_;
  /// The plain directories of the tree in lookup order, listed on the first miss under the root.
  mutable std::optional<std::vector<std::filesystem::path>> plain_dirs_;
  mutable std::uint32_t walks_ = 0;
};

/// What a re-exported name resolves to.
struct AliasTarget {
  std::filesystem::path file;
  std::optional<std::string> docstring;
  /// The line of the opening keyword; 0 when only stubs carry the name.
  std::uint32_t line = 0;
};

/// Why a re-export could not be followed.
struct AliasError {
  /// The visited "module.name" pairs, the repeated one listed once.
  struct Cycle {
    std::vector<std::string> chain;
  };
  /// Not a re-export, or a chain ending on a call result or value: carries where.
  struct NotReexport {
    std::string where;
  };
  struct ParseFailed {
    std::filesystem::path path;
  };
  struct NameNotFound {
    std::string module;
    std::string name;
  };
  struct ModuleNotFound {
    std::string module;
  };
  std::variant<Cycle, NotReexport, ParseFailed, NameNotFound, ModuleNotFound> v;
};

/// Follows `source` (Imported or Alias) from `current_module` to the definition it names.
Result<AliasTarget, AliasError> resolve_alias(const ModuleRoot& root, const subjects::SubjectSource& source,
                                              std::string_view current_module);

}  // namespace quorvel::doctest::alias
