#include "pipeline/execution/pipeline_cache.h"

namespace quorvel::pipeline::execution {

// The timing cache is not part of this build yet: it knows no durations and no failures, and
// nothing is written. Each body becomes one call of the cache when it lands.

std::optional<std::uint64_t> PipelineCache::suggested_timeout_secs(const types::TestItem&, double) const {
  return std::nullopt;
}

std::pair<std::size_t, double> PipelineCache::sum_and_count(const std::vector<types::TestItemPtr>&) const {
  return {0, 0.0};
}

filter::LastFailed PipelineCache::last_failed_ids() const { return {}; }

void PipelineCache::invalidate(const std::vector<types::TestItemPtr>&) {}

void PipelineCache::merge_and_save(const std::vector<types::TestTiming>&, std::uint32_t, const std::filesystem::path&) {}

}  // namespace quorvel::pipeline::execution
