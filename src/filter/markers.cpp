#include "filter/markers.h"

#include <fmt/format.h>

namespace quorvel::filter {

std::vector<types::CollectError> validate_markers(const std::vector<types::TestItemPtr>& items,
                                                  const std::unordered_set<std::string>& registered) {
  std::vector<types::CollectError> errors;
  for (const auto& item : items) {
    item->markers.for_each([&](std::string_view name) {
      for (auto& [builtin, bit] : types::kBuiltinMarkers)
        if (name == builtin) return;
      if (registered.count(std::string(name))) return;
      errors.push_back(types::CollectError{types::CollectError::Message{fmt::format(
          "unknown marker '{}' on {}\nHint: register it in pyproject.toml:\n  [tool.quorvel]\n  markers = [\"{}: "
          "<description>\"]",
          name, item->node_id.view(), name)}});
    });
  }
  return errors;
}

}  // namespace quorvel::filter
