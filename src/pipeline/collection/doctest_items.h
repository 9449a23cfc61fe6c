#pragma once
// Docstring examples as tests: one item per docstring that holds examples.

#include <filesystem>
#include <string_view>
#include <vector>

#include "types/item.h"

namespace quorvel::pipeline::collection {

/// The function name prefix of every doctest item; the Python half recognises it.
inline constexpr std::string_view kDoctestPrefix = "<doctest>";

/// One item per docstring with examples: files in order, each file in the scanner's order.
std::vector<types::TestItemPtr> collect_doctest_items(const std::vector<std::filesystem::path>& files);

}  // namespace quorvel::pipeline::collection
