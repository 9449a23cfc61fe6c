#pragma once
// Collecting one test module in the host interpreter through the Python importer.

#include <string>
#include <vector>

#include "bridge/session.h"
#include "bridge/violation.h"
#include "types/item.h"
#include "types/outcome.h"
#include "util/result.h"

namespace quorvel::bridge {

struct ModuleCollection {
  std::vector<types::TestItemPtr> items;
  std::vector<RawViolation> violations;
};

/// Calls importer.collect_module(module_path, session, collect_violations=...) and converts its
/// records into shared test items; every failure is one CollectError for the module.
Result<ModuleCollection, types::CollectError> collect_module_with_session_obj(const std::string& module_path,
                                                                              const FixtureSession& session,
                                                                              bool collect_violations);

}  // namespace quorvel::bridge
