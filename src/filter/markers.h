#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "types/item.h"
#include "types/outcome.h"

namespace quorvel::filter {

/// One collection error per use of a marker that is neither builtin nor registered.
std::vector<types::CollectError> validate_markers(const std::vector<types::TestItemPtr>& items,
                                                  const std::unordered_set<std::string>& registered);

}  // namespace quorvel::filter
