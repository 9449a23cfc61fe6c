#pragma once
// A small JSON writer: compact (worker task lines) or pretty with a two-space step (the timing
// cache), keys in the order the caller writes them, and finished fragments spliced in as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

/// Appends `text` as a JSON string: quote and backslash escaped, \b \f \n \r \t short, other
/// controls below 0x20 as \u00xx with lower-case digits, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Style { Compact, Pretty };

  /// Writes into `out` (appending). A pretty writer starts at `indent` steps of two spaces.
  explicit JsonWriter(std::string& out, Style style = Style::Compact, std::size_t indent = 0)
      : out_(out), style_(style), indent_(indent) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  /// Writes a member key; the next value written is its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void uint(std::uint64_t n);
  void int64(std::int64_t n);
  /// A finite double in its shortest round-trip form; null otherwise.
  void f64(double value);
  void boolean(bool b);
  void null();
  /// Splices a finished JSON value in unchanged.
  void raw(std::string_view json);

 private:
  // Writes what must come before a value: a comma and a line break after a sibling.
  void before_value();
  void newline_indent(std::size_t level);

  struct Level {
    bool empty = true;
  };

  std::string& out_;
  Style style_;
  std::size_t indent_;
  std::vector<Level> levels_;
  // A key was just written, so the next value sits on its line.
  bool after_key_ = false;
};

}  // namespace quorvel::json
