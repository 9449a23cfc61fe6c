#pragma once
// Stand-ins for operations of subsystems that are still being built (coverage, the inspector).
// Each fails with a clear "not available in this build yet" message; replace a call by the real
// operation when its module lands.

#include <string>
#include <string_view>

#include "config/cli/command.h"
#include "util/result.h"

namespace quorvel::pipeline::pending {

/// The message of an operation that is not built yet.
std::string not_available(std::string_view what);

/// Starts coverage; the error is the text after "error: ".
Result<Ok> start_coverage();

}  // namespace quorvel::pipeline::pending
