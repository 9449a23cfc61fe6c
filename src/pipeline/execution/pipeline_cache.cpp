/*
 * Adapts the timing cache to the execution and collection ports by forwarding each call to the
 * wrapped cache::TestCache, which is held by reference and so must outlive this object. Only two
 * methods reshape anything: sum_and_count reorders the cache's result into a pair, and
 * order_groups hands the scheduler both the cache and its last-failed set.
 */
#include "pipeline/execution/pipeline_cache.h"

#include <utility>

#include "scheduler/strategy.h"

namespace quorvel::pipeline::execution {

std::optional<std::uint64_t> PipelineCache::suggested_timeout_secs(const types::TestItem& item,
                                                                   double multiplier) const {
  return cache_.suggested_timeout_secs(item, multiplier);
}

std::pair<std::size_t, double> PipelineCache::sum_and_count(const std::vector<types::TestItemPtr>& items) const {
  auto sc = cache_.sum_and_count(items);
  // Count first, then the summed milliseconds, matching the pair's size_t and double halves.
  return {sc.count, sc.sum_ms};
}

void PipelineCache::order_groups(std::vector<types::ModuleGroup>& groups, config::ScheduleStrategy strategy) const {
  // The strategy reorders `groups` in place, reading timings from the cache and failures from its
  // last-failed ids.
  scheduler::apply_schedule_strategy(groups, strategy, cache_, cache_.last_failed_ids());
}

std::optional<std::vector<types::TestItemPtr>> PipelineCache::cached_module_items(const std::string& path,
                                                                                  const cache::FileStamp& stamp) {
  return cache_.cached_module_items(path, stamp);
}

void PipelineCache::update_module_cache(const std::string& path, const cache::FileStamp& stamp,
                                        const std::vector<types::TestItemPtr>& items,
                                        std::vector<cache::SourceDependency> deps) {
  // `deps` is taken by value so it can be moved on without another copy.
  cache_.update_module_cache(path, stamp, items, std::move(deps));
}

void PipelineCache::read_ahead(const std::vector<std::pair<std::string, cache::FileStamp>>& files) {
  cache_.read_ahead(files);
}

void PipelineCache::invalidate_modules() { cache_.invalidate_modules(); }

void PipelineCache::invalidate(const std::unordered_set<std::string>& collected_files,
                               const std::vector<types::TestItemPtr>& items) {
  cache_.invalidate(collected_files, items);
}

}  // namespace quorvel::pipeline::execution
