#pragma once
// The run's timing cache as the phases use it: the module entries for collection, the last
// failures for the filters, and the timings for execution and the last phases.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/test_cache.h"
#include "pipeline/collection/collect.h"
#include "pipeline/execution/ports.h"
#include "types/exit.h"

namespace quorvel::pipeline::execution {

class PipelineCache final : public CacheOps, public collection::ModuleCache {
 public:
  explicit PipelineCache(cache::TestCache& cache) : cache_(cache) {}
  std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double multiplier) const override;
  std::pair<std::size_t, double> sum_and_count(const std::vector<types::TestItemPtr>& items) const override;
  /// The node ids whose last outcome was failed, error or timeout.
  filter::LastFailed last_failed_ids() const override;
  void order_groups(std::vector<scheduler::ModuleGroup>& groups, config::ScheduleStrategy strategy) const override;

  std::optional<std::vector<types::TestItemPtr>> cached_module_items(const std::string& path,
                                                                    std::uint64_t mtime) override;
  void update_module_cache(const std::string& path, std::uint64_t mtime,
                           const std::vector<types::TestItemPtr>& items) override;
  /// Drops the module entries whose source file changed.
  void invalidate_modules();

  /// Drops timing entries of tests that are not among the items.
  void invalidate(const std::vector<types::TestItemPtr>& items);

 private:
  cache::TestCache& cache_;
};

}  // namespace quorvel::pipeline::execution
