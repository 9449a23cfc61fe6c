#pragma once
// The units in which tests are handed to execution: one module's tests, and a worker's task.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/item.h"
#include "types/node_id.h"

namespace quorvel::types {

/// One test module's share of the run.
struct ModuleGroup {
  /// The module path: the tests' node-id text before the first "::".
  std::filesystem::path path;
  /// The module's tests, in the order the pipeline met them.
  std::vector<TestItemPtr> items;
};

/// One unit of work handed to one worker at a time.
struct TaskGroup {
  std::vector<ModuleGroup> modules;
  /// The package directory whose modules are kept together; absent for a lone module.
  std::optional<std::filesystem::path> package;

  /// A unit holding one module and no package.
  static TaskGroup single(ModuleGroup group) {
    TaskGroup task;
    task.modules.push_back(std::move(group));
    return task;
  }
  /// The tests of all its modules, module by module.
  std::vector<TestItemPtr> items() const {
    std::vector<TestItemPtr> out;
    for (const auto& m : modules) out.insert(out.end(), m.items.begin(), m.items.end());
    return out;
  }
};

/// Test files by path, each with all the tests the module cache gave for it: a file's import is
/// checked against these before its tests run.
using ServedModules = std::unordered_map<std::string, std::vector<TestItemPtr>, TextHash, std::equal_to<>>;

}  // namespace quorvel::types
