#pragma once
// The query's calls into the Python half: fixture and plugin entries, which fixtures each test
// uses, and the fixture tree. The caller holds the interpreter lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/py_object.h"
#include "bridge/session.h"
#include "query/entry.h"

namespace quorvel::query::bridge {

using ::quorvel::bridge::FixtureSession;
using ::quorvel::bridge::PyResult;

/// query_bridge.fixture_entries(session._registry), one entry per dict.
PyResult<std::vector<QueryEntry>> fixture_entries(const FixtureSession& session);

/// query_bridge.plugin_entries(session._plugin_registry), one entry per dict.
PyResult<std::vector<QueryEntry>> plugin_entries(const FixtureSession& session);

/// query_bridge.test_fixture_deps([paths], session): records with "test_node_id" and
/// "fixture_names".
PyResult<std::vector<QueryEntry>> test_fixture_deps(const FixtureSession& session,
                                                    const std::vector<std::filesystem::path>& files);

/// fixture_lister.tree_fixtures_from_registry(session._registry, verbosity=, pattern=, use_color=).
PyResult<std::string> tree_fixtures(const FixtureSession& session, int verbosity,
                                    std::optional<std::string_view> pattern, bool use_color);

}  // namespace quorvel::query::bridge
