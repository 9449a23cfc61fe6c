#pragma once
// One test as the pre-scan sees it, apart from the parser that finds it, for the holders of
// pre-scanned tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::prescan {

/// A fact of the static reading: proven (it holds the value) or unknown (only the import tells).
template <typename T>
using Fact = std::optional<T>;

/// One test as the text shows it. Its name and place are proven; the facts below only as the
/// reading proves them (prescan/reading.h decides).
struct PrescanItem {
  std::string name;
  std::vector<std::string> fixture_params;
  std::optional<std::string> class_name;
  uint32_t line = 0;
  double body_weight = 0.0;
  /// Every mark the test carries (its module's, its class's, its own; no parametrisation), each
  /// once.
  Fact<std::vector<std::string>> marks;
  /// Whether the test is a coroutine function: no decorator but quorvel's marks wraps it.
  Fact<bool> is_async;
  /// Whether the test's node id is its name alone: false where it has cases (whose ids only the
  /// import tells).
  Fact<bool> id_is_name;
};

}  // namespace quorvel::prescan
