#pragma once

#include <string_view>

namespace quorvel::util {

/// The verbatim-path prefix, four characters: backslash, backslash, "?", backslash.
inline constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

/// Whether a node-id selector is a glob: "*" or "?" after an optional verbatim prefix, or "[" in
/// its file part (before the first "::"); a case id's brackets alone leave it literal.
bool contains_glob_chars(std::string_view text);

}  // namespace quorvel::util
