#pragma once
// `query --fzf`: the entries of a resource handed to the external fuzzy finder, with a preview
// of each entry's detail card and key bindings that run, debug, copy or edit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli/query.h"
#include "query/entry.h"
#include "query/resource.h"
#include "util/result.h"

namespace quorvel::query::fzf {

/// The finder's arguments for the resource (the program name not included).
std::vector<std::string> fzf_arguments(ResourceKind kind);

/// The child's environment: `environment` with the interpreter's directory put first on PATH
/// when it holds the `quorvel` command, so that the preview and the bindings run this install
/// of the program. None when nothing changes.
std::optional<std::vector<std::string>> fzf_environment(const std::vector<std::string>& environment,
                                                        const std::filesystem::path& python_executable);

/// The finder's input: one line per entry, its name, the absolute path of its source file
/// (relative ones joined to `root`) and its line, separated by tabs; the last two are empty
/// when unknown.
std::string fzf_input(const std::vector<QueryEntry>& entries, ResourceKind kind, const std::filesystem::path& root);

/// Filters the collected entries, then runs `fzf` on them and waits for it. The error is the
/// text to show after "error: ".
Result<Ok> run_fzf(const config::cli::QueryArgs& args, std::vector<QueryEntry> entries,
                   const std::filesystem::path& root, const std::filesystem::path& python_executable);

}  // namespace quorvel::query::fzf
