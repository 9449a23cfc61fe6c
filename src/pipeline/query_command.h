#pragma once

#include "config/cli/query.h"
#include "pipeline/pipeline.h"

namespace quorvel::pipeline {

/// Runs `query` (and the deprecated `fixtures`): file phases, the session when needed, then
/// the fixture tree, the fuzzy finder or the query itself.
Result<types::ExitCode, Unreachable> query_command(Pipeline pipeline, const config::cli::QueryArgs& args,
                                                   bool needs_session);

}  // namespace quorvel::pipeline
