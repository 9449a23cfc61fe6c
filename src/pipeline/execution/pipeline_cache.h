#pragma once
// The run's timing cache as the phases use it: the module entries for collection, the last
// failures for the filters, and the timings for execution and the last phases.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cache/timing_cache.h"
#include "filter/last_failed.h"
#include "pipeline/collection/collect.h"
#include "pipeline/execution/ports.h"
#include "types/exit.h"

namespace quorvel::pipeline::execution {

class PipelineCache final : public CacheOps, public collection::ModuleCache {
 public:
  explicit PipelineCache(cache::TestCache& cache) : cache_(cache) {}
  std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double multiplier) const override;
  std::pair<std::size_t, double> sum_and_count(const std::vector<types::TestItemPtr>& items) const override;
  /// The node ids whose last outcome was failed, error or timeout: the cache's one set.
  const filter::LastFailed& last_failed_ids() const { return cache_.last_failed_ids(); }
  void order_groups(std::vector<types::ModuleGroup>& groups, config::ScheduleStrategy strategy) const override;

  std::optional<std::vector<types::TestItemPtr>> cached_module_items(const std::string& path,
                                                                     const cache::FileStamp& stamp) override;
  void read_ahead(const std::vector<std::pair<std::string, cache::FileStamp>>& files) override;
  void update_module_cache(const std::string& path, const cache::FileStamp& stamp,
                           const std::vector<types::TestItemPtr>& items,
                           std::vector<cache::SourceDependency> deps) override;
  /// Drops the module entries whose source file changed.
  void invalidate_modules();

  /// Drops the timing entries of tests that no longer exist: their file is gone, or it is among
  /// `collected_files` and the test is not among `items` (everything collection gave).
  void invalidate(const std::unordered_set<std::string>& collected_files, const std::vector<types::TestItemPtr>& items);

 private:
  cache::TestCache& cache_;
};

}  // namespace quorvel::pipeline::execution
