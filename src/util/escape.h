#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

/// Quotes text as a string literal: "..." with \", \\, \n, \r, \t, \u{..} for other controls and
/// \xNN for each byte that is not part of valid UTF-8.
std::string quote_debug(std::string_view text);

}  // namespace quorvel::util
