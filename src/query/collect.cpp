/*
 * Gathers the entries a query runs over, for each resource kind. Tests come from the static scan
 * of the files. Given a Python session, the scan is then extended from the import: fixture-use
 * records are merged in, tests found only by import are added in file order, and import failures
 * become warnings. Fixtures and plugins come only from the session, and marks from the static
 * reading plus the marks of imported files. Python errors become their display text, and a
 * keyboard interrupt also requests that the command stop.
 */
#include "query/collect.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "bridge/signals.h"
#include "query/bridge.h"
#include "query/extract.h"
#include "query/test_entry.h"

namespace quorvel::query {

// Every resource kind shows only the name column by default.
std::vector<std::string> default_columns(ResourceKind) { return {"name"}; }

void merge_fixture_deps(std::vector<QueryEntry>& tests, const std::vector<QueryEntry>& records) {
  std::unordered_map<std::string_view, const std::string*> uses;
  for (const auto& record : records) {
    const std::string* id = record.get("test_node_id");
    const std::string* names = record.get("fixture_names");
    if (!id || !names) continue;
    std::string_view key(*id);
    // The parametrisation suffix is cut at the first "[", so "t.py::test_x[1]" and
    // "t.py::test_x[2]" share the key "t.py::test_x". try_emplace keeps the first record's names.
    // The views point into `records`, which outlive the map.
    key = key.substr(0, key.find('['));
    uses.try_emplace(key, names);
  }
  for (auto& entry : tests) {
    const std::string* name = entry.get("name");
    if (!name) continue;
    // A test entry's "name" must equal a record's id without its case suffix to receive "uses".
    auto it = uses.find(*name);
    if (it != uses.end()) entry.set("uses", *it->second);
  }
}

ScannedTests scan_tests(const std::vector<std::filesystem::path>& files, prescan::Trust trust, bool unreadable_too,
                        const Expr* expr) {
  ScannedTests out;
  // Extraction fills out.to_import with the files whose tests the static reading could not list.
  out.entries = extract_test_entries(files, trust, &out.to_import, unreadable_too, expr);
  return out;
}

namespace {

/// The line number the bridge wrote as text ("" when it had none), 0 when it is not one.
std::uint32_t line_number(std::string_view text) {
  std::uint32_t line = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), line);
  // The whole text must be digits that fit in 32 bits: "12" gives 12, while "", "12a" and an
  // overflowing number give 0.
  return ec == std::errc() && end == text.data() + text.size() ? line : 0;
}

/// The entries of the tests the import found in the files whose tests the static reading could
/// not list (one per test, as for the others: parametrised cases count once), put in file order
/// among the others.
void add_imported_tests(std::vector<QueryEntry>& tests, const std::vector<QueryEntry>& records,
                        const std::vector<std::filesystem::path>& imported,
                        const std::vector<std::filesystem::path>& files) {
  std::unordered_set<std::string> wanted;
  for (const auto& file : imported) wanted.insert(file.string());
  std::unordered_map<std::string, std::size_t> seen;  // name -> its entry in `tests`
  for (const auto& record : records) {
    const std::string* id = record.get("test_node_id");
    const std::string* source = record.get("source");
    if (!id || !source || !wanted.count(*source)) continue;
    // A case's id follows the test's name, after the last "::": a directory may hold "[".
    const std::size_t last = id->rfind("::");
    // For "d[1]/t.py::test_a[x-2]" the search starts at the last "::", so name is
    // "d[1]/t.py::test_a".
    const std::size_t bracket = id->find('[', last == std::string::npos ? 0 : last);
    std::string name = id->substr(0, bracket);
    // Only the first record of a test creates its entry and supplies its line, async flag and
    // marks; later records of the same test only add case ids.
    auto [it, fresh] = seen.try_emplace(name, tests.size());
    if (fresh) {
      const std::string* lineno = record.get("lineno");
      const std::string* is_async = record.get("async");
      const std::string* marks = record.get("mark");
      tests.push_back(test_entry({.name = std::move(name),
                                  .source = *source,
                                  .lineno = lineno ? std::optional<std::uint32_t>(line_number(*lineno)) : std::nullopt,
                                  .is_async = is_async && *is_async == "true",
                                  .marks = marks ? *marks : std::string()}));
    }
    // The substring drops both brackets, so "test_a[x-2]" records the case id "x-2".
    if (bracket != std::string::npos && id->back() == ']')
      tests[it->second].case_ids.push_back(id->substr(bracket + 1, id->size() - bracket - 2));
  }
  std::unordered_map<std::string, std::size_t> order;
  // try_emplace keeps a file's first position when the list repeats it.
  for (std::size_t i = 0; i < files.size(); ++i) order.try_emplace(files[i].string(), i);
  auto rank = [&](const QueryEntry& e) {
    const std::string* source = e.get("source");
    auto it = source ? order.find(*source) : order.end();
    // Entries whose source is missing or not among `files` rank after every listed file.
    return it == order.end() ? files.size() : it->second;
  };
  // The sort is stable, so the order within a file is kept, with imported tests after the scanned
  // ones.
  std::stable_sort(tests.begin(), tests.end(),
                   [&](const QueryEntry& a, const QueryEntry& b) { return rank(a) < rank(b); });
}

/// One line per file that could not be imported, naming the error.
std::vector<std::string> import_warnings(const std::vector<QueryEntry>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    const std::string* error = record.get("import_error");
    const std::string* source = record.get("source");
    // Records lacking either field produce no warning.
    if (error && source) out.push_back(fmt::format("warning: could not import {}: {}", *source, *error));
  }
  return out;
}

}  // namespace

Result<CollectedEntries> collect_entries(ResourceKind kind, const std::vector<std::filesystem::path>& files,
                                         prescan::Trust trust, const bridge::FixtureSession* session,
                                         const config::Config& config, ScannedTests* scanned) {
  // Ctrl+C while the Python half imports is no query error: the command stops as interrupted.
  auto refused = [](const ::quorvel::bridge::PyError& error) {
    // The error is still returned, but the interrupt request makes the command stop as interrupted
    // rather than report a query error.
    if (error.is_keyboard_interrupt()) ::quorvel::bridge::request_interrupt();
    return error.display();
  };
  // Wraps a bridge result as entries without warnings, or as the refused error text.
  auto python = [&](auto result) -> Result<CollectedEntries> {
    if (!result) return fail(refused(result.error()));
    return CollectedEntries{std::move(*result), {}};
  };
  switch (kind) {
    case ResourceKind::Tests: {
      ScannedTests own;
      if (!scanned) {
        // Without a caller's scan, the files are scanned here into a local that lives for this
        // case.
        own = scan_tests(files, trust);
        scanned = &own;
      }
      // The entries are moved out, so the caller's ScannedTests no longer holds them afterwards.
      CollectedEntries out{std::move(scanned->entries), {}};
      if (!session) return out;
      auto records =
          query::bridge::test_fixture_deps(*session, scanned->import_only_to_import ? scanned->to_import : files);
      if (!records) return fail(refused(records.error()));
      if (!scanned->to_import.empty()) add_imported_tests(out.entries, *records, scanned->to_import, files);
      // Fixture uses are merged only when every file was imported, since only then do records
      // cover the scanned tests.
      if (!scanned->import_only_to_import) merge_fixture_deps(out.entries, *records);
      out.warnings = import_warnings(*records);
      return out;
    }
    case ResourceKind::Fixtures:
      if (!session) return CollectedEntries{};
      return python(query::bridge::fixture_entries(*session));
    case ResourceKind::Marks: {
      // The marks of the tests in the files the reading could not prove, from their import.
      std::vector<std::pair<std::string, std::string>> imported;
      std::vector<std::string> warnings;
      // The import runs only with a session, a caller's scan, and files the scan could not list.
      if (session && scanned && !scanned->to_import.empty()) {
        auto records = query::bridge::test_fixture_deps(*session, scanned->to_import);
        if (!records) return fail(refused(records.error()));
        for (const auto& record : *records) {
          const std::string* source = record.get("source");
          const std::string* marks = record.get("mark");
          if (source && marks) imported.emplace_back(*source, *marks);
        }
        warnings = import_warnings(*records);
      }
      // Each pair is a source file and the marks text its import reported.
      return CollectedEntries{extract_mark_entries(files, trust, config.markers.names, imported), std::move(warnings)};
    }
    case ResourceKind::Plugins:
      if (!session) return CollectedEntries{};
      return python(query::bridge::plugin_entries(*session));
  }
  // Reached only for a kind outside the enumerators handled above.
  return CollectedEntries{};
}

}  // namespace quorvel::query
