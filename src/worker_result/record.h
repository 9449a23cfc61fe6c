#pragma once
// Shared rules of the strict record readers: typed field readers with their error texts, and
// the walk over an object (any key order, unknown keys passed over, repeated fields refused,
// missing required fields refused) or its positional array form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quorvel::worker_result::record {

using Err = std::optional<std::string>;

std::string invalid_type(const json::JsonValue& v, std::string_view expected);
std::string invalid_value(const json::JsonValue& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

/// A string, moved out of the tree.
Err read_string(json::JsonValue& v, std::string& out);
/// An integer that fits the unsigned range `max`; `expected` names the type in errors.
Err read_unsigned(const json::JsonValue& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Err read_i64(const json::JsonValue& v, std::int64_t& out);
/// Any number, integers included.
Err read_f64(const json::JsonValue& v, double& out);
Err read_bool(const json::JsonValue& v, bool& out);
/// An array of exactly two strings ("a tuple of size 2").
Err read_pair(json::JsonValue& v, std::string& first, std::string& second);
/// An array of exactly three strings ("a tuple of size 3").
Err read_triple(json::JsonValue& v, std::string& a, std::string& b, std::string& c);
/// An array whose elements are read by `each(element)`.
template <typename F>
Err read_array(json::JsonValue& v, F&& each) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (auto& item : v.items)
    if (auto e = each(item)) return e;
  return std::nullopt;
}

struct Field {
  std::string_view name;
  bool required;
};

/// What a record reader expects: its fields in declaration order, its name for type errors,
/// its name for length errors of the positional form, and how many elements that form needs.
struct Shape {
  std::span<const Field> fields;
  std::string_view expecting;
  std::string_view positional;
  std::size_t positional_min;
};

/// Reads a record from an object or a positional array: `read(index, value)` is called for
/// each field in document order.
template <typename F>
Err read_record(json::JsonValue& v, const Shape& shape, F&& read) {
  auto fields = shape.fields;
  std::uint64_t seen = 0;
  if (v.is_object()) {
    for (auto& m : v.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != m.key) ++i;
      if (i == fields.size()) continue;
      if (seen & (std::uint64_t{1} << i)) return duplicate_field(fields[i].name);
      seen |= std::uint64_t{1} << i;
      if (auto e = read(i, m.value)) return e;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(seen & (std::uint64_t{1} << i))) return missing_field(fields[i].name);
  } else if (v.is_array()) {
    std::size_t n = v.items.size();
    for (std::size_t i = 0; i < n && i < fields.size(); ++i) {
      seen |= std::uint64_t{1} << i;
      if (auto e = read(i, v.items[i])) return e;
    }
    if (n > fields.size() || n < shape.positional_min) return invalid_length(n, shape.positional);
  } else {
    return invalid_type(v, shape.expecting);
  }
  return std::nullopt;
}

/// A top-level hook that keeps only the members a record reads and refuses scalar documents.
class KeepFields : public json::TopLevelHook {
 public:
  KeepFields(std::span<const Field> fields, std::string_view expecting) : fields_(fields), expecting_(expecting) {}
  std::optional<std::string> on_start(const json::JsonValue& value) override;
  bool keep_member(std::string_view key) override;

 private:
  std::span<const Field> fields_;
  std::string_view expecting_;
};

/// Parses one line keeping only the members that the record's fields name.
Result<json::JsonValue, json::JsonError> parse_record_line(std::string_view line, std::span<const Field> fields,
                                                           std::string_view expecting);

}  // namespace quorvel::worker_result::record
