#pragma once
// Colouring of Python source for the detail card.

#include <string>
#include <string_view>

namespace quorvel::query {

/// The text with its keywords bold cyan, numbers blue, string literals green and decorators
/// (the "@" and the name after it) dim cyan; every other byte is copied unchanged. Without
/// colour, or from the first lexical error on, the text is copied as it is.
std::string highlight_python(std::string_view text, bool use_color);

}  // namespace quorvel::query
