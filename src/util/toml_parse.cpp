#include "util/toml_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quorvel::util {
namespace {

/// A cursor over the document. Every step either moves forward or leaves the caller to do so, so
/// that any text, valid or not, ends the scan.
struct Scan {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char at() const { return s[i]; }
  bool starts(std::string_view t) const { return s.substr(i, t.size()) == t; }

  void blanks() {
    while (!done() && (at() == ' ' || at() == '\t')) ++i;
  }
  /// Blanks, line ends and comments, as arrays and inline tables may hold between their parts.
  void space() {
    while (!done()) {
      if (at() == ' ' || at() == '\t' || at() == '\r' || at() == '\n') ++i;
      else if (at() == '#') line_rest();
      else break;
    }
  }
  void line_rest() {
    while (!done() && at() != '\n') ++i;
  }

  /// A string of any of the four kinds, from its opening quote.
  void string() {
    char q = at();
    bool basic = q == '"';
    if (starts(basic ? "\"\"\"" : "'''")) {
      i += 3;
      std::string_view close = basic ? "\"\"\"" : "'''";
      while (!done() && !starts(close)) i += (basic && at() == '\\') ? 2 : 1;
      i = std::min(s.size(), i + 3);
      // A closing run may hold up to two more quotes that belong to the content.
      while (!done() && at() == q) ++i;
      return;
    }
    ++i;
    while (!done() && at() != q && at() != '\n') i += (basic && at() == '\\') ? 2 : 1;
    if (!done() && at() == q) ++i;
  }

  /// A key, bare, quoted or dotted; returns the number of its parts.
  std::size_t key() {
    std::size_t parts = 0;
    for (;;) {
      blanks();
      if (done()) break;
      if (at() == '"' || at() == '\'') {
        string();
      } else {
        while (!done() && std::string_view(" \t\r\n.=[]{},#\"'").find(at()) == std::string_view::npos) ++i;
      }
      ++parts;
      blanks();
      if (done() || at() != '.') break;
      ++i;
    }
    return parts;
  }

  /// A value that is neither a string nor a container: up to the next separator.
  void scalar() {
    std::size_t start = i;
    while (!done() && std::string_view(" \t\r\n,[]{}#").find(at()) == std::string_view::npos) ++i;
    if (i == start) ++i;
  }
};

}  // namespace

std::size_t toml_nesting_depth(std::string_view text) {
  struct Open {
    bool array;         // an array, else an inline table
    std::size_t depth;  // depth of the container's own values
  };
  Scan c{text};
  std::vector<Open> open;
  std::size_t deepest = 0;
  std::size_t header = 0;

  // A value at `depth`: a container is opened, anything else is passed over.
  auto value = [&](std::size_t depth) {
    c.blanks();
    if (c.done()) return;
    char ch = c.at();
    if (ch == '"' || ch == '\'') {
      c.string();
    } else if (ch == '[' || ch == '{') {
      ++c.i;
      std::size_t inner = ch == '[' ? depth + 1 : depth;
      deepest = std::max(deepest, inner);
      open.push_back({ch == '[', inner});
    } else {
      c.scalar();
    }
  };

  while (!c.done()) {
    if (open.empty()) {
      c.space();
      if (c.done()) break;
      if (c.at() == '[') {
        ++c.i;
        bool array_of_tables = !c.done() && c.at() == '[';
        if (array_of_tables) ++c.i;
        header = c.key() + (array_of_tables ? 1 : 0);
        deepest = std::max(deepest, header);
        c.line_rest();
        continue;
      }
      std::size_t start = c.i;
      std::size_t depth = header + c.key();
      deepest = std::max(deepest, depth);
      if (!c.done() && c.at() == '=') {
        ++c.i;
        value(depth);
      }
      // The rest of the line of a top-level value is blank or a comment; a container's is read above.
      if (open.empty()) c.line_rest();
      if (c.i == start) ++c.i;
      continue;
    }
    c.space();
    if (c.done()) break;
    char ch = c.at();
    if (ch == (open.back().array ? ']' : '}')) {
      ++c.i;
      open.pop_back();
      if (open.empty()) c.line_rest();
    } else if (ch == ',') {
      ++c.i;
    } else if (open.back().array) {
      value(open.back().depth);
    } else {
      std::size_t start = c.i;
      std::size_t depth = open.back().depth + c.key();
      deepest = std::max(deepest, depth);
      if (!c.done() && c.at() == '=') {
        ++c.i;
        value(depth);
      } else if (c.i == start) {
        ++c.i;
      }
    }
  }
  return deepest;
}

std::optional<toml::table> parse_toml(std::string_view text, std::string* error) {
  if (std::size_t depth = toml_nesting_depth(text); depth > kMaxTomlDepth) {
    if (error)
      *error = fmt::format("keys, tables and arrays nest {} levels deep; at most {} are read", depth, kMaxTomlDepth);
    return std::nullopt;
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    if (error) {
      auto pos = e.source().begin;
      *error = fmt::format("{} at line {} column {}", e.description(), pos.line, pos.column);
    }
    return std::nullopt;
  }
}

}  // namespace quorvel::util
