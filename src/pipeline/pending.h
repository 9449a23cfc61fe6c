#pragma once
// Stand-ins for operations of subsystems that are still being built (the query
// command, the fuzzy finder, the fixture tree, the inspector). Each fails with a clear "not
// available in this build yet" message; replace a call by the real operation when its module
// lands.

#include <string>
#include <string_view>

#include "config/cli/command.h"
#include "util/result.h"

namespace quorvel::pipeline::pending {

/// The message of an operation that is not built yet.
std::string not_available(std::string_view what);

/// The query's output text, or an error message.
Result<std::string> run_query(const config::cli::QueryArgs& args);

/// Runs the fuzzy finder, or fails with a message.
Result<Ok> run_fzf(const config::cli::QueryArgs& args);

/// The fixture tree text, or the error of the Python half.
Result<std::string> tree_fixtures();

}  // namespace quorvel::pipeline::pending
