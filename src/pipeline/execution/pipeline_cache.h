#pragma once
// The run's timing cache as execution and the last phases use it. Everything that touches the
// cache's own type is here, so the cache's arrival changes this file only.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pipeline/execution/ports.h"
#include "pipeline/standins.h"
#include "types/exit.h"

namespace quorvel::pipeline::execution {

class PipelineCache final : public CacheOps {
 public:
  explicit PipelineCache(standin::TestCache& cache) : cache_(cache) {}
  std::optional<std::uint64_t> suggested_timeout_secs(const types::TestItem& item, double multiplier) const override;
  std::pair<std::size_t, double> sum_and_count(const std::vector<types::TestItemPtr>& items) const override;
  filter::LastFailed last_failed_ids() const override;

  /// Drops timing entries of tests that are not among the items.
  void invalidate(const std::vector<types::TestItemPtr>& items);
  /// Merges the run's timings and outcomes, then writes the cache file when it changed.
  void merge_and_save(const std::vector<types::TestTiming>& timings, std::uint32_t max_age,
                      const std::filesystem::path& root);

 private:
  standin::TestCache& cache_;
};

}  // namespace quorvel::pipeline::execution
