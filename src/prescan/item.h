#pragma once
// One test as the pre-scan sees it, apart from the parser that finds it, for the holders of
// pre-scanned tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::prescan {

struct PrescanMarker {
  std::string name;
  bool has_dynamic_args = false;
};

/// One test as the text shows it. Its name and place are proven; its marks and whether it is
/// async only as the flags below say (prescan/reading.h decides).
struct PrescanItem {
  std::string name;
  std::vector<PrescanMarker> markers;
  std::vector<std::string> parametrize_args;
  std::vector<std::string> fixture_params;
  std::optional<std::string> class_name;
  uint32_t line = 0;
  double body_weight = 0.0;
  bool is_async = false;
  /// Every mark the test carries (its module's, its class's, its own; no parametrisation), each
  /// once; proven only with `marks_known`, otherwise only its import tells them.
  std::vector<std::string> marks;
  bool marks_known = false;
  /// `is_async` is proven: no decorator but quorvel's marks wraps the test.
  bool async_known = false;
  /// The test's node id is its name alone: its marks are proven and no parametrisation of its
  /// own, its class's or its module's gives it cases, whose ids only the import tells.
  bool name_known = false;
};

}  // namespace quorvel::prescan
