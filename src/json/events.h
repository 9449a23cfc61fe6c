#pragma once
// A fast reader that turns a JSON text into the events of a SAX handler (nlohmann's interface:
// null, boolean, number_integer, number_unsigned, number_float, string, key, start_object,
// end_object, start_array, end_array), for files large enough that reading them is a visible
// part of a run. It accepts exactly what nlohmann's parser accepts: RFC 8259 with UTF-8
// checked, a leading byte order mark, integers that do not fit 64 bits read as floating
// point, no number that overflows a double, and a 0 byte taken as the end of the text. Nesting is followed on an explicit stack, so
// depth costs no native stack; the handler decides how deep it lets a document go.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

/// Reads the tokens of a JSON text; the driver below puts them together.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  /// Passes a UTF-8 byte order mark at the very start; false for a broken one.
  bool skip_bom();
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const noexcept { return p_ == end_; }
  /// The next byte, or 0 at the end (a 0 byte in the text is no token either).
  char peek() const noexcept { return p_ == end_ ? '\0' : *p_; }
  void advance() noexcept { ++p_; }
  /// Takes the byte when it is next.
  bool take(char c) noexcept {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  /// Reads "true", "false" or "null" whole (the first byte is next).
  bool literal(std::string_view word);
  /// Reads a string (the opening quote is next) into `out`, escapes decoded.
  bool string(std::string& out);

  struct Number {
    enum class Kind : std::uint8_t { Integer, Unsigned, Float };
    Kind kind = Kind::Unsigned;
    std::int64_t integer = 0;
    std::uint64_t unsigned_value = 0;
    double floating = 0.0;
    /// The number's text, as nlohmann hands it to number_float.
    std::string text;
  };
  /// Reads a number (a '-' or a digit is next); false for a malformed or overflowing one.
  bool number(Number& out);

 private:
  bool codepoint(std::uint32_t& out);

  const char* p_;
  const char* end_;
};

/// Feeds the handler the events of `text`; false when the text is not one JSON value (white
/// space around it allowed) or the handler returned false.
template <typename Handler>
bool read_events(std::string_view text, Handler& h) {
  JsonCursor c(text);
  if (!c.skip_bom()) return false;
  // Open containers, innermost last: true for an object.
  std::vector<bool> open;
  std::string scratch;
  JsonCursor::Number number;
  // Reads a member key and its colon; the opening quote must be next.
  auto member_key = [&]() -> bool {
    if (c.peek() != '"' || !c.string(scratch) || !h.key(scratch)) return false;
    c.skip_ws();
    return c.take(':');
  };
  for (;;) {
    // A value starts here.
    c.skip_ws();
    bool opened = false;
    switch (c.peek()) {
      case '{':
        c.advance();
        if (!h.start_object(static_cast<std::size_t>(-1))) return false;
        c.skip_ws();
        if (c.take('}')) {
          if (!h.end_object()) return false;
          break;
        }
        if (!member_key()) return false;
        open.push_back(true);
        opened = true;
        break;
      case '[':
        c.advance();
        if (!h.start_array(static_cast<std::size_t>(-1))) return false;
        c.skip_ws();
        if (c.take(']')) {
          if (!h.end_array()) return false;
          break;
        }
        open.push_back(false);
        opened = true;
        break;
      case '"':
        if (!c.string(scratch) || !h.string(scratch)) return false;
        break;
      case 't':
        if (!c.literal("true") || !h.boolean(true)) return false;
        break;
      case 'f':
        if (!c.literal("false") || !h.boolean(false)) return false;
        break;
      case 'n':
        if (!c.literal("null") || !h.null()) return false;
        break;
      default: {
        const char first = c.peek();
        if (first != '-' && (first < '0' || first > '9')) return false;
        if (!c.number(number)) return false;
        bool ok = false;
        switch (number.kind) {
          case JsonCursor::Number::Kind::Integer: ok = h.number_integer(number.integer); break;
          case JsonCursor::Number::Kind::Unsigned: ok = h.number_unsigned(number.unsigned_value); break;
          case JsonCursor::Number::Kind::Float: ok = h.number_float(number.floating, number.text); break;
        }
        if (!ok) return false;
      }
    }
    if (opened) continue;
    // A value is complete: close what ends here, up to the next value.
    for (;;) {
      c.skip_ws();
      // Like the general parser, a 0 byte ends the input.
      if (open.empty()) return c.at_end() || c.peek() == '\0';
      if (c.take(',')) {
        if (open.back()) {
          c.skip_ws();
          if (!member_key()) return false;
        }
        break;
      }
      if (open.back() ? !c.take('}') : !c.take(']')) return false;
      const bool was_object = open.back();
      open.pop_back();
      if (!(was_object ? h.end_object() : h.end_array())) return false;
    }
  }
}

}  // namespace quorvel::json
