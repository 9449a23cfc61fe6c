#pragma once
// Grouping of the tests to run into module groups and those into task groups.

#include <filesystem>
#include <vector>

#include "types/groups.h"
#include "types/item.h"

namespace quorvel::filter {

/// One group per module path, in order of first sight; items keep their order.
std::vector<types::ModuleGroup> group_by_module(const std::vector<types::TestItemPtr>& items);

/// Lone modules first, each its own task; then one task per outermost package directory.
std::vector<types::TaskGroup> group_by_package(std::vector<types::ModuleGroup> groups,
                                               const std::vector<std::filesystem::path>& package_dirs);

}  // namespace quorvel::filter
