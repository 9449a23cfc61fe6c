#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::filter {

/// Whether a mark name is one of the builtin ones or registered.
bool known_marker(std::string_view name, const std::unordered_set<std::string>& registered);

/// The collection error of an unknown mark on the test with this node id.
types::CollectError unknown_marker_error(std::string_view name, std::string_view node_id);

/// One collection error per use of a marker that is neither builtin nor registered.
std::vector<types::CollectError> validate_markers(const std::vector<types::TestItemPtr>& items,
                                                  const std::unordered_set<std::string>& registered);

}  // namespace quorvel::filter
