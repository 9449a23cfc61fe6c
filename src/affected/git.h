#pragma once
// The git calls of change-based selection. Each runs "git" from PATH with an argument
// vector (no shell), an empty standard input and both outputs captured.

#include <filesystem>
#include <string>
#include <vector>

#include "process/process.h"
#include "util/result.h"

namespace quorvel::affected::git {

/// `git --no-optional-locks rev-parse --show-toplevel`, run in `dir`.
Result<process::Output, process::ProcessError> show_toplevel(const std::filesystem::path& dir,
                                                             const process::Interrupted& interrupted);

/// `git --no-optional-locks diff --name-only -z --end-of-options BASE --`, run in `toplevel`.
/// The base can never become an option, nor a path: git fails on anything but a revision.
/// Names come NUL-separated and unquoted, whatever bytes they hold.
Result<process::Output, process::ProcessError> diff_names(const std::filesystem::path& toplevel,
                                                          const std::string& base,
                                                          const process::Interrupted& interrupted);

/// `git --no-optional-locks ls-files --others --exclude-standard -z -- *.py`, run in `toplevel`:
/// the Python files git neither tracks nor ignores, which no diff lists.
Result<process::Output, process::ProcessError> untracked_names(const std::filesystem::path& toplevel,
                                                               const process::Interrupted& interrupted);

/// `git --no-optional-locks --literal-pathspecs ls-files -z -- DIR...`, run in `toplevel`: the
/// files git tracks below the directories (relative to `toplevel`), NUL-separated.
Result<process::Output, process::ProcessError> tracked_names(const std::filesystem::path& toplevel,
                                                             const std::vector<std::string>& dirs,
                                                             const process::Interrupted& interrupted);

}  // namespace quorvel::affected::git
