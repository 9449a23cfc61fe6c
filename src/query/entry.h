#pragma once
// One queryable record: a flat map from field name to text. Several values share one field
// joined by ","; a boolean field holds "true" or "false".

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::query {

/// Hashes std::string and std::string_view alike, so lookups by view do not allocate.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};

struct QueryEntry {
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> fields;
  /// A parametrised test listed once, as imported: the ids of its cases. An expression selects
  /// it when it selects one of them under its own name ("NAME[ID]"), as a run selects cases.
  /// Never shown.
  std::vector<std::string> case_ids;

  /// The field's text, or null when the entry has no such field.
  const std::string* get(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
  /// Sets (or replaces) one field.
  void set(std::string name, std::string value) { fields.insert_or_assign(std::move(name), std::move(value)); }
};

}  // namespace quorvel::query
