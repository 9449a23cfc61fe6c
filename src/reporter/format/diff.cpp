/*
 * Turns the text of two compared values into the difference shown under a failure. For "==" on two
 * collection reprs, fmt_diff pretty-prints each with one top-level element per line, sorts the
 * entry lines of dicts, and diffs the results line by line with fmt_multi_line_diff. Texts that
 * hold a newline go straight to that line diff. Single-line texts get "- left:" and "+ right:"
 * lines, plus a caret under the first differing character for "==". Splitting into elements uses
 * one scanner that skips brackets and quotes, shared by the comma split and the dict-entry test.
 */
#include "reporter/format/diff.h"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>
#include <dtl/dtl.hpp>

#include "colors/colors.h"
#include "colors/width.h"

namespace quorvel::reporter::format {
namespace {

using colors::color_dim;
using colors::color_fail;
using colors::color_pass;

// Needs more than the 10 bytes of "frozenset(" so the closing ')' is a byte of its own;
// "frozenset()" (11 bytes) passes and leaves an empty inside.
bool is_frozenset_wrapper(std::string_view t) {
  return t.size() > 10 && t.substr(0, 10) == "frozenset(" && t.back() == ')';
}

// Decodes one code point at byte `i` and stores its byte length in `len` even when it is not a
// space; invalid UTF-8 returns false and leaves `len` as it was.
bool is_unicode_space(std::string_view text, std::size_t i, std::size_t& len) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) return false;
  len = static_cast<std::size_t>(n);
  // ASCII whitespace, space and NEL count, as do Unicode space, line and paragraph separators.
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(s, 0, len)) s.remove_prefix(len);
  // Trailing: walk back to the start of the last character.
  while (!s.empty()) {
    // Stepping back over continuation bytes (10xxxxxx) lands on the lead byte of the last
    // character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // A character that does not decode to exactly the rest of the text (a truncated sequence)
    // stops the trim, so no partial character is removed.
    if (!is_unicode_space(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// Counts leading characters (not bytes) the two texts share.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t i = 0, chars = 0;
  while (i < a.size() && i < b.size()) {
    utf8proc_int32_t ca, cb;
    auto na = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(a.data() + i),
                               static_cast<utf8proc_ssize_t>(a.size() - i), &ca);
    auto nb = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data() + i),
                               static_cast<utf8proc_ssize_t>(b.size() - i), &cb);
    // An undecodable byte becomes a negative code, so it matches only the same undecodable byte
    // and never a real code point; it advances one byte.
    if (na <= 0) na = 1, ca = -static_cast<unsigned char>(a[i]) - 1;
    if (nb <= 0) nb = 1, cb = -static_cast<unsigned char>(b[i]) - 1;
    // Counting characters rather than bytes keeps the caret under the right character: "héllo"
    // against "hello" gives 1, not the byte offset.
    if (na != nb || ca != cb) break;
    i += static_cast<std::size_t>(na);
    ++chars;
  }
  return chars;
}

// Lines keep their "\n" so that a missing final newline is a difference, as it is in the text.
std::vector<std::string> split_keep_newline(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // "a\nb" gives "a\n" and "b"; empty text gives no lines.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

/// Calls `at` with each position of `wanted` in `text` that stands outside brackets and quotes,
/// until it returns true; says whether one did.
template <class At>
bool each_top_level(std::string_view text, char wanted, At at) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') depth = depth > 0 ? depth - 1 : 0;
    else if (c == wanted && depth == 0 && at(i)) return true;
  }
  return false;
}

/// The top-level elements of a collection repr's inside, split at commas outside brackets and quotes.
std::vector<std::string_view> split_elements(std::string_view inside) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  each_top_level(inside, ',', [&](std::size_t i) {
    elements.push_back(trim_unicode(inside.substr(start, i - start)));
    start = i + 1;
    // Returning false keeps the scan going through every top-level comma.
    return false;
  });
  if (start <= inside.size()) {
    std::string_view rest = trim_unicode(inside.substr(std::min(start, inside.size())));
    // A trailing comma leaves an empty rest that is dropped: "1, 2," gives two elements. Empty
    // pieces between commas, as in "1,,2", are kept.
    if (!rest.empty()) elements.push_back(rest);
  }
  return elements;
}

/// Whether an element holds a ':' outside brackets and quotes, as a dict entry does.
bool is_entry(std::string_view element) {
  // Stops at the first top-level ':'.
  return each_top_level(element, ':', [](std::size_t) { return true; });
}

/// Whether a collection repr is a dict's: braces around entries that each hold a key.
bool is_dict_repr(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  auto elements = split_elements(trim_unicode(text.substr(1, text.size() - 2)));
  // "{}" has no elements and is not a dict here, and a set such as "{1, 2}" fails because its
  // elements hold no ':'.
  return !elements.empty() && std::all_of(elements.begin(), elements.end(), is_entry);
}

/// A pretty-printed dict with its entry lines in sorted order: two dicts equal but for their
/// insertion order show the same lines, so that the diff marks only entries that differ.
std::string sort_entry_lines(const std::string& pretty) {
  std::vector<std::string> lines = split_keep_newline(pretty);
  // Only the lines between the opening "{" line and the closing "}" are sorted, as whole strings.
  // Each ends in ",\n", so joining them back keeps the shape.
  if (lines.size() > 2) std::sort(lines.begin() + 1, lines.end() - 1);
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

}  // namespace

std::string fmt_diff(std::string_view left, std::string_view right, std::string_view op, bool color) {
  // Identical texts show nothing.
  if (left == right) return {};
  if (op == "==" && is_collection_repr(left) && is_collection_repr(right)) {
    std::string l = pretty_print_collection(left);
    std::string r = pretty_print_collection(right);
    if (is_dict_repr(left) && is_dict_repr(right)) {
      l = sort_entry_lines(l);
      r = sort_entry_lines(r);
    }
    // When the two pretty forms match, for example dicts that differ only in order, the diff falls
    // through to the paths below instead of showing all lines as unchanged.
    if (l != r) return fmt_multi_line_diff(l, r, color);
  }
  if (left.find('\n') != std::string_view::npos || right.find('\n') != std::string_view::npos)
    return fmt_multi_line_diff(left, right, color);
  std::string out = "- left:  " + color_fail(left, color) + "\n";
  out += "+ right: " + color_pass(right, color) + "\n";
  // The caret is only drawn for "==", where the texts were expected to match.
  if (op == "==") {
    std::size_t p = common_prefix_chars(left, right);
    // Nine spaces match the width of "- left:  " and "+ right: ", so the caret's column is the
    // shared prefix length. "abc" against "abd" puts it under 'c'.
    out += "         " + color_dim(std::string(p, ' ') + "^", color) + "\n";
  }
  return out;
}

std::string fmt_multi_line_diff(std::string_view left, std::string_view right, bool color) {
  std::vector<std::string> a = split_keep_newline(left);
  std::vector<std::string> b = split_keep_newline(right);
  dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
  // compose() computes the edit sequence. Lines still carry their '\n', so "a" and "a\n" count as
  // different lines.
  diff.compose();
  std::string out;
  for (const auto& [line, info] : diff.getSes().getSequence()) {
    std::string_view text = line;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    switch (info.type) {
      case dtl::SES_COMMON: out += color_dim(fmt::format("  {}", text), color); break;
      case dtl::SES_DELETE: out += color_fail(fmt::format("- {}", text), color); break;
      case dtl::SES_ADD: out += color_pass(fmt::format("+ {}", text), color); break;
    }
    out += '\n';
  }
  return out;
}

std::string fmt_field_diffs(const std::vector<types::FieldDiff>& field_diffs, std::string_view left, bool color) {
  if (field_diffs.empty()) return {};
  auto paren = left.find('(');
  // The type name is the left repr up to its first '(': "Point(x=1)" gives "Point".
  std::string_view type_name = paren == std::string_view::npos ? "dataclass" : left.substr(0, paren);
  std::size_t column = 0;
  // The width is in characters, so multibyte field names still align. The fields "x" and "name"
  // give a column of 4, and "x" is padded by 3 spaces.
  for (const auto& f : field_diffs) column = std::max(column, colors::char_count(f.field));
  std::string out = fmt::format("field diffs ({}):\n", type_name);
  for (const auto& f : field_diffs) {
    out += "  ";
    out += f.field;
    out.append(column - colors::char_count(f.field), ' ');
    out += "  " + color_fail(f.left, color) + " != " + color_pass(f.right, color) + "\n";
  }
  return out;
}

bool is_collection_repr(std::string_view text) {
  // A repr holding "..." is taken as shortened and is not expanded.
  if (text.size() < 2 || text.find("...") != std::string_view::npos) return false;
  std::string_view t = is_frozenset_wrapper(text) ? text.substr(10, text.size() - 11) : text;
  // The inside of a frozenset must itself be bracketed: "frozenset()" is not a collection here.
  if (t.size() < 2) return false;
  char open = t.front(), close = t.back();
  return (open == '(' && close == ')') || (open == '[' && close == ']') || (open == '{' && close == '}');
}

std::string pretty_print_collection(std::string_view text) {
  if (is_frozenset_wrapper(text))
    return "frozenset(" + pretty_print_collection(text.substr(10, text.size() - 11)) + ")";
  if (text.size() < 2) return std::string(text);
  char open = text.front(), close = text.back();
  std::string_view inside = trim_unicode(text.substr(1, text.size() - 2));
  // Empty collections such as "[]" or "[ ]" are returned unchanged.
  if (inside.empty()) return std::string(text);

  std::vector<std::string_view> elements = split_elements(inside);
  std::string out(1, open);
  out += '\n';
  for (auto e : elements) {
    out += "  ";
    out += e;
    // Every element, the last included, gets ",\n": "[1, 2]" becomes "[\n  1,\n  2,\n]" and "(1,)"
    // becomes "(\n  1,\n)".
    out += ",\n";
  }
  out += close;
  return out;
}

}  // namespace quorvel::reporter::format
