#pragma once
// Display widths of styled text: escape sequences take no columns, wide characters two.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::colors {

/// The text with ANSI escape sequences (CSI, OSC and two-byte forms) removed.
std::string strip_ansi(std::string_view text);
/// Terminal columns of the text: escapes ignored, wide characters 2, combining marks 0.
std::size_t display_width(std::string_view text);
/// Number of characters (Unicode scalar values) of UTF-8 text; stray bytes count one each.
std::size_t char_count(std::string_view text);
/// The longest prefix of whole characters (escapes kept, taking no columns) that fits `columns`.
std::string_view fit_width(std::string_view text, std::size_t columns);

}  // namespace quorvel::colors
