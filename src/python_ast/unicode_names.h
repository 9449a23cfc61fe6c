#pragma once
// Character names for \N{...} escapes in string literals.

#include <cstdint>
#include <string_view>

namespace quorvel::python_ast {

/// The code point named `name` as the host interpreter reads \N{name}; false when unknown.
/// Name aliases are not known.
bool lookup_unicode_name(std::string_view name, uint32_t& code_point);

}  // namespace quorvel::python_ast
