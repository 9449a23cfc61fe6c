#pragma once
// The `inspect` command: a full-screen browser of the suite until the user quits.

#include <functional>

#include "config/cli/inspect.h"
#include "config/config.h"
#include "util/result.h"

namespace quorvel::inspect {

/// Asked on every pass of the loop (at least every 100 ms); true ends the inspector as the
/// quit key does, giving the terminal back.
using Interrupted = std::function<bool()>;

/// Runs the inspector. Called without the interpreter lock; never calls into Python on this
/// thread itself. The error's text is what the caller prints after "error: ".
Result<Ok> run(const config::cli::InspectArgs& args, const config::Config& config, const Interrupted& interrupted = {});

}  // namespace quorvel::inspect
