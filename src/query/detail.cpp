/*
 * Builds the text card for one entry. `format_detail` writes a title between rule glyphs, then one
 * aligned line per key that `card_keys` picks for the resource, or a bullet list when the value
 * holds commas. When the entry carries "source" and "name", `listing` parses the source and asks
 * `find_function_lines` for the function's lines. That ends the function at the next statement
 * through `next_stmt_line`, or, for the last statement of a body, at the block's end through
 * `line_after_block`. The cut lines are then highlighted and appended; any step that finds nothing
 * leaves its part out.
 */
#include "query/detail.h"

#include <array>
#include <span>
#include <vector>

#include "colors/colors.h"
#include "colors/width.h"
#include "python_ast/lexer.h"
#include "query/highlight.h"
#include "util/escape.h"
#include "util/text.h"

namespace quorvel::query {
namespace {

using python_ast::NodeKind;
using python_ast::Stmt;
using python_ast::Tok;

constexpr std::string_view kRule = "\u2500\u2500\u2500";
// Labels are padded to this many visible columns, so values start in column 17.
constexpr std::size_t kLabelWidth = 14;

// The keys shown for each resource, in display order; `format_detail` skips a key the entry lacks
// or holds empty.
std::span<const std::string_view> card_keys(ResourceKind kind) {
  static constexpr std::array<std::string_view, 3> kTests{"source", "mark", "async"};
  static constexpr std::array<std::string_view, 5> kFixtures{"description", "source", "shared", "autouse", "async"};
  static constexpr std::array<std::string_view, 1> kMarks{"used_in"};
  static constexpr std::array<std::string_view, 1> kPlugins{"protocol"};
  switch (kind) {
    case ResourceKind::Tests: return kTests;
    case ResourceKind::Fixtures: return kFixtures;
    case ResourceKind::Marks: return kMarks;
    case ResourceKind::Plugins: return kPlugins;
  }
  return {};
}

bool is_function(const Stmt* s) { return s->kind == NodeKind::FunctionDef || s->kind == NodeKind::AsyncFunctionDef; }

/// The line after the one holding the end of the definition's last statement. The tree keeps
/// start offsets only, so the end is read from the tokens: the NEWLINE that ends the header's
/// one-line body, or the last NEWLINE before the DEDENT that closes the block.
std::optional<uint32_t> line_after_block(std::string_view source, uint32_t def_offset,
                                         const python_ast::LineIndex& line_index) {
  std::vector<python_ast::Token> tokens;
  python_ast::LexError error;
  // Tokenizing starts after a UTF-8 byte order mark, and token offsets stay relative to the whole
  // text, the same base as `def_offset`.
  const uint32_t start = source.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  python_ast::tokenize(source, start, tokens, error);
  std::size_t i = 0;
  while (i < tokens.size() && tokens[i].start < def_offset) ++i;
  for (; i < tokens.size() && tokens[i].kind != Tok::Newline; ++i) {
  }
  // No NEWLINE after the def means no end can be found, and no listing is shown.
  if (i >= tokens.size()) return std::nullopt;
  auto after = [&](const python_ast::Token& newline) {
    return python_ast::offset_to_line(line_index, newline.start) + 1;
  };
  // No INDENT after that NEWLINE means the body sat on the header line, as in "def f(): pass", so
  // the block ends with that line.
  if (i + 1 >= tokens.size() || tokens[i + 1].kind != Tok::Indent) return after(tokens[i]);
  int depth = 0;
  const python_ast::Token* last_newline = &tokens[i];
  for (++i; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.kind == Tok::Indent) ++depth;
    else if (t.kind == Tok::Dedent && --depth == 0) break;
    else if (t.kind == Tok::Newline) last_newline = &t;
  }
  return after(*last_newline);
}

/// The lines of the text: split at "\n", a "\r" before it dropped, no line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // "\r\n" endings lose their "\r"; an empty text gives no lines, and "a\n" gives just "a".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

/// The source of the entry's function, or nothing.
std::optional<std::string> listing(const QueryEntry& entry) {
  const std::string* source = entry.get("source");
  const std::string* name = entry.get("name");
  if (!source || !name) return std::nullopt;
  std::string_view function(*name);
  // Only the part after the last "::" is looked up, so "test_x.py::TestA::test_b" looks for
  // "test_b".
  if (auto sep = function.rfind("::"); sep != std::string_view::npos) function.remove_prefix(sep + 2);
  auto module = python_ast::parse_file(*source);
  if (!module) return std::nullopt;
  // Lines come from `module->source`, the text the parser kept, so statement offsets and lines
  // agree.
  const auto line_index = python_ast::build_line_index(module->source);
  auto range = find_function_lines(module->source, module->statements, function, line_index);
  if (!range) return std::nullopt;
  const auto lines = split_lines(module->source);
  std::size_t first = range->first;
  std::size_t end = std::min<std::size_t>(range->second, lines.size() + 1);
  while (end > first && util::trim(lines[end - 2]).empty()) --end;
  if (first < 1 || end <= first) return std::nullopt;
  std::string out;
  for (std::size_t line = first; line < end; ++line) {
    out += lines[line - 1];
    out += '\n';
  }
  return out;
}

}  // namespace

std::optional<uint32_t> next_stmt_line(python_ast::Span<Stmt*> statements, std::size_t index,
                                       const python_ast::LineIndex& line_index) {
  if (index + 1 >= statements.size) return std::nullopt;
  const Stmt* next = statements[index + 1];
  uint32_t line = python_ast::offset_to_line(line_index, next->offset);
  python_ast::Span<python_ast::Expr*> decorators;
  if (is_function(next)) decorators = static_cast<const python_ast::FunctionDef*>(next)->decorator_list;
  else if (next->kind == NodeKind::ClassDef)
    decorators = static_cast<const python_ast::ClassDef*>(next)->decorator_list;
  // Starting at the first decorator keeps the decorator lines above the next def out of this
  // listing.
  if (!decorators.empty()) line = std::min(line, python_ast::offset_to_line(line_index, decorators[0]->offset));
  return line;
}

std::optional<std::pair<uint32_t, uint32_t>> find_function_lines(std::string_view source,
                                                                 python_ast::Span<Stmt*> statements,
                                                                 std::string_view name,
                                                                 const python_ast::LineIndex& line_index) {
  for (std::size_t i = 0; i < statements.size; ++i) {
    const Stmt* s = statements[i];
    // Searches functions directly in the body and in classes whose name starts with "Test"; other
    // classes and function bodies are not entered. The first match in statement order wins.
    if (is_function(s) && static_cast<const python_ast::FunctionDef*>(s)->name == name) {
      const uint32_t first = python_ast::offset_to_line(line_index, s->offset);
      auto end = next_stmt_line(statements, i, line_index);
      // The function is the last statement of its body, so its end is read from the tokens.
      if (!end) end = line_after_block(source, s->offset, line_index);
      if (!end) return std::nullopt;
      return std::pair{first, *end};
    }
    if (s->kind == NodeKind::ClassDef) {
      const auto* cls = static_cast<const python_ast::ClassDef*>(s);
      if (cls->name.substr(0, 4) != "Test") continue;
      if (auto found = find_function_lines(source, cls->body, name, line_index)) return found;
    }
  }
  return std::nullopt;
}

std::string format_detail(const QueryEntry& entry, ResourceKind kind, bool use_color, bool terminal_safe) {
  // Applied to entry data only; rules, labels and color codes are added outside it.
  auto data = [&](std::string_view text) { return terminal_safe ? util::terminal_safe(text) : std::string(text); };
  const std::string* name = entry.get("name");
  std::string out = colors::color_dim(kRule, use_color);
  out += ' ';
  out += colors::color_bold_cyan(name ? data(*name) : "<unknown>", use_color);
  out += ' ';
  out += colors::color_dim(kRule, use_color);
  out += "\n\n";

  for (std::string_view key : card_keys(kind)) {
    const std::string* value = entry.get(key);
    if (!value || value->empty()) continue;
    const std::string label = std::string(key) + ":";
    // Comma values become bullets: "slow, db" prints the label alone, then "- slow" and "- db",
    // each piece trimmed.
    if (value->find(',') != std::string::npos) {
      out += "  " + colors::color_dim(label, use_color) + "\n";
      std::string_view rest(*value);
      while (true) {
        const std::size_t comma = rest.find(',');
        out +=
            "    " + colors::color_dim("-", use_color) + " " + data(util::trim_unicode(rest.substr(0, comma))) + "\n";
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      continue;
    }
    std::string shown = data(*value);
    if (key == "source") shown = colors::color_blue(shown, use_color);
    else if (*value == "true") shown = colors::color_dim_green(shown, use_color);
    else if (*value == "false") shown = colors::color_dim(shown, use_color);
    const std::string styled_label = colors::color_dim(label, use_color);
    out += "  " + styled_label;
    // Width is measured on the styled label: "source:" is 7 columns and gets 7 spaces. A label of
    // 14 or more columns gets none.
    const std::size_t width = colors::display_width(styled_label);
    if (width < kLabelWidth) out.append(kLabelWidth - width, ' ');
    out += shown + "\n";
  }

  if (auto snippet = listing(entry)) {
    out += '\n';
    // The source is made terminal-safe before highlighting, so the highlighter's own color codes
    // survive.
    out += highlight_python(data(*snippet), use_color);
  }
  return out;
}

}  // namespace quorvel::query
