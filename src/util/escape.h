#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

/// Quotes text as a string literal: "..." with \", \\, \n, \r, \t, \u{..} for other controls and
/// \xNN for each byte that is not part of valid UTF-8.
std::string quote_debug(std::string_view text);

/// Text that is safe to show on a terminal: C0 controls other than tab and line feed, DEL and
/// C1 controls become U+FFFD, and so does every byte that is not part of valid UTF-8. Data
/// (file names, docstrings, source) could otherwise move the cursor or restyle the screen.
std::string terminal_safe(std::string_view text);

}  // namespace quorvel::util
