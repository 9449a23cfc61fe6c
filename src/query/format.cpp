/*
 * Renders query entries as text in three ways: tab-separated lines, JSON lines, and padded columns
 * followed by a count. All three read fields through one helper that turns a missing field into an
 * empty value, so an absent column prints as nothing. The tab and column forms print a fixed
 * message for an empty list, while the JSON form prints nothing.
 */
#include "query/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "util/text.h"

namespace quorvel::query {
namespace {

constexpr std::string_view kNoResults = "no results\n";
// Padding beyond this is left out: only a value no caller passes gets that long.
constexpr std::size_t kMaxPadWidth = 65535;

// The view points into the entry, so it is valid only while the entry lives.
std::string_view field(const QueryEntry& entry, const std::string& column) {
  const std::string* value = entry.get(column);
  return value ? std::string_view(*value) : std::string_view();
}

}  // namespace

std::string format_tab(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns) {
  if (entries.empty()) return std::string(kNoResults);
  std::string out;
  for (const auto& entry : entries) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) out += '\t';
      out += field(entry, columns[c]);
    }
    out += '\n';
  }
  return out;
}

std::string format_jsonl(const std::vector<QueryEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    // std::map orders the keys byte-wise, as the output promises.
    nlohmann::json object(std::map<std::string, std::string>(entry.fields.begin(), entry.fields.end()));
    out += object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
  }
  return out;
}

std::string format_columnar(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns) {
  if (entries.empty()) return std::string(kNoResults);
  // A first pass finds each column's widest value so the second can pad. For example, values "ab"
  // and "abcd" give width 4, padded to 6, so "ab" gets four spaces.
  std::vector<std::size_t> widths(columns.size(), 0);
  for (const auto& entry : entries)
    for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = std::max(widths[c], field(entry, columns[c]).size());
  std::string out;
  for (const auto& entry : entries) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::string_view value = field(entry, columns[c]);
      out += value;
      // The last column is never padded, so lines end without trailing spaces.
      if (c + 1 == columns.size()) continue;
      const std::size_t width = std::min(widths[c] + 2, kMaxPadWidth);
      if (value.size() < width) out.append(width - value.size(), ' ');
    }
    out += '\n';
  }
  out += fmt::format("\n{} result{}\n", entries.size(), util::plural(entries.size()));
  return out;
}

}  // namespace quorvel::query
