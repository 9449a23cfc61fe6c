#pragma once
// Test-file discovery: which test files and conftest files a run works on.

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "collector/glob.h"
#include "util/result.h"

namespace quorvel::collector {

namespace fs = std::filesystem;

/// The configuration discovery reads.
struct DiscoveryConfig {
  fs::path rootdir;
  std::vector<std::string> python_files{"test_*.py", "*_test.py"};
  std::vector<std::string> norecursedirs{".git", "__pycache__", ".venv", "venv",
                                         ".tox", "dist",        "build", "node_modules"};
  bool use_gitignore = true;
};

struct PathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};
using PathSet = std::unordered_set<fs::path, PathHash>;

/// A directory below a target that exists but could not be listed, and why (the system's text).
struct UnlistedDir {
  fs::path path;
  std::string reason;
};

struct CollectedFiles {
  std::vector<fs::path> test_files;
  std::vector<fs::path> conftests;
  /// Directories whose test files could not be looked for, by path, each once.
  std::vector<UnlistedDir> unlisted_dirs;
};

/// The python_files patterns as one matcher of file names, or the first pattern's error.
Result<GlobSet> build_glob_set(const std::vector<std::string>& patterns);

/// The error line for a python_files pattern that does not compile.
std::string python_files_error_text(const Error& error);

/// The test files (sorted by path, each once however the targets overlap) and conftest files (fewest components first).
Result<CollectedFiles> collect_files_in(const std::vector<fs::path>& targets, const DiscoveryConfig& config);

/// Adds the test files and conftest files of one target to the accumulators, and the directories
/// it could not list to `unlisted` when given.
void collect_from(const fs::path& target, const DiscoveryConfig& config, const GlobSet& patterns,
                  std::vector<fs::path>& files, PathSet& conftests, std::vector<UnlistedDir>* unlisted = nullptr);

/// The canonical path when it can be computed and is UTF-8, else the path as given.
fs::path normalize_path(const fs::path& path);

/// The conftest files beside or above one of the modules, fewest components first.
std::vector<fs::path> conftests_for_modules(const std::vector<fs::path>& conftests,
                                            const std::vector<fs::path>& modules);

/// The files among `given` (paths named on the command line, relative to the root directory or
/// absolute) whose names no python_files pattern takes, as given; a Python file that `doctests`
/// collects from is taken. Empty when the patterns do not compile: collect_files_in says so.
std::vector<fs::path> files_no_pattern_takes(const std::vector<fs::path>& given, const DiscoveryConfig& config,
                                             bool doctests);

/// "error: not a test file", one indented line per file, then the patterns that take test files.
std::string render_files_no_pattern_takes(const std::vector<fs::path>& files,
                                          const std::vector<std::string>& python_files);

/// Every Python file under the targets, sorted by path.
Result<std::vector<fs::path>> collect_doctest_files_in(const std::vector<fs::path>& targets,
                                                       const DiscoveryConfig& config);

}  // namespace quorvel::collector
