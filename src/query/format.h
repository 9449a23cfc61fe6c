#pragma once
// The three list renderings of query entries: tab-separated lines, JSON lines and aligned
// columns with a count footer.

#include <string>
#include <vector>

#include "query/entry.h"

namespace quorvel::query {

/// One line per entry, the columns joined by tabs (a missing field is empty); "no results\n"
/// when there is none. Values are written as they are: a tab inside one adds a field.
std::string format_tab(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns);

/// One compact JSON object per line, keys in byte order, every value a string; nothing for no
/// entries. Bytes that are not UTF-8 become U+FFFD instead of failing the whole output.
std::string format_jsonl(const std::vector<QueryEntry>& entries);

/// The columns left-aligned (each but the last padded to its widest value plus two), then an
/// empty line and "{n} result(s)"; "no results\n" when there is none.
std::string format_columnar(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns);

}  // namespace quorvel::query
