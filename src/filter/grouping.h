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

/// Joins the tasks of test modules that import one another by name (`import test_a` in
/// test_b.py) into one task, each importer before the modules it imports: the state an importer
/// puts into a test module is there when that module's tests run, as in one process that imports
/// every module before running any. Relative module paths are taken under `rootdir`.
std::vector<types::TaskGroup> keep_importers_together(std::vector<types::TaskGroup> tasks,
                                                      const std::filesystem::path& rootdir);

}  // namespace quorvel::filter
