#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

/// Quotes text as a string literal: "..." with \", \\, \n, \r, \t, \u{..} for other controls and
/// \xNN for each byte that is not part of valid UTF-8.
std::string quote_debug(std::string_view text);

/// The text with control characters (C0, DEL, C1) and bytes that are not valid UTF-8 escaped as quote_debug
/// escapes them, and nothing else changed: a name can be printed without steering the terminal.
std::string escape_controls(std::string_view text);

}  // namespace quorvel::util
