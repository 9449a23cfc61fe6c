#pragma once
// The entries of one resource: tests and marks from the static parse, fixtures and plugins and
// each test's fixtures from the Python half.

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/session.h"
#include "config/config.h"
#include "query/entry.h"
#include "query/resource.h"
#include "util/result.h"

namespace quorvel::query {

/// The columns the listings show and the fuzzy finder reads: "name", for every resource.
std::vector<std::string> default_columns(ResourceKind kind);

/// Sets each test entry's "uses" from the dependency records ("test_node_id", "fixture_names").
/// A record's id is cut at its first "[", so every parametrised case maps to its test; the
/// first record of an id wins. Entries without a record get no "uses".
void merge_fixture_deps(std::vector<QueryEntry>& tests, const std::vector<QueryEntry>& records);

/// The entries of `kind` over the test files. Without a session, fixtures and plugins are empty
/// and tests carry no "uses". The error is the Python error's text.
Result<std::vector<QueryEntry>> collect_entries(ResourceKind kind, const std::vector<std::filesystem::path>& files,
                                                const bridge::FixtureSession* session, const config::Config& config);

}  // namespace quorvel::query
