/*
 * Checks how module groups are reordered before a run: by cached duration, longest first, with
 * groups that failed last time moved to the front, or shuffled at random. The helpers build groups
 * of numbered items, build a cache seeded with per-test durations, and join the resulting group
 * paths into one space-separated string, so each expected order is compared as a single string.
 * Each case reorders a fresh copy of its input, because sort_groups and apply_schedule_strategy
 * both reorder the vector they are given.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/timing_cache.h"
#include "scheduler/strategy.h"

using namespace quorvel::cache;
using namespace quorvel::scheduler;
using namespace quorvel::types;
using quorvel::config::ScheduleStrategy;

namespace {

// A group named `path` with `n` tests path::t0 .. path::t{n-1}.
ModuleGroup group(const std::string& path, int n) {
  ModuleGroup g;
  g.path = path;
  for (int i = 0; i < n; ++i) {
    auto item = std::make_shared<TestItem>();
    // Ids take the form path::tN, so cache keys such as "b::t0" match the items of group b.
    item->node_id = NodeId(path + "::t" + std::to_string(i));
    g.items.push_back(item);
  }
  return g;
}

// Builds a cache from (node id, milliseconds) pairs, marking each timing as Passed and merging
// them all into an empty cache.
TestCache cache_with(const std::vector<std::pair<std::string, double>>& durations) {
  std::vector<TestTiming> timings;
  for (auto& [id, ms] : durations) timings.push_back(TestTiming{NodeId(id), ms, OutcomeKind::Passed});
  TestCache c = TestCache::empty();
  c.merge_timings(timings, {}, 0);
  return c;
}

// Paths are joined with single spaces and no space at either end; for example, groups a and b give
// "a b".
std::string order(const std::vector<ModuleGroup>& groups) {
  std::string out;
  for (auto& g : groups) out += (out.empty() ? "" : " ") + g.path.string();
  return out;
}

}  // namespace

TEST(SortGroups, LongestFirstOrders) {
  struct Case {
    const char* what;
    std::vector<ModuleGroup> groups;
    TestCache cache;
    std::string expected;
  };
  // In the second case, full totals 600 ms and three totals 500 ms from just one of its three
  // items. ten has no timings at all, so it sorts last even though it has the most items. In the
  // third case, small has 100 ms and big has 60 + 40 = 100 ms, so the tie keeps the input order.
  const Case cases[] = {
      {"empty cache: most items first, ties keep their order",
       {group("a", 2), group("b", 5), group("c", 2), group("d", 5), group("e", 0)},
       TestCache::empty(),
       "b d a c e"},
      {"a partly cached total sorts among the cached, before every uncached group",
       {group("ten", 10), group("three", 3), group("full", 2)},
       cache_with({{"three::t0", 500}, {"full::t0", 300}, {"full::t1", 300}}),
       "full three ten"},
      {"equal totals keep their order whatever their sizes",
       {group("small", 1), group("big", 9)},
       cache_with({{"small::t0", 100}, {"big::t0", 60}, {"big::t1", 40}}),
       "small big"},
      {"one group", {group("a", 1)}, TestCache::empty(), "a"},
  };
  // Each case runs twice, once through sort_groups directly and once through the LongestFirst
  // strategy, so the strategy has to produce exactly the cache's order.
  for (const Case& k : cases) {
    std::vector<ModuleGroup> groups = k.groups;
    k.cache.sort_groups(groups);
    EXPECT_EQ(k.expected, order(groups)) << k.what;
    groups = k.groups;
    apply_schedule_strategy(groups, ScheduleStrategy::LongestFirst, k.cache, {});
    EXPECT_EQ(k.expected, order(groups)) << k.what;
  }
}

// Groups holding any last-failed test come first, and longest-first order holds within each part:
// c (200) goes before d (100 + 0), then a before b. An empty set, or an id that matches no group,
// leaves the plain longest-first order.
TEST(ApplyScheduleStrategy, FailedFirst) {
  // Longest first: a (400) b (300) c (200) d (100).
  const TestCache cache = cache_with({{"a::t0", 400}, {"b::t0", 300}, {"c::t0", 200}, {"d::t0", 100}, {"d::t1", 0}});
  const std::vector<ModuleGroup> groups = {group("d", 2), group("c", 1), group("a", 1), group("b", 1)};
  struct Case {
    NodeIdSet last_failed;
    std::string expected;
  };
  const Case cases[] = {
      {{"d::t1", "c::t0"}, "c d a b"},
      {{}, "a b c d"},
      {{"elsewhere::t0"}, "a b c d"},
  };
  for (const Case& k : cases) {
    std::vector<ModuleGroup> g = groups;
    apply_schedule_strategy(g, ScheduleStrategy::FailedFirst, cache, k.last_failed);
    EXPECT_EQ(k.expected, order(g));
  }
}

TEST(ApplyScheduleStrategy, RandomReachesEveryPermutation) {
  const TestCache cache = TestCache::empty();
  // An empty list and a single group must both come back with their size unchanged.
  for (int n : {0, 1}) {
    std::vector<ModuleGroup> g;
    for (int i = 0; i < n; ++i) g.push_back(group("only", 1));
    apply_schedule_strategy(g, ScheduleStrategy::Random, cache, {});
    EXPECT_EQ(static_cast<std::size_t>(n), g.size());
  }

  // Each of the six orders of three groups has probability 1/6; missing one in 600 draws
  // happens with probability below 1e-46.
  std::set<std::string> seen;
  for (int draw = 0; draw < 600; ++draw) {
    // The groups are rebuilt on every draw, so each shuffle starts from the same order: a b c.
    std::vector<ModuleGroup> g = {group("a", 3), group("b", 2), group("c", 1)};
    apply_schedule_strategy(g, ScheduleStrategy::Random, cache, {});
    seen.insert(order(g));
  }
  EXPECT_EQ(6u, seen.size());
}
