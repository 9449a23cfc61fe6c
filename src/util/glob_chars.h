#pragma once

#include <string_view>

namespace quorvel::util {

/// The verbatim-path prefix, four characters: backslash, backslash, "?", backslash.
inline constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

/// Whether a node-id selector is a glob: "*" or "?" after an optional verbatim prefix. Brackets
/// alone leave it literal, in a case id and in a file name alike.
bool contains_glob_chars(std::string_view text);

}  // namespace quorvel::util
