#pragma once
// `query --fzf`: the entries of a resource handed to the external fuzzy finder, with a preview
// of each entry's detail card and key bindings that run, debug, copy or edit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/session.h"
#include "config/cli/query.h"
#include "config/config.h"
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

/// Collects and filters the entries, then runs `fzf` on their names and waits for it. The
/// error is the text to show after "error: ".
Result<Ok> run_fzf(const config::cli::QueryArgs& args, const std::vector<std::filesystem::path>& files,
                   const bridge::FixtureSession* session, const config::Config& config,
                   const std::filesystem::path& python_executable);

}  // namespace quorvel::query::fzf
