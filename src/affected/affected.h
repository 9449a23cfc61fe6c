#pragma once
// Change-based selection: the test files that changes since a git base revision can affect,
// chosen in three stages (the file itself changed, a conftest.py or fixture module above it or
// the submodule holding it changed, it imports a changed module), with the record that explains
// the choice.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "affected/error.h"
#include "import_graph/import_graph.h"
#include "import_graph/reach.h"
#include "process/process.h"
#include "util/result.h"

namespace quorvel::affected {

using Paths = std::vector<std::filesystem::path>;

/// The changed paths of `git diff`, relative to the top level, sorted into kinds in git's order.
struct ChangedFiles {
  std::vector<std::string> conftest_files;
  /// `__fixtures__.py` and `__init__.py` files: they reach the tests below their directory as a
  /// conftest does. An `__init__.py` is a module as well, so it is among the sources too.
  std::vector<std::string> fixture_modules;
  /// Submodules: git names only the directory, whatever changed inside it.
  std::vector<std::string> submodules;
  std::vector<std::string> source_files;
  /// The top-level pyproject.toml changed: every test file runs.
  bool config_changed = false;
  /// Classified paths that do not end in ".py".
  std::size_t non_python_count = 0;
};

/// Why the selection is what it is.
struct AffectedDiagnostics {
  std::string base;
  std::vector<std::string> changed_conftests;
  std::vector<std::string> changed_fixture_modules;
  std::vector<std::string> changed_submodules;
  std::vector<std::string> changed_sources;
  /// Python files git does not track: new since any base, though no diff lists them. A test
  /// file that imports one (one it tried to import before it existed) is chosen by the import
  /// stage.
  std::vector<std::string> new_sources;
  /// Test files that changed themselves; sorted, each once.
  std::vector<std::string> direct_matches;
  /// Test files below a changed conftest file or fixture module, or inside a changed submodule,
  /// and not direct matches; sorted, each once.
  std::vector<std::string> conftest_matches;
  /// One per test file the import stage examined, in test-file order.
  std::vector<import_graph::ImportAnalysis> import_analyses;
  std::size_t changed_count = 0;
  std::size_t non_python_count = 0;
  std::size_t total_test_files = 0;
  std::size_t affected_count = 0;
};

/// The test files to run, in input order (absent: all of them), and the explanation.
struct AffectedSelection {
  std::optional<Paths> selection;
  AffectedDiagnostics diagnostics;
};

/// Success for a git command that exited 0; otherwise NotGitRepo when its standard error says
/// "not a git repository" (in any case), else GitFailed with that text untrimmed.
Result<Ok, AffectedError> check_git_output(const process::ExitStatus& status, std::string_view stderr_bytes);

/// The changed paths of NUL-separated `git diff -z` output, taken literally; empty entries dropped.
std::vector<std::string> parse_diff_output(std::string_view stdout_bytes);

/// Sorts changed paths into kinds; a top-level "pyproject.toml" ends the classification. A path
/// that `is_directory` holds for is a submodule.
ChangedFiles classify_changes(const std::vector<std::string>& paths,
                              const std::function<bool(const std::string&)>& is_directory = {});

/// Test files equal to the top level joined with one of the changed sources.
std::vector<bool> directly_changed_tests(const Paths& test_files, const std::filesystem::path& toplevel,
                                         const std::vector<std::string>& source_files);

/// Test files in or below the directory of a changed conftest file or fixture module, or inside a
/// changed submodule.
std::vector<bool> conftest_affected_tests(const Paths& test_files, const std::filesystem::path& toplevel,
                                          const ChangedFiles& changed);

/// The directories from which a run can import a project file, each once: the top level, the
/// project's root, a `src/` directory in either, and the top of each test file's package chain
/// (the first directory above it without `__init__.py`, which the run puts on `sys.path`).
Paths import_roots(const Paths& test_files, const std::filesystem::path& toplevel, const std::filesystem::path& root);

/// Every module name a changed path (relative to the top level) has below one of the roots.
std::vector<std::string> changed_module_names(std::string_view source, const std::filesystem::path& toplevel,
                                              const Paths& roots);

/// Narrows the test files to those the changes since `base` can affect; a changed fixture module
/// of one of the `plugins` (module names) reaches every test file. `interrupted` is asked while
/// git runs; when it says true git is killed and the call fails. A directory of the
/// `interpreter`'s search path inside the top level (other than an environment's `site-packages`,
/// or one with an installer's `*.dist-info` records whose files git does not track) holds project
/// modules; a name found nowhere reaches every change (`Project::found_outside`).
/// Without an interpreter, every name no project directory holds is an installed module.
Result<AffectedSelection, AffectedError> filter_affected_with_diagnostics(
    const Paths& test_files, const std::filesystem::path& root, const std::string& base,
    const std::vector<std::string>& plugins = {}, const process::Interrupted& interrupted = {},
    const import_graph::Interpreter& interpreter = {});

/// The selection alone.
Result<std::optional<Paths>, AffectedError> filter_affected_test_files(
    const Paths& test_files, const std::filesystem::path& root, const std::string& base,
    const std::vector<std::string>& plugins = {}, const process::Interrupted& interrupted = {},
    const import_graph::Interpreter& interpreter = {});

}  // namespace quorvel::affected
