/*
 * Error texts and typed readers for the strict record readers, plus the parse hook that trims a
 * line down to the members a record reads. Each reader returns no value on success and an error
 * text otherwise. The scalar readers write their output only after their checks pass. read_pair
 * and read_triple share one length-checked tuple reader, and parse_record_line runs the JSON
 * parser with a KeepFields hook built over the caller's fields.
 */
#include "worker_result/record.h"

#include <limits>

#include <fmt/format.h>

namespace quorvel::worker_result::record {

using Kind = json::JsonValue::Kind;

std::string invalid_type(const json::JsonValue& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

std::string invalid_value(const json::JsonValue& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json::describe(v), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

Err read_string(json::JsonValue& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = std::move(v.string);
  return std::nullopt;
}

Err read_unsigned(const json::JsonValue& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  // A number of Int kind gets an invalid-value error rather than an invalid-type error, e.g.
  // "invalid value: ..., expected u32". Only Uint numbers reach the range check against `max`.
  if (v.kind == Kind::Int) return invalid_value(v, expected);
  if (v.kind != Kind::Uint) return invalid_type(v, expected);
  if (v.uint_value > max) return invalid_value(v, expected);
  out = v.uint_value;
  return std::nullopt;
}

Err read_i64(const json::JsonValue& v, std::int64_t& out) {
  if (v.kind == Kind::Int) {
    out = v.int_value;
    return std::nullopt;
  }
  if (v.kind != Kind::Uint) return invalid_type(v, "i64");
  // Uint values above the i64 maximum are refused: 9223372036854775807 reads, and
  // 9223372036854775808 gives "invalid value: ..., expected i64".
  if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return invalid_value(v, "i64");
  out = static_cast<std::int64_t>(v.uint_value);
  return std::nullopt;
}

Err read_f64(const json::JsonValue& v, double& out) {
  switch (v.kind) {
    case Kind::Int: out = static_cast<double>(v.int_value); return std::nullopt;
    case Kind::Uint: out = static_cast<double>(v.uint_value); return std::nullopt;
    case Kind::Float: out = v.float_value; return std::nullopt;
    default: return invalid_type(v, "f64");
  }
}

Err read_bool(const json::JsonValue& v, bool& out) {
  if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

namespace {
Err read_tuple(json::JsonValue& v, std::span<std::string* const> outs, std::string_view expected) {
  if (!v.is_array()) return invalid_type(v, expected);
  // The length is checked before any element is read. So a three-string array given to read_pair
  // fails with "invalid length 3, expected a tuple of size 2" and moves no string out of the tree.
  if (v.items.size() != outs.size()) return invalid_length(v.items.size(), expected);
  for (std::size_t i = 0; i < outs.size(); ++i)
    if (auto e = read_string(v.items[i], *outs[i])) return e;
  return std::nullopt;
}
}  // namespace

Err read_pair(json::JsonValue& v, std::string& first, std::string& second) {
  std::string* outs[] = {&first, &second};
  return read_tuple(v, outs, "a tuple of size 2");
}

Err read_triple(json::JsonValue& v, std::string& a, std::string& b, std::string& c) {
  std::string* outs[] = {&a, &b, &c};
  return read_tuple(v, outs, "a tuple of size 3");
}

std::optional<std::string> KeepFields::on_start(const json::JsonValue& value) {
  // Objects and arrays go on to be parsed. A scalar document is refused at once, with the record's
  // own name as the expected type.
  if (value.is_object() || value.is_array()) return std::nullopt;
  return invalid_type(value, expecting_);
}

bool KeepFields::keep_member(std::string_view key) {
  // A linear scan over the record's fields. Returning false for a key tells the parser not to keep
  // that member.
  for (auto& f : fields_)
    if (f.name == key) return true;
  return false;
}

Result<json::JsonValue, json::JsonError> parse_record_line(std::string_view line, std::span<const Field> fields,
                                                           std::string_view expecting) {
  // The hook holds the caller's field span and name as views, so both must stay alive for the
  // whole parse. The hook itself lives only for this call.
  KeepFields hook(fields, expecting);
  return json::parse_json(line, &hook);
}

}  // namespace quorvel::worker_result::record
