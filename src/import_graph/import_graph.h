#pragma once
// The import stage of change-based selection: which changed modules a test file imports,
// read from its source without running it.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "python_ast/ast.h"

namespace quorvel::import_graph {

using ModuleNames = std::unordered_set<std::string>;

/// What the import stage found for one test file.
struct ImportAnalysis {
  /// The test file's path as text.
  std::string test_file;
  /// The changed module names the file imports, in no defined order.
  std::vector<std::string> matched_modules;
  bool affected = false;
};

/// The module names of a changed source path relative to the repository's top level, longest
/// first: pkg/sub/mod.py gives pkg.sub.mod, pkg.sub, pkg; pkg/__init__.py gives pkg.
std::vector<std::string> file_to_modules(std::string_view path);

}  // namespace quorvel::import_graph
