#include "query/collect.h"

#include <string_view>
#include <unordered_map>

#include "bridge/signals.h"
#include "query/bridge.h"
#include "query/extract.h"

namespace quorvel::query {

std::vector<std::string> default_columns(ResourceKind) { return {"name"}; }

void merge_fixture_deps(std::vector<QueryEntry>& tests, const std::vector<QueryEntry>& records) {
  std::unordered_map<std::string_view, const std::string*> uses;
  for (const auto& record : records) {
    const std::string* id = record.get("test_node_id");
    const std::string* names = record.get("fixture_names");
    if (!id || !names) continue;
    std::string_view key(*id);
    key = key.substr(0, key.find('['));
    uses.try_emplace(key, names);
  }
  for (auto& entry : tests) {
    const std::string* name = entry.get("name");
    if (!name) continue;
    auto it = uses.find(*name);
    if (it != uses.end()) entry.set("uses", *it->second);
  }
}

Result<std::vector<QueryEntry>> collect_entries(ResourceKind kind, const std::vector<std::filesystem::path>& files,
                                                const bridge::FixtureSession* session, const config::Config& config) {
  // Ctrl+C while the Python half imports is no query error: the command stops as interrupted.
  auto refused = [](const ::quorvel::bridge::PyError& error) {
    if (error.is_keyboard_interrupt()) ::quorvel::bridge::request_interrupt();
    return error.display();
  };
  auto python = [&](auto result) -> Result<std::vector<QueryEntry>> {
    if (!result) return fail(refused(result.error()));
    return std::move(*result);
  };
  switch (kind) {
    case ResourceKind::Tests: {
      auto tests = extract_test_entries(files);
      if (!session) return tests;
      auto records = query::bridge::test_fixture_deps(*session, files);
      if (!records) return fail(refused(records.error()));
      merge_fixture_deps(tests, *records);
      return tests;
    }
    case ResourceKind::Fixtures:
      if (!session) return std::vector<QueryEntry>{};
      return python(query::bridge::fixture_entries(*session));
    case ResourceKind::Marks:
      return extract_mark_entries(files, config.markers.names);
    case ResourceKind::Plugins:
      if (!session) return std::vector<QueryEntry>{};
      return python(query::bridge::plugin_entries(*session));
  }
  return std::vector<QueryEntry>{};
}

}  // namespace quorvel::query
