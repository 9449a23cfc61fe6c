#pragma once
// The `inspect` command: a full-screen browser of the suite until the user quits.

#include "config/cli/inspect.h"
#include "config/config.h"
#include "util/result.h"

namespace quorvel::inspect {

/// Runs the inspector. Called without the interpreter lock; never calls into Python on this
/// thread. The error's text is what the caller prints after "error: ".
Result<Ok> run(const config::cli::InspectArgs& args, const config::Config& config);

}  // namespace quorvel::inspect
