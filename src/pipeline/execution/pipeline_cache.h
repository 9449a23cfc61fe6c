#pragma once
// The run's timing cache as execution and the last phases use it.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cache/test_cache.h"
#include "pipeline/execution/ports.h"
#include "types/exit.h"

namespace quorvel::pipeline::execution {

class PipelineCache final : public CacheOps {
 public:
  explicit PipelineCache(cache::TestCache& cache) : cache_(cache) {}
  std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double multiplier) const override;
  std::pair<std::size_t, double> sum_and_count(const std::vector<types::TestItemPtr>& items) const override;
  filter::LastFailed last_failed_ids() const override;
  void order_groups(std::vector<scheduler::ModuleGroup>& groups, config::ScheduleStrategy strategy) const override;

  /// Drops timing entries of tests that are not among the items.
  void invalidate(const std::vector<types::TestItemPtr>& items);
  /// Merges the run's timings and outcomes, then writes the cache file when it changed.
  void merge_and_save(const std::vector<types::TestTiming>& timings, std::uint32_t max_age,
                      const std::filesystem::path& root);

 private:
  cache::TestCache& cache_;
};

}  // namespace quorvel::pipeline::execution
