#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::edit_distance {

/// Levenshtein distance between two texts, counted in Unicode code points.
std::size_t levenshtein(std::string_view a, std::string_view b);

/// The nearest candidate within max_distance; on a tie the earlier one.
std::optional<std::string> closest_match(std::string_view target, const std::vector<std::string>& candidates,
                                         std::size_t max_distance);

}  // namespace quorvel::edit_distance
