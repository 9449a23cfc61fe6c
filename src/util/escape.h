#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

/// Quotes text as a string literal: "..." with \", \\, \n, \r, \t and \u{..} for other controls.
std::string quote_debug(std::string_view text);

}  // namespace quorvel::util
