#pragma once
// The strict-mode check that public names document themselves with runnable examples, read
// statically from source, and the configuration entries that can never take effect.

#include <filesystem>
#include <utility>
#include <vector>

#include "config/config.h"
#include "reporter/stats.h"
#include "types/outcome.h"

namespace quorvel::pipeline::collection {

/// The findings over the candidate files; empty without a doctest setting or strict mode.
std::vector<reporter::DiagnosticEntry> collect_coverage_diagnostics(const std::vector<std::filesystem::path>& files,
                                                                    const config::Config& config);

/// The coverage findings of severity error as collection errors, and every other diagnostic.
std::pair<std::vector<types::CollectError>, std::vector<reporter::DiagnosticEntry>> split_coverage_diagnostics(
    std::vector<reporter::DiagnosticEntry> diagnostics);

/// Whether some entry could cover the root-relative file: a directory above it, or its own file.
bool file_could_match(const std::filesystem::path& path, const std::vector<config::pyproject::ScopeEntry>& entries);

}  // namespace quorvel::pipeline::collection
