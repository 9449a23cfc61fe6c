#pragma once
// Orders the module groups before execution, so that the tests that matter most start first.

#include <vector>

#include "cache/timing_cache.h"
#include "config/enums.h"
#include "types/groups.h"

namespace quorvel::scheduler {

using types::ModuleGroup;

/// Reorders `groups` in place: longest first, failed first (groups holding a test of
/// `last_failed` first, longest first within each class), or uniformly at random.
void apply_schedule_strategy(std::vector<ModuleGroup>& groups, config::ScheduleStrategy strategy,
                             const cache::TestCache& cache, const cache::NodeIdSet& last_failed);

}  // namespace quorvel::scheduler
