/*
 * Reads fixture timing and cache statistics from the Python session object by calling two of its
 * methods. Each returned entry's attributes are copied into the core's C++ types. Both reads run
 * inside guarded and return their result only after every entry is read, so a failing call or
 * attribute read gives the PyResult's error instead of a partial list.
 */
#include "bridge/fixture_stats.h"

#include "bridge/py.h"
#include "bridge/python_names.h"

#include <cstdint>

namespace quorvel::bridge {

PyResult<std::vector<types::FixtureTimingEntry>> get_fixture_timings(FixtureSession& session) {
  return guarded([&] {
    std::vector<types::FixtureTimingEntry> out;
    py::object timings = py::handle(session.object()).attr(python_names::session::kGetFixtureTimings)();
    // One timing entry is built per item of the returned sequence, in sequence order, with
    // durations read as doubles and counts as unsigned integers.
    for_each_in_sequence(timings, [&](py::handle t) {
      types::FixtureTimingEntry e;
      e.name = to_text(t.attr("name"));
      e.total_setup_ms = t.attr("total_setup_ms").cast<double>();
      e.setup_count = to_unsigned(t.attr("setup_count"), UINT64_MAX);
      e.total_teardown_ms = t.attr("total_teardown_ms").cast<double>();
      e.teardown_count = to_unsigned(t.attr("teardown_count"), UINT64_MAX);
      out.push_back(std::move(e));
    });
    return out;
  });
}

PyResult<types::FixtureCacheStats> get_cache_stats(FixtureSession& session) {
  return guarded([&] {
    types::FixtureCacheStats stats;
    py::object s = py::handle(session.object()).attr(python_names::session::kGetCacheStats)();
    // The totals come from the stats object itself, and the per-fixture split comes from its
    // breakdown sequence, each item giving a name, hits and misses.
    stats.total_hits = to_unsigned(s.attr("total_hits"), UINT64_MAX);
    stats.total_misses = to_unsigned(s.attr("total_misses"), UINT64_MAX);
    for_each_in_sequence(s.attr("breakdown"), [&](py::handle e) {
      stats.entries.push_back(types::FixtureCacheEntry{to_text(e.attr("name")), to_unsigned(e.attr("hits"), UINT64_MAX),
                                                       to_unsigned(e.attr("misses"), UINT64_MAX)});
    });
    return stats;
  });
}

}  // namespace quorvel::bridge
