#pragma once
// Docstring examples as tests: one item per docstring that holds examples.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/item.h"

namespace quorvel::pipeline::collection {

/// The text of a file in UTF-8, decoded from its declared encoding; nothing when it cannot be.
using SourceDecoder = std::function<std::optional<std::string>(const std::filesystem::path&)>;

/// One item per docstring with examples: files in order, each file in the scanner's order. A file
/// in an encoding the scanner cannot decode is decoded by `decode`, on the calling thread.
std::vector<types::TestItemPtr> collect_doctest_items(const std::vector<std::filesystem::path>& files,
                                                      const SourceDecoder& decode = {});

}  // namespace quorvel::pipeline::collection
