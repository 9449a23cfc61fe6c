#pragma once
// The one road by which quorvel reads a TOML document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/toml.h"

namespace quorvel::util {

/// How deep a document may nest keys, table headers, arrays and inline tables together. toml++
/// builds and later walks and destroys such a tree by recursion, so a deeper one (a dotted key of
/// 50,000 parts is valid TOML) would overflow the stack.
inline constexpr std::size_t kMaxTomlDepth = 256;

/// The nesting of the document's keys, headers, arrays and inline tables, found by one pass over
/// the text without recursion. A header below an array of tables counts that array once where the
/// tree holds it twice (the array and its element), so the tree may be up to twice as deep; invalid
/// text is measured as far as toml++ would build from it before giving up.
std::size_t toml_nesting_depth(std::string_view text);

/// Parses a whole document; on failure returns nothing and, when `error` is given, sets it to the
/// reason with its line and column. A document nested deeper than kMaxTomlDepth is a failure.
std::optional<toml::table> parse_toml(std::string_view text, std::string* error);

}  // namespace quorvel::util
