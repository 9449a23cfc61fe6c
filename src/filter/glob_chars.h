#pragma once

#include <string_view>

namespace quorvel::filter {

/// True when the text holds '*', '?' or '[' (after a leading \\?\ verbatim prefix, which is skipped).
bool contains_glob_chars(std::string_view text) noexcept;

}  // namespace quorvel::filter
