/*
 * Reorders module groups in place by one of three strategies: the cache's own group order, that
 * order with every group holding a last-failed test moved ahead of the rest, or a uniform shuffle
 * drawn from a per-thread generator. The cache's sort_groups does the ordering for the first two.
 */
#include "scheduler/strategy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <utility>

namespace quorvel::scheduler {

namespace {

// Seeded once per thread from the OS: every run draws a new order, and no seed is kept or shown.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device entropy;
    std::array<std::uint32_t, 8> words{};
    for (auto& w : words) w = entropy();
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
  }();
  return gen;
}

bool holds_last_failed(const ModuleGroup& group, const cache::NodeIdSet& last_failed) {
  return std::any_of(group.items.begin(), group.items.end(),
                     [&](const types::TestItemPtr& item) { return last_failed.contains(item->node_id.view()); });
}

}  // namespace

void apply_schedule_strategy(std::vector<ModuleGroup>& groups, config::ScheduleStrategy strategy,
                             const cache::TestCache& cache, const cache::NodeIdSet& last_failed) {
  switch (strategy) {
    case config::ScheduleStrategy::LongestFirst: cache.sort_groups(groups); return;
    case config::ScheduleStrategy::FailedFirst: {
      cache.sort_groups(groups);
      if (last_failed.empty()) return;
      // stable_partition keeps the order sort_groups gave within both classes, so failed groups
      // stay in cache order among themselves.
      std::stable_partition(groups.begin(), groups.end(),
                            [&](const ModuleGroup& g) { return holds_last_failed(g, last_failed); });
      return;
    }
    case config::ScheduleStrategy::Random: {
      auto& gen = generator();
      // Fisher–Yates: position i swaps with a uniform pick from 0..i inclusive. For 3 groups, i=1
      // picks from 2 places and i=2 from 3, giving 6 equally likely orders; with fewer than two
      // groups nothing moves.
      for (std::size_t i = 1; i < groups.size(); ++i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(groups[i], groups[pick(gen)]);
      }
      return;
    }
  }
}

}  // namespace quorvel::scheduler
