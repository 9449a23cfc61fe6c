#pragma once
// What the phases after collection report about the collected tests.

#include <string>
#include <utility>
#include <vector>

#include "types/node_id.h"

namespace quorvel::pipeline::transitions {

/// One line per unknown fixture name, with the closest known name within distance 2 when there is one.
std::string format_fixture_errors(const std::vector<std::pair<types::NodeId, std::string>>& unknown,
                                  const std::vector<std::string>& known);

}  // namespace quorvel::pipeline::transitions
