#pragma once

#include <optional>
#include <string>

#include "types/outcome.h"

namespace quorvel::reporter::format {

/// A hint for two well-known mistakes (sync fixture in an async test, mutated shared fixture).
std::optional<std::string> suggest_fix(const types::TestOutcome& outcome);

}  // namespace quorvel::reporter::format
