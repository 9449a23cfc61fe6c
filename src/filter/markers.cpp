/*
 * Checks the marker names on each test item against the built-in markers and the registered names,
 * giving one collection error per unknown marker per item, with a hint on registering it.
 */
#include "filter/markers.h"

#include <fmt/format.h>

namespace quorvel::filter {

bool known_marker(std::string_view name, const std::unordered_set<std::string>& registered) {
  // The short built-in table is scanned first; a std::string for the set lookup is made only when
  // no built-in matches.
  for (auto& [builtin, bit] : types::kBuiltinMarkers)
    if (name == builtin) return true;
  return registered.contains(std::string(name));
}

types::CollectError unknown_marker_error(std::string_view name, std::string_view node_id) {
  return types::CollectError{types::CollectError::Message{fmt::format(
      "unknown marker '{}' on {}\nHint: register it in pyproject.toml:\n  [tool.quorvel]\n  markers = [\"{}: "
      "<description>\"]",
      name, node_id, name)}};
}

std::vector<types::CollectError> validate_markers(const std::vector<types::TestItemPtr>& items,
                                                  const std::unordered_set<std::string>& registered) {
  std::vector<types::CollectError> errors;
  for (const auto& item : items) {
    item->markers.for_each([&](std::string_view name) {
      // An item with two unknown markers gives two errors, and the same unknown marker on several
      // items gives one error per item.
      if (!known_marker(name, registered)) errors.push_back(unknown_marker_error(name, item->node_id.view()));
    });
  }
  return errors;
}

}  // namespace quorvel::filter
