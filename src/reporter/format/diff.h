#pragma once
// The difference between two compared values, as shown under a failure block's gutter.

#include <string>
#include <string_view>
#include <vector>

#include "types/item.h"

namespace quorvel::reporter::format {

/// The difference text of one comparison, or empty when there is nothing to show.
std::string fmt_diff(std::string_view left, std::string_view right, std::string_view op, bool color);
/// Every line of both texts once, in text order: "  " unchanged, "- " left only, "+ " right only.
std::string fmt_multi_line_diff(std::string_view left, std::string_view right, bool color);
/// "field diffs ({type}):" and one aligned line per differing field; empty without diffs.
std::string fmt_field_diffs(const std::vector<types::FieldDiff>& field_diffs, std::string_view left, bool color);
/// Whether a repr looks like a whole (not shortened) list, tuple, set, dict or frozenset.
bool is_collection_repr(std::string_view text);
/// The repr with one top-level element per line.
std::string pretty_print_collection(std::string_view text);

}  // namespace quorvel::reporter::format
