#pragma once
// Path arguments that do not exist are a usage error, not an empty run.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::target {

/// The paths, in argument order, whose metadata cannot be read (symbolic links followed).
std::vector<std::filesystem::path> missing_paths(const std::vector<std::filesystem::path>& paths);

/// "error: no such path", one indented line per path, then the explanation.
std::string render_missing_paths(const std::vector<std::filesystem::path>& paths);

/// "error: no such path in testpaths", one indented line per entry as written, then why an entry
/// must name an existing path (entries are paths, not patterns).
std::string render_missing_testpaths(const std::vector<std::filesystem::path>& entries);

}  // namespace quorvel::target
