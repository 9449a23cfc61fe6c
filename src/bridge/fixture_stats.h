#pragma once
// The fixture statistics of the Python session for the run's summary.

#include <vector>

#include "bridge/py_object.h"
#include "bridge/session.h"
#include "types/run_records.h"

namespace quorvel::bridge {

/// Setup and teardown totals per fixture, from the session's get_fixture_timings().
PyResult<std::vector<types::FixtureTimingEntry>> get_fixture_timings(FixtureSession& session);

/// Cache hits and misses per fixture and in total, from the session's get_cache_stats().
PyResult<types::FixtureCacheStats> get_cache_stats(FixtureSession& session);

}  // namespace quorvel::bridge
