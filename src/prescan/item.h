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

struct PrescanItem {
  std::string name;
  std::vector<PrescanMarker> markers;
  std::vector<std::string> parametrize_args;
  std::vector<std::string> fixture_params;
  std::optional<std::string> class_name;
  uint32_t line = 0;
  double body_weight = 0.0;
  bool is_async = false;
};

}  // namespace quorvel::prescan
