#pragma once
// The entries of one resource: tests and marks from the static parse, fixtures and plugins and
// each test's fixtures from the Python half.

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/session.h"
#include "config/config.h"
#include "prescan/reading.h"
#include "query/ast.h"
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

/// The test entries read without importing, and the files whose tests only their import tells:
/// those that could not be read, and those that may hold tests the reading cannot see.
struct ScannedTests {
  std::vector<QueryEntry> entries;
  std::vector<std::filesystem::path> to_import;
  /// Python runs only for the files to import: the others are not imported and get no "uses".
  bool import_only_to_import = false;
};

/// Reads the test entries of the files (see extract_test_entries); `trust` and `unreadable_too` as there.
ScannedTests scan_tests(const std::vector<std::filesystem::path>& files, prescan::Trust trust,
                        bool unreadable_too = true, const Expr* expr = nullptr);

/// The entries of one resource, and one warning line per test file that could not be imported.
struct CollectedEntries {
  std::vector<QueryEntry> entries;
  std::vector<std::string> warnings;
};

/// The entries of `kind` over the test files. Without a session, fixtures and plugins are empty
/// and tests carry no "uses". With one, the tests of the files the static reading could not read
/// come from importing them, as a run collects them (ScannedTests::to_import). `scanned` is the static reading of the
/// files when it was already made; `trust`, the command's, reads them otherwise. The error is the
/// Python error's text.
Result<CollectedEntries> collect_entries(ResourceKind kind, const std::vector<std::filesystem::path>& files,
                                         prescan::Trust trust, const bridge::FixtureSession* session,
                                         const config::Config& config, ScannedTests* scanned = nullptr);

}  // namespace quorvel::query
