#pragma once
// Where the targets of a run stand on its command line, so that each selects what it would
// select alone and the run takes their union in first-target order.

#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

namespace quorvel::types {

struct TargetPositions {
  /// The paths given without "::", absolute (canonical where the file system allows), each
  /// with its position among the targets: every test below one of them is selected.
  std::vector<std::pair<std::filesystem::path, std::size_t>> whole_paths;
  /// The position among the targets of each node-id selector, in selector order; empty when
  /// the selectors' own order is their position.
  std::vector<std::size_t> node_ids;
};

}  // namespace quorvel::types
