#pragma once
// A small JSON tree for the strict record readers. Unlike a general JSON library's value, it
// keeps object members in document order with their duplicates, and keeps integers apart from
// numbers written with a fraction or an exponent, because the readers refuse on both.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorvel::json {

/// Arrays and objects nested deeper than this refuse a document.
inline constexpr std::size_t kMaxNesting = 127;

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  /// Int holds negative integers, Uint the others; a whole number beyond 64 bits is a Float.
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  bool is_null() const noexcept { return kind == Kind::Null; }
  bool is_string() const noexcept { return kind == Kind::String; }
  bool is_array() const noexcept { return kind == Kind::Array; }
  bool is_object() const noexcept { return kind == Kind::Object; }
  bool is_number() const noexcept { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

/// Why a document could not be read; `syntax` is set when the text is not JSON at all.
struct JsonError {
  std::string message;
  bool syntax = false;
};

/// Lets a reader look at the top-level value while it is parsed, to stop at the first problem
/// in document order and to leave out members it will never read.
class TopLevelHook {
 public:
  virtual ~TopLevelHook() = default;
  /// Called with the top-level value as soon as its kind is known (a container still empty);
  /// an error text stops the parse.
  virtual std::optional<std::string> on_start(const JsonValue& /*value*/) { return std::nullopt; }
  /// Whether the value of a top-level member with this key is kept in the tree.
  virtual bool keep_member(std::string_view /*key*/) { return true; }
  /// Called when a kept top-level member's value is complete. `drop` removes it from the tree.
  virtual std::optional<std::string> on_member(std::string_view /*key*/, JsonValue& /*value*/, bool& /*drop*/) {
    return std::nullopt;
  }
  /// Called when a top-level array element is complete (index counts from 0).
  virtual std::optional<std::string> on_element(std::size_t /*index*/, JsonValue& /*value*/, bool& /*drop*/) {
    return std::nullopt;
  }
  /// Called when the top-level array or object ends.
  virtual std::optional<std::string> on_end(const JsonValue& /*top*/) { return std::nullopt; }
};

/// Parses exactly one JSON value (white space around it allowed) into a tree, refusing
/// nesting beyond kMaxNesting. Hook errors and nesting errors carry the position reached.
Result<JsonValue, JsonError> parse_json(std::string_view text, TopLevelHook* hook = nullptr);

/// True when the text holds exactly one well-formed JSON value, at any depth.
bool is_json(std::string_view text);

/// Describes a value for "invalid type" texts: integer `3`, floating point `3.5`, string "x",
/// boolean `true`, null, sequence, map.
std::string describe(const JsonValue& value);

/// The shortest decimal text that reads back as the same double, keeping a ".0" on whole
/// values so that the text stays a number with a fraction; empty for a value that is not finite.
std::string format_f64(double value);

}  // namespace quorvel::json
