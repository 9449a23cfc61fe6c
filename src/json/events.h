#pragma once
// A fast reader that turns a JSON text into the events of a SAX handler (nlohmann's interface:
// null, boolean, number_integer, number_unsigned, number_float, string, key, start_object,
// end_object, start_array, end_array), for files large enough that reading them is a visible
// part of a run. It accepts exactly what nlohmann's parser accepts: RFC 8259 with UTF-8
// checked, a leading byte order mark, integers that do not fit 64 bits read as floating
// point, no number that overflows a double, and a 0 byte taken as the end of the text. Nesting is followed on an
// explicit stack, so depth costs no native stack; the handler decides how deep it lets a document go.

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
  /// Starts `start` bytes into the text.
  JsonCursor(std::string_view text, std::size_t start) : p_(text.data() + start), end_(text.data() + text.size()) {}

  /// Passes a UTF-8 byte order mark at the very start; false for a broken one.
  bool skip_bom();
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at_end() const noexcept { return p_ == end_; }
  const char* position() const noexcept { return p_; }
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

/// How a read of events ended.
enum class ReadEnd : std::uint8_t { Failed, Done, Paused };

/// Feeds the handler the events from the cursor on. `open` holds the containers open at the
/// cursor, innermost last (true for an object); with `resume` the innermost is an object and a
/// member key comes next. The read pauses when a member key of a container at depth
/// `pause_depth` is about to start, after a comma, exactly at `pause_at`; with no such point it
/// goes on to the text's end. Reading a large text in parts, each from a point where its state
/// is known, rests on this.
template <typename Handler>
ReadEnd read_events_from(JsonCursor& c, Handler& h, std::vector<bool>& open, bool resume,
                         const char* pause_at = nullptr, std::size_t pause_depth = 0) {
  std::string scratch;
  JsonCursor::Number number;
  // Reads a member key and its colon; the opening quote must be next.
  auto member_key = [&]() -> bool {
    if (c.peek() != '"' || !c.string(scratch) || !h.key(scratch)) return false;
    c.skip_ws();
    return c.take(':');
  };
  if (resume && !member_key()) return ReadEnd::Failed;
  for (;;) {
    // A value starts here.
    c.skip_ws();
    bool opened = false;
    switch (c.peek()) {
      case '{':
        c.advance();
        if (!h.start_object(static_cast<std::size_t>(-1))) return ReadEnd::Failed;
        c.skip_ws();
        if (c.take('}')) {
          if (!h.end_object()) return ReadEnd::Failed;
          break;
        }
        if (!member_key()) return ReadEnd::Failed;
        open.push_back(true);
        opened = true;
        break;
      case '[':
        c.advance();
        if (!h.start_array(static_cast<std::size_t>(-1))) return ReadEnd::Failed;
        c.skip_ws();
        if (c.take(']')) {
          if (!h.end_array()) return ReadEnd::Failed;
          break;
        }
        open.push_back(false);
        opened = true;
        break;
      case '"':
        if (!c.string(scratch) || !h.string(scratch)) return ReadEnd::Failed;
        break;
      case 't':
        if (!c.literal("true") || !h.boolean(true)) return ReadEnd::Failed;
        break;
      case 'f':
        if (!c.literal("false") || !h.boolean(false)) return ReadEnd::Failed;
        break;
      case 'n':
        if (!c.literal("null") || !h.null()) return ReadEnd::Failed;
        break;
      default: {
        const char first = c.peek();
        if (first != '-' && (first < '0' || first > '9')) return ReadEnd::Failed;
        if (!c.number(number)) return ReadEnd::Failed;
        bool ok = false;
        switch (number.kind) {
          case JsonCursor::Number::Kind::Integer: ok = h.number_integer(number.integer); break;
          case JsonCursor::Number::Kind::Unsigned: ok = h.number_unsigned(number.unsigned_value); break;
          case JsonCursor::Number::Kind::Float: ok = h.number_float(number.floating, number.text); break;
        }
        if (!ok) return ReadEnd::Failed;
      }
    }
    if (opened) continue;
    // A value is complete: close what ends here, up to the next value.
    for (;;) {
      c.skip_ws();
      // Like the general parser, a 0 byte ends the input.
      if (open.empty()) return c.at_end() || c.peek() == '\0' ? ReadEnd::Done : ReadEnd::Failed;
      if (c.take(',')) {
        if (open.back()) {
          c.skip_ws();
          if (pause_at) {
            if (c.position() == pause_at && open.size() == pause_depth) return ReadEnd::Paused;
            // Past the point without pausing there: it was not where the caller thought.
            if (c.position() > pause_at) return ReadEnd::Failed;
          }
          if (!member_key()) return ReadEnd::Failed;
        }
        break;
      }
      if (open.back() ? !c.take('}') : !c.take(']')) return ReadEnd::Failed;
      const bool was_object = open.back();
      open.pop_back();
      if (!(was_object ? h.end_object() : h.end_array())) return ReadEnd::Failed;
    }
  }
}

/// Feeds the handler the events of `text`; false when the text is not one JSON value (white
/// space around it allowed) or the handler returned false.
template <typename Handler>
bool read_events(std::string_view text, Handler& h) {
  JsonCursor c(text);
  if (!c.skip_bom()) return false;
  std::vector<bool> open;
  return read_events_from(c, h, open, false) == ReadEnd::Done;
}

}  // namespace quorvel::json
