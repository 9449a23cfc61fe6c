/*
 * Turns a sequence of begin, key, value and end calls into JSON text appended to the caller's
 * string. A stack of levels records whether each open container already holds something, so
 * before_value puts a comma before every sibling but the first. A key sets after_key_ so that its
 * value follows the colon directly, with no comma or line break. The pretty style starts a new
 * line before each member and before the closing bracket of a non-empty container, indenting two
 * spaces per level on top of the starting indent. Every begin needs a matching end, because
 * end_object and end_array read levels_.back().
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/value.h"

namespace quorvel::json {

// Bytes needing no escape are copied a whole run at a time; bytes 0x80 and above pass through, so
// UTF-8 stays as it is. Example: "a\nb" appends "a", then the two characters backslash and n, then
// "b" when the loop ends.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void JsonWriter::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no sibling, so it needs no comma and no line break.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  // Example: with indent 0, a member of the outermost object has levels_.size() 1 and is indented
  // two spaces.
  if (style_ == Style::Pretty) newline_indent(indent_ + levels_.size());
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
}

void JsonWriter::end_object() {
  bool had = !levels_.back().empty;
  levels_.pop_back();
  // The level is popped first, so the bracket lines up with its parent; an empty container closes
  // on the same line as {} or [].
  if (style_ == Style::Pretty && had) newline_indent(indent_ + levels_.size());
  out_.push_back('}');
}

void JsonWriter::end_array() {
  bool had = !levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent(indent_ + levels_.size());
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::uint(std::uint64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void JsonWriter::int64(std::int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void JsonWriter::f64(double value) {
  before_value();
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // As format_f64 writes it, without a string of its own: the cache file holds one per test.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out_ += text;
  // to_chars writes 3.0 as "3", so ".0" keeps it a floating-point number; 1e20 comes out as
  // "1e+20" and is left alone.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

}  // namespace quorvel::json
